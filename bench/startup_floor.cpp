// The floor of bench/startup_bench.py: the least a WebKitGTK application does
// before its first paint. One GTK window with a web view that loads an almost
// empty page from a custom scheme (one character: WebKit reports a paint only
// once something contentful is drawn); a script injected at document start
// reads the page's own paint timing and sends it back through a script message
// handler.
// Prints "first-paint EPOCH_MS" (performance.timeOrigin + the entry's
// startTime) on standard output and quits.
//
//   startup_floor
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kEmptyPage[] = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>.</body></html>";

// Waits for the first paint entry and posts its time as milliseconds since the epoch.
constexpr const char kReporter[] = R"JS(
(function () {
  var sent = false;
  function send(entry) {
    if (sent) return;
    sent = true;
    window.webkit.messageHandlers.paint.postMessage(String(performance.timeOrigin + entry.startTime));
  }
  new PerformanceObserver(function (list) {
    var entries = list.getEntries();
    if (entries.length) send(entries[0]);
  }).observe({ type: "paint", buffered: true });
})();
)JS";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kEmptyPage, std::strlen(kEmptyPage), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kEmptyPage)), "text/html");
    g_object_unref(stream);
}

void on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    std::printf("first-paint %s\n", text);
    std::fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "floor", &on_scheme_request, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::paint", G_CALLBACK(&on_paint), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "paint");
    WebKitUserScript* script = webkit_user_script_new(kReporter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
