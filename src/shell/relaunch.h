#pragma once
// Starting the application anew, detached from the running process.
#include <sys/types.h>

#include <string>
#include <vector>

namespace dalvern::shell::relaunch {

// Starts `program` with `args` as a grandchild in a session of its own: its
// parent ends at once, so the new process is no child of this one and the
// shutdown's kill of the direct children cannot reach it. Descriptors beyond
// the standard three are not inherited. Answers the new process's id; throws
// the system's error text when it cannot be started.
pid_t spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace dalvern::shell::relaunch
