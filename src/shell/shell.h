#pragma once
// The desktop shell: one GTK window with a WebKitGTK view showing the UI served
// from the executable, the bridge between the page and the back end, and the
// plug-ins behind the window's permissions.
//
// The page reaches the shell through the reply-capable message handler
// "merrowvane", wrapped by the channel script that is injected into every frame
// (window.__MERROWVANE__). A message is {cmd, args}; the reply is the envelope
// {ok: true, value} or {ok: false, error: <message text>}.
// - The back end's IPC commands go to the invoke handler; they need no grant.
// - "group:command" names are shell commands: checked against the window's
//   grant list, then run by the core (app, event, window, webview) or by the
//   plug-in registered for the group.
#include "main/ipc.h"
#include "shell/app_config.h"
#include "thelib/json.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dalvern::shell {

// Settles one shell command: ok with a JSON value, or not ok with the message
// text as a JSON string. May be called from any thread; only the first call counts.
using Respond = std::function<void(bool ok, Json value)>;

class App;

struct Plugin {
    std::string group;
    // Called on the main thread. Answers through `respond`, now or later.
    std::function<void(App& app, const std::string& command, const Json& args, Respond respond)> handle;
};

enum class WindowEvent { CloseRequested, Destroyed };
using WindowEventHandler = std::function<void(const std::string& window_label, WindowEvent event)>;
// Throws to fail start-up; the shell then ends the process with "Failed to setup app: {}".
using SetupHook = std::function<void(App& app)>;
using InvokeHandler = std::function<bool(const std::string& command, const Json& args, Reply reply)>;
// Called once, on the main thread, when the start page has finished loading.
using PageLoadedHook = std::function<void()>;

// The running application, as plug-ins and hooks see it.
class App {
public:
    virtual ~App() = default;
    virtual const AppContext& context() const = 0;
    virtual void register_plugin(Plugin plugin) = 0;
    // Delivers an event to the page's listeners. Any thread.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    // Runs `fn` on the main thread. Any thread.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // Closes the window; the shutdown then runs as when the user closes it.
    virtual void close_window() = 0;
    // The GtkWindow of "main".
    virtual void* native_window() = 0;
    // The program file and the arguments to start it again with.
    virtual const std::string& exe_path() const = 0;
    virtual const std::vector<std::string>& relaunch_args() const = 0;
};

struct RunOptions {
    // WebKit automation allowed; the main view is created for the automation
    // session, so that WebKitWebDriver can drive the window.
    bool automation = false;
    std::string exe_path;
    std::vector<std::string> args;  // the command line after the program name
};

class Builder {
public:
    Builder& on_window_event(WindowEventHandler handler);
    Builder& setup(SetupHook hook);
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_page_loaded(PageLoadedHook hook);
    // Opens the window and runs the event loop; answers the exit status once the
    // window is gone.
    int run(AppContext context, const RunOptions& options);

private:
    WindowEventHandler window_event_;
    SetupHook setup_;
    std::vector<Plugin> plugins_;
    InvokeHandler invoke_;
    PageLoadedHook page_loaded_;
};

// Opens the display and sets GTK up with the window's theme, ahead of
// Builder::run, so that start-up can do other work while the first paint is
// not yet possible without it. Answers false when the display cannot be opened
// (Builder::run then fails as it would have). Main thread; at most once.
bool open_display(const AppContext& context);

// The shell's name and version for the start-up line ("WebKitGTK", "2.50.6 (GTK 3.24.38)").
std::string shell_name();
std::string shell_version();

// Plug-ins, in the order start-up registers them.
Plugin process_plugin();
Plugin os_plugin();
Plugin clipboard_plugin();
Plugin dialog_plugin();
// The self-update plug-in; throws the registration errors of updater::register_updater.
Plugin updater_plugin(const AppContext& context);

}  // namespace dalvern::shell
