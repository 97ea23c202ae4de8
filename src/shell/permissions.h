#pragma once
// The shell's own commands and which of them the window "main" may call.
//
// A shell command is named "group:command" ("dialog:open", "window:inner_size").
// Every command of the catalogue is known to the shell; the window's grant list
// decides which run. The program's own IPC commands (config_call, action_call,
// file_function_command_invoke) are not shell commands and need no grant.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dalvern::shell::permissions {

// The one window of the application.
inline constexpr std::string_view kMainWindow = "main";

struct Command {
    std::string_view group;
    std::string_view name;
    bool granted;  // in the grant list of the window "main"
};

struct Group {
    std::string_view name;
    std::string_view description;
};

std::span<const Group> groups();
// Every shell command, grouped, 168 in all.
std::span<const Command> catalogue();

// The catalogue entry of "group:command"; nullopt for an unknown name.
std::optional<Command> find(std::string_view command);

// Where a call comes from.
struct Caller {
    std::string_view window_label;
    // The page is the UI served from the executable (not a remote page).
    bool local_content;
};

// nullopt when the call may run; otherwise the refusal text:
//   "Command {} not found"                         (not in the catalogue)
//   "Command {} is not allowed for window `{}`"    (no grant for that window)
//   "Command {} is not allowed from remote content"
std::optional<std::string> refusal(std::string_view command, const Caller& caller);

}  // namespace dalvern::shell::permissions
