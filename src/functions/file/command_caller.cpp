/*
 * Checks a command name sent by a worker script, parses its parameters, runs it through the
 * command router and returns the result as JSON text. Parse failures and exceptions from the
 * router both leave as Error.
 */
#include "functions/file/command_caller.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/log/redact.h"

namespace dalvern::functions::file::command_caller {

namespace {
constexpr const char* kTarget = "dalvern::functions::file::command_caller";
}

std::string route(const std::string& command, const std::string& params) {
    DV_DEBUG(kTarget, "file function's command caller route: {}, args: {}", command,
             thelib::redact::params_for_log(params));
    if (command.empty()) throw Error("file function's command caller name is empty");
    // Workers may run no outside program but the attribute tool.
    if (command.rfind("shell.", 0) == 0 && command != "shell.xattr") throw Error("shell command is not allowed");

    Json value;
    try {
        value = thelib::json::parse(params);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to unpack command_params: {}", e.what()));
    }

    // Serialising is inside the try as well, so its failures are logged and converted too.
    try {
        return thelib::json::to_string(commands::command_router::route(command, value).to_json());
    } catch (const std::exception& e) {
        DV_ERROR(kTarget, "Failed do file function's command caller: {}, args: {}, error: {}", command,
                 thelib::redact::params_for_log(params),
                 e.what());
        throw Error(e.what());
    }
}

}  // namespace dalvern::functions::file::command_caller
