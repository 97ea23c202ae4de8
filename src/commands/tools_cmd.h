#pragma once
// Commands that give the user interface and the tool workers access to the tool catalogue.
#include "commands/structures.h"
#include "thelib/json.h"

#include <string>

namespace dalvern::commands::tools_cmd {

// tool_data.get_all_tools: {"exe_names": [..], "items": {id: tool JSON}, "model_names": [..]}.
CommandResult get_tools(const Json& params);

// tool_data.get_bin_path: the tool under "tool_name" (or "name"); status "error"
// with "Tool `{}` not found." when the catalogue does not know it.
CommandResult get_tool_bin_path(const Json& params);

// The answer for a "tool.model." command once the model is known to exist:
// "--version" / "-v" as the first argument answers the content "is_exists".
CommandResult model_tool_mock_command_execution(const std::string& bin_path, const Json& params);

}  // namespace dalvern::commands::tools_cmd
