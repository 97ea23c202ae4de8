// The UI scheme: the page's files, answered from the table compiled into the
// program (or, in the test program, from a UI build folder).
#include "shell/gtk_app.h"

#include "shell/ui_files.h"

#include <libsoup/soup.h>

#include <cstdlib>

namespace dalvern::shell::detail {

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

}  // namespace dalvern::shell::detail
