#pragma once
// Runs a piece of a test where permission bits are enforced. Root reads every
// folder whatever its mode, so under root the body runs in a child process that
// has become the user "nobody"; otherwise it simply runs here. The body answers a
// text that the test then compares.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace mvtest {

// Runs `body` in a child process that has become user and group `id` (the
// caller is root) and answers the text it gave.
inline std::string run_as(uid_t id, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe failed>";
    const pid_t pid = ::fork();
    if (pid < 0) return "<fork failed>";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgid(id) != 0 || ::setuid(id) != 0) {
            out = "<cannot change user>";
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("<exception: ") + e.what() + ">";
            }
        }
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return out;
}

inline std::string run_unprivileged(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    return run_as(65534, body);
}

// Lets "nobody" reach `dir` (a folder made by the test under the temp dir).
inline void open_to_others(const std::filesystem::path& dir) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
}

}  // namespace mvtest
