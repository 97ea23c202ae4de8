#pragma once
// semver.compare: compares two version texts for worker scripts.
#include "commands/structures.h"

namespace dalvern::commands::semver_cmd {

// Parameters "version1", "version2", "operator" (texts). Answers "ok" with the
// boolean as content.
CommandResult compare(const Json& params);

}  // namespace dalvern::commands::semver_cmd
