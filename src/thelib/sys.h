#pragma once
// Facts about the running program and its system.
#include <filesystem>
#include <string>

namespace dalvern::thelib::sys {

// A copy of APP_STATUS's version; "" when the status stays poisoned past 200 ms.
std::string get_app_version();
// "v" + the first two dot-separated parts of the version: 0.7.3 -> v0.7.
std::string get_app_ver_dirname();
// The same rule for any version text.
std::string ver_dirname_of(const std::string& version);
// "linux".
std::string get_platform();
// "x86_64".
std::string get_arch();
// The unchanged output of `lsb_release -a`; "unknown" when it cannot be run.
std::string get_platform_version();
// The folder of the running executable (from /proc/self/exe).
std::filesystem::path get_exe_dir();
// The executable's folder + "resources".
std::filesystem::path get_exe_resources_dir();

}  // namespace dalvern::thelib::sys
