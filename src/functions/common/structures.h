#pragma once
// The descriptive texts and matching rules that every file function and every
// tool declares in its config.json, and the admission check both catalogues run.
#include "thelib/json.h"

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace dalvern::functions::common::structures {

// The texts under "profile". Reading never fails: a missing or wrongly typed key
// takes its default.
struct FunctionProfile {
    Json title = nullptr;    // a text, or texts keyed by language code; copied unchanged
    Json summary = nullptr;  // likewise
    std::string version;
    std::string website;
    Json authors = nullptr;

    static FunctionProfile from_json(const Json& value);
    // {"authors", "summary", "title", "version", "website"}
    Json to_json() const;
};

// The rules under "matches". Set members are lower-cased (full Unicode mapping)
// when read; an element that is not a text reads as "".
struct FunctionMatches {
    std::set<std::string> extensions;  // "png", "*", "/all", "/dir", "!/files", ...
    std::set<std::string> platforms;   // "linux", "*", ...
    std::string app_min;               // "" = no lower bound
    std::string app_max;               // "" = no upper bound

    static FunctionMatches from_json(const Json& value);
    // {"app": {"max", "min"}, "extensions": [..], "platforms": [..]}
    Json to_json() const;
};

// Admits a definition: "profile" and "matches" present, a platform list holding
// the current platform or "*", the application version inside "app" min/max
// (inclusive). Throws dalvern::Error with the reason otherwise.
std::pair<FunctionProfile, FunctionMatches> check_function_config(const Json& config);

// Lower-cases a text with the full Unicode mapping (invalid UTF-8: ASCII only).
std::string to_lower_full(const std::string& text);

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace dalvern::functions::common::structures
