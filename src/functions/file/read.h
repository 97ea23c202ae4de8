#pragma once
// The process-wide file-function catalogue and its loader.
#include "functions/file/structures.h"
#include "thelib/base/sync.h"

#include <functional>
#include <map>
#include <string>

namespace dalvern::functions::file::read {

using FileFunctionMap = std::map<std::string, structures::FileFunction>;

// Function identifier -> record; created empty on first use. Written only by
// load_functions, read by the matcher.
thelib::sync::Poisonable<FileFunctionMap>& FILE_FUNCTIONS();

// Puts the catalogue's load off until it is first read: that read runs `load`
// first (see functions/common/first_read.h).
void load_on_first_read(std::function<void()> load);

// Rebuilds FILE_FUNCTIONS from the `files` folder of the function pack in use.
// Bad folders are logged and skipped. Throws dalvern::Error when the pack folder
// cannot be resolved or the lock is poisoned; the catalogue is then unchanged.
void load_functions();

}  // namespace dalvern::functions::file::read
