// The program: prepares the process, assembles the desktop shell and runs its
// event loop until the window is gone.
#include "config/caller.h"
#include "main/data_dir.h"
#include "main/ipc.h"
#include "main/startup.h"
#include "shell/app_config.h"
#include "shell/children.h"
#include "shell/shell.h"
#include "thelib/log/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace dalvern {

namespace shell::generated {
const ui_files::Table& ui_files_table();
}

namespace {

constexpr const char* kTarget = "dalvern";
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// The window-event handler: on the window's end, kill the direct children.
void handle_window_event(const std::string& /*window_label*/, shell::WindowEvent event) {
    if (event != shell::WindowEvent::Destroyed) return;
    DV_INFO(kTarget, "Closing app, kill all child processes...");
    DV_INFO(kTarget, "Current process id: {}", ::getpid());
    shell::children::kill_direct_children([](const shell::children::Child& child) {
        DV_INFO(kTarget, "Killed child process: {}, {}", child.pid, child.name);
    });
}

// The setup hook: the version into APP_STATUS, then the self-update plug-in.
void setup_app(shell::App& app) {
    startup::store_app_version();
    app.register_plugin(shell::updater_plugin(app.context()));
}

struct ContextJob {
    shell::AppContext context;
    std::string error;
    bool failed = false;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        const char* dev = std::getenv("MERROWVANE_DEV_SERVER");
        job->context = shell::build_app_context(shell::generated::ui_files_table(),
                                                dev && *dev ? std::optional<std::string>(dev) : std::nullopt);
    } catch (const std::exception& e) {
        job->failed = true;
        job->error = e.what();
    }
    return nullptr;
}

// The application context is large: it is built on a thread with an 8 MiB stack.
shell::AppContext build_context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::fflush(stderr);
        std::_Exit(101);
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.error.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(job.context);
}

std::string own_exe_path(const char* argv0) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    return argv0 ? argv0 : "merrowvane";
}

}  // namespace

}  // namespace dalvern

int main(int argc, char** argv) {
    using namespace dalvern;
    // A child's pipe closing under us must not end the program.
    ::signal(SIGPIPE, SIG_IGN);

    shell::RunOptions options;
    options.exe_path = own_exe_path(argc > 0 ? argv[0] : nullptr);
    for (int i = 1; i < argc; ++i) {
        options.args.emplace_back(argv[i]);
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }

    // 1. PATH as the user's login shell sets it: looked up in the background, so
    //    that the window, the web view and the page load do not wait for it; the
    //    shell itself runs once the start page has loaded, or as soon as the
    //    first outside program, which waits for it, is asked for.
    startup::start_taking_path_from_login_shell();
    // 2. The logger.
    startup::setup_logging();
    // 3. The start-up lines: "main start" now; the platform facts are gathered
    //    while the application context is built and the display opened, which
    //    log nothing, so that the platform line is still the second record.
    startup::StartLines start_lines(shell::shell_name(), shell::shell_version());
    // 6. The application context, built ahead of its turn for that reason.
    shell::AppContext context = build_context_on_own_thread();
    shell::open_display(context);
    start_lines.finish();
    // The data directory: private, and cleared of what interrupted runs left.
    startup::prepare_data_dir();
    // 4. Both settings documents.
    config::caller::load_user_config();

    // 5. Assembly.
    shell::Builder builder;
    builder.on_window_event(&handle_window_event)
        .setup(&setup_app)
        .plugin(shell::process_plugin())
        .plugin(shell::os_plugin())
        .plugin(shell::clipboard_plugin())
        .plugin(shell::dialog_plugin())
        .invoke_handler(&handle_invoke)
        // The login shell of step 1 runs once the start page has loaded.
        .on_page_loaded(&startup::let_login_shell_start);

    // 7. The event loop; it returns once the window is gone.
    int status = builder.run(std::move(context), options);
    std::fflush(stdout);
    std::fflush(stderr);
    // Runtime workers may still be inside a command: leave without running
    // static destructors under them.
    std::_Exit(status);
}
