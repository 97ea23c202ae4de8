/*
 * Holds the process-wide map of file functions and fills it from the pack folder. load_functions
 * reads and checks every subfolder into a local list first and takes the lock only to replace the
 * map's contents, so disk work never blocks readers. A pending first-read load is tied to the
 * accessor, which gives it a chance to run before handing out the map.
 */
#include "functions/file/read.h"

#include "app/resource.h"
#include "functions/common/first_read.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <filesystem>
#include <utility>
#include <vector>

namespace dalvern::functions::file::read {

namespace {
constexpr const char* kTarget = "dalvern::functions::file::read";
namespace fs = std::filesystem;
using common::structures::path_to_text;
using structures::FileFunction;
}  // namespace

namespace {
// A function-local static is built on first call, so it is ready even when called during the
// start-up of other static objects.
common::FirstReadLoad& first_read() {
    static common::FirstReadLoad load;
    return load;
}
}  // namespace

void load_on_first_read(std::function<void()> load) { first_read().set(std::move(load)); }

thelib::sync::Poisonable<FileFunctionMap>& FILE_FUNCTIONS() {
    first_read().before_read();
    static thelib::sync::Poisonable<FileFunctionMap> functions;
    return functions;
}

void load_functions() {
    // This must come before the FILE_FUNCTIONS() call below: that accessor would otherwise run the
    // pending load from inside this one.
    first_read().drop();
    const fs::path category_dir = app::resource::get_function_category_dir_using({"files"});
    const fs::path pack_dir = app::resource::get_function_dir_using();
    const std::string utils_file = path_to_text(pack_dir / "_utils" / "file.js");

    std::vector<std::pair<std::string, FileFunction>> loaded;
    for (const auto& dirname : thelib::file_path::get_sub_dirnames(category_dir.string())) {
        const fs::path folder = category_dir / dirname;
        const fs::path worker = folder / "worker.js";
        const std::string name = "file." + dirname;

        Json config;
        try {
            config = thelib::json::load_json_file(folder / "config.json");
        } catch (const std::exception& e) {
            DV_WARN(kTarget, "Failed to read config.json: {}", e.what());
            continue;
        }
        std::error_code ec;
        // The error_code overload reports a failed lookup as false instead of throwing, so such a
        // folder is skipped and the loop goes on.
        if (!fs::exists(worker, ec)) {
            DV_WARN(kTarget, "Worker file not found: {}", path_to_text(worker));
            continue;
        }
        try {
            loaded.emplace_back(name, FileFunction::create(name, config, path_to_text(worker), utils_file));
        } catch (const std::exception& e) {
            DV_WARN(kTarget, "Ignore function {}, {}", name, e.what());
        }
    }

    auto guard = FILE_FUNCTIONS().lock();
    if (guard.poisoned()) throw Error("poisoned lock: another task failed inside");
    // Clearing also removes functions whose folder has gone or no longer passes the checks.
    guard->clear();
    for (auto& [name, function] : loaded) guard->insert_or_assign(name, std::move(function));
    guard.unlock();
    // Only the records were moved out of the list, not its elements, so the size is still the
    // number loaded.
    DV_INFO(kTarget, "Loaded {} file functions", loaded.size());
}

}  // namespace dalvern::functions::file::read
