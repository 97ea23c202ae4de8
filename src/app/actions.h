#pragma once
// The application actions behind action_call; every other name goes to the router.
#include <string>

namespace dalvern::app::actions {

// Answers the compact JSON text of the action's value (or of the routed
// command's result), or throws dalvern::Error with the message.
std::string route(const std::string& action, const std::string& params);

}  // namespace dalvern::app::actions
