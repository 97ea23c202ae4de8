// A FIFO, or a link to /dev/zero, where a command expects a user's file: every
// command answers within seconds, through the harness exactly as the UI calls
// it, and reads or writes nothing without end.
#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using namespace std::chrono_literals;

class FifoAndDevice : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = fs::path(MV_BINARY_DIR) / "mv-invoke";
        if (!fs::exists(harness_)) GTEST_SKIP() << "mv-invoke is not built";
        ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", at("zero"));
        tmp_.write("data.bin", "0123456789");
    }
    std::string at(const std::string& rel) const { return (tmp_.path() / rel).string(); }

    // The answer's content as compact JSON, or "error: " and the rejection.
    std::string invoke(const std::string& command, const Json& params, std::chrono::milliseconds& took) const {
        mvtest::ScopedEnv data("XDG_DATA_HOME", at("xdg"));
        const auto started = std::chrono::steady_clock::now();
        const auto out = dalvern::thelib::shell::run_program(
            harness_.string(), {"file_function_command_invoke", command, dalvern::thelib::json::to_string(params)},
            30s);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (out.timed_out) return "<no answer within 30 s>";
        const std::string text = dalvern::thelib::shell::trim_white_space(out.stdout_text + out.stderr_text);
        if (out.exit_code != 0) return "error: " + text;
        return dalvern::thelib::json::to_string(dalvern::thelib::json::parse(text)["content"]);
    }

    fs::path harness_;
    mvtest::TempDir tmp_;
};

TEST_F(FifoAndDevice, EveryCommandAnswersAtOnce) {
    // A split group whose second part is the FIFO or the link to /dev/zero.
    tmp_.write("set/a.bin.001", "part one");
    struct Case {
        const char* what;
        const char* command;
        std::function<Json(const std::string& special)> params;
        std::function<std::string(const std::string& special)> answer;
    };
    const auto refused = [&](const std::string& special) { return "error: Not a regular file: '" + special + "'"; };
    const auto no_reader = [](const std::string&) { return std::string("error: No such device or address (os error 6)"); };
    const std::vector<Case> cases = {
        {"copy from it", "file.copy",
         [&](const std::string& s) { return Json{{"input_file", s}, {"output_file", at("copy.out")}}; }, refused},
        {"read it", "file.read", [](const std::string& s) { return Json{{"input_file", s}}; }, refused},
        {"read it as bytes", "file.read",
         [](const std::string& s) { return Json{{"input_file", s}, {"format", "bytes"}}; }, refused},
        {"hash it", "file.hash", [](const std::string& s) { return Json{{"input_file", s}}; }, refused},
        {"split it", "file.binary.split",
         [&](const std::string& s) { return Json{{"input_file", s}, {"output_dir", at("parts")}}; }, refused},
        {"join it as the second part", "file.binary.join",
         [&](const std::string& s) {
             fs::remove(at("set/a.bin.002"));
             fs::create_symlink(s, at("set/a.bin.002"));
             return Json{{"input_file", at("set/a.bin.001")}};
         },
         [&](const std::string&) { return refused(at("set/a.bin.002")); }},
        {"describe it", "file.info.basic", [](const std::string& s) { return Json{{"input_file", s}}; },
         [](const std::string& s) { return std::string(s.ends_with("pipe") ? "UNKNOWN" : "SYMLINK"); }},
    };
    for (const std::string& special : {at("pipe"), at("zero")}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ": " + special);
            std::chrono::milliseconds took{};
            std::string answer = invoke(c.command, c.params(special), took);
            if (std::string(c.command) == "file.info.basic" && answer.rfind("error", 0) != 0)
                answer = dalvern::thelib::json::parse(answer)["PathType"].get<std::string>();
            EXPECT_EQ(answer, c.answer(special));
            EXPECT_LT(took, 10s);
        }
    }
    // Nothing was written for the refused commands.
    EXPECT_FALSE(fs::exists(at("copy.out")));
    EXPECT_FALSE(fs::exists(at("parts")));
    EXPECT_FALSE(fs::exists(at("set/a.bin")));

    // Writing to a FIFO that no one reads fails at once too.
    for (const auto& [command, params] : std::vector<std::pair<std::string, Json>>{
             {"file.write", {{"output_file", at("pipe")}, {"content", "x"}}},
             {"file.copy", {{"input_file", at("data.bin")}, {"output_file", at("pipe")}}},
         }) {
        SCOPED_TRACE(command);
        std::chrono::milliseconds took{};
        EXPECT_EQ(invoke(command, params, took), no_reader(""));
        EXPECT_LT(took, 10s);
    }
}

// A regular file that holds more than the size it reports when opened (a file
// of /proc: size 0, yet text to read): the commands take the bytes of that
// size and no more, as they would of a file that grows while it is read.
TEST(SizeAtOpen, CommandsReadNoMoreThanTheSizeTheFileHadWhenOpened) {
    const std::string grows = "/proc/self/status";
    struct stat st;
    if (::stat(grows.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
        mvtest::read_file(grows).empty())
        GTEST_SKIP() << "no /proc file of size 0 with content here";
    mvtest::TempDir tmp;
    fs::create_symlink(grows, tmp.path() / "status.001");
    using dalvern::commands::command_router::route;
    struct Case {
        const char* command;
        Json params;
        std::function<std::string(const dalvern::CommandResult&)> seen;
        std::string expected;
    };
    const auto content = [](const dalvern::CommandResult& r) { return r.content.get<std::string>(); };
    const std::vector<Case> cases = {
        {"file.read", {{"input_file", grows}}, content, ""},
        {"file.hash", {{"input_file", grows}}, content, "d41d8cd98f00b204e9800998ecf8427e"},  // MD5 of nothing
        {"file.copy", {{"input_file", grows}, {"output_file", (tmp.path() / "copy").string()}},
         [&](const auto&) { return mvtest::read_file(tmp.path() / "copy"); }, ""},
        {"file.binary.split", {{"input_file", grows}, {"output_dir", (tmp.path() / "parts").string()}},
         [](const auto& r) { return std::to_string(r.output_paths.size()) + " parts"; }, "0 parts"},
        {"file.binary.join", {{"input_file", (tmp.path() / "status.001").string()}},
         [&](const auto&) { return mvtest::read_file(tmp.path() / "status"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.seen(route(c.command, c.params)), c.expected);
    }
}

}  // namespace
