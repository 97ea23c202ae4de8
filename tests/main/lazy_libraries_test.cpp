// Start-up of a process: the image codecs, librsvg, libcurl, libcrypto, GIO,
// GLib, libspng, uchardet and the shared C++ runtime are not loaded by a call
// that needs none of them (they cost most of a trivial call's time); libcurl is
// loaded once a download needs it, GLib and GIO once a path goes to the Trash,
// and GLib's own messages still reach the log. Seen through the dynamic
// loader's own report (LD_DEBUG=files) of the mv-invoke harness. The harness
// loads the catalogues only when the call reads one, and the user's settings
// only for a call of the settings.
#include "support/test_support.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The libraries the loader reports opening: "file=libfoo.so.1 [0];  needed by ..."
// or "... dynamically loaded by ...".
std::set<std::string> loaded_libraries(const std::string& loader_report) {
    static const std::regex line(R"(file=(\S+) \[\d+\];  (needed|dynamically loaded) by)");
    std::set<std::string> names;
    std::istringstream in(loader_report);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) names.insert(fs::path(m[1].str()).filename().string());
    }
    return names;
}

bool any_starts_with(const std::set<std::string>& names, const std::string& prefix) {
    for (const auto& n : names)
        if (n.starts_with(prefix)) return true;
    return false;
}

TEST(LazyLibraries, OnlyACallThatNeedsThemLoadsThem) {
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    mvtest::TempDir tmp;
    mvtest::ScopedEnv data("XDG_DATA_HOME", tmp.str());
    mvtest::ScopedEnv debug("LD_DEBUG", "files");
    const auto run = [&](std::vector<std::string> args) {
        return dalvern::thelib::shell::run_program(harness.string(), args, std::chrono::seconds(30));
    };

    const auto trivial = run({"action_call", "is.dev", "{}"});
    ASSERT_EQ(trivial.exit_code, 0) << trivial.stderr_text;
    const auto at_start = loaded_libraries(trivial.stderr_text);
    ASSERT_TRUE(any_starts_with(at_start, "libc.so")) << trivial.stderr_text.substr(0, 2000);
    for (const char* heavy : {"librsvg", "libcairo", "libpango", "libcurl", "libOpenEXR", "libtiff", "libturbojpeg",
                              "libwebp", "libgif", "libssl", "libnghttp2", "libcrypto", "libgio", "libgobject",
                              "libmount", "libspng", "libglib", "libpcre2", "libuchardet", "libstdc++"})
        EXPECT_FALSE(any_starts_with(at_start, heavy)) << heavy;

    // Nothing listens on the discard port: the transfer fails, after libcurl loaded.
    const dalvern::Json params{{"url", "http://127.0.0.1:9/x"}, {"output_file", (tmp.path() / "x").string()}};
    const auto download = run({"action_call", "http.download_file", dalvern::thelib::json::to_string(params)});
    EXPECT_EQ(download.exit_code, 1);
    EXPECT_TRUE(any_starts_with(loaded_libraries(download.stderr_text), "libcurl.so")) << download.stderr_text;

    // The Trash in the test's folder; GIO's debug line on choosing its file
    // system layer goes through the log writer installed before GLib loaded.
    tmp.mkdir("home");
    tmp.write("home/victim.txt", "x");
    const fs::path victim = tmp.path() / "home" / "victim.txt";
    const auto trash = dalvern::thelib::shell::run_program(
        "env",
        {"HOME=" + (tmp.path() / "home").string(), "MERROWVANE_LOG=debug", "G_MESSAGES_DEBUG=all", harness.string(),
         "file_function_command_invoke", "path.delete",
         dalvern::thelib::json::to_string(dalvern::Json{{"input_paths", {victim.string()}}})},
        std::chrono::seconds(30));
    ASSERT_EQ(trash.exit_code, 0) << trash.stderr_text;
    EXPECT_EQ(trash.stdout_text, R"({"content":1,"message":"","output_paths":[],"status":"ok"})" "\n");
    EXPECT_FALSE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(tmp.path() / "Trash" / "files" / "victim.txt"));
    const auto with_trash = loaded_libraries(trash.stderr_text);
    EXPECT_TRUE(any_starts_with(with_trash, "libglib-2.0.so")) << trash.stderr_text.substr(0, 2000);
    EXPECT_TRUE(any_starts_with(with_trash, "libgio-2.0.so")) << trash.stderr_text.substr(0, 2000);
    std::string log;
    for (const auto& e : fs::directory_iterator(tmp.path() / "Merrowvane" / "logs")) log += mvtest::read_file(e.path());
    EXPECT_NE(log.find(" DEBUG GLib-GIO: "), std::string::npos) << log;
}

TEST(LazyLibraries, ACommandThatReadsNoCatalogueStartsWithoutThePacks) {
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    mvtest::TempDir tmp;
    mvtest::ScopedEnv data("XDG_DATA_HOME", tmp.str());
    mvtest::ScopedEnv debug("LD_DEBUG", "files");
    const auto run = [&](const std::string& command, const dalvern::Json& params) {
        return dalvern::thelib::shell::run_program(
            harness.string(), {"file_function_command_invoke", command, dalvern::thelib::json::to_string(params)},
            std::chrono::seconds(30));
    };
    const auto log = [&] {
        std::string text;
        for (const auto& e : fs::directory_iterator(tmp.path() / "Merrowvane" / "logs"))
            text += mvtest::read_file(e.path());
        return text;
    };
    const fs::path png = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "png" / "valid" / "idat_stored_blocks.png";

    // An optimisation reads neither catalogue, nor lower-cases its ".PNG"
    // through GLib.
    const auto optimise =
        run("file.image.png_optimize", {{"input_file", png.string()}, {"output_file", (tmp.path() / "A.PNG").string()}});
    ASSERT_EQ(optimise.exit_code, 0) << optimise.stderr_text.substr(0, 2000);
    EXPECT_TRUE(fs::exists(tmp.path() / "A.PNG"));
    const auto libraries = loaded_libraries(optimise.stderr_text);
    EXPECT_FALSE(any_starts_with(libraries, "libglib")) << optimise.stderr_text.substr(0, 2000);
    EXPECT_FALSE(any_starts_with(libraries, "libpcre2"));
    EXPECT_EQ(log().find(" file functions"), std::string::npos) << log();
    EXPECT_EQ(log().find(" tool functions"), std::string::npos) << log();
    // Nor the user's settings, which it neither reads nor writes.
    EXPECT_EQ(log().find("_CONFIG loaded"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(tmp.path() / "Merrowvane" / "settings")) << log();

    // A call that reads the file-function catalogue has it loaded first.
    const auto parsed = run("path.parse_for_task", {{"input_paths", {png.string()}}});
    ASSERT_EQ(parsed.exit_code, 0) << parsed.stderr_text.substr(0, 2000);
    const auto answer = dalvern::thelib::json::parse(parsed.stdout_text);
    const auto& names = answer["content"]["file_functions"]["names"];
    EXPECT_NE(std::find(names.begin(), names.end(), "file.image.png_optimize"), names.end()) << parsed.stdout_text;
    EXPECT_NE(log().find("INFO dalvern::functions::file::read: Loaded "), std::string::npos) << log();

    // A call of the settings loads them, and on a first start writes them.
    const auto settings = dalvern::thelib::shell::run_program(harness.string(), {"config_call", "ui", "get_all", "{}"},
                                                             std::chrono::seconds(30));
    ASSERT_EQ(settings.exit_code, 0) << settings.stderr_text.substr(0, 2000);
    EXPECT_EQ(settings.stdout_text, "{}\n");
    EXPECT_NE(log().find("USER_UI_CONFIG loaded"), std::string::npos) << log();
    EXPECT_EQ(mvtest::read_file(tmp.path() / "Merrowvane" / "settings" / "user" / "file_function.json"), "{}");
}

}  // namespace
