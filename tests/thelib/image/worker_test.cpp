// load_image decodes in the worker process: the pixels that come back, by
// either way of copying them, are the ones the decoder makes in this process,
// for every sample type, also with several calls at once. The workers end with
// the program that started them, however it ends.
#include "thelib/image.h"
#include "thelib/image/worker.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The environment that start() hands to posix_spawn. A child gets the variables as they stand at
// that moment, so a test that changes one must do so before it starts the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace image = dalvern::thelib::image;
namespace worker = dalvern::thelib::image::worker;

fs::path fixture(const std::string& name) { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "images" / name; }

// Makes the reference picture in the calling process, in the format named by the caller. The span
// passed on only points into `bytes`, which therefore has to live until the decoder returns.
image::DecodedImage decode_here(const std::string& name, image::ImageFormat format) {
    const std::string bytes = mvtest::read_file(fixture(name));
    return image::decode_image(format, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The order matters: memcmp reads as many bytes as `a` holds, so width, height and layout must
// have matched before `b` is read that far.
bool same_image(const image::DecodedImage& a, const image::DecodedImage& b) {
    return a.width() == b.width() && a.height() == b.height() && a.layout() == b.layout() &&
           std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Turns the memory-file switch off when the scope ends, so that a test cannot leave it on and
// change how later tests copy their pixels.
struct CopyMode {
    bool through_memory_file;
    ~CopyMode() { worker::copy_through_memory_file_for_testing(false); }
};

TEST(ImageWorker, PixelsComeBackAsTheDecoderMadeThem) {
    const std::pair<const char*, image::ImageFormat> files[] = {
        {"pattern-rgba8.png", image::ImageFormat::Png},   {"pattern-rgb16.png", image::ImageFormat::Png},
        {"pattern.jpeg", image::ImageFormat::Jpeg},       {"pattern.hdr", image::ImageFormat::Hdr},
        {"pattern.exr", image::ImageFormat::Exr},         {"pattern-grey8.tiff", image::ImageFormat::Tiff},
        {"pattern-rgba.webp", image::ImageFormat::Webp},
    };
    for (const bool through_file : {false, true}) {
        const CopyMode mode{through_file};
        worker::copy_through_memory_file_for_testing(through_file);
        for (const auto& [name, format] : files) {
            const image::DecodedImage here = decode_here(name, format);
            const image::DecodedImage there = image::load_image(fixture(name).string());
            EXPECT_TRUE(same_image(here, there)) << name << (through_file ? " through a memory file" : "");
        }
    }
}

// Six threads make eight calls each. The parity of t + i picks the file: thread 0 starts with the
// colour picture and thread 1 with the grey one, so calls side by side tend to want different
// answers and a swapped reply shows up.
TEST(ImageWorker, CallsAtOnceEachGetTheirOwnImage) {
    const image::DecodedImage rgba = decode_here("pattern-rgba8.png", image::ImageFormat::Png);
    const image::DecodedImage grey = decode_here("pattern-grey16.png", image::ImageFormat::Png);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // `t` is copied because the loop changes it while the threads run. The rest is captured by
        // reference and outlives them, as they are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const bool even = (t + i) % 2 == 0;
                const auto img = image::load_image(fixture(even ? "pattern-rgba8.png" : "pattern-grey16.png").string());
                if (!same_image(img, even ? rgba : grey)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- workers end with the program ------------------------------------------

// The state letter of process `pid` ('R', 'S', 'Z', ...), or 0 when it is gone.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    // The name in parentheses may itself hold spaces or ')', so the last ')' marks its end and the
    // letter stands two places on. In "42 (sh) S 7" the ')' is at index 6 and the 'S' at index 8.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A zombie counts as ended: it runs no more code and only waits to be collected, which may take a
// while for a worker whose parent was killed.
bool ended(pid_t pid) {
    const char state = state_of(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

// A child of `parent` whose program is `name`, waited for up to `wait`; -1 when none came.
pid_t child_named(pid_t parent, const std::string& name, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string id = e.path().filename().string();
            if (id.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string text;
            // The process may have ended since its directory was listed, which is no error here.
            if (!std::getline(stat, text)) continue;
            const auto open = text.find('('), close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            // The kernel keeps only 15 characters of a program's name, so the wanted name is cut
            // likewise. Until a forked child executes its program it still bears its parent's
            // name, so a match also means that the worker's program was started.
            if (ppid == parent && text.substr(open + 1, close - open - 1) == name.substr(0, 15) && state != 'Z')
                return static_cast<pid_t>(std::stol(id));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

// Polls /proc instead of calling waitpid, because a worker started by another program is not a
// child of this test and only a parent can wait for a process.
bool ends_within(pid_t pid, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts `argv` with `socket` as descriptor 3 and the standard descriptors on /dev/null.
pid_t start(const std::vector<std::string>& argv, int socket) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the order they were added, so the socket is copied to 3 before 0, 1 and 2 are
    // replaced. The copy stays open across exec although the tests' own sockets are close-on-exec.
    if (socket >= 0) posix_spawn_file_actions_adddup2(&actions, socket, 3);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] has to be a path, as PATH is not searched. Failure comes back as the return value,
    // not in errno.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

struct KillAtEnd {
    pid_t pid = -1;
    // Also ends the process when a failed ASSERT leaves the test early. The pid must be positive:
    // kill with -1 would signal every process this user may signal.
    ~KillAtEnd() {
        if (pid > 0 && !ended(pid)) ::kill(pid, SIGKILL);
    }
};

TEST(ImageWorkers, EndWhenTheProgramThatStartedThemIsKilled) {
    for (const char* name : {worker::kWorkerName, worker::kSvgWorkerName}) {
        SCOPED_TRACE(name);
        // A parent that starts the worker and waits; this test keeps the other
        // end of the worker's socket open, so nothing but the parent's death
        // tells the worker to go.
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        // The argument after the command text becomes the shell's $0, here the worker's path, and
        // $$ is the shell's own pid, which the worker is given as its parent. The `wait` keeps the
        // shell alive as that parent.
        const pid_t shell = start({"/bin/sh", "-c", "\"$0\" --serve $$ & wait", worker::worker_path(name)}, sv[1]);
        ::close(sv[1]);
        ASSERT_GT(shell, 0);
        KillAtEnd shell_guard{shell};
        const pid_t w = child_named(shell, name, std::chrono::seconds(10));
        ASSERT_GT(w, 0) << "the worker did not start";
        KillAtEnd worker_guard{w};
        // Time for a worker that would leave by itself to do so; otherwise its end after the kill
        // would prove nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(ended(w)) << "the worker did not wait for jobs";

        ASSERT_EQ(::kill(shell, SIGKILL), 0);
        ::waitpid(shell, nullptr, 0);
        EXPECT_TRUE(ends_within(w, std::chrono::seconds(2)));
        ::close(sv[0]);
    }
}

TEST(ImageWorkers, EndAtOnceWhenTheirProgramWentBeforeThem) {
    // Started by this process but told that another, already gone, started it:
    // as a worker whose program died before it could arrange to follow it.
    for (const char* name : {worker::kWorkerName, worker::kSvgWorkerName}) {
        SCOPED_TRACE(name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        const pid_t w = start({worker::worker_path(name), "--serve", std::to_string(mvtest::ended_pid())}, sv[1]);
        ::close(sv[1]);
        ASSERT_GT(w, 0);
        KillAtEnd guard{w};
        // With -1 WIFEXITED is false, so a worker still running at the deadline fails the check
        // below. This worker is a direct child, so waitpid can tell a clean exit with code 0 from
        // a death by signal.
        int status = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (::waitpid(w, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ::close(sv[0]);
    }
}

TEST(ImageWorkers, ARenderStopsWhenTheProgramIsKilled) {
    // The program (here the command-line harness) renders minutes of
    // turbulence in its SVG worker and is killed: the render stops with it.
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    mvtest::TempDir tmp;
    mvtest::ScopedEnv data("XDG_DATA_HOME", tmp.str());
    const std::string params = "{\"input_file\":\"" +
                               (fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "hostile" / "slow-turbulence.svg").string() +
                               "\",\"output_file\":\"" + (tmp.path() / "out.png").string() + "\"}";
    const pid_t program = start({harness.string(), "file_function_command_invoke", "file.svg_to_png", params}, -1);
    ASSERT_GT(program, 0);
    KillAtEnd program_guard{program};
    const pid_t w = child_named(program, worker::kSvgWorkerName, std::chrono::seconds(10));
    ASSERT_GT(w, 0) << "the render did not start";
    KillAtEnd worker_guard{w};
    // Still running after this pause, the worker is taken to be in the middle of its render when
    // the program is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(ended(w));

    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ::waitpid(program, nullptr, 0);
    EXPECT_TRUE(ends_within(w, std::chrono::seconds(2)));
    EXPECT_FALSE(fs::exists(tmp.path() / "out.png"));
}

}  // namespace
