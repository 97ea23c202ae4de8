/*
 * Runs the "file.image.png_optimize" command through route(), as a caller reaches it, on fixture
 * files copied into a temporary folder. The success tests compare the answer with the output path
 * and then look at what is on disk: the bytes, the size and, for in-place runs, the stat data
 * taken before and after the call. Failures reach the tests as a thrown Error, which error_of()
 * turns into text for a table of cases. One test needs the optipng program and is skipped without
 * it.
 */
#include "commands/image_optimize_cmd.h"

#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/png_optimize.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::Json;
using dalvern::commands::command_router::route;

const fs::path kFixtures = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "png";
// The escape \x89 ends at P, which is no hex digit, so the literal is 8 bytes long, the length
// that substr(0, 8) cuts from an output.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Gives the text of the Error the command throws. The marker at the end makes a call that wrongly
// succeeds show up as a mismatch in EXPECT_EQ; an exception of another type passes through and
// fails the test.
std::string error_of(const Json& params) {
    try {
        route("file.image.png_optimize", params);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(PngOptimizeCommand, AnswersWithTheOutputPath) {
    mvtest::TempDir dir;
    const fs::path in = dir.write("in.png", mvtest::read_file(kFixtures / "valid" / "rgba_8bit_opaque.png"));
    // Both key spellings; the extension of neither path matters.
    for (const auto& [in_key, out_key, out_name] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"input_file", "output_file", "out.png"},
                                                                        {"input_path", "output_path", "photo.jpg"},
                                                                        {"input_file", "output_file", "no_extension"}}) {
        SCOPED_TRACE(out_name);
        const std::string out = (dir.path() / out_name).string();
        const auto result = route("file.image.png_optimize", Json{{in_key, in.string()}, {out_key, out}});
        EXPECT_EQ(result.status, "ok");
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(result.output_paths, std::vector<std::string>{out});
        // content is the bare path as a string, while output_paths holds the same path in a list.
        EXPECT_EQ(result.content, Json(out));
        EXPECT_EQ(mvtest::read_file(out).substr(0, 8), kSignature) << "PNG data whatever the name";
    }
}

TEST(PngOptimizeCommand, PngToPngInPlaceIsTheNormalCase) {
    mvtest::TempDir dir;
    const std::string original = mvtest::read_file(kFixtures / "valid" / "idat_stored_blocks.png");
    const fs::path p = dir.write("same.png", original);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    const auto result = route("file.image.png_optimize", Json{{"input_file", p.string()}, {"output_file", p.string()}});
    EXPECT_EQ(result.status, "ok");
    // The file shrank, so it was rewritten, and the equal times below cannot come from a file left
    // alone.
    EXPECT_LT(fs::file_size(p), original.size());
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// What optipng -o7 makes of a fixture, in `dir`; nullopt without optipng.
std::optional<fs::path> optipng_o7(const mvtest::TempDir& dir, const std::string& fixture) {
    const fs::path out = dir.path() / ("optipng-" + fixture);
    try {
        const auto run = dalvern::thelib::shell::run_program(
            "optipng", {"-quiet", "-o7", "-out", out.string(), (kFixtures / "valid" / fixture).string()},
            std::chrono::seconds(60));
        // A run that fails or leaves no output counts like a missing program, so the caller skips
        // its test.
        if (run.success() && fs::exists(out)) return out;
    } catch (const Error&) {
        // not installed
    }
    return std::nullopt;
}

TEST(PngOptimizeCommand, AFileAlreadyAsSmallAsItGetsIsKeptAsItIs) {
    // Files that optipng -o7 has squeezed, which the optimiser's own encoding
    // would make larger or leave as large: a copy gets the input's bytes, and in
    // place the file is not touched at all.
    mvtest::TempDir dir;
    for (const char* fixture : {"size_1x1_interlaced.png", "size_1x1_grey_1bit_interlaced.png", "rgb_8bit_one_colour.png"}) {
        SCOPED_TRACE(fixture);
        const auto squeezed = optipng_o7(dir, fixture);
        // The skip leaves the whole test at the first fixture that cannot be prepared, not just
        // this round of the loop.
        if (!squeezed) GTEST_SKIP() << "optipng is not installed";
        const std::string input = mvtest::read_file(*squeezed);
        const std::string reencoded = dalvern::thelib::png_optimize::optimize_png(input);
        // Two preconditions: the optimiser's encoding is no smaller than the input, and its bytes
        // differ. Without the second, comparing the copy with the input could not tell a kept file
        // from a re-encoded one.
        ASSERT_GE(reencoded.size(), input.size()) << "not a file the optimiser fails to shrink";
        ASSERT_NE(reencoded, input);

        const std::string copy = (dir.path() / "copy.png").string();
        const auto result = route("file.image.png_optimize", Json{{"input_file", squeezed->string()}, {"output_file", copy}});
        EXPECT_EQ(result.output_paths, std::vector<std::string>{copy});
        EXPECT_EQ(mvtest::read_file(copy), input);

        struct stat before {};
        ASSERT_EQ(::stat(squeezed->c_str(), &before), 0);
        route("file.image.png_optimize", Json{{"input_file", squeezed->string()}, {"output_file", squeezed->string()}});
        struct stat after {};
        ASSERT_EQ(::stat(squeezed->c_str(), &after), 0);
        EXPECT_EQ(mvtest::read_file(*squeezed), input);
        // A new file renamed over the old one would have another inode, and a write into the old
        // one would move its ctime, which a program cannot set back as it can the mtime.
        EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten although nothing was gained";
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        fs::remove(copy);
    }
}

TEST(PngOptimizeCommand, Failures) {
    mvtest::TempDir dir;
    const std::string good = dir.write("good.png", mvtest::read_file(kFixtures / "valid" / "grey_8bit.png")).string();
    // Named .png, but the row below expects the header message: the content decides, not the name.
    const std::string jpeg = dir.write("photo.png", mvtest::read_file(kFixtures / "corrupt" / "photo.png")).string();
    const std::string empty = dir.write("empty.png", "").string();
    const std::string missing = (dir.path() / "missing.png").string();
    const std::string out = (dir.path() / "out.png").string();
    const std::string nested = (dir.path() / "no_folder" / "out.png").string();

    struct Case {
        Json params;
        std::string message;
    };
    // An empty input_file is reported and not passed over for the good input_path beside it, and
    // an array as parameters counts as having no keys.
    const std::vector<Case> cases = {
        {Json::object(), "Missing parameter: input_file"},
        {Json::array(), "Missing parameter: input_file"},
        {Json{{"input_file", ""}, {"input_path", good}, {"output_file", out}}, "Missing value for parameter: input_file"},
        {Json{{"input_path", 7}, {"output_file", out}}, "Invalid parameter: input_path"},
        {Json{{"input_file", good}}, "Missing parameter: output_file"},
        {Json{{"input_file", good}, {"output_path", false}}, "Invalid parameter: output_path"},
        {Json{{"input_file", missing}, {"output_file", out}},
         "Unable to read metadata from input file \"" + missing + "\": No such file or directory (os error 2)"},
        {Json{{"input_file", jpeg}, {"output_file", out}}, "Invalid header detected; Not a PNG file"},
        {Json{{"input_file", empty}, {"output_file", out}}, "Not a PNG file: too small"},
        {Json{{"input_file", good}, {"output_file", nested}},
         "Unable to write to file " + nested + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.message) << c.params.dump();
    // The rows share this one output path, so a single check after the loop covers them together.
    EXPECT_FALSE(fs::exists(out)) << "no failure wrote an output";
    EXPECT_FALSE(fs::exists(dir.path() / "no_folder"));
}

}  // namespace
