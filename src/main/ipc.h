#pragma once
// The three IPC commands of the back end and the dispatcher that the window's
// bridge (and the mv-invoke harness) hands every call to.
#include "thelib/json.h"

#include <functional>
#include <string>

namespace dalvern {

// Delivers the outcome of one call: ok=true with the answer text, or ok=false
// with the rejection message.
using Reply = std::function<void(bool ok, const std::string& text)>;

// `command` is the IPC command's name, `args` the object of its named arguments
// (all strings). Answers false for a name that is none of the three (the caller
// rejects it as unknown); otherwise the reply is called exactly once, at once
// for config_call, from a runtime task for the other two.
bool handle_invoke(const std::string& command, const Json& args, Reply reply);

// The commands themselves; each answers the JSON text or throws dalvern::Error
// with the message.
std::string config_call(const std::string& scope, const std::string& action, const std::string& params);
std::string action_call(const std::string& action, const std::string& params);
std::string file_function_command_invoke(const std::string& command, const std::string& params);

}  // namespace dalvern
