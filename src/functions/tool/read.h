#pragma once
// The process-wide tool catalogue, its loaders, and the services that resolve a
// tool and test whether it can be used.
#include "functions/tool/structures.h"
#include "thelib/base/sync.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace dalvern::functions::tool::read {

using ToolFunctionMap = std::map<std::string, structures::ToolFunction>;

// Tool identifier -> record; created empty on first use.
thelib::sync::Poisonable<ToolFunctionMap>& TOOL_FUNCTIONS();

// Puts the catalogue's load off until it is first read: that read runs `load`
// first (see functions/common/first_read.h).
void load_on_first_read(std::function<void()> load);

// Loads every tool folder of one category ("executables", "models") with the
// identifier prefix ("tool.exe", "tool.model") into TOOL_FUNCTIONS, replacing
// records of the same identifier. Throws dalvern::Error when the pack folder
// cannot be resolved or the lock is poisoned.
void load_tool_functions(const std::string& category, const std::string& prefix);

// Rebuilds the whole catalogue from "executables" and "models". Both categories
// are read first and swapped in under one hold of the lock, so readers see
// either the old or the new catalogue. On failure the catalogue is unchanged.
void load_tools();

// A copy of the catalogue, taken under the lock. A lock that stays poisoned
// beyond 200 ms fails with "Failed to acquire lock TOOL_FUNCTIONS".
ToolFunctionMap copy_tool_functions();

// The record's resolved path ("Not found tool bin path for: {}" when unknown).
std::string get_bin_path(const std::string& tool_id);

// How long a tool's version command may run before it is killed and the tool
// counts as not available.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{30'000};

// True when the tool can be used: an executable runs successfully with its
// version arguments, a model path exists. A positive answer is remembered in
// the record until the next load.
bool check_tool_available(const std::string& tool_id);
bool check_tool_available(const std::string& tool_id, std::chrono::milliseconds probe_limit);

}  // namespace dalvern::functions::tool::read
