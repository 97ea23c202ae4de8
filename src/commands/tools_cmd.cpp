/*
 * Answers questions about the tool catalogue for callers of the command router. get_tools and
 * get_tool_bin_path each hold their own catalogue value for the whole call, so one answer is built
 * from one state. model_tool_mock_command_execution reads no catalogue and judges only the
 * arguments handed to it.
 */
#include "commands/tools_cmd.h"

#include "commands/command_router.h"
#include "commands/utils.h"
#include "functions/tool/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace dalvern::commands::tools_cmd {

namespace tool_read = functions::tool::read;

// Both name lists are filtered by func_type while items takes each tool, so a tool of a third type
// shows up in items alone.
CommandResult get_tools(const Json& /*params*/) {
    const auto tools = tool_read::copy_tool_functions();
    std::vector<std::string> exe_names;
    std::vector<std::string> model_names;
    Json items = Json::object();
    for (const auto& [name, tool] : tools) {
        if (tool.func_type == "tool.exe") exe_names.push_back(name);
        if (tool.func_type == "tool.model") model_names.push_back(name);
        items[name] = tool.to_json();
    }
    // Sorting makes the lists independent of the order in which the catalogue iterates.
    std::sort(exe_names.begin(), exe_names.end());
    std::sort(model_names.begin(), model_names.end());

    CommandResult result;
    result.content = Json::object();
    result.content["exe_names"] = exe_names;
    result.content["items"] = std::move(items);
    result.content["model_names"] = model_names;
    return result;
}

CommandResult get_tool_bin_path(const Json& params) {
    const std::string tool_id = utils::get_string_val_from_params({"tool_name", "name"}, params);
    const auto tools = tool_read::copy_tool_functions();
    CommandResult result;
    if (auto it = tools.find(tool_id); it != tools.end()) {
        result.content = it->second.bin_path;
    } else {
        result.status = "error";
        result.message = fmt::format("Tool `{}` not found.", tool_id);
    }
    return result;
}

CommandResult model_tool_mock_command_execution(const std::string& /*bin_path*/, const Json& params) {
    CommandResult result;
    const Json* args = nullptr;
    if (params.is_object()) {
        if (auto it = params.find("arguments"); it != params.end()) args = &*it;
    }
    // args is still null when params is no object or lacks "arguments", so the null test must come
    // first.
    if (!args || !args->is_array() || args->empty()) {
        result.status = "error";
        result.message = "No arguments provided.";
        return result;
    }
    const Json& first = args->front();
    // Only the first argument counts: ["-v", "x"] answers "is_exists", while ["x", "-v"] leaves
    // the result as constructed.
    if (first.is_string() && (first == "--version" || first == "-v")) result.content = "is_exists";
    return result;
}


DV_REGISTER_COMMANDS({{"tool_data.get_all_tools", get_tools}, {"tool_data.get_bin_path", get_tool_bin_path}});
}  // namespace dalvern::commands::tools_cmd
