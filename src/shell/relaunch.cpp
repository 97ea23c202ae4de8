#include "shell/relaunch.h"

#include "thelib/base/error.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace dalvern::shell::relaunch {

pid_t spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];  // the grandchild's id, or the errno of a failed start
    if (::pipe2(report, O_CLOEXEC) != 0) throw_os_error(errno);

    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw_os_error(err);
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int err = -errno;
            (void)!::write(report[1], &err, sizeof err);
            ::_exit(1);
        }
        if (grandchild > 0) {
            int id = grandchild;
            (void)!::write(report[1], &id, sizeof id);
            ::_exit(0);
        }
        ::syscall(SYS_close_range, 3u, ~0u, 0x4u /* CLOSE_RANGE_CLOEXEC */);
        ::execv(program.c_str(), argv.data());
        int err = -errno;
        // The pipe's write end is close-on-exec, so still open here.
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // First the grandchild's id, then (only when exec failed) its errno.
    int id = 0, err = 0;
    ssize_t n = ::read(report[0], &id, sizeof id);
    ssize_t m = n == sizeof id && id > 0 ? ::read(report[0], &err, sizeof err) : 0;
    ::close(report[0]);
    if (n != sizeof id) throw_os_error(ECHILD);
    if (id < 0) throw_os_error(-id);
    if (m == sizeof err && err < 0) throw_os_error(-err);
    return id;
}

}  // namespace dalvern::shell::relaunch
