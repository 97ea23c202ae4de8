// GLib for mv-invoke, loaded when it is first called. Loading GLib (and PCRE2
// with it) and running its start-up code costs a trivial call about a third of
// what /bin/true takes as a whole, and most calls never reach GLib: the GLib
// functions the back end calls are defined here, and each opens
// libglib-2.0.so.0 on first use and calls on into it. (The program itself loads
// GLib with GTK anyway and does not use this file.)
//
// g_log_set_writer_func, which start-up calls to route GLib's messages into our
// log, does not load GLib: the writer is kept and installed when GLib is
// loaded. GLib cannot be done without once it is needed: when it cannot be
// loaded, the harness says why and ends with status 127, as it did when the
// dynamic loader could not find it at start.
//
// A GLib function that is not here makes mv-invoke load GLib at start again,
// with no other harm: add it below.
#include "main/glib_lazy.h"

#include "thelib/platform/lazy_library.h"

#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr const char* kLibrary = "libglib-2.0.so.0";

struct Writer {
    GLogWriterFunc func = nullptr;
    gpointer user_data = nullptr;
    GDestroyNotify user_data_free = nullptr;
};

struct Api {
    char error[512] = {};
    decltype(&::g_canonicalize_filename) canonicalize_filename;
    decltype(&::g_error_free) error_free;
    decltype(&::g_filename_from_uri) filename_from_uri;
    decltype(&::g_filename_to_uri) filename_to_uri;
    decltype(&::g_free) free;
    decltype(&::g_log_set_writer_func) log_set_writer_func;
    decltype(&::g_main_context_iteration) main_context_iteration;
    decltype(&::g_main_context_new) main_context_new;
    decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default;
    decltype(&::g_main_context_push_thread_default) main_context_push_thread_default;
    decltype(&::g_main_context_unref) main_context_unref;
    decltype(&::g_path_get_dirname) path_get_dirname;
    decltype(&::g_quark_from_static_string) quark_from_static_string;
    decltype(&::g_set_error_literal) set_error_literal;
    decltype(&::g_source_attach) source_attach;
    decltype(&::g_source_destroy) source_destroy;
    decltype(&::g_source_set_callback) source_set_callback;
    decltype(&::g_source_unref) source_unref;
    decltype(&::g_spawn_async) spawn_async;
    decltype(&::g_strdup) strdup;
    decltype(&::g_timeout_source_new) timeout_source_new;
    decltype(&::g_unichar_isdigit) unichar_isdigit;
    decltype(&::g_unichar_to_utf8) unichar_to_utf8;
    decltype(&::g_unichar_type) unichar_type;
    decltype(&::g_utf8_get_char_validated) utf8_get_char_validated;
    decltype(&::g_utf8_make_valid) utf8_make_valid;
    decltype(&::g_utf8_strdown) utf8_strdown;
    decltype(&::g_utf8_validate) utf8_validate;
    decltype(&::g_variant_new_va) variant_new_va;
    decltype(&::g_variant_unref) variant_unref;
};

std::mutex g_writer_mutex;
Writer g_writer;         // handed over before GLib was loaded
bool g_loaded = false;   // under g_writer_mutex

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        using dalvern::thelib::lazy_library::entry;
        const bool loaded = dalvern::thelib::lazy_library::open(
            kLibrary,
            {entry("g_canonicalize_filename", a.canonicalize_filename), entry("g_error_free", a.error_free),
             entry("g_filename_from_uri", a.filename_from_uri), entry("g_filename_to_uri", a.filename_to_uri),
             entry("g_free", a.free), entry("g_log_set_writer_func", a.log_set_writer_func),
             entry("g_main_context_iteration", a.main_context_iteration),
             entry("g_main_context_new", a.main_context_new),
             entry("g_main_context_pop_thread_default", a.main_context_pop_thread_default),
             entry("g_main_context_push_thread_default", a.main_context_push_thread_default),
             entry("g_main_context_unref", a.main_context_unref), entry("g_path_get_dirname", a.path_get_dirname),
             entry("g_quark_from_static_string", a.quark_from_static_string),
             entry("g_set_error_literal", a.set_error_literal), entry("g_source_attach", a.source_attach),
             entry("g_source_destroy", a.source_destroy), entry("g_source_set_callback", a.source_set_callback),
             entry("g_source_unref", a.source_unref), entry("g_spawn_async", a.spawn_async),
             entry("g_strdup", a.strdup), entry("g_timeout_source_new", a.timeout_source_new),
             entry("g_unichar_isdigit", a.unichar_isdigit), entry("g_unichar_to_utf8", a.unichar_to_utf8),
             entry("g_unichar_type", a.unichar_type),
             entry("g_utf8_get_char_validated", a.utf8_get_char_validated),
             entry("g_utf8_make_valid", a.utf8_make_valid), entry("g_utf8_strdown", a.utf8_strdown),
             entry("g_utf8_validate", a.utf8_validate), entry("g_variant_new_va", a.variant_new_va),
             entry("g_variant_unref", a.variant_unref)},
            a.error);
        if (!loaded) {
            std::fprintf(stderr, "mv-invoke: %s\n", a.error);
            std::fflush(stderr);
            std::_Exit(127);
        }
        std::lock_guard<std::mutex> lock(g_writer_mutex);
        g_loaded = true;
        if (g_writer.func) a.log_set_writer_func(g_writer.func, g_writer.user_data, g_writer.user_data_free);
    });
    return a;
}

}  // namespace

namespace dalvern::glib_lazy {

void load() { api(); }

}  // namespace dalvern::glib_lazy

extern "C" {

void g_log_set_writer_func(GLogWriterFunc func, gpointer user_data, GDestroyNotify user_data_free) {
    {
        std::lock_guard<std::mutex> lock(g_writer_mutex);
        if (!g_loaded) {
            g_writer = {func, user_data, user_data_free};
            return;
        }
    }
    api().log_set_writer_func(func, user_data, user_data_free);
}

gchar* g_canonicalize_filename(const gchar* filename, const gchar* relative_to) {
    return api().canonicalize_filename(filename, relative_to);
}

void g_error_free(GError* error) { api().error_free(error); }

gchar* g_filename_from_uri(const gchar* uri, gchar** hostname, GError** error) {
    return api().filename_from_uri(uri, hostname, error);
}

gchar* g_filename_to_uri(const gchar* filename, const gchar* hostname, GError** error) {
    return api().filename_to_uri(filename, hostname, error);
}

void g_free(gpointer mem) {
    // Nothing GLib made can exist before it is loaded.
    if (mem) api().free(mem);
}

gboolean g_main_context_iteration(GMainContext* context, gboolean may_block) {
    return api().main_context_iteration(context, may_block);
}

GMainContext* g_main_context_new(void) { return api().main_context_new(); }

void g_main_context_pop_thread_default(GMainContext* context) { api().main_context_pop_thread_default(context); }

void g_main_context_push_thread_default(GMainContext* context) { api().main_context_push_thread_default(context); }

void g_main_context_unref(GMainContext* context) { api().main_context_unref(context); }

gchar* g_path_get_dirname(const gchar* file_name) { return api().path_get_dirname(file_name); }

GQuark g_quark_from_static_string(const gchar* string) { return api().quark_from_static_string(string); }

void g_set_error_literal(GError** err, GQuark domain, gint code, const gchar* message) {
    api().set_error_literal(err, domain, code, message);
}

guint g_source_attach(GSource* source, GMainContext* context) { return api().source_attach(source, context); }

void g_source_destroy(GSource* source) { api().source_destroy(source); }

void g_source_set_callback(GSource* source, GSourceFunc func, gpointer data, GDestroyNotify notify) {
    api().source_set_callback(source, func, data, notify);
}

void g_source_unref(GSource* source) { api().source_unref(source); }

gboolean g_spawn_async(const gchar* working_directory, gchar** argv, gchar** envp, GSpawnFlags flags,
                       GSpawnChildSetupFunc child_setup, gpointer user_data, GPid* child_pid, GError** error) {
    return api().spawn_async(working_directory, argv, envp, flags, child_setup, user_data, child_pid, error);
}

gchar* g_strdup(const gchar* str) { return api().strdup(str); }

GSource* g_timeout_source_new(guint interval) { return api().timeout_source_new(interval); }

gboolean g_unichar_isdigit(gunichar c) { return api().unichar_isdigit(c); }

gint g_unichar_to_utf8(gunichar c, gchar* outbuf) { return api().unichar_to_utf8(c, outbuf); }

GUnicodeType g_unichar_type(gunichar c) { return api().unichar_type(c); }

gunichar g_utf8_get_char_validated(const gchar* p, gssize max_len) {
    return api().utf8_get_char_validated(p, max_len);
}

gchar* g_utf8_make_valid(const gchar* str, gssize len) { return api().utf8_make_valid(str, len); }

gchar* g_utf8_strdown(const gchar* str, gssize len) { return api().utf8_strdown(str, len); }

gboolean g_utf8_validate(const char* str, gssize max_len, const gchar** end) {
    return api().utf8_validate(str, max_len, end);
}

GVariant* g_variant_new(const gchar* format_string, ...) {
    va_list ap;
    va_start(ap, format_string);
    GVariant* value = api().variant_new_va(format_string, nullptr, &ap);
    va_end(ap);
    return value;
}

void g_variant_unref(GVariant* value) { api().variant_unref(value); }

}  // extern "C"
