#pragma once
// config_call: reads and writes the settings documents "ui" and "file_function".
#include <string>

namespace dalvern::config::caller {

// Runs one action ("get", "set", "get_all", "set_all") on the document of the
// scope and answers compact JSON text; throws dalvern::Error with the message.
std::string route(const std::string& scope, const std::string& action, const std::string& params);

// Loads both documents from disk at start; reports only through the log.
void load_user_config();

}  // namespace dalvern::config::caller
