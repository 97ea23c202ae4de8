#pragma once
// The shutdown's kill of the processes the application started.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::shell::children {

// WebKit's own helper processes (web content, network, GPU) are direct children
// of the application on Linux; they end by themselves when it goes.
inline constexpr std::string_view kWebKitHelperDir = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/";

struct Child {
    pid_t pid;
    std::string name;  // the process's command name
};

// True for an executable path under WebKit's helper folder.
bool is_webkit_helper(std::string_view exe_path);

// The parent id field of a /proc/<pid>/stat text; -1 when it cannot be read.
// The command name in parentheses may itself hold ")" and blanks.
pid_t parent_of_stat(std::string_view stat_text);

// A fresh snapshot of the process table: the direct children of `parent` (in the
// order /proc lists them), WebKit's helpers left out.
std::vector<Child> direct_children(pid_t parent);

// Sends SIGKILL to every direct child of this process except WebKit's helpers,
// each through a pidfd opened on it and checked to still be a child of this
// process, so that a process id taken over by another process is never hit.
// `on_killed` is called for each child after its signal was sent (whatever the
// outcome of the send), in snapshot order.
void kill_direct_children(const std::function<void(const Child&)>& on_killed);

}  // namespace dalvern::shell::children
