#include "thelib/shell.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using dalvern::Error;
using namespace dalvern::thelib::shell;
using namespace std::chrono_literals;

// Runs a /bin/sh script and answers exec_command's text, or "error: " + its message.
std::string run_sh(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    try {
        return exec_command("/bin/sh", args);
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

std::string error_of(const std::string& program, const std::vector<std::string>& args = {}) {
    try {
        exec_command(program, args);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// True once `pid` is neither running nor a zombie waiting to be reaped.
bool fully_gone(pid_t pid) {
    int status = 0;
    bool not_our_child = ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
    bool no_process = ::kill(pid, 0) == -1 && errno == ESRCH;
    return not_our_child && no_process;
}

TEST(ShellExecCommand, AnswersTrimmedStandardOutput) {
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"printf '  1.2.3\\n'", "1.2.3"},
        {"printf '\\t\\r\\n a  b \\n\\n'", "a  b"},
        // U+3000, U+00A0, U+2028 and U+0085 are white space too; U+200B is not.
        {"printf '\\343\\200\\200\\302\\240x\\342\\200\\250\\302\\205'", "x"},
        {"printf '\\342\\200\\213x'", "\xE2\x80\x8Bx"},
        {"printf '   \\n'", ""},
        {"true", ""},
        // Bytes that are not UTF-8 come back as U+FFFD.
        {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
        // Standard error does not reach a successful answer.
        {"echo out; echo err >&2", "out"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_sh(c.script), c.expected) << c.script;
}

TEST(ShellExecCommand, FailureCarriesTrimmedStandardError) {
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"echo partial; printf '  something broke \\n' >&2; exit 3", "error: something broke"},
        {"exit 1", "error: "},                  // nothing on standard error: empty message
        {"echo only-stdout; exit 2", "error: "},  // standard output is not the message
        {"echo dying >&2; kill -9 $$", "error: dying"},
        // A URL in the message loses its secrets, as it does in the log.
        {"echo 'cannot fetch https://me:pw@host/f?token=t#k' >&2; exit 1",
         "error: cannot fetch https://***@host/f?***#***"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_sh(c.script), c.expected) << c.script;
}

TEST(ShellExecCommand, ProgramThatCannotStartGivesSystemMessage) {
    mvtest::TempDir dir;
    auto not_exec = dir.write("plain.txt", "#!/bin/sh\necho hi\n");
    std::filesystem::permissions(not_exec, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_EQ(error_of("merrowvane-no-such-program-7f3a"), "No such file or directory (os error 2)");
    EXPECT_EQ(error_of((dir.path() / "missing").string()), "No such file or directory (os error 2)");
    EXPECT_EQ(error_of(""), "No such file or directory (os error 2)");
    EXPECT_EQ(error_of(not_exec.string()), "Permission denied (os error 13)");
    EXPECT_EQ(error_of(dir.str()), "Permission denied (os error 13)");
    // A zero byte cannot be handed to a program; nothing shortened is run instead.
    EXPECT_EQ(error_of(std::string("/bin/sh\0-x", 10)), "Invalid argument (os error 22)");
    EXPECT_EQ(error_of("/bin/echo", {std::string("a\0b", 3)}), "Invalid argument (os error 22)");
}

TEST(ShellExecCommand, LooksUpNamesOnPathAndTakesPathsAsGiven) {
    mvtest::TempDir dir;
    auto tool = dir.write("bin/mv-probe-tool", "#!/bin/sh\necho probe \"$0\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    mvtest::ScopedEnv path("PATH", (dir.path() / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

    EXPECT_EQ(exec_command("mv-probe-tool", {}), "probe " + tool.string());
    EXPECT_EQ(exec_command(tool.string(), {}), "probe " + tool.string());
    // A name holding "/" is a path and is never searched for on PATH.
    EXPECT_EQ(error_of("bin/mv-probe-tool"), "No such file or directory (os error 2)");
}

TEST(ShellExecCommand, PassesArgumentsUnchanged) {
    const std::vector<std::string> args{"", "a b", "\"quoted\"", "$HOME", "*", "it's", "-n", "line\nbreak", "ü"};
    std::string out = run_sh("for a in \"$@\"; do printf '<%s>' \"$a\"; done", args);
    EXPECT_EQ(out, "<><a b><\"quoted\"><$HOME><*><it's><-n><line\nbreak><ü>");
    EXPECT_EQ(run_sh("echo $#", {"", ""}), "2");
}

TEST(ShellRunProgram, DrainsLargeOutputsOnBothStreamsAtOnce) {
    // Each stream gets more than a pipe holds while the other one is pending,
    // in both orders: reading one stream to its end before the other would hang.
    const std::string script =
        "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
        "head -c 1048576 /dev/zero | tr '\\0' o; "
        "printf Z >&2";
    ExecOutput out = run_program("/bin/sh", {"-c", script}, 60s);
    ASSERT_FALSE(out.timed_out);
    EXPECT_TRUE(out.success());
    ASSERT_EQ(out.stdout_text.size(), 1048576u);
    ASSERT_EQ(out.stderr_text.size(), 1048577u);
    EXPECT_EQ(out.stdout_text.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(out.stderr_text.find_first_not_of('e'), 1048576u);
    EXPECT_EQ(out.stderr_text.back(), 'Z');
}

TEST(ShellRunProgram, ReportsExitCodeAndSignal) {
    ExecOutput code = run_program("/bin/sh", {"-c", "exit 7"});
    EXPECT_EQ(code.exit_code, 7);
    EXPECT_EQ(code.term_signal, 0);
    EXPECT_FALSE(code.success());

    ExecOutput killed = run_program("/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_EQ(killed.term_signal, SIGTERM);
    EXPECT_FALSE(killed.timed_out);
    EXPECT_FALSE(killed.success());

    ExecOutput ok = run_program("/bin/sh", {"-c", "printf ' x '"});
    EXPECT_TRUE(ok.success());
    EXPECT_EQ(ok.stdout_text, " x ");  // run_program keeps the bytes as they came
}

TEST(ShellRunProgram, TimeLimitKillsAndReapsTheChild) {
    auto start = std::chrono::steady_clock::now();
    ExecOutput out = run_program("/bin/sh", {"-c", "echo $$; exec sleep 30"}, 300ms);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.success());
    EXPECT_EQ(out.exit_code, -1);
    EXPECT_EQ(out.term_signal, SIGKILL);
    EXPECT_LT(took, 10s);
    EXPECT_GE(took, 300ms);
    pid_t pid = static_cast<pid_t>(std::stol(out.stdout_text));
    EXPECT_TRUE(fully_gone(pid)) << pid;
}

TEST(ShellRunProgram, TimeLimitCoversAProgramThatClosedItsOutputs) {
    ExecOutput out = run_program("/bin/sh", {"-c", "echo $$; exec >&- 2>&-; exec sleep 30"}, 300ms);
    EXPECT_TRUE(out.timed_out);
    pid_t pid = static_cast<pid_t>(std::stol(out.stdout_text));
    EXPECT_TRUE(fully_gone(pid)) << pid;
}

TEST(ShellRunProgram, ProgramEndingWithinTheLimitIsNotKilled) {
    ExecOutput out = run_program("/bin/sh", {"-c", "echo done; exit 4"}, 30s);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, 4);
    EXPECT_EQ(out.stdout_text, "done\n");
}

TEST(ShellExecCommand, TimeLimitFailureNamesTheProgram) {
    EXPECT_EQ(
        [] {
            try {
                exec_command("sleep", {"30"}, 200ms);
            } catch (const Error& e) {
                return std::string(e.what());
            }
            return std::string("<no error>");
        }(),
        "sleep did not finish within 200 ms and was killed");
}

// The child starts with no blocked signals and SIGPIPE at its default, whatever
// the application does with them.
TEST(ShellRunProgram, ChildGetsDefaultSignalState) {
    struct sigaction ignore {}, old_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    std::string status = exec_command("cat", {"/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    auto mask_of = [&](const std::string& key) {
        std::istringstream in(status);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
        ADD_FAILURE() << "no " << key << " line";
        return ~0ull;
    };
    EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(mask_of("SigBlk"), 0u);
}

// The login shell's PATH, looked up in the background at start.

// Starts a background lookup that may begin after `start_at_latest` at the
// latest and then takes `takes` and runs `then`; `began` is set when it begins,
// and the future is ready once it has ended.
std::future<void> start_lookup(std::chrono::milliseconds takes, std::chrono::milliseconds bound,
                               std::function<void()> then = {}, std::chrono::milliseconds start_at_latest = 0ms,
                               std::shared_ptr<std::atomic<bool>> began = nullptr) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    take_path_in_background(
        [=] {
            if (began) *began = true;
            std::this_thread::sleep_for(takes);
            if (then) then();
            ended->set_value();
        },
        start_at_latest, bound);
    return future;
}

TEST(ShellLoginPath, ProgramsWaitForTheLookupUnlessExempt) {
    mvtest::TempDir dir;
    const auto probe = dir.write("login-bin/mv-login-probe", "#!/bin/sh\necho \"$PATH\"\n");
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    mvtest::ScopedEnv restore("PATH", old_path);
    const std::string login_path = dir.str() + "/login-bin:" + old_path;
    using Clock = std::chrono::steady_clock;

    // The first program started waits for the lookup and is found on its PATH;
    // the lookup's own programs do not wait for it (they would never start).
    auto first = start_lookup(300ms, 5s, [&] {
        EXPECT_TRUE(run_program("true", {}).success());
        ::setenv("PATH", login_path.c_str(), 1);
    });
    auto start = Clock::now();
    const ExecOutput found = run_program("mv-login-probe", {});
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(first.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(found.stdout_text, login_path + "\n");

    // Start-up's own system tools need not wait.
    ::setenv("PATH", old_path.c_str(), 1);
    auto second = start_lookup(500ms, 5s);
    {
        WithoutLoginPath now;
        EXPECT_TRUE(run_program("true", {}).success());
        EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    }
    wait_for_login_path();
    EXPECT_EQ(second.wait_for(0s), std::future_status::ready);

    // A lookup that overruns its bound holds nobody longer than the bound.
    auto third = start_lookup(1500ms, 200ms);
    start = Clock::now();
    EXPECT_TRUE(run_program("true", {}).success());
    EXPECT_LT(Clock::now() - start, 1200ms);
    EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
    third.wait();
}

TEST(ShellLoginPath, TheLookupBeginsWhenLetOrNeededOrAtTheLatest) {
    using Clock = std::chrono::steady_clock;
    // Held back until it is let begin.
    auto began = std::make_shared<std::atomic<bool>>(false);
    auto held = start_lookup(0ms, 5s, {}, 60s, began);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(*began);
    start_login_path_lookup();
    EXPECT_EQ(held.wait_for(5s), std::future_status::ready);

    // An outside program asked for meanwhile lets it begin at once.
    began = std::make_shared<std::atomic<bool>>(false);
    auto needed = start_lookup(100ms, 5s, {}, 60s, began);
    const auto start = Clock::now();
    EXPECT_TRUE(run_program("true", {}).success());
    EXPECT_TRUE(*began);
    EXPECT_EQ(needed.wait_for(0s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 5s);

    // Nobody lets it: it begins by itself at the latest.
    began = std::make_shared<std::atomic<bool>>(false);
    auto unlet = start_lookup(0ms, 5s, {}, 300ms, began);
    EXPECT_EQ(unlet.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(*began);
}

TEST(ShellText, LossyUtf8ReplacesEachBadSequence) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE2\x82", R},                      // cut short at the end: one sequence
        {"\xE2\x82x", R + "x"},               // cut short by another character
        {"\xF0\x9F\x98", R},
        {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\x80\x80", R + R},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

TEST(ShellText, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {" \t\n\v\f\rx y\r\n", "x y"},
        {"\xE3\x80\x80\xE2\x80\x83x\xC2\xA0\xE1\x9A\x80", "x"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not white space
        {"\xC3\xA9", "\xC3\xA9"},
        {" \xC2\x85 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
