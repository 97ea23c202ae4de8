/*
 * Builds a tool record from a parsed config.json and writes it out as JSON. create refuses unknown
 * types first, runs the shared admission check, then picks the program path for the current
 * platform and resolves it against the data directory. The remaining "bin" settings are read
 * leniently, except that an executable must give version arguments. An exception at any step means
 * no record is produced.
 */
#include "functions/tool/structures.h"

#include "app/resource.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/sys.h"

#include <fmt/format.h>

#include <filesystem>

namespace dalvern::functions::tool::structures {

namespace {

namespace fs = std::filesystem;

using thelib::json::find_key;

// Takes a pointer so that a find_key result can be passed on directly; a missing parent object
// then reads as "".
std::string text_or_empty(const Json* object, const char* key) {
    if (!object) return "";
    const Json* v = find_key(*object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Empty parts are kept: "/bin/x" gives "", "bin", "x", and text without a slash gives one part.
std::vector<std::string> split_at_slash(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// A text holding "/" names a file under the data directory: its parts are
// appended one by one, so a leading "/" never makes it absolute. A ".." part
// would lead out of the data directory and is refused. Any other text is a
// program name looked up on the PATH when run (or "").
std::string resolve_bin_path(const std::string& text) {
    // Must come first: a bare program name such as "tool" would otherwise be joined to the data
    // directory and no longer be searched on the PATH.
    if (text.find('/') == std::string::npos) return text;
    const auto parts = split_at_slash(text);
    for (const auto& part : parts) {
        // Whole parts are compared, so "a/../b" is refused while "a..b/c" is accepted.
        if (part == "..")
            throw Error(fmt::format("bin path must be a relative path inside the data directory: {}", text));
    }
    fs::path path = app::resource::get_app_data_dir();
    // Appending "/bin/x" in one go would replace the data directory, because std::filesystem lets
    // an absolute operand win. Part by part it becomes bin/x below that directory.
    for (const auto& part : parts) path /= part;  // "" only adds a trailing separator
    return common::structures::path_to_text(path);
}

Json text_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

ToolFunction ToolFunction::create(const std::string& name, const Json& config, const std::string& worker_file,
                                  const std::string& worker_utils_file) {
    std::string type = text_or_empty(&config, "type");
    if (type != "tool.exe" && type != "tool.model")
        throw Error(fmt::format("Ignore the function, unknown type: {}", type));

    auto [profile, matches] = common::structures::check_function_config(config);

    const Json* bin = find_key(config, "bin");
    const Json* path = bin ? find_key(*bin, "path") : nullptr;
    if (!path || path->is_null()) throw Error("Not found `bin.path` key in config data");

    // The platform's own entry goes before "*". With {"linux": "bin/x", "*": "x"}, linux resolves
    // bin/x under the data directory and other platforms run x from the PATH.
    const Json* chosen = find_key(*path, thelib::sys::get_platform().c_str());
    if (!chosen) chosen = find_key(*path, "*");
    if (!chosen || chosen->is_null()) throw Error("Not found bin path for current platform");
    // A path entry that is not a text becomes "" and does not stop the record from being created.
    const std::string path_text = chosen->is_string() ? chosen->get<std::string>() : std::string();

    ToolFunction t;
    t.bin_path = resolve_bin_path(path_text);

    // bin cannot be null here, since a path was found inside it.
    if (const Json* args = find_key(*bin, "version_arguments"); args && args->is_array()) {
        // A non-text argument becomes "" instead of being left out, so the ones after it keep
        // their positions.
        for (const auto& arg : *args) t.bin_version_args.push_back(arg.is_string() ? arg.get<std::string>() : "");
    }
    // The availability check runs an executable with these arguments, so a definition without them
    // is refused at load. Models are tested by path and need none.
    if (type == "tool.exe" && t.bin_version_args.empty())
        throw Error("Missing `version_arguments` in config data for tool.exe");

    // required may be null; text_or_empty then leaves both bounds "".
    const Json* required = find_key(*bin, "required_version");
    t.required_bin_version.min = text_or_empty(required, "min");
    t.required_bin_version.max = text_or_empty(required, "max");
    if (const Json* installation = find_key(*bin, "installation")) t.installation = *installation;

    t.name = name;
    t.func_type = type;
    t.profile = std::move(profile);
    t.matches = std::move(matches);
    t.worker_file = worker_file;
    t.worker_utils_file = worker_utils_file;
    return t;
}

// Includes available and version, which create does not set; available reflects the record at the
// time of the call.
Json ToolFunction::to_json() const {
    return Json{{"available", available},
                {"bin_path", bin_path},
                {"bin_version_args", text_array(bin_version_args)},
                {"func_type", func_type},
                {"installation", installation},
                {"matches", matches.to_json()},
                {"name", name},
                {"profile", profile.to_json()},
                {"required_bin_version", Json{{"max", required_bin_version.max}, {"min", required_bin_version.min}}},
                {"version", version},
                {"worker_file", worker_file},
                {"worker_utils_file", worker_utils_file}};
}

}  // namespace dalvern::functions::tool::structures
