#pragma once
// Runs outside programs directly (no shell), capturing both outputs.
#include "thelib/file_path.h"
#include "thelib/json.h"

#include <chrono>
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

// Starts `program` (a path when it holds "/", else looked up on PATH) with the
// arguments; stdin inherited, both outputs piped and drained together. Waits for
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

// Bytes read as UTF-8; every invalid sequence (its longest valid-looking prefix,
// or one lone byte) becomes U+FFFD.
using file_path::to_utf8_lossy;

// `text` (valid UTF-8) without the Unicode White_Space characters at both ends.
std::string trim_white_space(std::string_view text);

}  // namespace dalvern::thelib::shell
