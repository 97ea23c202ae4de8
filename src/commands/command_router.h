#pragma once
// Maps a command name to the code that serves it: the `shell.`, `tool.exe.` and
// `tool.model.` prefixes first, then the table of exact names, which each command
// module fills when the program starts (see DV_REGISTER_COMMANDS).
#include "commands/structures.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace dalvern::commands::command_router {

// Takes the parsed parameters; answers a result or throws dalvern::Error.
using Handler = std::function<CommandResult(const Json& params)>;

// Adds rows to the table of exact names. Answers true so that it can initialise
// a namespace-scope constant in the module that owns the handlers.
bool register_commands(std::initializer_list<std::pair<const char*, Handler>> rows);

// The exact names currently in the table, sorted.
std::vector<std::string> registered_names();

// Routes one command. Throws dalvern::Error with the handler's message, or
// "Unknown command: {}".
CommandResult route(const std::string& command, const Json& params);

}  // namespace dalvern::commands::command_router

#define DV_CONCAT_INNER(a, b) a##b
#define DV_CONCAT(a, b) DV_CONCAT_INNER(a, b)
// In a command module's .cpp:  DV_REGISTER_COMMANDS({{"file.hash", hash_file}, ...});
#define DV_REGISTER_COMMANDS(...)                                                   \
    namespace {                                                                     \
    [[maybe_unused]] const bool DV_CONCAT(dv_registered_, __LINE__) =               \
        ::dalvern::commands::command_router::register_commands(__VA_ARGS__);       \
    }
