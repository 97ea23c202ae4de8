#pragma once
// One admitted file function of the function pack.
#include "functions/common/structures.h"
#include "thelib/json.h"

#include <string>

namespace dalvern::functions::file::structures {

using common::structures::FunctionMatches;
using common::structures::FunctionProfile;

struct FileFunction {
    std::string name;       // "file." + folder name; the key in FILE_FUNCTIONS
    std::string func_type;  // always "file"
    FunctionProfile profile;
    FunctionMatches matches;
    std::string worker_file;        // <folder>/worker.js
    std::string worker_utils_file;  // <pack>/_utils/file.js
    Json variables = nullptr;       // the form definition, copied unchanged

    // Builds the record from a parsed config.json. Throws dalvern::Error when the
    // type is not "file" or the admission check refuses the definition.
    static FileFunction create(const std::string& name, const Json& config, const std::string& worker_file,
                               const std::string& worker_utils_file);

    // {"func_type", "matches", "name", "profile", "variables", "worker_file", "worker_utils_file"}
    Json to_json() const;
};

}  // namespace dalvern::functions::file::structures
