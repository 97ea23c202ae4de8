// The web context and the view: the UI scheme's registration, the channel
// script, the view's settings, what the view may load, and automation.
#include "shell/gtk_app.h"

#include "app/resource.h"
#include "thelib/log/log.h"

#include <cstdio>
#include <cstdlib>

namespace dalvern::shell {
namespace generated {
// The channel script injected into every frame (bridge_client.js).
extern const char kBridgeClientJs[];
}  // namespace generated
}  // namespace dalvern::shell

namespace dalvern::shell::detail {

namespace {

// create_view writes this name out again in the signal it connects
// ("script-message-with-reply-received::merrowvane"); change both together, or the page's messages
// reach no handler.
constexpr const char* kMessageHandler = "merrowvane";

}  // namespace

// Runs before create_view, which hands web_context_ to the view it builds. An exception while the
// folders are worked out does not stop the start: the context then keeps its data in memory.
void GtkApp::create_web_context() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    try {
        auto data_dir = app::resource::get_app_data_dir() / "webview";
        std::string cache = std::string(g_get_user_cache_dir()) + "/Merrowvane/webview";
        data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                       "base-cache-directory", cache.c_str(), nullptr);
    } catch (const std::exception&) {
        // An ephemeral manager writes nothing to disk, so what the page stores lasts only for this
        // run.
        data_manager = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    // The context holds its own reference, so the constructor's one is given up here.
    g_object_unref(data_manager);

    // The app pointer is passed without a destroy callback, so this object must outlive the
    // requests made for the scheme.
    webkit_web_context_register_uri_scheme(web_context_, kUiScheme, &GtkApp::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // WebKit does not count a custom scheme as a secure origin by itself, and would withhold the
    // web features it keeps for secure contexts.
    webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUiScheme);

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
}

// Needs web_context_ from create_web_context. The message handler and the scripts are added before
// the view exists, so the first page loaded already finds the channel.
void GtkApp::create_view() {
    content_manager_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kMessageHandler, nullptr);
    g_signal_connect(content_manager_, "script-message-with-reply-received::merrowvane",
                     G_CALLBACK(&GtkApp::on_script_message), this);
    // Injection at document start puts the channel in place before the page's own scripts run. The
    // two null lists set no address filter.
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
        // An unreadable file is passed over without a message; source is still null then, so only
        // this branch has something to free.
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
    // Decides whether the web inspector can be opened, which is limited to debug builds.
    const gboolean developer_extras = TRUE;
#else
    const gboolean developer_extras = FALSE;
#endif
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", developer_extras, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);

    // The context, the content manager and the automation flag are construct-only properties, so
    // they have to be given here and cannot be set on a finished view.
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

// A configured dev_url wins outright. Otherwise "index.html" gives the origin plus "/", while a
// page such as "help.html" gives the origin plus "/help.html".
std::string GtkApp::start_uri() const {
    if (context_.config.dev_url) return *context_.config.dev_url;
    // The start page is the root of the UI, so the router sees the path "/".
    std::string page = context_.config.window.url;
    if (page == "index.html") page.clear();
    return std::string(kUiOrigin) + "/" + page;
}

// The origin must match whole or be followed by "/". A bare prefix test would let a dev origin
// ending in port 80 also admit port 8080 on the same host.
bool GtkApp::is_local_uri(std::string_view uri) const {
    const std::string origin = kUiOrigin;
    if (uri == origin || starts_with(uri, origin + "/")) return true;
    // Frames without an address of their own carry these two; only the exact texts pass.
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    // With no dev origin the test must be skipped: an empty one would match the empty text and
    // anything that starts with "/".
    if (!dev_origin_.empty() && (uri == dev_origin_ || starts_with(uri, dev_origin_ + "/"))) return true;
    return false;
}

// Answers false while there is no view or the view has no address yet, so callers see "not local"
// until a page is there.
bool GtkApp::page_is_local() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && is_local_uri(uri);
}

// TRUE tells WebKit the decision has been made here, FALSE leaves it to WebKit's default. Each
// refusing branch therefore calls ignore and then returns TRUE.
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
        // A request without an address counts as foreign and is refused too.
        if (!uri || !self->is_local_uri(uri)) {
            // The window shows only the UI of the executable: leaving it, in the
            // main frame or in any other, is refused.
            DV_WARN(kTarget, "refused navigation to {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Reached by local navigations and by response decisions, which are not examined here.
    return FALSE;
}

// Returning null tells WebKit that no view was made for the request, so the page gets no second
// window even if a request comes this far.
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
    // window_ may already be null, and then nothing is left to destroy.
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
}

gboolean GtkApp::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    DV_ERROR(kTarget, "the web process ended ({}); reloading the page",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    // A process ended through the API was stopped on purpose, so it is not revived. The other
    // reasons, a crash or the memory limit, load the page again in a new process.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
    return FALSE;
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Indexed directly by WebKitLoadEvent, whose values run from 0 (started) to 3 (finished); keep
    // the names in that order.
    static const char* const kNames[] = {"started", "redirected", "committed", "finished"};
    const char* uri = webkit_web_view_get_uri(view);
    DV_DEBUG(kTarget, "page load {}: {}", kNames[event], uri ? uri : "");
    auto* self = static_cast<GtkApp*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->page_loaded_) {
        // The hook runs for the first finished load only. It is moved out and the member cleared
        // before the call, so a hook that sets a new one does not have it wiped afterwards.
        const PageLoadedHook hook = std::move(self->page_loaded_);
        self->page_loaded_ = nullptr;
        hook();
    }
}

// Names the program and its version to the automation driver, then connects the callback that
// supplies the view.
void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const PackageInfo& p = self->context_.config.package;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, p.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Fields that sscanf cannot read keep their zero: "1.4.2-beta" gives 1, 4, 2 and "2.5" gives
    // 2, 5, 0.
    std::sscanf(p.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), self);
    DV_INFO(kTarget, "automation session started");
}

// A driver asking for a view gets the existing one, not a new one. create_view has marked it as
// controlled by automation, which WebKit requires of a view handed over here.
WebKitWebView* GtkApp::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkApp*>(data)->view_;
}

}  // namespace dalvern::shell::detail
