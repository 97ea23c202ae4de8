/*
 * Finds the direct children of a process by reading /proc and kills those of this one.
 * kill_direct_children walks a snapshot from direct_children and reads each process's stat text
 * and executable again before it signals. No state is kept between calls. A process can end
 * between any two steps, so the readers answer an empty string for one that is gone and the
 * callers check for it.
 */
#include "shell/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dalvern::shell::children {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// readlink does not end the text with a zero, so the string is built from the returned length. A
// link that cannot be read gives an empty path, which is_webkit_helper does not match.
std::string exe_of(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

// Takes the first "(" and the last ")", since the name may hold either: "12 (a) b) S 1" gives "a)
// b".
std::string name_of_stat(std::string_view stat) {
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
    return std::string(stat.substr(open + 1, close - open - 1));
}

std::string stat_of(pid_t pid) { return read_small("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace

bool is_webkit_helper(std::string_view exe_path) {
    // The folder constant ends in a slash, so a sibling folder whose name merely starts the same
    // does not match; nor does the folder itself, as the path must be longer.
    return exe_path.size() > kWebKitHelperDir.size() && exe_path.substr(0, kWebKitHelperDir.size()) == kWebKitHelperDir;
}

pid_t parent_of_stat(std::string_view stat) {
    // "<pid> (<comm>) <state> <ppid> ..."
    size_t close = stat.rfind(')');
    // Searching from the end steps over any ")" in the name: "42 (a) b) S 7 42" leaves " S 7 42",
    // where S is the state and 7 the parent.
    if (close == std::string_view::npos) return -1;
    std::string_view rest = stat.substr(close + 1);
    size_t pos = rest.find_first_not_of(' ');
    if (pos == std::string_view::npos) return -1;
    size_t state_end = rest.find(' ', pos);
    if (state_end == std::string_view::npos) return -1;
    size_t ppid_start = rest.find_first_not_of(' ', state_end);
    if (ppid_start == std::string_view::npos) return -1;
    size_t ppid_end = rest.find(' ', ppid_start);
    std::string_view field = rest.substr(ppid_start, ppid_end == std::string_view::npos ? std::string_view::npos
                                                                                       : ppid_end - ppid_start);
    pid_t ppid = -1;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ppid);
    // The number must fill the whole field; "7x" gives -1 rather than 7.
    if (ec != std::errc() || ptr != field.data() + field.size()) return -1;
    return ppid;
}

std::vector<Child> direct_children(pid_t parent) {
    std::vector<Child> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (struct dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        const char* name = entry->d_name;
        auto [ptr, ec] = std::from_chars(name, name + std::strlen(name), pid);
        // Keeps only entries that are a positive number throughout, which drops names such as
        // "self" and "meminfo".
        if (ec != std::errc() || *ptr != '\0' || pid <= 0) continue;
        std::string stat = stat_of(pid);
        if (stat.empty() || parent_of_stat(stat) != parent) continue;
        if (is_webkit_helper(exe_of(pid))) continue;
        out.push_back(Child{pid, name_of_stat(stat)});
    }
    ::closedir(dir);
    return out;
}

void kill_direct_children(const std::function<void(const Child&)>& on_killed) {
    const pid_t self = ::getpid();
    for (const Child& child : direct_children(self)) {
        // The descriptor must be opened before stat is read again. Checked the other way round,
        // the id could pass to another process between the check and the open, and the signal
        // would hit that one.
        int fd = pidfd_open(child.pid);
        if (fd >= 0) {
            // The descriptor pins the process it was opened on; only when that
            // process is still our child (and not one of WebKit's) is it signalled.
            std::string stat = stat_of(child.pid);
            if (!stat.empty() && parent_of_stat(stat) == self && !is_webkit_helper(exe_of(child.pid)))
                pidfd_send_signal(fd, SIGKILL);
            ::close(fd);
        }
        if (on_killed) on_killed(child);
    }
}

}  // namespace dalvern::shell::children
