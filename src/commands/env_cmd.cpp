/*
 * Answers facts about the build, the platform and the user's directories, each as the content of a
 * CommandResult. The handlers ignore their parameters and keep no state. Plain values are wrapped
 * by constant(), while directories pass through path_result(), which can refuse them.
 */
#include "commands/env_cmd.h"

#include "app/resource.h"
#include "commands/command_router.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/sys.h"

#include <string>

namespace dalvern::commands::env_cmd {

namespace {

#ifdef MERROWVANE_DEBUG
constexpr bool kDebugBuild = true;
#else
constexpr bool kDebugBuild = false;
#endif

// A Linux path may hold any bytes except NUL, but JSON text has to be UTF-8, so a path that is not
// valid UTF-8 becomes an error and not a result.
CommandResult path_result(const std::string& path) {
    if (!thelib::file_path::is_valid_utf8(path)) throw Error("path contains invalid UTF-8 characters");
    CommandResult result;
    result.content = path;
    return result;
}

CommandResult constant(Json value) {
    CommandResult result;
    result.content = std::move(value);
    return result;
}

}  // namespace

CommandResult get_platform(const Json&) { return constant(thelib::sys::get_platform()); }

CommandResult get_arch(const Json&) { return constant(thelib::sys::get_arch()); }

CommandResult is_debug(const Json&) { return constant(kDebugBuild); }

CommandResult get_app_data_dir(const Json&) { return path_result(app::resource::get_app_data_dir().string()); }

CommandResult get_home_dir(const Json&) {
    auto home = thelib::file_path::home_dir();
    // An absent home and an empty one are the same failure here, so a caller does not get an empty
    // path as a success.
    if (!home || home->empty()) throw Error("Cannot get user's home directory");
    return path_result(*home);
}

}  // namespace dalvern::commands::env_cmd

DV_REGISTER_COMMANDS({
    {"env.platform", dalvern::commands::env_cmd::get_platform},
    {"env.arch", dalvern::commands::env_cmd::get_arch},
    {"env.is_debug", dalvern::commands::env_cmd::is_debug},
    {"env.app_data_dir", dalvern::commands::env_cmd::get_app_data_dir},
    {"env.home_dir", dalvern::commands::env_cmd::get_home_dir},
});
