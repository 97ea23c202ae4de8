#pragma once
// The result of every routed command.
#include "thelib/json.h"

#include <string>
#include <vector>

namespace dalvern::commands::structures {

struct CommandResult {
    std::string status = "ok";  // "ok", "error" or "ignored"
    std::string message;
    std::vector<std::string> output_paths;
    Json content = nullptr;

    void add_output_path(const std::string& path) { output_paths.push_back(path); }
    // {"content":..,"message":..,"output_paths":[..],"status":..}
    Json to_json() const;
};

}  // namespace dalvern::commands::structures

namespace dalvern {
using commands::structures::CommandResult;
}
