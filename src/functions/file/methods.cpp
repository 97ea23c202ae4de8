/*
 * Picks the catalogue entries that fit a selection of extensions and markers. A first pass keeps
 * the functions that accept every plain extension, then a second pass walks the markers in fixed
 * order and removes or adds names. The catalogue lock is held from the first pass until the answer
 * is built, because the code works on a reference into the shared map.
 */
#include "functions/file/methods.h"

#include "functions/file/read.h"
#include "thelib/log/log.h"

#include <array>

namespace dalvern::functions::file::methods {

namespace {
constexpr const char* kTarget = "dalvern::functions::file::methods";

// Evaluated in this order: a later marker can undo what an earlier one did.
constexpr std::array<const char*, 5> kMarkers = {"/file", "/dir", "/files", "/dirs", "/paths"};

bool is_marker(const std::string& text) { return !text.empty() && text.front() == '/'; }

// {"a", "b"}
std::string set_debug(const std::set<std::string>& items) {
    std::string out = "{";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += thelib::json::debug_str(item);
    }
    return out + "}";
}
}  // namespace

Json get_supported_file_functions(const std::set<std::string>& exts) {
    DV_DEBUG(kTarget, "get_supported_functions for exts: {}", set_debug(exts));

    auto guard = read::FILE_FUNCTIONS().lock();
    if (guard.poisoned()) {
        DV_ERROR(kTarget, "get_supported_functions: lock FILE_FUNCTIONS error: {}",
                 "poisoned lock: another task failed inside");
        return Json::object();
    }
    const read::FileFunctionMap& functions = *guard;

    std::set<std::string> names;
    for (const auto& [name, function] : functions) {
        bool fits = true;
        const auto& accepted = function.matches.extensions;
        if (!accepted.count("*") && !accepted.count("/all")) {
            // One unaccepted extension is enough to drop the function: {"png", "jpg"} does not fit
            // a function listing only "png". Markers are skipped here, so a selection of markers
            // alone lets every function through to the next pass.
            for (const auto& ext : exts) {
                if (!is_marker(ext) && !accepted.count(ext)) {
                    fits = false;
                    break;
                }
            }
        }
        if (fits) names.insert(name);
    }

    // For one marker the exclusion wins over the plain entry. Across markers the later one wins:
    // with "/file" and "/files" selected, a function listing "!/file" and "/files" is erased first
    // and then inserted again.
    for (const char* marker : kMarkers) {
        if (!exts.count(marker)) continue;
        const std::string exclusion = std::string("!") + marker;
        for (const auto& [name, function] : functions) {
            if (function.matches.extensions.count(exclusion))
                names.erase(name);
            else if (function.matches.extensions.count(marker))
                names.insert(name);
        }
    }

    DV_DEBUG(kTarget, "supported_function_names: {}", set_debug(names));

    Json items = Json::object();
    Json sorted_names = Json::array();
    for (const auto& name : names) {
        // at() cannot miss, since the names came from this same map under the same lock.
        items[name] = functions.at(name).to_json();
        sorted_names.push_back(name);
    }
    return Json{{"items", std::move(items)}, {"names", std::move(sorted_names)}};
}

}  // namespace dalvern::functions::file::methods
