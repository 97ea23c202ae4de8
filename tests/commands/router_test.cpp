#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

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

TEST(Router, EveryExactNameHasItsHandler) {
    const char* names[] = {
        "file.rename", "path.rename", "file.copy", "files.clear", "file.info.basic", "file.info.metadata",
        "file.binary.split", "file.binary.join", "file.count_files", "file.get_name", "file.get_extension",
        "file.read", "file.write", "file.hash", "text.replace", "text.replace_words", "text.regex.extract",
        "text.regex.find_all", "text.regex.match", "text.split", "text.datetime.split", "path.parse_for_task",
        "path.exists", "path.relative.with_home_dir", "path.absolute.with_home_dir", "path.split", "path.read",
        "path.make_unused_path", "path.locate", "path.locate.app_data_dir", "path.join", "dir.list",
        "path.new_temp_file_path", "path.delete", "array.get", "env.platform", "env.arch", "env.is_debug",
        "env.app_data_dir", "env.home_dir", "url.open", "zip.unzip_file", "semver.compare",
        "i18n.load.languages", "i18n.load.translation", "template.list_templates",
        "template.get_template_content", "tool_data.get_all_tools", "tool_data.get_bin_path",
        "http.download_file", "updater.update_functions", "updater.update_i18n",
        "updater.download_app_windows_installer", "image.svg_to_png", "file.svg_to_png", "file.image_to_svg",
        "file.image.remove_background", "file.image.png_optimize", "file.exif.get", "font.list_system_fonts",
    };
    EXPECT_EQ(std::size(names), 60u);
    auto registered = dalvern::commands::command_router::registered_names();
    for (const char* name : names) {
        EXPECT_TRUE(std::find(registered.begin(), registered.end(), name) != registered.end()) << name;
    }
}

}  // namespace
