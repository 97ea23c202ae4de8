// Image to SVG and Remove background draw a phone's photo as a viewer shows
// it: the EXIF orientation turns the picture before tracing and before the
// model sees it, so the SVG stands upright and the mask lies on the upright
// picture. The photo (tests/fixtures/photos) is stored 451 x 300 with a yellow
// block in its top-left corner and a green dot lower right.
#include "commands/command_router.h"
#include "support/photos.h"
#include "support/test_support.h"
#include "thelib/image.h"
#include "thelib/image_rmbg.h"
#include "thelib/rmbg_models.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
namespace image = dalvern::thelib::image;
using dalvern::Json;
using dalvern::commands::command_router::route;

constexpr std::uint32_t kW = 451, kH = 300;

struct Point {
    std::uint32_t x, y;
};
const Point kYellow{79, 39};   // the block's centre, as stored
const Point kGreen{400, 250};  // the dot's centre, as stored

// Where a stored point is seen once the picture is upright.
Point upright(Point p, unsigned orientation) {
    switch (orientation) {
        case 2: return {kW - 1 - p.x, p.y};
        case 3: return {kW - 1 - p.x, kH - 1 - p.y};
        case 4: return {p.x, kH - 1 - p.y};
        case 5: return {p.y, p.x};
        case 6: return {kH - 1 - p.y, p.x};
        case 7: return {kH - 1 - p.y, kW - 1 - p.x};
        case 8: return {p.y, kW - 1 - p.x};
        default: return p;
    }
}

image::DecodedImage decode_png(const fs::path& path) {
    const std::string bytes = mvtest::read_file(path);
    return image::decode_image(image::ImageFormat::Png, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// R, G, B, A of one pixel of an 8-bit RGBA image.
std::vector<int> pixel(const image::DecodedImage& img, Point p) {
    const std::uint8_t* px = img.row(p.y) + 4 * p.x;
    return {px[0], px[1], px[2], px[3]};
}

// Calls f(photo, orientation, name) for each kind of photo in each orientation.
template <class F>
void for_each_photo(F f) {
    const fs::path& photos = mvtest::photos("orientation");
    for (const char* ext : {"jpg", "tif", "webp", "png"}) {
        for (unsigned o = 1; o <= 8; ++o) {
            const std::string name = "o" + std::to_string(o) + "." + ext;
            SCOPED_TRACE(name);
            f(photos / name, o, name);
        }
    }
}

TEST(PhotoOrientation, TracedSvgStandsUpright) {
    mvtest::TempDir tmp;
    for_each_photo([&](const fs::path& photo, unsigned o, const std::string& name) {
        const fs::path svg = tmp.path() / (name + ".svg");
        route("file.image_to_svg", Json{{"input_file", photo.string()}, {"output_file", svg.string()},
                                        {"color_colorful", true}});
        const bool turned = o >= 5;
        const std::string text = mvtest::read_file(svg);
        EXPECT_NE(text.find(turned ? "width=\"300\" height=\"451\"" : "width=\"451\" height=\"300\""),
                  std::string::npos);
        // Drawn again, the block is yellow and the dot green where a viewer shows them.
        const fs::path png = tmp.path() / (name + ".png");
        route("file.svg_to_png", Json{{"input_file", svg.string()}, {"output_file", png.string()}});
        const image::DecodedImage drawn = decode_png(png);
        ASSERT_EQ(drawn.width(), turned ? kH : kW);
        const auto yellow = pixel(drawn, upright(kYellow, o));
        EXPECT_GT(yellow[0], 200);
        EXPECT_GT(yellow[1], 200);
        EXPECT_LT(yellow[2], 80);
        const auto green = pixel(drawn, upright(kGreen, o));
        EXPECT_LT(green[0], 80);
        EXPECT_GT(green[1], 150);
    });
}

class PhotoOrientationWithModel : public ::testing::Test {
protected:
    void SetUp() override { dalvern::thelib::image_rmbg::reset_model_for_testing(); }
    void TearDown() override { dalvern::thelib::image_rmbg::reset_model_for_testing(); }
    // The model that scores each pixel by its red: the yellow block (red 255)
    // is kept, the green dot (red 0) is taken away.
    rmbgtest::ModelTool tool_{rmbgtest::model("red")};
};

TEST_F(PhotoOrientationWithModel, MaskLiesOnTheUprightPicture) {
    mvtest::TempDir tmp;
    for_each_photo([&](const fs::path& photo, unsigned o, const std::string& name) {
        const fs::path out = tmp.path() / (name + "-nobg.png");
        route("file.image.remove_background", Json{{"input_file", photo.string()}, {"output_file", out.string()}});
        const image::DecodedImage result = decode_png(out);
        const bool turned = o >= 5;
        ASSERT_EQ(result.width(), turned ? kH : kW);
        ASSERT_EQ(result.height(), turned ? kW : kH);
        const auto yellow = pixel(result, upright(kYellow, o));
        EXPECT_GT(yellow[0], 200);
        EXPECT_GT(yellow[1], 200);
        EXPECT_GT(yellow[3], 230) << "the block is kept";
        const auto green = pixel(result, upright(kGreen, o));
        EXPECT_GT(green[1], 150);
        EXPECT_LT(green[3], 25) << "the dot is taken away";
    });
}

}  // namespace
