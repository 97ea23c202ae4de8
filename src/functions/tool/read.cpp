/*
 * Keeps the process-wide map of tools, loads it from the pack's category folders and answers
 * whether a tool can be used. Loading gathers records without the lock and takes it only to merge
 * or swap them in. Lookups work the same way round: they copy the map under the lock and search
 * the copy, so a slow version probe never holds up other threads. The one later change to a stored
 * record is the available flag, set after a successful check.
 */
#include "functions/tool/read.h"

#include "app/resource.h"
#include "functions/common/first_read.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/shell.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace dalvern::functions::tool::read {

namespace {

constexpr const char* kTarget = "dalvern::functions::tool::read";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kLockFailed = "Failed to acquire lock TOOL_FUNCTIONS";

namespace fs = std::filesystem;
using common::structures::path_to_text;
using structures::ToolFunction;

using ToolList = std::vector<std::pair<std::string, ToolFunction>>;

// Reads one category folder without touching the catalogue.
ToolList collect_tool_functions(const std::string& category, const std::string& prefix) {
    // Both folders are resolved before the loop, and a failure there leaves the function as an
    // exception. Problems inside a single tool folder are only logged, and the next folder is
    // tried.
    DV_DEBUG(kTarget, "Loading {} tool functions", category);
    const fs::path category_dir = app::resource::get_function_category_dir_using({category});
    const fs::path pack_dir = app::resource::get_function_dir_using();
    const std::string utils_file = path_to_text(pack_dir / "_utils" / "tool.js");

    ToolList tools;
    for (const auto& dirname : thelib::file_path::get_sub_dirnames(category_dir.string())) {
        const fs::path folder = category_dir / dirname;
        const fs::path worker = folder / "worker.js";
        const std::string name = prefix + "." + dirname;

        Json config;
        try {
            config = thelib::json::load_json_file(folder / "config.json");
        } catch (const std::exception& e) {
            DV_WARN(kTarget, "Failed to read config.json: {}", e.what());
            continue;
        }
        std::error_code ec;
        if (!fs::exists(worker, ec)) {
            DV_WARN(kTarget, "Worker file not found: {}", path_to_text(worker));
            continue;
        }
        try {
            tools.emplace_back(name, ToolFunction::create(name, config, path_to_text(worker), utils_file));
        } catch (const std::exception& e) {
            DV_WARN(kTarget, "Ignore function {}, {}", name, e.what());
        }
    }
    return tools;
}

void log_loaded(const ToolList& tools, const std::string& category) {
    DV_INFO(kTarget, "Loaded {} {} tool functions", tools.size(), category);
}

// Runs the version command of an executable; a run still going at `limit` is
// killed and counts as a failure. exec_command logs every failed run.
bool probe_executable(const ToolFunction& tool, std::chrono::milliseconds limit) {
    try {
        // Only the absence of an exception counts; the output of the command is not looked at or
        // compared with the required version.
        thelib::shell::exec_command(tool.bin_path, tool.bin_version_args, limit);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

namespace {
common::FirstReadLoad& first_read() {
    static common::FirstReadLoad load;
    return load;
}
}  // namespace

void load_on_first_read(std::function<void()> load) { first_read().set(std::move(load)); }

thelib::sync::Poisonable<ToolFunctionMap>& TOOL_FUNCTIONS() {
    first_read().before_read();
    static thelib::sync::Poisonable<ToolFunctionMap> tools;
    return tools;
}

// Merges into the map and removes nothing, so tools whose folder has gone stay listed. The pending
// first-read load is not dropped here: TOOL_FUNCTIONS() may run it first, and this category's
// records then go on top.
void load_tool_functions(const std::string& category, const std::string& prefix) {
    ToolList tools = collect_tool_functions(category, prefix);
    {
        auto guard = TOOL_FUNCTIONS().lock();
        if (guard.poisoned()) throw Error(kPoisoned);
        for (auto& [name, tool] : tools) guard->insert_or_assign(name, tool);
    }
    log_loaded(tools, category);
}

void load_tools() {
    // Needed before TOOL_FUNCTIONS() is called below, since the accessor would run the pending
    // load again from within this one.
    first_read().drop();
    // Either call may throw when a folder cannot be resolved; nothing has been written to the
    // catalogue by then.
    ToolList executables = collect_tool_functions("executables", "tool.exe");
    ToolList models = collect_tool_functions("models", "tool.model");

    ToolFunctionMap fresh;
    for (auto& [name, tool] : executables) fresh.insert_or_assign(name, tool);
    for (auto& [name, tool] : models) fresh.insert_or_assign(name, tool);
    {
        auto guard = TOOL_FUNCTIONS().lock();
        if (guard.poisoned()) throw Error(kPoisoned);
        // Swapping keeps the hold short. The old records end up in fresh and are destroyed when
        // the function ends, after the lock has been released. New records replace the remembered
        // available flags too.
        guard->swap(fresh);
    }
    log_loaded(executables, "executables");
    log_loaded(models, "models");
}

ToolFunctionMap copy_tool_functions() {
    auto guard = thelib::sync::lock_with_retry(TOOL_FUNCTIONS());
    if (!guard) throw Error(kLockFailed);
    // The copy is complete before the guard is destroyed, so it is taken entirely under the lock.
    return **guard;
}

std::string get_bin_path(const std::string& tool_id) {
    const ToolFunctionMap tools = copy_tool_functions();
    auto it = tools.find(tool_id);
    if (it == tools.end()) {
        DV_ERROR(kTarget, "Not found tool bin path for: {}", tool_id);
        throw Error(fmt::format("Not found tool bin path for: {}", tool_id));
    }
    return it->second.bin_path;
}

bool check_tool_available(const std::string& tool_id) { return check_tool_available(tool_id, kVersionProbeLimit); }

// A tool already marked available is accepted without a probe. Otherwise the kind decides:
// "tool.exe" runs its version command, "tool.model" only needs its path to exist. Failures are not
// remembered, so an unusable tool is probed again on each call and is found once it has been
// installed.
bool check_tool_available(const std::string& tool_id, std::chrono::milliseconds probe_limit) {
    DV_DEBUG(kTarget, "Checking tool available: {}", tool_id);
    const ToolFunctionMap tools = copy_tool_functions();
    auto it = tools.find(tool_id);
    if (it == tools.end()) {
        DV_DEBUG(kTarget, "Not found tool: {} in TOOL_FUNCTIONS", tool_id);
        return false;
    }
    ToolFunction tool = it->second;
    if (tool.available) return true;

    // get_bin_path takes a fresh copy of the catalogue, so a reload since the first copy may have
    // removed the tool. That counts as not available rather than as an error.
    try {
        tool.bin_path = get_bin_path(tool_id);
    } catch (const std::exception&) {
        return false;
    }

    if (tool.func_type == "tool.exe") {
        if (!probe_executable(tool, probe_limit)) return false;
    } else if (tool.func_type == "tool.model") {
        std::error_code ec;
        // An empty path is what a non-text path entry resolves to, so it is ruled out before
        // asking the file system.
        if (tool.bin_path.empty() || !fs::exists(fs::path(tool.bin_path), ec)) return false;
    } else {
        throw Error(fmt::format("Unknown tool type: {}", tool.func_type));
    }

    // The check ran on a copy, so the flag has to be written to the stored record under a new
    // lock. The record is looked up again because a reload may have dropped it meanwhile; the
    // answer is still true then.
    auto guard = thelib::sync::lock_with_retry(TOOL_FUNCTIONS());
    if (!guard) throw Error(kLockFailed);
    if (auto current = (*guard)->find(tool_id); current != (*guard)->end()) current->second.available = true;
    return true;
}

}  // namespace dalvern::functions::tool::read
