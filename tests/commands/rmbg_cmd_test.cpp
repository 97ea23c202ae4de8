/*
 * Drives the background removal command through route() with small PNGs made in memory, and reads
 * the written file back to check its pixels. The pictures are half red and half black and the
 * usual test model scores by red, so the alpha expected of a pixel follows from its side. Tests
 * that need no model come first; the rest use a fixture that puts a model in place and resets the
 * model state around each test. They also hold the command to its rules on disk: which path it
 * writes, when it may replace the input, and what a failed call leaves behind.
 */
#include "commands/rmbg_cmd.h"

#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image_rmbg.h"
#include "thelib/json.h"
#include "thelib/rmbg_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace image = dalvern::thelib::image;
using dalvern::Error;
using dalvern::Json;
using dalvern::commands::command_router::route;
using dalvern::commands::image_cmd::with_png_extension;
using rmbgtest::model;

const char* const kCommand = "file.image.remove_background";

std::string error_of(const Json& params) {
    try {
        route(kCommand, params);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

Json params(const fs::path& in, const fs::path& out) {
    return Json{{"input_file", in.string()}, {"output_file", out.string()}};
}

// A PNG of w x h whose left half is red (kept by the red model) and right half black.
std::string halves_png(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
            p[0] = x < w / 2 ? 255 : 0;
            // Green and blue are the same in both halves and not zero, so a test can see that the
            // colour survives where the alpha becomes 0.
            p[1] = 20;
            p[2] = 30;
            p[3] = 255;
        }
    return image::encode_png_rgba8(w, h, rgba);
}

image::DecodedImage read_png(const fs::path& path) {
    const std::string bytes = mvtest::read_file(path);
    return image::decode_image(image::ImageFormat::Png, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    // Hidden names are listed too, so a leftover temporary file shows up. The order of a
    // directory_iterator is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RmbgCmd, OutputPathTakesThePngExtension) {
    // Just the last extension goes: archive.tar.gz keeps .tar. A leading dot starts a name and not
    // an extension, so .hidden gains .png, while "..." loses its last dot and becomes ".." plus
    // ".png". Trailing slashes and a final "/." are dropped first. Paths that end in no file name,
    // such as ".." or "/", come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/out/photo.jpg", "/tmp/out/photo.png"},
        {"/tmp/out/photo", "/tmp/out/photo.png"},
        {"/tmp/out/archive.tar.gz", "/tmp/out/archive.tar.png"},
        {"/tmp/out/.hidden", "/tmp/out/.hidden.png"},
        {"/tmp/out/photo.", "/tmp/out/photo.png"},
        {"/tmp/out/photo/", "/tmp/out/photo.png"},
        {"/tmp/out/photo.PNG", "/tmp/out/photo.png"},
        {"/tmp/out/photo.png", "/tmp/out/photo.png"},
        {"/tmp/out/photo//", "/tmp/out/photo.png"},
        {"/tmp/out/photo.jpg/.", "/tmp/out/photo.png"},
        {"/tmp/out.d/photo", "/tmp/out.d/photo.png"},
        {"a..b", "a..png"},
        {"...", "...png"},
        {"photo.jpg", "photo.png"},
        {"/tmp/out/..", "/tmp/out/.."},
        {"..", ".."},
        {".", "."},
        {"./", "./"},
        {"/", "/"},
        {"//", "//"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(with_png_extension(in), out) << in;
}

TEST(RmbgCmd, ParameterAndInputErrorsComeFirst) {
    mvtest::TempDir dir;
    const fs::path photo = dir.write("photo.png", halves_png(8, 8));
    // Valid PNG bytes under an unknown extension: the row below expects a refusal, so the format
    // is taken from the name and not from the content.
    const fs::path odd = dir.write("photo.xyz", halves_png(8, 8));
    struct Case {
        Json params;
        std::string message;
    };
    const Case cases[] = {
        {Json{{"output_file", "/tmp/x.png"}}, "Missing parameter: input_file"},
        {Json{{"input_file", photo.string()}}, "Missing parameter: output_file"},
        {Json{{"input_file", ""}, {"output_file", "/tmp/x.png"}}, "Missing value for parameter: input_file"},
        {Json{{"input_path", 5}, {"output_file", "/tmp/x.png"}}, "Invalid parameter: input_path"},
        // The image is decoded before the model tool is looked at.
        {params(dir.path() / "gone.png", dir.path() / "out.png"), "File does not exist: " + (dir.path() / "gone.png").string()},
        {params(odd, dir.path() / "out.png"), "Unsupported image format: xyz"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.message) << dalvern::thelib::json::to_string(c.params);
}

TEST(RmbgCmd, MissingToolCreatesNothing) {
    dalvern::thelib::image_rmbg::reset_model_for_testing();
    mvtest::TempDir dir;
    const fs::path photo = dir.write("photo.png", halves_png(8, 8));
    // Neither the folder "new" nor a file may appear, so the missing tool has to be noticed before
    // the output's folder is made.
    EXPECT_EQ(error_of(params(photo, dir.path() / "new" / "out.jpg")),
              "Tool `tool.model.briaai_rmbg` not available, please install it first.");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"photo.png"});
}

// Members are built before SetUp and destroyed after TearDown, so the model tool is in place at
// both resets. The reset before a test keeps a model used earlier in the same process from
// answering, and the one after it does the same for later tests.
class RmbgCmdWithModel : public ::testing::Test {
protected:
    void SetUp() override { dalvern::thelib::image_rmbg::reset_model_for_testing(); }
    void TearDown() override { dalvern::thelib::image_rmbg::reset_model_for_testing(); }
    rmbgtest::ModelTool tool_{model("red")};
    mvtest::TempDir dir_;
};

TEST_F(RmbgCmdWithModel, WritesAPngWithTheMaskAsAlphaAndAnswersItsPath) {
    const fs::path photo = dir_.write("in/photo.png", halves_png(300, 200));
    // Asks for photo.jpg in two folders that do not exist yet. The command makes them and writes
    // photo.png instead, and the answer names the path written.
    const fs::path wanted = dir_.path() / "out" / "deeper" / "photo.jpg";
    const fs::path written = dir_.path() / "out" / "deeper" / "photo.png";
    const Json answer = route(kCommand, params(photo, wanted)).to_json();
    EXPECT_EQ(answer, (Json{{"status", "ok"},
                            {"message", ""},
                            {"output_paths", Json::array({written.string()})},
                            {"content", written.string()}}));
    EXPECT_EQ(listing(written.parent_path()), std::vector<std::string>{"photo.png"});
    const auto out = read_png(written);
    ASSERT_EQ(out.width(), 300u);
    ASSERT_EQ(out.height(), 200u);
    ASSERT_EQ(out.layout(), image::PixelLayout::Rgba8);
    // First and last pixel of row 100: x = 299 starts at byte 1196. Both lie far from x = 150,
    // where the halves meet and a resized mask may blend.
    const std::uint8_t* left = out.row(100);
    const std::uint8_t* right = out.row(100) + 299 * 4;
    EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{255, 20, 30, 255}));
    EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{0, 20, 30, 0}));
}

TEST_F(RmbgCmdWithModel, AliasesAndOtherOutputForms) {
    const fs::path photo = dir_.write("photo.png", halves_png(16, 16));
    const fs::path out_dir = dir_.mkdir("out");
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain.png"},
        {"archive.tar.gz", "archive.tar.png"},
        {".hidden", ".hidden.png"},
        {"dotted.", "dotted.png"},
        {"folder/", "folder.png"},
    };
    for (const auto& [given, expected] : cases) {
        const Json p{{"input_path", photo.string()}, {"output_path", (out_dir / given).string()}};
        const auto result = route(kCommand, p);
        EXPECT_EQ(result.output_paths, std::vector<std::string>{(out_dir / expected).string()}) << given;
        EXPECT_EQ(read_png(out_dir / expected).width(), 16u) << given;
    }
}

TEST_F(RmbgCmdWithModel, NamingTheInputAsOutputReplacesIt) {
    const fs::path photo = dir_.write("photo.png", halves_png(40, 20));
    const auto result = route(kCommand, params(photo, photo));
    EXPECT_EQ(result.output_paths, std::vector<std::string>{photo.string()});
    const auto out = read_png(photo);
    // Byte 3 is the alpha of the first pixel, and 39 * 4 + 3 = 159 is that of the last one in a
    // row of 40.
    EXPECT_EQ(out.row(0)[3], 255);
    EXPECT_EQ(out.row(0)[39 * 4 + 3], 0);
    EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"photo.png"});
}

TEST_F(RmbgCmdWithModel, AnOutputThatOnlyBecomesTheInputIsRefused) {
    const std::string original = halves_png(40, 20);
    const fs::path photo = dir_.write("photo.png", original);
    const fs::path link_dir = dir_.path() / "same";
    // The link leads back to the same folder, so same/photo.png is the input under another
    // spelling, which a comparison of path texts would miss.
    fs::create_directory_symlink(dir_.path(), link_dir);
    struct Case {
        fs::path output;
        fs::path formed;
    };
    // None of these outputs is the input as given; each becomes it once the extension is .png.
    // That sets them apart from the test above, where the caller names the input itself and so
    // asks for the replacement.
    const Case cases[] = {
        {dir_.path() / "photo.jpg", dir_.path() / "photo.png"},
        {dir_.path() / "photo", dir_.path() / "photo.png"},
        {dir_.path() / "photo.PNG", dir_.path() / "photo.png"},
        {link_dir / "photo.webp", link_dir / "photo.png"},  // through a linked folder
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(params(photo, c.output)),
                  "The output `" + c.formed.string() + "` would replace the input file `" + photo.string() + "`")
            << c.output;
    }
    EXPECT_EQ(mvtest::read_file(photo), original);
    EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"photo.png", "same"}));
}

TEST_F(RmbgCmdWithModel, AFailedWriteLeavesNothingBehind) {
    const fs::path photo = dir_.write("photo.png", halves_png(16, 16));
    // taken.jpg turns into taken.png, which is a folder here, so the picture cannot take that
    // name. The listing below would show a temporary file left over from the attempt.
    dir_.mkdir("taken.png");
    EXPECT_EQ(error_of(params(photo, dir_.path() / "taken.jpg")), "Is a directory (os error 21)");
    EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"photo.png", "taken.png"}));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "taken.png"));

    const fs::path blocker = dir_.write("file", "x");
    // The output's folder cannot be made where a file stands.
    EXPECT_EQ(error_of(params(photo, blocker / "out.png")), "File exists (os error 17)");
    EXPECT_EQ(mvtest::read_file(blocker), "x");
}

TEST_F(RmbgCmdWithModel, ModelFailuresCarryThePrefix) {
    // Set before the first call of the test, so the model that fails is the first one used since
    // the reset in SetUp.
    tool_.set(model("plane_512"));
    const fs::path photo = dir_.write("photo.png", halves_png(16, 16));
    EXPECT_EQ(error_of(params(photo, dir_.path() / "out" / "x.png")),
              "Failed to remove background: Output `output` has a plane of 512 x 512 scores, not 1024 x 1024");
    // The output's folder is not made until the model has answered, so this failure leaves none.
    EXPECT_FALSE(fs::exists(dir_.path() / "out"));
}

}  // namespace
