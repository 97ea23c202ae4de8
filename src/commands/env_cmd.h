#pragma once
// Facts about the running program and its user: env.platform, env.arch,
// env.is_debug, env.app_data_dir and env.home_dir. Parameters are ignored.
#include "commands/structures.h"

namespace dalvern::commands::env_cmd {

// "linux".
CommandResult get_platform(const Json& params);
// "x86_64".
CommandResult get_arch(const Json& params);
// true in a development (Debug) build, false in a delivered one.
CommandResult is_debug(const Json& params);
// The per-user data directory. Throws "Cannot get user's data directory".
CommandResult get_app_data_dir(const Json& params);
// HOME when set and not empty, else the user database's entry.
// Throws "Cannot get user's home directory".
CommandResult get_home_dir(const Json& params);

}  // namespace dalvern::commands::env_cmd
