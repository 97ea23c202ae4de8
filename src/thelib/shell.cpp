#include "thelib/shell.h"

#include "thelib/base/error.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"
#include "thelib/log/logger.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace dalvern::thelib::shell {

namespace {

constexpr const char* kTarget = "dalvern::thelib::shell";

using Clock = std::chrono::steady_clock;

// ---- file descriptors -------------------------------------------------------

using fd::UniqueFd;

// Moves a descriptor to 3 or above (still close-on-exec), so that wiring the
// child's 1 and 2 can never overwrite a pipe end before it has been copied.
// That matters only when the application runs with a standard stream closed.
void lift_above_std(UniqueFd& fd) {
    if (fd.get() > 2) return;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_os_error(errno);
    fd = UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    lift_above_std(p.read);
    lift_above_std(p.write);
    return p;
}

// ---- spawn attributes and file actions, released on every path -------------

struct SpawnActions {
    posix_spawn_file_actions_t value;
    SpawnActions() {
        if (int rc = posix_spawn_file_actions_init(&value)) throw_os_error(rc);
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() {
        if (int rc = posix_spawnattr_init(&value)) throw_os_error(rc);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// ---- the child: killed and reaped whatever happens --------------------------

int wait_blocking(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return 0;
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? errno : ECHILD;
    }
}

class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        wait_blocking(pid_, status);
    }

    // Waits for the end; throws the system's message when waiting fails.
    int wait() {
        int status = 0;
        int err = wait_blocking(pid_, status);
        reaped_ = true;  // on failure there is nothing left that we could reap
        if (err) throw_os_error(err);
        return status;
    }

    // Non-blocking look: the status once the child has ended.
    std::optional<int> try_wait() {
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return status;
            }
            if (r == 0) return std::nullopt;
            if (errno == EINTR) continue;
            int err = errno;
            reaped_ = true;
            throw_os_error(err);
        }
    }

    int kill_and_wait() {
        ::kill(pid_, SIGKILL);
        return wait();
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// Milliseconds left until `deadline`, rounded up, for poll().
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

bool past(const std::optional<Clock::time_point>& deadline) {
    return deadline && Clock::now() >= *deadline;
}

// Reads both pipes to their end at the same time. Answers false when the
// deadline passed first.
bool drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err,
           const std::optional<Clock::time_point>& deadline) {
    char buf[65536];
    while (out_fd.valid() || err_fd.valid()) {
        pollfd fds[2];
        std::string* sinks[2];
        UniqueFd* owners[2];
        nfds_t n = 0;
        if (out_fd.valid()) {
            fds[n] = {out_fd.get(), POLLIN, 0};
            sinks[n] = &out;
            owners[n++] = &out_fd;
        }
        if (err_fd.valid()) {
            fds[n] = {err_fd.get(), POLLIN, 0};
            sinks[n] = &err;
            owners[n++] = &err_fd;
        }
        int ready = ::poll(fds, n, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (ready == 0) {
            if (past(deadline)) return false;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0) {
                owners[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                throw_os_error(errno);
            }
        }
    }
    return true;
}

void fill_status(ExecOutput& result, int status) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -1;
        result.term_signal = WTERMSIG(status);
    }
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += json::debug_str(items[i]);
    }
    out += "]";
    return out;
}

std::string status_text(const ExecOutput& r) {
    if (r.timed_out) return "killed at the time limit";
    if (r.term_signal) return fmt::format("signal: {}", r.term_signal);
    return fmt::format("exit status: {}", r.exit_code);
}

// ---- the locale of outside programs ------------------------------------------

// The application's environment for an outside program, or null to pass it
// unchanged. When the locale it names (LC_ALL, LC_*, LANG) is not installed,
// programs such as Perl (ExifTool) begin every message with warnings about it;
// they then run with LC_ALL=C.UTF-8, the rest of the environment kept. A
// locale that exists is kept, so that a program started for the user (a
// browser opened by xdg-open) speaks the user's language.
std::unique_ptr<std::vector<std::string>> environment_with_a_locale() {
    if (locale_t loc = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr))) {
        ::freelocale(loc);
        return nullptr;
    }
    auto env = std::make_unique<std::vector<std::string>>();
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("LC_ALL=", 0) != 0) env->emplace_back(*e);
    env->emplace_back("LC_ALL=C.UTF-8");
    return env;
}

// ---- UTF-8 ------------------------------------------------------------------

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`; answers its length.
size_t decode_valid(std::string_view s, size_t i, uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// ---- the login shell's PATH ------------------------------------------------

struct PathLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;  // from take_path_in_background until the lookup has ended
    bool go = false;       // the lookup may begin
    std::chrono::milliseconds max_wait{0};
    unsigned generation = 0;  // which lookup `running` speaks of
};

PathLookup& path_lookup() {
    static PathLookup lookup;
    return lookup;
}

// The lookup's own thread, and threads inside WithoutLoginPath, never wait.
thread_local bool t_no_path_wait = false;

}  // namespace

void take_path_in_background(std::function<void()> lookup, std::chrono::milliseconds start_at_latest,
                             std::chrono::milliseconds max_wait) {
    auto& state = path_lookup();
    unsigned generation;
    {
        std::lock_guard lock(state.mutex);
        state.running = true;
        state.go = false;
        state.max_wait = max_wait;
        generation = ++state.generation;
    }
    // An earlier lookup that ends late does not speak for this one.
    auto finish = [&state, generation] {
        {
            std::lock_guard lock(state.mutex);
            if (state.generation == generation) state.running = false;
        }
        state.changed.notify_all();
    };
    const auto latest = Clock::now() + start_at_latest;
    try {
        std::thread([lookup, finish, latest, &state] {
            t_no_path_wait = true;
            {
                std::unique_lock lock(state.mutex);
                state.changed.wait_until(lock, latest, [&state] { return state.go; });
            }
            try {
                lookup();
            } catch (...) {
                // PATH stays as it was.
            }
            finish();
        }).detach();
    } catch (const std::system_error&) {
        finish();
        lookup();
    }
}

void start_login_path_lookup() {
    auto& state = path_lookup();
    {
        std::lock_guard lock(state.mutex);
        state.go = true;
    }
    state.changed.notify_all();
}

void wait_for_login_path() {
    if (t_no_path_wait) return;
    auto& state = path_lookup();
    std::unique_lock lock(state.mutex);
    if (!state.running) return;
    DV_DEBUG(kTarget, "waiting for the login shell's PATH");
    // A lookup that has not begun yet begins now.
    state.go = true;
    state.changed.notify_all();
    state.changed.wait_for(lock, state.max_wait, [&state] { return !state.running; });
}

WithoutLoginPath::WithoutLoginPath() : was_(t_no_path_wait) { t_no_path_wait = true; }
WithoutLoginPath::~WithoutLoginPath() { t_no_path_wait = was_; }

std::string trim_white_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        uint32_t cp;
        size_t len = decode_valid(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        uint32_t cp;
        decode_valid(s, start, cp);
        if (!is_white_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

ExecOutput run_program(const std::string& program, const std::vector<std::string>& args,
                       std::optional<std::chrono::milliseconds> limit) {
    // A text holding a zero byte cannot reach the program unchanged; running a
    // shortened name or argument instead would be wrong.
    if (program.find('\0') != std::string::npos) throw_os_error(EINVAL);
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) throw_os_error(EINVAL);

    // A program looked up on PATH, or one that looks things up itself, must see
    // the user's PATH: the first ones wait for the login shell's.
    wait_for_login_path();

    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;

    Pipe out_pipe = make_pipe();
    Pipe err_pipe = make_pipe();

    SpawnActions actions;
    if (int rc = posix_spawn_file_actions_adddup2(&actions.value, out_pipe.write.get(), STDOUT_FILENO))
        throw_os_error(rc);
    if (int rc = posix_spawn_file_actions_adddup2(&actions.value, err_pipe.write.get(), STDERR_FILENO))
        throw_os_error(rc);

    // The child starts with no blocked signals and SIGPIPE at its default, even
    // when the application ignores SIGPIPE or blocks signals on this thread.
    SpawnAttr attr;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = posix_spawnattr_setsigmask(&attr.value, &empty)) throw_os_error(rc);
    if (int rc = posix_spawnattr_setsigdefault(&attr.value, &defaults)) throw_os_error(rc);
    if (int rc = posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
        throw_os_error(rc);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const auto own_env = environment_with_a_locale();
    std::vector<char*> envp;
    if (own_env) {
        envp.reserve(own_env->size() + 1);
        for (auto& e : *own_env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    char* const* env = own_env ? envp.data() : environ;

    pid_t pid = -1;
    bool is_path = program.find('/') != std::string::npos;
    // A program that cannot be started (missing, not executable) comes back here
    // as the return code; the failed child has already been reaped.
    int rc = is_path ? posix_spawn(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), env)
                     : posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), env);
    if (rc != 0) throw_os_error(rc);

    Child child(pid);
    // Our copies of the write ends must go, or the reads below never see the end.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ExecOutput result;
    bool finished = drain(out_pipe.read, err_pipe.read, result.stdout_text, result.stderr_text, deadline);
    out_pipe.read.reset();
    err_pipe.read.reset();

    if (finished && deadline) {
        // Outputs closed; give the program the rest of the time to exit.
        for (;;) {
            if (auto status = child.try_wait()) {
                fill_status(result, *status);
                return result;
            }
            if (past(deadline)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        finished = false;
    }
    if (!finished) {
        fill_status(result, child.kill_and_wait());
        result.timed_out = true;
        result.exit_code = -1;
        return result;
    }
    fill_status(result, child.wait());
    return result;
}

std::string exec_command(const std::string& program, const std::vector<std::string>& args,
                         std::optional<std::chrono::milliseconds> limit) {
    if (log::enabled(log::Level::Debug, kTarget))
        DV_DEBUG(kTarget, "exec command: {}, args: {}", program, quoted_list(args));
    ExecOutput out = run_program(program, args, limit);
    if (log::enabled(log::Level::Debug, kTarget)) {
        DV_DEBUG(kTarget, "exec command output: Output {{ status: {}, stdout: {}, stderr: {} }}", status_text(out),
                 json::debug_str(to_utf8_lossy(out.stdout_text)), json::debug_str(to_utf8_lossy(out.stderr_text)));
    }
    if (out.success()) {
        std::string text = trim_white_space(to_utf8_lossy(out.stdout_text));
        DV_DEBUG(kTarget, "exec command success: {}", text);
        return text;
    }
    // A URL the program names in its message is shown without its user,
    // password, query and fragment, as in the log.
    std::string message = logger::mask_url_secrets(
        out.timed_out ? fmt::format("{} did not finish within {} ms and was killed", program, limit->count())
                      : trim_white_space(to_utf8_lossy(out.stderr_text)));
    DV_ERROR(kTarget, "exec command failed: {}", message);
    throw Error(message);
}

}  // namespace dalvern::thelib::shell
