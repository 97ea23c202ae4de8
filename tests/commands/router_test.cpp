#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/error.h"

#include <gtest/gtest.h>

namespace {

using dalvern::Json;
using dalvern::commands::command_router::route;

std::string error_of(const std::string& command, const Json& params = Json::object()) {
    try {
        route(command, params);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Router, NamesOutsideTheTableAndPrefixesAreUnknown) {
    for (const char* name : {"shell", "file.READ", " file.read", "file.read ", "tool.exe", "tool.model", "x"}) {
        EXPECT_EQ(error_of(name), std::string("Unknown command: ") + name);
    }
}

TEST(Router, ShellPrefixRunsTheRestAsAProgram) {
    // Every "shell." is removed: shell.a.shell.b runs the program "a.b".
    mvtest::TempDir tmp;
    tmp.write("a.b", "#!/bin/sh\necho ran a.b with \"$@\"\n");
    std::filesystem::permissions(tmp.path() / "a.b", std::filesystem::perms::owner_all);
    mvtest::ScopedEnv path("PATH", tmp.str() + ":/usr/bin:/bin");
    auto result = route("shell.a.shell.b", Json{{"arguments", {"x"}}});
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.content, "ran a.b with x");
    // A program that is not there fails with the system's message.
    EXPECT_EQ(error_of("shell.no-such-program-here"), "No such file or directory (os error 2)");
}

TEST(Router, UnavailableToolsAreRefusedBeforeAnythingRuns) {
    EXPECT_EQ(error_of("tool.exe.not_in_catalogue"),
              "Tool `tool.exe.not_in_catalogue` not available, please install it first.");
    EXPECT_EQ(error_of("tool.model.not_in_catalogue"),
              "Tool `tool.model.not_in_catalogue` not available, please install it first.");
}

}  // namespace
