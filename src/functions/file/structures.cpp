/*
 * Turns a parsed config.json into a file function record and back into JSON. The type is tested
 * before the shared admission check, so a definition of another type is refused with that reason
 * whatever else it holds.
 */
#include "functions/file/structures.h"

#include "thelib/base/error.h"

#include <fmt/format.h>

namespace dalvern::functions::file::structures {

FileFunction FileFunction::create(const std::string& name, const Json& config, const std::string& worker_file,
                                  const std::string& worker_utils_file) {
    // Stays "" when the config is not an object or "type" is not a text, and is then refused like
    // any wrong type.
    std::string type;
    if (config.is_object()) {
        auto it = config.find("type");
        if (it != config.end() && it->is_string()) type = it->get<std::string>();
    }
    if (type != "file") throw Error(fmt::format("Ignore the function, type is not file: {}", type));

    auto [profile, matches] = common::structures::check_function_config(config);

    FileFunction f;
    f.name = name;
    f.func_type = type;
    f.profile = std::move(profile);
    f.matches = std::move(matches);
    f.worker_file = worker_file;
    f.worker_utils_file = worker_utils_file;
    // The type test has already proved that config is an object. Without "variables" the field
    // stays null.
    if (auto it = config.find("variables"); it != config.end()) f.variables = *it;
    return f;
}

Json FileFunction::to_json() const {
    return Json{{"func_type", func_type},
                {"matches", matches.to_json()},
                {"name", name},
                {"profile", profile.to_json()},
                {"variables", variables},
                {"worker_file", worker_file},
                {"worker_utils_file", worker_utils_file}};
}

}  // namespace dalvern::functions::file::structures
