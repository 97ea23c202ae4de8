#pragma once
// The channel of the file-function worker scripts: filters what they may run,
// then hands the command to the router.
#include <string>

namespace dalvern::functions::file::command_caller {

// Answers the compact JSON text of the command's result, or throws dalvern::Error.
std::string route(const std::string& command, const std::string& params);

}  // namespace dalvern::functions::file::command_caller
