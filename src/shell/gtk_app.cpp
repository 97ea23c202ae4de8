// Start-up of the shell: the display, the main loop and the Builder that
// assembles the application.
#include "shell/gtk_app.h"

#include "thelib/log/log.h"

#include <fmt/format.h>

#include <cstdio>

namespace dalvern::shell::detail {

// Runs `fn` on the main loop, later (never inside the caller).
void post_to_main(std::function<void()> fn) {
    // GLib carries only a plain pointer, so the function moves to the heap. The source owns it
    // from here, and its destroy callback deletes it once the source is removed.
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            // An exception must not unwind through GLib's C frames, so it is logged here and the
            // main loop goes on.
            try {
                (*f)();
            } catch (const std::exception& e) {
                DV_ERROR(kTarget, "main-loop task failed: {}", e.what());
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Json size_json(int width, int height) { return Json{{"height", height}, {"width", width}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Set by open_display: whether the display was opened.
std::optional<bool> g_display_open;

int GtkApp::run() {
    // The display may have been opened before run(); the stored result is then used as it is.
    if (!g_display_open) open_display(context_);
    if (!*g_display_open) {
        std::fprintf(stderr, "error while running the application: cannot open the display\n");
        return 1;
    }
    if (context_.config.dev_url) {
        const std::string& url = *context_.config.dev_url;
        size_t slash = url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
        dev_origin_ = url.substr(0, slash);
    }

    create_web_context();
    // The view must exist before create_window, which packs view_ into the window.
    create_view();
    create_window();

    // The application is assembled: the setup hook runs before the page can
    // send its first command.
    if (setup_) {
        try {
            setup_(*this);
        } catch (const std::exception& e) {
            DV_ERROR(kTarget, "Failed to setup app: {}", e.what());
            std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
            // A failed setup ends the run before the page is loaded or the window shown.
            return 1;
        }
    }

    webkit_web_view_load_uri(view_, start_uri().c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Blocks until on_destroy calls gtk_main_quit.
    gtk_main();
    return 0;
}

}  // namespace dalvern::shell::detail

namespace dalvern::shell {

Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
// Plugins add up here, while the other setters replace the earlier value. GtkApp files them by
// group, so a later plugin of the same group replaces the earlier one.
Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}
Builder& Builder::on_page_loaded(PageLoadedHook hook) {
    page_loaded_ = std::move(hook);
    return *this;
}

int Builder::run(AppContext context, const RunOptions& options) {
    // Lives until the process ends: callbacks may still reference it.
    auto* app = new detail::GtkApp(std::move(context), options, std::move(window_event_), std::move(setup_),
                                   std::move(plugins_), std::move(invoke_), std::move(page_loaded_));
    return app->run();
}

bool open_display(const AppContext& context) {
    using detail::g_display_open;
    // The first result stands, even a failure, and later calls ignore their context.
    if (g_display_open) return *g_display_open;
    // Set before GTK starts, because GDK takes the window class from the program name during
    // initialisation.
    g_set_prgname("merrowvane");
    g_set_application_name(context.config.package.product_name.c_str());
    // Unlike gtk_init, this reports a missing display instead of ending the process.
    g_display_open = gtk_init_check(nullptr, nullptr) != FALSE;
    if (*g_display_open && context.config.window.dark_theme)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return *g_display_open;
}

std::string shell_name() { return "WebKitGTK"; }

std::string shell_version() {
    return fmt::format("{}.{}.{} (GTK {}.{}.{})", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version(), gtk_get_major_version(), gtk_get_minor_version(),
                       gtk_get_micro_version());
}

}  // namespace dalvern::shell
