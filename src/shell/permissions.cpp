/*
 * Decides whether a caller may run a command, using a fixed table built at compile time. A command
 * comes in as one "group:name" string; find splits it and looks up its row, and refusal weighs
 * that row against where the caller's content comes from and which window it is in. A command
 * without a row is refused, so the table is the full list of what can pass. Nothing here changes
 * at run time, so calls may come in any order and depend only on their arguments.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <array>

namespace dalvern::shell::permissions {

namespace {

// The array takes its size from the list, so a new row needs no count changed. The groups stand in
// the same order as their blocks in kCatalogue. find does not consult this table: a row here makes
// no command known, and a command's group is not checked against it.
constexpr std::array kGroups = {
    Group{"app", "application facts"},
    Group{"event", "events between the shell and the page"},
    Group{"image", "images"},
    Group{"menu", "menus"},
    Group{"path", "paths"},
    Group{"resources", "resource handles"},
    Group{"tray", "the tray icon"},
    Group{"webview", "web views"},
    Group{"window", "windows"},
    Group{"dialog", "native dialogs"},
    Group{"os", "operating-system facts"},
    Group{"process", "process control"},
    Group{"updater", "self-update"},
    Group{"clipboard", "the clipboard"},
};

// The last value of a catalogue row, which refusal reads as the grant. Y alone is not enough to
// pass, as the caller must also show local content in the main window.
constexpr bool Y = true;
// A command marked N is still known. "window:close" is therefore answered with "not allowed",
// while a name without a row is answered with "not found".
constexpr bool N = false;

// The grant list of the window "main" is the union of: the core groups' default
// sets (application facts limited to reading, events, images, menus, paths,
// resources, tray, reading webview and window facts), the open and save dialogs,
// the operating-system facts but the host name, restart, and self-update. Nothing
// that changes the window, no other dialog, no exit and no clipboard access.
constexpr std::array kCatalogue = {
    // application facts (7)
    Command{"app", "name", Y}, Command{"app", "version", Y}, Command{"app", "shell_version", Y},
    Command{"app", "hide", N}, Command{"app", "show", N}, Command{"app", "default_window_icon", N},
    Command{"app", "set_theme", N},
    // events (4)
    Command{"event", "emit", Y}, Command{"event", "emit_to", Y}, Command{"event", "listen", Y},
    Command{"event", "unlisten", Y},
    // images (5)
    Command{"image", "new", Y}, Command{"image", "from_bytes", Y}, Command{"image", "from_path", Y},
    Command{"image", "rgba", Y}, Command{"image", "size", Y},
    // menus (22)
    Command{"menu", "new", Y}, Command{"menu", "create_default", Y}, Command{"menu", "append", Y},
    Command{"menu", "prepend", Y}, Command{"menu", "insert", Y}, Command{"menu", "remove", Y},
    Command{"menu", "remove_at", Y}, Command{"menu", "items", Y}, Command{"menu", "get", Y},
    Command{"menu", "popup", Y}, Command{"menu", "set_as_app_menu", Y}, Command{"menu", "set_as_window_menu", Y},
    Command{"menu", "set_as_macos_window_menu", Y}, Command{"menu", "set_as_macos_help_menu", Y},
    Command{"menu", "text", Y}, Command{"menu", "set_text", Y}, Command{"menu", "is_enabled", Y},
    Command{"menu", "set_enabled", Y}, Command{"menu", "is_checked", Y}, Command{"menu", "set_checked", Y},
    Command{"menu", "set_accelerator", Y}, Command{"menu", "set_icon", Y},
    // paths (8)
    Command{"path", "resolve_directory", Y}, Command{"path", "resolve", Y}, Command{"path", "normalize", Y},
    Command{"path", "join", Y}, Command{"path", "dirname", Y}, Command{"path", "extname", Y},
    Command{"path", "basename", Y}, Command{"path", "is_absolute", Y},
    // resources (1)
    Command{"resources", "close", Y},
    // tray (11)
    Command{"tray", "new", Y}, Command{"tray", "get_by_id", Y}, Command{"tray", "remove_by_id", Y},
    Command{"tray", "set_icon", Y}, Command{"tray", "set_menu", Y}, Command{"tray", "set_tooltip", Y},
    Command{"tray", "set_title", Y}, Command{"tray", "set_visible", Y}, Command{"tray", "set_temp_dir_path", Y},
    Command{"tray", "set_icon_as_template", Y}, Command{"tray", "set_show_menu_on_left_click", Y},
    // web views (16)
    Command{"webview", "list", Y}, Command{"webview", "position", Y}, Command{"webview", "size", Y},
    Command{"webview", "toggle_devtools", Y}, Command{"webview", "create", N},
    Command{"webview", "create_window", N}, Command{"webview", "clear_browsing_data", N},
    Command{"webview", "print", N}, Command{"webview", "reparent", N}, Command{"webview", "set_focus", N},
    Command{"webview", "set_position", N}, Command{"webview", "set_size", N}, Command{"webview", "set_zoom", N},
    Command{"webview", "close", N}, Command{"webview", "hide", N}, Command{"webview", "show", N},
    // windows (69): the 25 read-only facts ...
    Command{"window", "list", Y}, Command{"window", "title", Y}, Command{"window", "theme", Y},
    Command{"window", "scale_factor", Y}, Command{"window", "inner_position", Y},
    Command{"window", "outer_position", Y}, Command{"window", "inner_size", Y}, Command{"window", "outer_size", Y},
    Command{"window", "is_fullscreen", Y}, Command{"window", "is_minimized", Y},
    Command{"window", "is_maximized", Y}, Command{"window", "is_focused", Y}, Command{"window", "is_decorated", Y},
    Command{"window", "is_resizable", Y}, Command{"window", "is_maximizable", Y},
    Command{"window", "is_minimizable", Y}, Command{"window", "is_closable", Y}, Command{"window", "is_visible", Y},
    Command{"window", "is_enabled", Y}, Command{"window", "current_monitor", Y},
    Command{"window", "primary_monitor", Y}, Command{"window", "available_monitors", Y},
    Command{"window", "monitor_from_point", Y}, Command{"window", "cursor_position", Y},
    Command{"window", "toggle_maximize_internal", Y},
    // ... and the 44 that change a window
    Command{"window", "create", N}, Command{"window", "close", N}, Command{"window", "destroy", N},
    Command{"window", "show", N}, Command{"window", "hide", N}, Command{"window", "center", N},
    Command{"window", "set_focus", N}, Command{"window", "minimize", N}, Command{"window", "maximize", N},
    Command{"window", "unminimize", N}, Command{"window", "unmaximize", N}, Command{"window", "toggle_maximize", N},
    Command{"window", "set_title", N}, Command{"window", "set_size", N}, Command{"window", "set_min_size", N},
    Command{"window", "set_max_size", N}, Command{"window", "set_size_constraints", N},
    Command{"window", "set_position", N}, Command{"window", "set_decorations", N},
    Command{"window", "set_shadow", N}, Command{"window", "set_effects", N}, Command{"window", "set_icon", N},
    Command{"window", "set_theme", N}, Command{"window", "set_title_bar_style", N},
    Command{"window", "set_progress_bar", N}, Command{"window", "set_always_on_top", N},
    Command{"window", "set_always_on_bottom", N}, Command{"window", "set_visible_on_all_workspaces", N},
    Command{"window", "set_content_protected", N}, Command{"window", "set_skip_taskbar", N},
    Command{"window", "set_closable", N}, Command{"window", "set_maximizable", N},
    Command{"window", "set_minimizable", N}, Command{"window", "set_resizable", N},
    Command{"window", "set_enabled", N}, Command{"window", "set_fullscreen", N},
    Command{"window", "set_cursor_grab", N}, Command{"window", "set_cursor_icon", N},
    Command{"window", "set_cursor_position", N}, Command{"window", "set_cursor_visible", N},
    Command{"window", "set_ignore_cursor_events", N}, Command{"window", "request_user_attention", N},
    Command{"window", "start_dragging", N}, Command{"window", "start_resize_dragging", N},
    // native dialogs (5)
    Command{"dialog", "open", Y}, Command{"dialog", "save", Y}, Command{"dialog", "ask", N},
    Command{"dialog", "confirm", N}, Command{"dialog", "message", N},
    // operating-system facts (8)
    Command{"os", "arch", Y}, Command{"os", "exe_extension", Y}, Command{"os", "family", Y},
    Command{"os", "locale", Y}, Command{"os", "os_type", Y}, Command{"os", "platform", Y},
    Command{"os", "version", Y}, Command{"os", "hostname", N},
    // process control (2)
    Command{"process", "restart", Y}, Command{"process", "exit", N},
    // self-update (4)
    Command{"updater", "check", Y}, Command{"updater", "download", Y}, Command{"updater", "install", Y},
    Command{"updater", "download_and_install", Y},
    // clipboard (6)
    Command{"clipboard", "read_text", N}, Command{"clipboard", "read_image", N},
    Command{"clipboard", "write_text", N}, Command{"clipboard", "write_html", N},
    Command{"clipboard", "write_image", N}, Command{"clipboard", "clear", N},
};

}  // namespace

// A view of the constant table, valid for the whole run of the program; nothing is copied.
std::span<const Group> groups() { return kGroups; }

// Lists the refused commands along with the granted ones, so a reader who wants only what the page
// may call has to look at each row's grant.
std::span<const Command> catalogue() { return kCatalogue; }

// Looks a command up by exact, case-sensitive comparison and returns a copy of its row, or nullopt
// when there is none. Finding a row says nothing about permission, which is for refusal to decide.
// For "window:set_title" the colon is at 6, so the group is "window" and the name "set_title"; the
// row found is marked N.
std::optional<Command> find(std::string_view command) {
    size_t colon = command.find(':');
    // Without a colon there is no group to search in, so a bare "version" is unknown even though
    // two groups have a command of that name.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view group = command.substr(0, colon);
    // Only the first colon splits. "app:name:x" leaves "name:x" as the name, which matches no row.
    // Both parts are views into the caller's string and are used only during this call.
    std::string_view name = command.substr(colon + 1);
    // Group and name must both match, because names repeat across groups with different grants:
    // "close" is granted in "resources" but not in "webview" or "window". The scan stops at the
    // first match, so a second row for the same command would have no effect.
    for (const Command& c : kCatalogue)
        if (c.group == group && c.name == name) return c;
    return std::nullopt;
}

// Returns the reason for refusing, or nullopt when the command may run, so a caller must take a
// value as "no". The order of the checks decides which reason is given: "window:close" from remote
// content gets the remote message, although it is not granted either.
std::optional<std::string> refusal(std::string_view command, const Caller& caller) {
    auto entry = find(command);
    // Comes first because the grant below is read from the row, which must exist by then. The text
    // repeats the command as it was received.
    if (!entry) return fmt::format("Command {} not found", command);
    // Applies to granted commands too: even "app:version" is refused to remote content, whatever
    // the window.
    if (!caller.local_content) return fmt::format("Command {} is not allowed from remote content", command);
    // The grants name the window by the glob "main", which matches that label only.
    if (!entry->granted || caller.window_label != kMainWindow)
        return fmt::format("Command {} is not allowed for window `{}`", command, caller.window_label);
    // Reached only by a known, granted command from local content in the main window.
    // "os:platform" gets here, while "os:hostname" is stopped above by its N.
    return std::nullopt;
}

}  // namespace dalvern::shell::permissions
