// GIO for mv-invoke, loaded when it is first called. GIO and GObject bring
// libmount, libblkid, libselinux and libffi with them; only moving a path to the
// Trash, revealing it and guessing a file's type use them, so a harness run that
// does neither should not pay for loading them at start. mv-invoke is linked
// with --as-needed and this file: the GIO and GObject functions the back end
// calls are defined here, and each opens libgio-2.0.so.0 on first use and calls
// on into it. (The program itself loads GIO with GTK anyway and does not use
// this file.)
//
// A GIO function that is not here makes mv-invoke load GIO at start again, with
// no other harm: add it below.
#include "main/glib_lazy.h"
#include "thelib/platform/lazy_library.h"

#include <gio/gio.h>

#include <mutex>

namespace {

constexpr const char* kLibrary = "libgio-2.0.so.0";

struct Api {
    bool loaded = false;
    char error[512] = {};
    GCancellable* (*cancellable_new)();
    void (*cancellable_cancel)(GCancellable*);
    gchar* (*dbus_address_escape_value)(const gchar*);
    void (*dbus_connection_call)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                 const GVariantType*, GDBusCallFlags, gint, GCancellable*, GAsyncReadyCallback,
                                 gpointer);
    GVariant* (*dbus_connection_call_finish)(GDBusConnection*, GAsyncResult*, GError**);
    GType (*dbus_connection_get_type)();
    void (*dbus_connection_new_for_address)(const gchar*, GDBusConnectionFlags, GDBusAuthObserver*, GCancellable*,
                                            GAsyncReadyCallback, gpointer);
    GDBusConnection* (*dbus_connection_new_for_address_finish)(GAsyncResult*, GError**);
    GFile* (*file_new_for_path)(const char*);
    gboolean (*file_trash)(GFile*, GCancellable*, GError**);
    void (*object_unref)(gpointer);
    GTypeInstance* (*type_check_instance_cast)(GTypeInstance*, GType);
    gchar* (*content_type_guess)(const gchar*, const guchar*, gsize, gboolean*);
    gboolean (*content_type_is_a)(const gchar*, const gchar*);
};

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        using dalvern::thelib::lazy_library::entry;
        // GIO brings GLib with it: ours first, so that its messages reach our log.
        dalvern::glib_lazy::load();
        // GObject comes with GIO as its dependency.
        a.loaded = dalvern::thelib::lazy_library::open(
            kLibrary,
            {entry("g_cancellable_new", a.cancellable_new), entry("g_cancellable_cancel", a.cancellable_cancel),
             entry("g_dbus_address_escape_value", a.dbus_address_escape_value),
             entry("g_dbus_connection_call", a.dbus_connection_call),
             entry("g_dbus_connection_call_finish", a.dbus_connection_call_finish),
             entry("g_dbus_connection_get_type", a.dbus_connection_get_type),
             entry("g_dbus_connection_new_for_address", a.dbus_connection_new_for_address),
             entry("g_dbus_connection_new_for_address_finish", a.dbus_connection_new_for_address_finish),
             entry("g_file_new_for_path", a.file_new_for_path), entry("g_file_trash", a.file_trash),
             entry("g_object_unref", a.object_unref), entry("g_type_check_instance_cast", a.type_check_instance_cast),
             entry("g_content_type_guess", a.content_type_guess), entry("g_content_type_is_a", a.content_type_is_a)},
            a.error);
    });
    return a;
}

// The error of a call that cannot reach GIO.
void unavailable(GError** error) {
    // G_IO_ERROR's quark, without calling into GIO for it.
    g_set_error_literal(error, g_quark_from_static_string("g-io-error-quark"), G_IO_ERROR_NOT_SUPPORTED, api().error);
}

}  // namespace

extern "C" {

GCancellable* g_cancellable_new(void) { return api().loaded ? api().cancellable_new() : nullptr; }

void g_cancellable_cancel(GCancellable* cancellable) {
    if (cancellable && api().loaded) api().cancellable_cancel(cancellable);
}

gchar* g_dbus_address_escape_value(const gchar* string) {
    return api().loaded ? api().dbus_address_escape_value(string) : g_strdup(string);
}

void g_dbus_connection_call(GDBusConnection* connection, const gchar* bus_name, const gchar* object_path,
                            const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                            const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
                            GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    // Only reached with a connection, which needed GIO to be made.
    api().dbus_connection_call(connection, bus_name, object_path, interface_name, method_name, parameters,
                               reply_type, flags, timeout_msec, cancellable, callback, user_data);
}

GVariant* g_dbus_connection_call_finish(GDBusConnection* connection, GAsyncResult* res, GError** error) {
    return api().dbus_connection_call_finish(connection, res, error);
}

GType g_dbus_connection_get_type(void) { return api().loaded ? api().dbus_connection_get_type() : 0; }

void g_dbus_connection_new_for_address(const gchar* address, GDBusConnectionFlags flags,
                                       GDBusAuthObserver* observer, GCancellable* cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
    // Without GIO the callback never comes; the caller's own time limit ends the wait.
    if (api().loaded) api().dbus_connection_new_for_address(address, flags, observer, cancellable, callback, user_data);
}

GDBusConnection* g_dbus_connection_new_for_address_finish(GAsyncResult* res, GError** error) {
    return api().dbus_connection_new_for_address_finish(res, error);
}

GFile* g_file_new_for_path(const char* path) { return api().loaded ? api().file_new_for_path(path) : nullptr; }

gboolean g_file_trash(GFile* file, GCancellable* cancellable, GError** error) {
    if (!file || !api().loaded) {
        unavailable(error);
        return FALSE;
    }
    return api().file_trash(file, cancellable, error);
}

void g_object_unref(gpointer object) {
    if (object && api().loaded) api().object_unref(object);
}

GTypeInstance* g_type_check_instance_cast(GTypeInstance* instance, GType iface_type) {
    return api().loaded ? api().type_check_instance_cast(instance, iface_type) : instance;
}

gchar* g_content_type_guess(const gchar* filename, const guchar* data, gsize data_size, gboolean* result_uncertain) {
    if (!api().loaded) {
        if (result_uncertain) *result_uncertain = TRUE;
        return g_strdup("application/octet-stream");
    }
    return api().content_type_guess(filename, data, data_size, result_uncertain);
}

gboolean g_content_type_is_a(const gchar* type, const gchar* supertype) {
    return api().loaded ? api().content_type_is_a(type, supertype) : FALSE;
}

}  // extern "C"
