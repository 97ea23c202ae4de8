#pragma once
// One tool of the function pack: an executable or a model file.
#include "functions/common/structures.h"
#include "thelib/json.h"

#include <string>
#include <vector>

namespace dalvern::functions::tool::structures {

using common::structures::FunctionMatches;
using common::structures::FunctionProfile;

// Never compared by the back end; shown by the user interface.
struct RequiredBinVersion {
    std::string min;
    std::string max;
};

struct ToolFunction {
    std::string name;       // "tool.exe.<folder>" or "tool.model.<folder>"
    std::string func_type;  // "tool.exe" or "tool.model" (from the config, not the folder)
    FunctionProfile profile;
    FunctionMatches matches;
    std::string worker_file;        // <folder>/worker.js
    std::string worker_utils_file;  // <pack>/_utils/tool.js
    std::string bin_path;           // a path under the data directory, a program name, or ""
    std::vector<std::string> bin_version_args;
    RequiredBinVersion required_bin_version;
    Json installation = nullptr;
    std::string version;     // always "" here
    bool available = false;  // set by a successful availability check

    // Builds the record from a parsed config.json; `available` is false. Throws
    // dalvern::Error with the reason when the definition is refused.
    static ToolFunction create(const std::string& name, const Json& config, const std::string& worker_file,
                               const std::string& worker_utils_file);

    Json to_json() const;
};

}  // namespace dalvern::functions::tool::structures
