// What "file.image.png_optimize" syncs, seen through strace on the mv-invoke
// harness: a file that replaces one the user has (another file, or the input
// itself) is synced before it is renamed over it and its folder after; a new
// file replaces nothing and is not synced at all.
#include "support/test_support.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;

const fs::path kHarness = fs::path(MV_BINARY_DIR) / "mv-invoke";
const fs::path kStoredPng = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "png" / "valid" / "idat_stored_blocks.png";

// The fsync and rename calls of one optimisation, in order, with the paths
// strace names (fsync(5</dir/file>) = 0, rename("/from", "/to") = 0).
std::vector<std::string> sync_calls(const std::string& input, const std::string& output) {
    mvtest::TempDir trace;
    const std::string log = (trace.path() / "strace.txt").string();
    const auto run = dalvern::thelib::shell::run_program(
        "/usr/bin/strace",
        {"-f", "-y", "-o", log, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", kHarness.string(),
         "file_function_command_invoke", "file.image.png_optimize",
         dalvern::thelib::json::to_string(Json{{"input_file", input}, {"output_file", output}})},
        std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<std::string> calls;
    std::istringstream in(mvtest::read_file(log));
    for (std::string line; std::getline(in, line);)
        if (line.find("sync(") != std::string::npos || line.find("rename") != std::string::npos) calls.push_back(line);
    return calls;
}

// The index of the first call that holds every one of `parts`, or -1.
int find_call(const std::vector<std::string>& calls, const std::vector<std::string>& parts) {
    for (size_t i = 0; i < calls.size(); ++i) {
        bool all = true;
        for (const auto& p : parts) all = all && calls[i].find(p) != std::string::npos;
        if (all) return static_cast<int>(i);
    }
    return -1;
}

std::string joined(const std::vector<std::string>& calls) {
    std::string out;
    for (const auto& c : calls) out += c + "\n";
    return out;
}

TEST(PngOptimizeSync, AFileThatReplacesOneIsSyncedANewOneIsNot) {
    if (!fs::exists(kHarness)) GTEST_SKIP() << "mv-invoke is not built";
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
    mvtest::TempDir tmp;
    mvtest::ScopedEnv data("XDG_DATA_HOME", tmp.str() + "/data");
    const std::string png = mvtest::read_file(kStoredPng);
    const std::string input = tmp.write("in/picture.png", png).string();
    const std::string out_dir = tmp.mkdir("out").string();
    const std::string output = out_dir + "/picture.png";

    // A new file: renamed into place, nothing in its folder synced.
    auto calls = sync_calls(input, output);
    EXPECT_GE(find_call(calls, {"rename", "\"" + output + "\""}), 0) << joined(calls);
    EXPECT_EQ(find_call(calls, {"sync(", "<" + out_dir}), -1) << joined(calls);
    ASSERT_LT(fs::file_size(output), png.size());

    // Over the user's files: another file, and the input itself. The new
    // content is synced before the rename, the folder after it.
    tmp.write("out/picture.png", png);
    for (const std::string& target : {output, input}) {
        SCOPED_TRACE(target);
        const std::string dir = fs::path(target).parent_path().string();
        calls = sync_calls(input, target);
        const int synced = find_call(calls, {"sync(", "<" + dir + "/.picture.png.merrowvane-"});
        const int renamed = find_call(calls, {"rename", "\"" + target + "\""});
        const int dir_synced = find_call(calls, {"sync(", "<" + dir + ">"});
        EXPECT_GE(synced, 0) << joined(calls);
        EXPECT_GT(renamed, synced) << joined(calls);
        EXPECT_GT(dir_synced, renamed) << joined(calls);
        EXPECT_LT(fs::file_size(target), png.size());
        tmp.write("in/picture.png", png);
    }
}

}  // namespace
