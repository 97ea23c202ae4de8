/*
 * Builds the JSON object for a command's result; all four keys are present even when their values
 * are empty.
 */
#include "commands/structures.h"

namespace dalvern::commands::structures {

Json CommandResult::to_json() const {
    Json out = Json::object();
    out["content"] = content;
    out["message"] = message;
    out["output_paths"] = output_paths;
    out["status"] = status;
    return out;
}

}  // namespace dalvern::commands::structures
