/*
 * Dispatches a command by name. The prefixes "shell.", "tool.exe." and "tool.model." are tried
 * first and lead to the shell or tool code; other names are looked up in a shared, mutex-guarded
 * table that register_commands fills. A table row whose name starts with one of those prefixes is
 * therefore never reached through route.
 */
#include "commands/command_router.h"

#include "commands/shell_cmd.h"
#include "commands/tools_cmd.h"
#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/exiftool.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/log/redact.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace dalvern::commands::command_router {

namespace {

constexpr const char* kTarget = "dalvern::commands::command_router";

struct Table {
    std::mutex mutex;
    std::map<std::string, Handler, std::less<>> rows;
};

// Built on first use, so registrations that run during static initialisation find it ready
// whatever the order of the source files.
Table& table() {
    static Table t;
    return t;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Every occurrence of "shell." removed, from the left, without rescanning.
std::string strip_shell(const std::string& name) {
    // For example, "shell.ashell.b" becomes "ab": both matches are dropped and the text between
    // them is kept.
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = name.find("shell.", pos);
        if (hit == std::string::npos) break;
        out.append(name, pos, hit - pos);
        // Skips the six characters of "shell.".
        pos = hit + 6;
    }
    out.append(name, pos, std::string::npos);
    return out;
}

}  // namespace

// A name registered twice keeps the later handler. The result is always true and carries no
// outcome.
bool register_commands(std::initializer_list<std::pair<const char*, Handler>> rows) {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& [name, handler] : rows) t.rows[name] = handler;
    return true;
}

std::vector<std::string> registered_names() {
    auto& t = table();
    // The names come out sorted, because the map keeps its keys in order.
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<std::string> names;
    for (const auto& row : t.rows) names.push_back(row.first);
    return names;
}

CommandResult route(const std::string& command, const Json& params) {
    // Header values may carry credentials: the line shows them masked.
    DV_DEBUG(kTarget, "route - command: {}, params: {}", command, thelib::json::debug(thelib::redact::masked(params)));

    if (starts_with(command, "shell.")) return shell_cmd::execute(strip_shell(command), params);

    if (starts_with(command, "tool.exe.") || starts_with(command, "tool.model.")) {
        // Availability is checked before the path is asked for, so a missing tool gives a message
        // telling the user to install it.
        if (!functions::tool::read::check_tool_available(command)) {
            DV_ERROR(kTarget, "Tool `{}` not available.", command);
            throw Error(fmt::format("Tool `{}` not available, please install it first.", command));
        }
        std::string bin = functions::tool::read::get_bin_path(command);
        if (starts_with(command, "tool.exe.")) {
            try {
                return shell_cmd::execute(bin, params);
            } catch (const Error& e) {
                // Errors from other tools pass through unchanged. For this one, the arguments are
                // gathered so that a full-disk failure can be reported with its own text; when no
                // such text results, the original error is rethrown.
                if (command != thelib::exiftool::kToolId) throw;
                std::vector<std::string> arguments;
                if (const auto it = params.find("arguments"); params.is_object() && it != params.end() && it->is_array())
                    for (const auto& a : *it)
                        if (a.is_string()) arguments.push_back(a.get<std::string>());
                if (auto text = thelib::exiftool::full_disk_text(e.what(), arguments)) throw Error(*text);
                throw;
            }
        }
        return tools_cmd::model_tool_mock_command_execution(bin, params);
    }

    // The handler is copied under the lock and called after its release. A slow command then does
    // not block others, and a handler may itself call route or register_commands without
    // deadlocking on the mutex.
    Handler handler;
    {
        auto& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.rows.find(command);
        if (it != t.rows.end()) handler = it->second;
    }
    if (!handler) throw Error(fmt::format("Unknown command: {}", command));
    return handler(params);
}

}  // namespace dalvern::commands::command_router
