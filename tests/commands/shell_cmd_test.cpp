/*
 * Runs small scripts through execute and checks what comes back as content, as a thrown Error and
 * as log lines. The fixture writes the scripts into a temporary directory, and each test passes
 * JSON parameters whose "arguments" are flattened into the program's argument list. Conversion
 * comes first, then the run, and only a failed run can be softened by "ignore_error". The
 * ShellCmdArgs tests call convert_args_to_strings directly, without starting a process.
 */
#include "commands/shell_cmd.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/log/logger.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::CommandResult;
using dalvern::Error;
using dalvern::Json;
using namespace dalvern::commands::shell_cmd;

using Strings = std::vector<std::string>;

// A program that prints its argument count and each argument between "|".
class ShellCmd : public ::testing::Test {
protected:
    void SetUp() override {
        echo_args_ = script("echo-args", "#!/bin/sh\nprintf '%s' \"$#\"; for a in \"$@\"; do printf '|%s' \"$a\"; done\n");
        // The blanks and newline around "boom" are there to be trimmed: the tests expect exactly
        // "boom".
        fail_ = script("fail", "#!/bin/sh\nprintf '  boom \\n' >&2\nexit 5\n");
        // Must be set before the next script is written, since that script's body contains this
        // path. The file appears only once touch_ has run.
        marker_ = dir_.path() / "ran";
        touch_ = script("touch-marker", "#!/bin/sh\n: > '" + marker_.string() + "'\n");
    }

    std::string script(const std::string& name, const std::string& body) {
        auto p = dir_.write(name, body);
        // Without the execute bit the script could not be started as a program.
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    static std::string error_of(const std::string& program, const Json& params) {
        try {
            execute(program, params);
        } catch (const Error& e) {
            return e.what();
        }
        return "<no error>";
    }

    // GoogleTest builds a new fixture for each test, so every test gets its own directory and a
    // marker left by one is not seen by another.
    mvtest::TempDir dir_;
    std::string echo_args_, fail_, touch_;
    fs::path marker_;
};

TEST_F(ShellCmd, RunsTheProgramWithFlattenedArguments) {
    struct Case {
        Json params;
        const char* output;
    };
    // The first row flattens to -a, -b, c, 3, -2 and 0.25, hence the count 6. In the second, the
    // empty string still counts as an argument, giving "5||", and $HOME and * arrive unexpanded
    // because no shell parses the arguments.
    const Case cases[] = {
        {{{"arguments", Json::array({"-a", Json::array({"-b", Json::array({"c"})}), 3, -2, 0.25})}},
         "6|-a|-b|c|3|-2|0.25"},
        {{{"arguments", Json::array({"", "a b", "\"q\"", "$HOME", "*"})}}, "5||a b|\"q\"|$HOME|*"},
        {{{"arguments", Json::array({Json::array(), Json::array({Json::array()})})}}, "0"},
        {{{"arguments", "x"}}, "0"},  // not an array: no arguments
        {{{"arguments", Json::object({{"a", 1}})}}, "0"},
        {{{"arguments", nullptr}}, "0"},
        {Json::object(), "0"},
        {Json::array({"x"}), "0"},  // parameters that are not an object
    };
    for (const auto& c : cases) {
        CommandResult r = execute(echo_args_, c.params);
        EXPECT_EQ(r.status, "ok");
        EXPECT_EQ(r.message, "");
        EXPECT_TRUE(r.output_paths.empty());
        EXPECT_EQ(r.content, Json(c.output)) << c.params.dump();
    }
}

TEST_F(ShellCmd, FailedRunFailsWithItsMessage) {
    EXPECT_EQ(error_of(fail_, Json::object()), "boom");
    // "ignore" is not the key that softens a failure, so the error is still thrown.
    EXPECT_EQ(error_of(fail_, {{"ignore", true}}), "boom");
    EXPECT_EQ(error_of((dir_.path() / "missing").string(), Json::object()), "No such file or directory (os error 2)");
}

TEST_F(ShellCmd, IgnoreErrorPresentWithAnyValueTurnsFailureIntoOk) {
    // The key's presence decides, not its value: false and null suppress the error just as true
    // does.
    const Json values[] = {true, false, nullptr, 0, "no", Json::object()};
    for (const auto& v : values) {
        CommandResult r = execute(fail_, {{"ignore_error", v}});
        EXPECT_EQ(r.status, "ok") << v.dump();
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(r.content, Json("boom")) << v.dump();
    }
    // A program that cannot be started is covered too; its system error text becomes the content.
    CommandResult missing = execute((dir_.path() / "missing").string(), {{"ignore_error", false}});
    EXPECT_EQ(missing.status, "ok");
    EXPECT_EQ(missing.content, Json("No such file or directory (os error 2)"));
    // A successful run is unaffected.
    EXPECT_EQ(execute(echo_args_, {{"ignore_error", true}, {"arguments", Json::array({"z"})}}).content, Json("1|z"));
}

TEST_F(ShellCmd, BadArgumentValueFailsBeforeTheProgramRuns) {
    struct Case {
        Json arguments;
        const char* message;
    };
    // The message names only the offending element, not the array around it: [1, [null]] reports
    // null. Objects are written with sorted keys, so "a" comes before "k" although it was given
    // second.
    const Case cases[] = {
        {Json::array({true}), "Invalid type of command argument : true"},
        {Json::array({false}), "Invalid type of command argument : false"},
        {Json::array({nullptr}), "Invalid type of command argument : null"},
        {Json::array({"ok", Json::object({{"k", "v"}, {"a", 1}})}), "Invalid type of command argument : {\"a\":1,\"k\":\"v\"}"},
        {Json::array({"ok", Json::array({1, Json::array({nullptr})})}), "Invalid type of command argument : null"},
    };
    for (const auto& c : cases) {
        // "ignore_error" does not cover a bad argument.
        EXPECT_EQ(error_of(touch_, {{"arguments", c.arguments}, {"ignore_error", true}}), c.message);
        // Even with a valid "ok" ahead of the bad value, the program must not have started: the
        // whole list is converted before the run.
        EXPECT_FALSE(fs::exists(marker_)) << c.arguments.dump();
    }
    execute(touch_, Json::object());
    EXPECT_TRUE(fs::exists(marker_));  // the marker script itself works
}

// The log lines of a run, read back from a private log file.
TEST_F(ShellCmd, LogsEachStepUnderItsModule) {
    namespace logger = dalvern::thelib::logger;
    logger::LoggerConfig config;
    config.dir = dir_.path() / "logs";
    config.stderr_fd = -1;
    logger::setup_logger(config, "dalvern=debug");
    // Logger state is global to the process, so this guard resets it on every way out of the test,
    // before dir_ and the log inside it are removed.
    struct Reset {
        ~Reset() { logger::reset_for_testing(); }
    } reset;
    // The leading space and trailing newline make the message match through to the end of its
    // line. The file is read afresh on each call and keeps earlier lines, so each expectation
    // needs text that no earlier step has logged.
    auto has = [](const std::string& line) {
        std::string text = mvtest::read_file(*logger::current_log_file());
        return text.find(" " + line + "\n") != std::string::npos;
    };

    // The two layers log the same arguments differently: the command shows JSON values, Number(3),
    // and the shell layer the converted strings, "3".
    execute(echo_args_, {{"arguments", Json::array({"x y", 3})}});
    EXPECT_TRUE(has("DEBUG dalvern::commands::shell_cmd: run shell command: " + echo_args_ +
                    ", args: [String(\"x y\"), Number(3)]"));
    EXPECT_TRUE(has("DEBUG dalvern::thelib::shell: exec command: " + echo_args_ + ", args: [\"x y\", \"3\"]"));
    EXPECT_TRUE(has("DEBUG dalvern::thelib::shell: exec command output: Output { status: exit status: 0, "
                    "stdout: \"2|x y|3\", stderr: \"\" }"));
    EXPECT_TRUE(has("DEBUG dalvern::thelib::shell: exec command success: 2|x y|3"));

    // The shell layer logs an ERROR even here, because ignoring the failure is decided above it,
    // where it becomes a WARN.
    execute(fail_, {{"ignore_error", nullptr}});
    EXPECT_TRUE(has("ERROR dalvern::thelib::shell: exec command failed: boom"));
    EXPECT_TRUE(has("WARN dalvern::commands::shell_cmd: Ignoring error: boom"));

    EXPECT_EQ(error_of(fail_, Json::object()), "boom");
    EXPECT_TRUE(has("ERROR dalvern::commands::shell_cmd: Failed to executing command: boom"));

    // The thrown text has a space before the colon and the logged one does not; both are matched
    // exactly.
    EXPECT_EQ(error_of(touch_, {{"arguments", Json::array({Json::object({{"b", false}})})}}),
              "Invalid type of command argument : {\"b\":false}");
    EXPECT_TRUE(has("ERROR dalvern::commands::shell_cmd: Invalid type of command argument: {\"b\":false}"));
}

// A LANG or LC_ALL naming a locale that is not installed: outside programs run
// with one that is, so a Perl program's message is its own, without the
// "perl: warning: Setting locale failed" lines; a locale that exists is kept.
TEST_F(ShellCmd, ProgramsRunWithALocaleThatExists) {
    if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "perl is not installed";
    struct Case {
        const char* what;
        std::optional<std::string> lang, lc_all;
        std::string lc_all_seen;  // LC_ALL as the program sees it
    };
    // LC_ALL overrides LANG, so a missing LANG is repaired by setting LC_ALL to C.UTF-8. In the
    // last row LC_ALL is already valid, so the missing LANG does no harm and "C" is kept.
    const Case cases[] = {
        {"LANG names a missing locale", "xx_YY.UTF-8", std::nullopt, "C.UTF-8"},
        {"LC_ALL names a missing locale", "C.UTF-8", "xx_YY.UTF-8", "C.UTF-8"},
        {"both name missing locales", "zz_QQ", "xx_YY.UTF-8", "C.UTF-8"},
        {"LANG names one that exists", "C.UTF-8", std::nullopt, "(unset)"},
        {"LC_ALL names one that exists", "xx_YY.UTF-8", "C", "C"},
    };
    // ${LC_ALL-(unset)} without a colon tells an unset variable from an empty one.
    const std::string show = script("show-locale", "#!/bin/sh\nprintf '%s %s' \"${LC_ALL-(unset)}\" \"$MV_KEPT\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mvtest::ScopedEnv lang("LANG", c.lang);
        mvtest::ScopedEnv lc_all("LC_ALL", c.lc_all);
        // Shows that fixing the locale leaves other variables in place instead of replacing the
        // environment.
        mvtest::ScopedEnv kept("MV_KEPT", "the rest of the environment");
        // The shell. command and exec_command underneath it alike.
        EXPECT_EQ(error_of("perl", {{"arguments", {"-e", "die \"x\\n\""}}}), "x");
        // The newline ending the die text keeps Perl from appending its script name and line, so
        // the message is just "x".
        EXPECT_EQ(mvtest::error_of([] { dalvern::thelib::shell::exec_command("perl", {"-e", "die \"x\\n\""}); }), "x");
        EXPECT_EQ(execute(show, Json::object()).content, c.lc_all_seen + " the rest of the environment");
    }
}

TEST(ShellCmdArgs, NumbersAreWrittenAsPlainDecimals) {
    struct Case {
        Json value;
        std::string text;
    };
    // Unsigned values stay exact up to 18446744073709551615. -(2^53) - 1 is not representable as a
    // double and rounds to -9007199254740992; the smallest int64 prints its shortest round-trip
    // digits, 9223372036854776, padded with zeros. Very large and very small values are written
    // out in full, never with an exponent.
    const Case cases[] = {
        {Json(std::uint64_t{0}), "0"},
        {Json(std::uint64_t{3}), "3"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::int64_t{42}), "42"},
        {Json(std::int64_t{-2}), "-2"},
        // Negative integers pass through a double.
        {Json(-(std::int64_t{1} << 53) - 1), "-9007199254740992"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854776000"},
        {Json(2.0), "2"},
        {Json(0.5), "0.5"},
        {Json(0.25), "0.25"},
        {Json(-0.5), "-0.5"},
        {Json(0.1), "0.1"},
        {Json(123.456), "123.456"},
        {Json(1e21), "1000000000000000000000"},
        {Json(1.5e-7), "0.00000015"},
        {Json(1e100), "1" + std::string(100, '0')},
        {Json(5e-324), "0." + std::string(323, '0') + "5"},
        {Json(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
        {Json(-0.0), "-0"},
        {Json(0.0), "0"},
        {Json(9007199254740993.0), "9007199254740992"},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_args_to_strings(Json::array({c.value})), Strings{c.text}) << c.text;
}

TEST(ShellCmdArgs, FlattensInOrderAtAnyDepth) {
    // An empty array adds no entry, unlike an empty string, which stays an argument.
    Json args = Json::array({"a", Json::array({Json::array({Json::array({"b"})}), "c"}), Json::array(), 1});
    EXPECT_EQ(convert_args_to_strings(args), (Strings{"a", "b", "c", "1"}));
    EXPECT_EQ(convert_args_to_strings(Json::array()), Strings{});
    EXPECT_EQ(convert_args_to_strings(Json("not an array")), Strings{});
}

}  // namespace
