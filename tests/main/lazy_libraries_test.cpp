// Start-up of a process: the image codecs, librsvg, libcurl, libcrypto, GIO and
// libspng are not loaded by a call that needs none of them (they cost most of a trivial
// call's time); libcurl is loaded once a download needs it. Seen through the dynamic loader's
// own report (LD_DEBUG=files) of the mv-invoke harness.
#include "support/test_support.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(any_starts_with(at_start, "libglib-2.0.so")) << trivial.stderr_text.substr(0, 2000);
    for (const char* heavy : {"librsvg", "libcairo", "libpango", "libcurl", "libOpenEXR", "libtiff", "libturbojpeg",
                              "libwebp", "libgif", "libssl", "libnghttp2", "libcrypto", "libgio", "libgobject",
                              "libmount", "libspng"})
        EXPECT_FALSE(any_starts_with(at_start, heavy)) << heavy;

    // Nothing listens on the discard port: the transfer fails, after libcurl loaded.
    const dalvern::Json params{{"url", "http://127.0.0.1:9/x"}, {"output_file", (tmp.path() / "x").string()}};
    const auto download = run({"action_call", "http.download_file", dalvern::thelib::json::to_string(params)});
    EXPECT_EQ(download.exit_code, 1);
    EXPECT_TRUE(any_starts_with(loaded_libraries(download.stderr_text), "libcurl.so")) << download.stderr_text;
}

}  // namespace
