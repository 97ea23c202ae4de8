#include "thelib/platform/desktop.h"

#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/json.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace dalvern::thelib::desktop {

namespace {

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

[[noreturn]] void trash_error(const std::string& detail) { throw Error(kTrashErrorPrefix + detail); }

// ---- revealing ----------------------------------------------------------------

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the per-user socket
// $XDG_RUNTIME_DIR/bus. No automatic launching of a bus.
std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const std::string socket = file_path::join_path(runtime, "bus");
    struct stat st;
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    GText escaped(g_dbus_address_escape_value(socket.c_str()));
    return "unix:path=" + std::string(escaped.get());
}

enum class BusOutcome { Failed, Delivered };

// One ShowItems request, driven on a private main context. Lives on the heap:
// when an operation does not end even after it was cancelled, the request is
// abandoned (left to leak) rather than freed under a callback still to come.
struct ShowItemsCall {
    GMainContext* context = g_main_context_new();
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    bool connected = false;   // the connection attempt ended (either way)
    bool answered = false;    // the method call ended (either way)
    bool call_ok = false;
    bool deadline_passed = false;
    bool give_up = false;
    std::vector<GSource*> timers;

    ~ShowItemsCall() {
        for (GSource* timer : timers) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        if (connection) g_object_unref(connection);
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<ShowItemsCall*>(data);
        self->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        self->connected = true;
    }

    static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<ShowItemsCall*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            self->call_ok = true;
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        self->answered = true;
    }

    static gboolean on_deadline(gpointer data) {
        auto* self = static_cast<ShowItemsCall*>(data);
        self->deadline_passed = true;
        g_cancellable_cancel(self->cancellable);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_give_up(gpointer data) {
        static_cast<ShowItemsCall*>(data)->give_up = true;
        return G_SOURCE_REMOVE;
    }

    void add_timer(std::chrono::milliseconds after, GSourceFunc fn) {
        GSource* timer = g_timeout_source_new(static_cast<guint>(after.count()));
        g_source_set_callback(timer, fn, this, nullptr);
        g_source_attach(timer, context);
        timers.push_back(timer);
    }

    // Answers false when the wait was abandoned.
    bool wait_for(const bool& flag) {
        while (!flag && !give_up) g_main_context_iteration(context, TRUE);
        return flag;
    }
};

// Asks org.freedesktop.FileManager1 to show the item. Failed: the bus or the
// file manager could not be reached, or it answered with an error. Delivered:
// it answered, or the request went out and no answer came in time.
BusOutcome show_items(const std::string& address, const std::string& uri) {
    auto* call = new ShowItemsCall();
    g_main_context_push_thread_default(call->context);
    call->add_timer(kRevealBusTimeout, &ShowItemsCall::on_deadline);
    // A short grace after the cancellation for the operations to wind up.
    call->add_timer(kRevealBusTimeout + std::chrono::milliseconds(500), &ShowItemsCall::on_give_up);

    BusOutcome outcome = BusOutcome::Failed;
    bool finished = true;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, call->cancellable,
                                      &ShowItemsCall::on_connected, call);
    if (!call->wait_for(call->connected)) {
        finished = false;
    } else if (call->connection && !call->deadline_passed) {
        const gchar* uris[] = {uri.c_str(), nullptr};
        g_dbus_connection_call(call->connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                               nullptr, G_DBUS_CALL_FLAGS_NONE,
                               static_cast<gint>(kRevealBusTimeout.count()), call->cancellable,
                               &ShowItemsCall::on_answer, call);
        // Sent but not answered in time: the request is with the bus and the
        // file manager, so opening a folder as well would show it twice.
        if (!call->wait_for(call->answered)) {
            finished = false;
            outcome = BusOutcome::Delivered;
        } else if (call->call_ok || call->deadline_passed) {
            outcome = BusOutcome::Delivered;
        }
    }

    g_main_context_pop_thread_default(call->context);
    if (finished) delete call;
    return outcome;
}

// Opens the folder in the user's file manager: xdg-open, started detached so
// that a file manager running in its foreground does not hold this thread.
void open_folder(const std::string& folder) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(folder.c_str()), nullptr};
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) g_error_free(error);
}

}  // namespace

void trash_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) trash_error(fmt::format("Invalid path {}", json::debug_str(path)));
    const auto name = file_path::file_name_of(path);
    if (!name) trash_error(fmt::format("{} does not name a file or a directory", json::debug_str(path)));

    // Resolve the parent, keep the last component: the item itself is moved,
    // also when it is a symbolic link, and the .trashinfo records where it was.
    std::string parent = file_path::parent_of(path).value_or("");
    if (parent.empty()) parent = ".";
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
    if (!real) {
        const int err = errno;
        trash_error(fmt::format("Failed to resolve the parent directory of {}: {}", json::debug_str(path),
                                os_error_text(err)));
    }
    const std::string target = file_path::join_path(real.get(), *name);

    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(target.c_str()));
    GError* error = nullptr;
    if (!g_file_trash(file.get(), nullptr, &error)) {
        std::string message = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        trash_error(message);
    }
}

void reveal_path(const std::string& path) noexcept {
    try {
        if (path.empty() || path.find('\0') != std::string::npos) return;
        GText absolute(g_canonicalize_filename(path.c_str(), nullptr));
        if (auto address = session_bus_address()) {
            GText uri(g_filename_to_uri(absolute.get(), nullptr, nullptr));
            if (uri && show_items(*address, uri.get()) == BusOutcome::Delivered) return;
        }
        GText folder(g_path_get_dirname(absolute.get()));
        open_folder(folder.get());
    } catch (...) {
        // Revealing is a courtesy: nothing of it is reported.
    }
}

}  // namespace dalvern::thelib::desktop
