#pragma once
// The running application behind shell.h: one GTK window holding one WebKit
// view. Its parts are defined one concern per file:
//   gtk_app.cpp             start-up, the main loop, Builder and the display
//   gtk_window.cpp          the window and its events
//   gtk_drop.cpp            files dragged onto the window from outside
//   webkit_webview.cpp      the web context, the view, navigation and automation
//   webkit_scheme.cpp       the UI scheme that serves the embedded UI files
//   bridge.cpp              messages from the page, replies, dispatch and events
//   core_commands.cpp       the core's commands: app, event, window, webview
//   bridge_test_hooks.cpp   the test program's "test:" commands
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dalvern::shell::detail {

inline constexpr const char* kTarget = "dalvern::shell";

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Runs `fn` on the main loop, later (never inside the caller).
void post_to_main(std::function<void()> fn);

Json size_json(int width, int height);
Json position_json(int x, int y);

// Set by open_display: whether the display was opened.
extern std::optional<bool> g_display_open;

class GtkApp final : public App {
public:
    GtkApp(AppContext context, RunOptions options, WindowEventHandler window_event, SetupHook setup,
           std::vector<Plugin> plugins, InvokeHandler invoke, PageLoadedHook page_loaded)
        : context_(std::move(context)),
          options_(std::move(options)),
          window_event_(std::move(window_event)),
          setup_(std::move(setup)),
          invoke_(std::move(invoke)),
          page_loaded_(std::move(page_loaded)) {
        for (auto& p : plugins) register_plugin(std::move(p));
        for (const auto& a : options_.args)
            if (a != "--automation") relaunch_args_.push_back(a);
    }

    int run();

    // App
    const AppContext& context() const override { return context_; }
    void register_plugin(Plugin plugin) override {
        std::string group = plugin.group;
        plugins_[group] = std::move(plugin);
    }
    void emit(const std::string& event, const Json& payload) override;
    void run_on_main(std::function<void()> fn) override { post_to_main(std::move(fn)); }
    void close_window() override {
        post_to_main([this] {
            if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
        });
    }
    void* native_window() override { return window_; }
    const std::string& exe_path() const override { return options_.exe_path; }
    const std::vector<std::string>& relaunch_args() const override { return relaunch_args_; }

private:
    void create_web_context();
    void create_view();
    void create_window();
    std::string start_uri() const;
    bool is_local_uri(std::string_view uri) const;
    bool page_is_local() const;

    void dispatch(const std::string& command, const Json& args, Respond respond);
    void run_core(const std::string& group, const std::string& name, const Json& args, const Respond& respond);
    void run_window_command(const std::string& name, const Respond& respond);
    void deliver_drop(const std::vector<std::string>& paths, int x, int y);
#ifdef MERROWVANE_TEST_HOOKS
    void run_test_hook(const std::string& name, const Json& args, const Respond& respond);
#endif

    // GTK and WebKit signal handlers
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_view_close(WebKitWebView*, gpointer self);
    static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint time, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data,
                                      guint info, guint time, gpointer self);
    bool is_external_file_drag(GdkDragContext* ctx) const;

    AppContext context_;
    RunOptions options_;
    WindowEventHandler window_event_;
    SetupHook setup_;
    InvokeHandler invoke_;
    PageLoadedHook page_loaded_;  // called at the first finished load, then dropped
    std::map<std::string, Plugin> plugins_;
    std::vector<std::string> relaunch_args_;

    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    std::string dev_origin_;
    std::atomic<int> next_listener_{1};
    bool fullscreen_ = false;
    bool drag_is_ours_ = false;
#ifdef MERROWVANE_TEST_HOOKS
    Json served_ = Json::array();  // every UI request with the key that answered it, in order
#endif
};

}  // namespace dalvern::shell::detail
