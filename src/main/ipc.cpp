/*
 * Turns one IPC call, a command name and a JSON object of arguments, into a single reply. The
 * dispatcher picks the thread, pulls the string arguments out and calls the matching command
 * function, which hands the work to a router in another module. Failures travel as exceptions up
 * to one wrapper, which makes them rejections.
 */
#include "main/ipc.h"

#include "app/actions.h"
#include "config/caller.h"
#include "functions/file/command_caller.h"
#include "main/runtime.h"
#include "thelib/base/error.h"
#include "thelib/log/log.h"
#include "thelib/log/redact.h"

namespace dalvern {

namespace {

constexpr const char* kTarget = "dalvern";

// Takes argument `name` of the call; the bridge's own message when it is missing.
std::string take_arg(const Json& args, const char* name, const std::string& command) {
    if (args.is_object()) {
        auto it = args.find(name);
        // A value of another type, such as the number 5, is refused with the same message as a
        // missing one; nothing is converted.
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    throw Error(fmt::format("invalid args `{}` for command `{}`: expected a string value", name, command));
}

// The reply is sent outside the try block, so an exception thrown by the reply itself cannot cause
// a second one.
void reply_from(const Reply& reply, const std::function<std::string()>& call) {
    std::string text;
    bool ok = true;
    try {
        text = call();
    } catch (const std::exception& e) {
        ok = false;
        text = e.what();
    }
    reply(ok, text);
}

}  // namespace

std::string config_call(const std::string& scope, const std::string& action, const std::string& params) {
    return config::caller::route(scope, action, params);
}

std::string action_call(const std::string& action, const std::string& params) {
    DV_INFO(kTarget, "CALL ACTION: action: {}, params: {}", action, thelib::redact::params_for_log(params));
    try {
        return app::actions::route(action, params);
    } catch (const std::exception& e) {
        DV_ERROR(kTarget, "Failed to call action: {}, params: {}, error: {}", action, thelib::redact::params_for_log(params),
                 e.what());
        // Only the message survives the rethrow; the original exception type is dropped after
        // logging.
        throw Error(e.what());
    }
}

std::string file_function_command_invoke(const std::string& command, const std::string& params) {
    DV_INFO(kTarget, "CALL FILE COMMAND: command: {}, params: {}", command, thelib::redact::params_for_log(params));
    try {
        return functions::file::command_caller::route(command, params);
    } catch (const std::exception& e) {
        DV_ERROR(kTarget, "Failed to call command: {}, params: {}, error: {}", command, thelib::redact::params_for_log(params),
                 e.what());
        throw Error(e.what());
    }
}

bool handle_invoke(const std::string& command, const Json& args, Reply reply) {
    if (command == "config_call") {
        // Capturing by reference works here because the call and its reply both finish before this
        // function returns.
        reply_from(reply, [&] {
            std::string scope = take_arg(args, "scope", command);
            std::string action = take_arg(args, "action", command);
            std::string params = take_arg(args, "params", command);
            return config_call(scope, action, params);
        });
        return true;
    }
    if (command == "action_call" || command == "file_function_command_invoke") {
        // The task may outlive this call, so it holds its own copies of the name and arguments and
        // takes over the reply.
        runtime::spawn([command, args, reply = std::move(reply)] {
            reply_from(reply, [&] {
                if (command == "action_call") {
                    std::string action = take_arg(args, "action", command);
                    std::string params = take_arg(args, "params", command);
                    return action_call(action, params);
                }
                // This argument names the file command to route, while the outer variable still
                // holds "file_function_command_invoke".
                std::string name = take_arg(args, "command", command);
                std::string params = take_arg(args, "params", command);
                return file_function_command_invoke(name, params);
            });
        });
        return true;
    }
    return false;
}

}  // namespace dalvern
