// The shell's window, its view, the UI scheme, the bridge and the core commands.
#include "shell/shell.h"

#include "app/resource.h"
#include "shell/permissions.h"
#include "shell/test_hooks.h"
#include "shell/ui_files.h"
#include "thelib/error.h"
#include "thelib/log.h"
#include "thelib/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>

namespace dalvern::shell {

namespace generated {
// The channel script injected into every frame (bridge_client.js).
extern const char kBridgeClientJs[];
}  // namespace generated

namespace {

constexpr const char* kTarget = "dalvern::shell";
constexpr const char* kMessageHandler = "merrowvane";
constexpr const char* kDragDropEvent = "drag-drop";

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Runs `fn` on the main loop, later (never inside the caller).
void post_to_main(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            try {
                (*f)();
            } catch (const std::exception& e) {
                DV_ERROR(kTarget, "main-loop task failed: {}", e.what());
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One pending reply to the page. Replies are handed to WebKit on the main
// thread only; a command that ends without answering is rejected when its last
// holder lets go, so that no promise of the page waits for ever.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string command;
    std::atomic<bool> done{false};

    ~PendingReply() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = context;
        bool answered = done.load();
        std::string name = command;
        post_to_main([r, c, answered, name] {
            if (!answered) {
                JSCValue* v = jsc_value_new_from_json(
                    c, "{\"error\":\"the command ended without an answer\",\"ok\":false}");
                webkit_script_message_reply_return_value(r, v);
                g_object_unref(v);
                DV_ERROR(kTarget, "command {} ended without an answer", name);
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

Respond respond_to_page(WebKitScriptMessageReply* reply, JSCContext* context, std::string command) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto pending = std::make_shared<PendingReply>();
    pending->reply = reply;
    pending->context = context;
    pending->command = std::move(command);
    return [pending](bool ok, Json value) {
        if (pending->done.exchange(true)) return;
        std::string text;
        try {
            Json envelope = Json::object();
            envelope["ok"] = ok;
            if (ok) {
                envelope["value"] = std::move(value);
            } else {
                envelope["error"] = value.is_string() ? value : Json(thelib::json::to_string(value));
            }
            text = thelib::json::to_string(envelope);
        } catch (const std::exception& e) {
            Json envelope = Json::object();
            envelope["ok"] = false;
            envelope["error"] = fmt::format("the answer could not be encoded: {}", e.what());
            text = thelib::json::to_string(envelope);
        }
        post_to_main([pending, text = std::move(text)] {
            JSCValue* v = jsc_value_new_from_json(pending->context, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, v);
            g_object_unref(v);
        });
    };
}

Json size_json(int width, int height) { return Json{{"height", height}, {"width", width}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"position", position_json(geometry.x, geometry.y)},
                {"scaleFactor", scale},
                {"size", size_json(geometry.width, geometry.height)}};
}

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

// ---------------------------------------------------------------------------
// Set-up

void GtkApp::create_web_context() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    try {
        auto data_dir = app::resource::get_app_data_dir() / "webview";
        std::string cache = std::string(g_get_user_cache_dir()) + "/Merrowvane/webview";
        data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                       "base-cache-directory", cache.c_str(), nullptr);
    } catch (const std::exception&) {
        data_manager = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(web_context_, kUiScheme, &GtkApp::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUiScheme);

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
}

void GtkApp::create_view() {
    content_manager_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kMessageHandler, nullptr);
    g_signal_connect(content_manager_, "script-message-with-reply-received::merrowvane",
                     G_CALLBACK(&GtkApp::on_script_message), this);
    WebKitUserScript* script =
        webkit_user_script_new(generated::kBridgeClientJs, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
#ifdef MERROWVANE_TEST_HOOKS
    // A script of the test's own (MERROWVANE_TEST_PAGE_SCRIPT, a file), run in
    // the top frame at document start after the channel script: the start-up
    // tests and bench read the page's paint timing and early calls through it.
    if (const char* file = std::getenv("MERROWVANE_TEST_PAGE_SCRIPT"); file && *file) {
        gchar* source = nullptr;
        if (g_file_get_contents(file, &source, nullptr, nullptr)) {
            WebKitUserScript* extra = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                             nullptr);
            webkit_user_content_manager_add_script(content_manager_, extra);
            webkit_user_script_unref(extra);
            g_free(source);
        }
    }
#endif

#ifdef MERROWVANE_DEBUG
    const gboolean developer_extras = TRUE;
#else
    const gboolean developer_extras = FALSE;
#endif
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", developer_extras, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_manager_, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkApp::on_create), this);
    g_signal_connect(view_, "close", G_CALLBACK(&GtkApp::on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
    if (context_.config.window.file_drop) {
        // Handlers connected before WebKit's own: file drags from outside are
        // taken here and never reach the page, which therefore cannot navigate
        // to a dropped file.
        g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkApp::on_drag_motion), this);
        g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkApp::on_drag_leave), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkApp::on_drag_drop), this);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkApp::on_drag_data_received), this);
    }
}

void GtkApp::create_window() {
    const WindowConfig& w = context_.config.window;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    gtk_window_set_resizable(window_, w.resizable);
    gtk_window_set_decorated(window_, w.decorations);
    gtk_window_set_deletable(window_, w.closable);
    gtk_window_set_focus_on_map(window_, w.focus);
    gtk_window_set_role(window_, w.label.c_str());
    if (context_.icon_rgba.size() == static_cast<size_t>(AppContext::kIconSize * AppContext::kIconSize * 4)) {
        GBytes* bytes = g_bytes_new(context_.icon_rgba.data(), context_.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, AppContext::kIconSize,
                                                    AppContext::kIconSize, AppContext::kIconSize * 4);
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApp::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkApp::on_window_state), this);
}

std::string GtkApp::start_uri() const {
    if (context_.config.dev_url) return *context_.config.dev_url;
    // The start page is the root of the UI, so the router sees the path "/".
    std::string page = context_.config.window.url;
    if (page == "index.html") page.clear();
    return std::string(kUiOrigin) + "/" + page;
}

bool GtkApp::is_local_uri(std::string_view uri) const {
    const std::string origin = kUiOrigin;
    if (uri == origin || starts_with(uri, origin + "/")) return true;
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    if (!dev_origin_.empty() && (uri == dev_origin_ || starts_with(uri, dev_origin_ + "/"))) return true;
    return false;
}

bool GtkApp::page_is_local() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && is_local_uri(uri);
}

// Set by open_display: whether the display was opened.
std::optional<bool> g_display_open;

int GtkApp::run() {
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
            return 1;
        }
    }

    webkit_web_view_load_uri(view_, start_uri().c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_main();
    return 0;
}

// ---------------------------------------------------------------------------
// The UI scheme

#ifdef MERROWVANE_TEST_HOOKS
// The test program can serve a UI build from a folder (MERROWVANE_TEST_UI_DIR)
// instead of the files compiled in, so a UI change is tried without a rebuild.
// Same lookup order as the embedded table.
std::optional<ui_files::Served> serve_from_test_ui_dir(std::string_view request_path) {
    const char* dir = std::getenv("MERROWVANE_TEST_UI_DIR");
    if (!dir || !*dir) return std::nullopt;
    std::string path = ui_files::percent_decode(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (path.find("/..") != std::string::npos) return std::nullopt;
    for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        gchar* contents = nullptr;
        gsize length = 0;
        std::string file = std::string(dir) + key;
        if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
        if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) continue;
        std::string bytes(contents, length);
        g_free(contents);
        return ui_files::Served{key, ui_files::mime_type(key, bytes), std::move(bytes)};
    }
    return std::nullopt;
}
#endif

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ui_files::Served> served;
#ifdef MERROWVANE_TEST_HOOKS
    served = serve_from_test_ui_dir(path ? path : "");
    if (!served)
#endif
    if (self->context_.ui) served = ui_files::serve(*self->context_.ui, path ? path : "");
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such UI file: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
#ifdef MERROWVANE_TEST_HOOKS
    self->served_.push_back(Json{{"key", served->key}, {"path", path ? path : ""}});
#endif
    auto* bytes_holder = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(bytes_holder->data(), bytes_holder->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------
// Navigation

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        DV_WARN(kTarget, "refused to open a new window for {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !self->is_local_uri(uri)) {
            // The window shows only the UI of the executable: leaving it, in the
            // main frame or in any other, is refused.
            DV_WARN(kTarget, "refused navigation to {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* GtkApp::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    DV_WARN(kTarget, "refused to open a new window for {}", uri ? uri : "");
    return nullptr;
}

void GtkApp::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    // The page may not close its window (a page with one history entry could,
    // through window.close()); only a driving automation session may.
    if (!self->options_.automation) {
        DV_WARN(kTarget, "refused the page's request to close the window");
        return;
    }
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
}

gboolean GtkApp::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    DV_ERROR(kTarget, "the web process ended ({}); reloading the page",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
    return FALSE;
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    static const char* const kNames[] = {"started", "redirected", "committed", "finished"};
    const char* uri = webkit_web_view_get_uri(view);
    DV_DEBUG(kTarget, "page load {}: {}", kNames[event], uri ? uri : "");
    auto* self = static_cast<GtkApp*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->page_loaded_) {
        const PageLoadedHook hook = std::move(self->page_loaded_);
        self->page_loaded_ = nullptr;
        hook();
    }
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const PackageInfo& p = self->context_.config.package;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, p.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(p.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), self);
    DV_INFO(kTarget, "automation session started");
}

WebKitWebView* GtkApp::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkApp*>(data)->view_;
}

// ---------------------------------------------------------------------------
// Window events

gboolean GtkApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->window_event_) self->window_event_(self->context_.config.window.label, WindowEvent::CloseRequested);
    return FALSE;
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->window_event_) self->window_event_(self->context_.config.window.label, WindowEvent::Destroyed);
    self->window_ = nullptr;
    self->view_ = nullptr;
    // The one window is gone: the application ends.
    gtk_main_quit();
}

gboolean GtkApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<GtkApp*>(data)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// ---------------------------------------------------------------------------
// Drag and drop of files onto the window

bool GtkApp::is_external_file_drag(GdkDragContext* ctx) const {
    if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // a drag inside the page
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

gboolean GtkApp::on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->is_external_file_drag(ctx)) return FALSE;
    self->drag_is_ours_ = true;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
}

void GtkApp::on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->drag_is_ours_ && self->is_external_file_drag(ctx)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean GtkApp::on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->is_external_file_drag(ctx)) return FALSE;
    self->drag_is_ours_ = true;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
}

void GtkApp::on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* selection,
                                   guint, guint time, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->drag_is_ours_ || !self->is_external_file_drag(ctx)) return;
    self->drag_is_ours_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    self->deliver_drop(paths, x, y);
}

void GtkApp::deliver_drop(const std::vector<std::string>& paths, int x, int y) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(thelib::shell::to_utf8_lossy(p));
    DV_INFO(kTarget, "files dropped: {}", thelib::json::to_string(list));
    emit(kDragDropEvent, Json{{"paths", list}, {"position", position_json(x, y)}});
}

void GtkApp::emit(const std::string& event, const Json& payload) {
    std::string script = fmt::format("window.__MERROWVANE__&&window.__MERROWVANE__.dispatch({},{});",
                                     thelib::json::to_string(Json(event)), thelib::json::to_string(payload));
    post_to_main([this, script = std::move(script)] {
        if (view_)
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
}

// ---------------------------------------------------------------------------
// The bridge

gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::string command;
    Json args = Json::object();
    bool valid = false;
    if (gchar* json = jsc_value_to_json(value, 0)) {
        try {
            Json message = thelib::json::parse(json);
            if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
                command = message["cmd"].get<std::string>();
                if (message.contains("args") && !message["args"].is_null()) args = message["args"];
                valid = true;
            }
        } catch (const std::exception&) {
        }
        g_free(json);
    }
    Respond respond = respond_to_page(reply, jsc_value_get_context(value), command);
    if (!valid) {
        respond(false, "invalid message: an object {cmd, args} is expected");
        return TRUE;
    }
    try {
        self->dispatch(command, args, respond);
    } catch (const std::exception& e) {
        respond(false, std::string(e.what()));
    }
    return TRUE;
}

void GtkApp::dispatch(const std::string& command, const Json& args, Respond respond) {
    if (command.find(':') == std::string::npos) {
        // The back end's own commands need no grant.
        Respond r = respond;
        bool taken = invoke_ && invoke_(command, args, [r](bool ok, const std::string& text) { r(ok, Json(text)); });
        if (!taken) respond(false, fmt::format("command {} not found", command));
        return;
    }
#ifdef MERROWVANE_TEST_HOOKS
    if (starts_with(command, "test:")) {
        run_test_hook(command.substr(5), args, respond);
        return;
    }
#endif
    permissions::Caller caller{context_.config.window.label, page_is_local()};
    if (auto refused = permissions::refusal(command, caller)) {
        DV_WARN(kTarget, "{}", *refused);
        respond(false, *refused);
        return;
    }
    size_t colon = command.find(':');
    std::string group = command.substr(0, colon);
    std::string name = command.substr(colon + 1);
    if (group == "app" || group == "event" || group == "window" || group == "webview") {
        run_core(group, name, args, respond);
        return;
    }
    auto plugin = plugins_.find(group);
    if (plugin == plugins_.end() || !plugin->second.handle) {
        respond(false, fmt::format("Command {} is not available in this shell", command));
        return;
    }
    plugin->second.handle(*this, name, args, respond);
}

void GtkApp::run_core(const std::string& group, const std::string& name, const Json& args, const Respond& respond) {
    const PackageInfo& package = context_.config.package;
    if (group == "app") {
        if (name == "name") return respond(true, package.product_name);
        if (name == "version") return respond(true, package.version);
        if (name == "shell_version")
            return respond(true, fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                             webkit_get_micro_version()));
    } else if (group == "event") {
        auto event_name = [&]() -> std::string {
            if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
                args["event"].get<std::string>().empty())
                throw Error("invalid args `event`: expected a non-empty string");
            return args["event"].get<std::string>();
        };
        if (name == "listen") {
            event_name();
            return respond(true, next_listener_.fetch_add(1));
        }
        if (name == "unlisten") {
            event_name();
            return respond(true, nullptr);
        }
        if (name == "emit" || name == "emit_to") {
            std::string event = event_name();
            if (name == "emit_to") {
                std::string target = args.contains("target") && args["target"].is_string()
                                         ? args["target"].get<std::string>()
                                         : std::string();
                if (target != context_.config.window.label) return respond(true, nullptr);
            }
            emit(event, args.contains("payload") ? args["payload"] : Json(nullptr));
            return respond(true, nullptr);
        }
    } else if (group == "window") {
        return run_window_command(name, respond);
    } else if (group == "webview") {
        if (!view_) return respond(false, "the window is closed");
        if (name == "list")
            return respond(true, Json::array({Json{{"label", context_.config.window.label},
                                                   {"windowLabel", context_.config.window.label}}}));
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        if (name == "position") return respond(true, position_json(a.x, a.y));
        if (name == "size") return respond(true, size_json(a.width, a.height));
        if (name == "toggle_devtools") {
#ifdef MERROWVANE_DEBUG
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
            if (webkit_web_inspector_get_web_view(inspector))
                webkit_web_inspector_close(inspector);
            else
                webkit_web_inspector_show(inspector);
#endif
            return respond(true, nullptr);
        }
    }
    respond(false, fmt::format("Command {}:{} is not available in this shell", group, name));
}

void GtkApp::run_window_command(const std::string& name, const Respond& respond) {
    if (!window_) return respond(false, "the window is closed");
    GtkWindow* w = window_;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    if (name == "list") return respond(true, Json::array({context_.config.window.label}));
    if (name == "title") return respond(true, std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    if (name == "theme") return respond(true, context_.config.window.dark_theme ? "dark" : "light");
    if (name == "scale_factor") return respond(true, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    if (name == "inner_size") {
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        return respond(true, size_json(a.width, a.height));
    }
    if (name == "outer_size" || name == "outer_position") {
        GdkRectangle frame{};
        if (gdk) gdk_window_get_frame_extents(gdk, &frame);
        return respond(true, name == "outer_size" ? size_json(frame.width, frame.height) : position_json(frame.x, frame.y));
    }
    if (name == "inner_position") {
        int x = 0, y = 0;
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        return respond(true, position_json(x, y));
    }
    if (name == "is_fullscreen") return respond(true, fullscreen_);
    if (name == "is_minimized")
        return respond(true, gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (name == "is_maximized") return respond(true, static_cast<bool>(gtk_window_is_maximized(w)));
    if (name == "is_focused") return respond(true, static_cast<bool>(gtk_window_is_active(w)));
    if (name == "is_decorated") return respond(true, static_cast<bool>(gtk_window_get_decorated(w)));
    if (name == "is_resizable") return respond(true, static_cast<bool>(gtk_window_get_resizable(w)));
    if (name == "is_maximizable") return respond(true, context_.config.window.maximizable && gtk_window_get_resizable(w));
    if (name == "is_minimizable") return respond(true, context_.config.window.minimizable);
    if (name == "is_closable") return respond(true, static_cast<bool>(gtk_window_get_deletable(w)));
    if (name == "is_visible") return respond(true, static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
    if (name == "is_enabled") return respond(true, static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w))));
    if (name == "current_monitor")
        return respond(true, gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr));
    if (name == "primary_monitor") return respond(true, monitor_json(gdk_display_get_primary_monitor(display)));
    if (name == "available_monitors") {
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return respond(true, list);
    }
    if (name == "cursor_position") {
        int x = 0, y = 0;
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return respond(true, position_json(x, y));
    }
    if (name == "toggle_maximize_internal") {
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else if (context_.config.window.maximizable)
            gtk_window_maximize(w);
        return respond(true, nullptr);
    }
    respond(false, fmt::format("Command window:{} is not available in this shell", name));
}

#ifdef MERROWVANE_TEST_HOOKS
void GtkApp::run_test_hook(const std::string& name, const Json& args, const Respond& respond) {
    if (name == "queue_dialog_answer") {
        test_hooks::queue_dialog_answer(args.is_object() && args.contains("answer") ? args["answer"] : Json(nullptr));
        return respond(true, nullptr);
    }
    if (name == "drop") {
        std::vector<std::string> paths;
        if (args.is_object() && args.contains("paths") && args["paths"].is_array())
            for (const auto& p : args["paths"])
                if (p.is_string()) paths.push_back(p.get<std::string>());
        int x = args.value("x", 0), y = args.value("y", 0);
        deliver_drop(paths, x, y);
        return respond(true, nullptr);
    }
    if (name == "pid") return respond(true, static_cast<long>(::getpid()));
    if (name == "report") {
        // One line "report <JSON>" on standard output; {"quit": true} then closes the window.
        const Json value = args.is_object() && args.contains("value") ? args["value"] : Json(nullptr);
        std::printf("report %s\n", thelib::json::to_string(value).c_str());
        std::fflush(stdout);
        respond(true, nullptr);
        if (args.is_object() && args.value("quit", false)) close_window();
        return;
    }
    if (name == "served") return respond(true, served_);
    respond(false, fmt::format("no test hook {}", name));
}
#endif

}  // namespace

// ---------------------------------------------------------------------------

Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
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
    auto* app = new GtkApp(std::move(context), options, std::move(window_event_), std::move(setup_),
                           std::move(plugins_), std::move(invoke_), std::move(page_loaded_));
    return app->run();
}

bool open_display(const AppContext& context) {
    if (g_display_open) return *g_display_open;
    g_set_prgname("merrowvane");
    g_set_application_name(context.config.package.product_name.c_str());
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
