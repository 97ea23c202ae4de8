// The shutdown's kill of the direct children.
#include "shell/children.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dalvern::shell::children;

// The parent is the second field after the command name, and the name ends at the last ")", not
// the first: in "1234 (a b) c) R 7 1 1" the state is R and the parent 7. Where no number stands in
// that place the answer is -1.
TEST(Children, ParentOfStat) {
    struct Case {
        const char* stat;
        pid_t parent;
    } cases[] = {
        {"1234 (sleep) S 99 1234 1234 0 -1", 99},
        {"1234 (a b) c) R 7 1 1", 7},   // a command name with blanks and ")"
        {"1234 (x) Z 1", 1},
        {"1234 (x) S", -1},
        {"1234 (x) S abc 1", -1},
        {"garbage", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_of_stat(c.stat), c.parent) << c.stat;
}

// The path has to start with the exact helper folder and go on with a file name. Thus 4.10 does
// not pass for 4.1, the folder alone is no helper, and the same path below /tmp is none either.
TEST(Children, WebKitHelpersAreRecognisedByTheirFolder) {
    EXPECT_TRUE(is_webkit_helper("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"));
    EXPECT_TRUE(is_webkit_helper("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess"));
    EXPECT_FALSE(is_webkit_helper("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/"));
    EXPECT_FALSE(is_webkit_helper("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.10/WebKitWebProcess"));
    EXPECT_FALSE(is_webkit_helper("/tmp/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"));
    EXPECT_FALSE(is_webkit_helper("/usr/bin/sleep"));
    EXPECT_FALSE(is_webkit_helper(""));
}

// Forks and runs argv, looked up in PATH, with stdout sent to out_fd if one is given. The child
// leaves with 127 when exec fails. The caller owns the pid and has to reap it with waitpid.
pid_t start(const std::vector<std::string>& argv, int out_fd = -1) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (out_fd >= 0) ::dup2(out_fd, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Signal 0 delivers nothing; kill just checks that the pid exists and may be signalled. An ended
// process that nobody has reaped still counts.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Children, KillsDirectChildrenOnlyAndReportsEach) {
    pid_t sleeper = start({"sleep", "30"});
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A shell whose own child must survive: only direct children are killed.
    pid_t shell = start({"sh", "-c", "sleep 30 & echo $!; wait"}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    // One byte is held back from the read, so the text stays zero-terminated for std::stoi. The
    // read waits until the shell has echoed the pid of its own child.
    char buf[32] = {};
    ASSERT_GT(::read(pipe_fds[0], buf, sizeof buf - 1), 0);
    ::close(pipe_fds[0]);
    pid_t grandchild = std::stoi(buf);
    // Let both children finish exec so their names are the programs'.
    for (int i = 0; i < 100; ++i) {
        // Between fork and exec a child still bears the name of the test program. The loop polls
        // up to 100 times, 10 ms apart, so about a second at most.
        auto found = direct_children(::getpid());
        int named = 0;
        for (const auto& c : found) named += (c.name == "sleep" || c.name == "sh") ? 1 : 0;
        if (named == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<Child> reported;
    kill_direct_children([&](const Child& c) { reported.push_back(c); });

    int status = 0;
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    // Reaping shows how the child ended: a sleep that ran its full 30 seconds would have exited
    // normally instead.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(alive(grandchild));
    ::kill(grandchild, SIGKILL);

    std::vector<std::pair<pid_t, std::string>> got;
    for (const auto& c : reported) got.emplace_back(c.pid, c.name);
    // Looked up one by one, because the order of the reports is left open.
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(sleeper, std::string("sleep"))), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(shell, std::string("sh"))), got.end());
    for (const auto& [pid, name] : got) EXPECT_NE(pid, grandchild);
}

// waitpid removes the ended child from the process table, so its pid must not be listed any more;
// a kill by that number could otherwise hit a stranger.
TEST(Children, AReapedChildIsNotHit) {
    pid_t child = start({"true"});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const auto& c : direct_children(::getpid())) EXPECT_NE(c.pid, child);
}

}  // namespace
