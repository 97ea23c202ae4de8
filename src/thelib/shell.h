#pragma once
// Runs outside programs directly (no shell), capturing both outputs.
#include "thelib/file_path.h"
#include "thelib/json.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::shell {

struct ExecOutput {
    int exit_code = -1;       // -1 when ended by a signal or killed at the time limit
    int term_signal = 0;      // the signal that ended it, 0 otherwise
    bool timed_out = false;   // killed because the time limit passed
    std::string stdout_text;  // complete bytes
    std::string stderr_text;
    bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

// Starts `program` (a path when it holds "/", else looked up on PATH, after the
// login shell's PATH is in place) with the
// arguments; stdin inherited, both outputs piped and drained together. It
// inherits the application's environment, with LC_ALL=C.UTF-8 in place of a
// locale that is not installed (so that its messages are its own, without
// warnings about the locale). Waits for
// the end, or kills it once `limit` has passed. Throws the system's message when
// it cannot be started. The child is always reaped before this returns or throws.
ExecOutput run_program(const std::string& program, const std::vector<std::string>& args,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Trimmed standard output on exit code 0; otherwise throws the trimmed standard
// error (empty when the program wrote none), or the system's message when the
// program cannot be started. Without a limit it waits as long as the program runs;
// with one, a program still running at the limit is killed and the run fails with
// "{program} did not finish within {n} ms and was killed".
std::string exec_command(const std::string& program, const std::vector<std::string>& args,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);

// ---- the login shell's PATH ---------------------------------------------------
// Start-up takes PATH from the user's login shell, which can take seconds; it
// runs on a thread of its own so that the window need not wait for it. Until it
// has ended, every outside program waits for it, so that the first one already
// sees the user's PATH.

// Runs `lookup` (which sets PATH) on a new thread once start_login_path_lookup()
// is called, an outside program is about to start, or `start_at_latest` has
// passed, whichever comes first. Until it returns, run_program waits for it, at
// most `max_wait` from the moment it begins to wait, except on that thread and
// under WithoutLoginPath. Without a thread, `lookup` runs here and now.
void take_path_in_background(std::function<void()> lookup, std::chrono::milliseconds start_at_latest,
                             std::chrono::milliseconds max_wait);

// Lets the lookup above begin now, when it has not yet.
void start_login_path_lookup();

// Waits for the lookup above, when one is pending or running (starting it when
// it has not begun); answers at once otherwise.
void wait_for_login_path();

// For its lifetime, outside programs of this thread start without waiting for
// the login shell's PATH: for start-up's own system tools, which the user's
// PATH is not needed to find.
class WithoutLoginPath {
public:
    WithoutLoginPath();
    ~WithoutLoginPath();
    WithoutLoginPath(const WithoutLoginPath&) = delete;
    WithoutLoginPath& operator=(const WithoutLoginPath&) = delete;

private:
    bool was_;
};

// Bytes read as UTF-8; every invalid sequence (its longest valid-looking prefix,
// or one lone byte) becomes U+FFFD.
using file_path::to_utf8_lossy;

// `text` (valid UTF-8) without the Unicode White_Space characters at both ends.
std::string trim_white_space(std::string_view text);

}  // namespace dalvern::thelib::shell
