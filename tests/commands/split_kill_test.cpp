// A split that replaces an earlier set of parts, killed at random moments: the
// set it leaves joins into the earlier file or into the new one, never into
// neither; and the next run makes its set whole and leaves nothing hidden
// behind. The split runs as a real process (mv-invoke); each kill is either at
// a random moment of its run (SIGKILL after a random delay) or, through
// strace, at a random rename or removal of the moment its parts take their
// names, the short window that delays alone seldom hit. The random choices
// come from a fixed seed: 24 timed kills and 16 strace kills, 12 s on an idle
// machine.
#include "support/test_support.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::thelib::json::to_string;
using dalvern::thelib::shell::run_program;
using Clock = std::chrono::steady_clock;

const fs::path kHarness = fs::path(MV_BINARY_DIR) / "mv-invoke";
constexpr std::uint64_t kChunk = 32768;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Runs `program` with `args`, its output thrown away; answers its process id.
pid_t start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for `pid`; answers its wait status.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

class SplitKills : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kHarness)) GTEST_SKIP() << "mv-invoke is not built";
        tmp_.write("data/Merrowvane/settings/user/ui.json", "{}");
        tmp_.write("data/Merrowvane/settings/user/file_function.json", "{}");
        tmp_.mkdir("parts");
    }

    std::string at(const std::string& rel) const { return (tmp_.path() / rel).string(); }

    std::vector<std::string> split_args() const {
        const Json params{{"input_file", at("in/movie.bin")}, {"chunk_size", kChunk}, {"output_dir", at("parts")}};
        return {"file_function_command_invoke", "file.binary.split", to_string(params)};
    }

    // Splits `content` without interruption; answers how long it took.
    std::chrono::microseconds split(const std::string& content) {
        tmp_.write("in/movie.bin", content);
        const auto began = Clock::now();
        const auto out = run_program(kHarness.string(), split_args(), std::chrono::seconds(60));
        EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
    }

    // What the set in parts/ joins into through the back end, as Join files joins it.
    std::string joined() {
        std::error_code ec;
        fs::remove(at("joined.bin"), ec);
        const Json params{{"input_file", at("parts/movie.bin.001")}, {"output_file", at("joined.bin")}};
        const auto out = run_program(kHarness.string(), {"file_function_command_invoke", "file.binary.join", to_string(params)},
                                     std::chrono::seconds(60));
        if (out.exit_code != 0) return "<join failed: " + out.stderr_text + ">";
        return mvtest::read_file(at("joined.bin"));
    }

    // The hidden entries beside the parts: folders of parts being written or placed.
    std::vector<std::string> hidden() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(at("parts")))
            if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
        return names;
    }

    mvtest::TempDir tmp_;
    mvtest::ScopedEnv data_{"XDG_DATA_HOME", tmp_.str() + "/data"};
    mvtest::ScopedEnv quiet_{"MERROWVANE_LOG", "off"};
};

TEST_F(SplitKills, ASetIsReplacedWholeOrNotAtAll) {
    // Two files whose sets differ in the number of parts (97 and 65), so that a
    // replacement also removes surplus parts or adds new numbers.
    const std::string first = random_bytes((3 << 20) + 123, 1);
    const std::string second = random_bytes((2 << 20) + 4567, 2);
    split(first);
    ASSERT_EQ(joined(), first);
    // How long a replacing split takes, to spread the timed kills over it.
    const auto took = split(second);
    ASSERT_EQ(joined(), second);

    std::mt19937 rng(20241217);
    int kills = 0, kept_earlier = 0, took_new = 0, finished_by_join = 0;
    // What the set joins into now: each kill's split replaces it with the other file.
    std::string earlier = second;
    auto kill_one = [&](bool timed) {
        const std::string& next = earlier == first ? second : first;
        tmp_.write("in/movie.bin", next);
        pid_t pid;
        if (timed) {
            pid = start(kHarness.string(), split_args());
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, static_cast<long>(took.count() * 6 / 5))(rng)));
            ::kill(pid, SIGKILL);
            reap(pid);
        } else {
            // At a rename or removal while the parts take their names (the
            // system calls of either kind, each counted on its own).
            const char* calls =
                std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "unlink,unlinkat" : "rename,renameat,renameat2";
            const int when = std::uniform_int_distribution<int>(1, 70)(rng);
            std::vector<std::string> args = {"-f", "-o", "/dev/null", "-e", std::string("trace=") + calls,
                                             "-e", std::string("inject=") + calls + ":signal=SIGKILL:when=" + std::to_string(when),
                                             kHarness.string()};
            for (const auto& a : split_args()) args.push_back(a);
            pid = start("/usr/bin/strace", args);
            ASSERT_GT(pid, 0);
            reap(pid);
        }
        ++kills;
        const auto left = hidden();
        const bool placing =
            std::any_of(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".merrowvane-parts"); });
        const std::string now = joined();
        if (now == earlier) ++kept_earlier;
        else if (now == next) ++took_new;
        if (placing) ++finished_by_join;
        EXPECT_TRUE(now == earlier || now == next)
            << "kill " << kills << (timed ? " (timed)" : " (strace)") << ": the set joins into neither file ("
            << now.substr(0, 80) << ")";
        earlier = now;
    };
    for (int i = 0; i < 24 && !HasFailure(); ++i) kill_one(true);
    if (::access("/usr/bin/strace", X_OK) == 0)
        for (int i = 0; i < 16 && !HasFailure(); ++i) kill_one(false);
    std::cout << "[ kills    ] " << kills << " kills: " << kept_earlier << " left the earlier set, " << took_new
              << " the new one (" << finished_by_join << " finished by the join)\n";

    // The next run makes its set whole and leaves nothing hidden behind.
    split(first);
    EXPECT_EQ(joined(), first);
    split(second);
    EXPECT_EQ(joined(), second);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(at("parts/movie.bin.066")));
}

}  // namespace
