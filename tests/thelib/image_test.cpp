/*
 * Checks image loading, pixel conversion and PNG encoding against fixtures whose pixels are known
 * by formula. Files go through load_image, which applies the path and extension rules, while tests
 * that build or damage bytes in memory call decode_image with the format named outright. Results
 * are compared in the decoded layout or after to_rgba8, which gives the layouts one common form.
 * Failures are turned into strings by error_of, where "<no error>" means success, so the exact
 * wording of messages is part of what is tested. Small helpers overwrite header fields of good
 * fixtures to claim sizes that the data does not have. The tests share no mutable state and can
 * run in any order.
 */
#include "thelib/image.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/unprivileged.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using namespace dalvern::thelib::image;

// MV_TEST_SOURCE_DIR has to be defined by the build as the directory that holds fixtures/images;
// the path therefore does not depend on the working directory.
fs::path fixture(const std::string& name) { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "images" / name; }

std::string fixture_bytes(const std::string& name) { return mvtest::read_file(fixture(name)); }

// The span is a view into the string and owns nothing, so the string has to stay alive and
// unchanged until the decode call returns.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using mvtest::error_of;

// The fixtures' test pattern (see tests/fixtures/images/make_fixtures.sh).
constexpr std::uint32_t kW = 7, kH = 5;
// Gives the expected R, G, B, A of pixel (x, y). All four stay within 0 to 255 for the 7 x 5 size:
// the last pixel (6, 4) gives 240, 240, 35, 55. A larger kW or kH would leave that range, since x
// = 7 already makes red 280.
std::array<int, 4> pattern(std::uint32_t x, std::uint32_t y) {
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    return {40 * xi, 60 * yi, 255 - 30 * xi - 10 * yi, 255 - 20 * (xi + yi)};
}
// Grey counterpart of pattern(), reaching 30 * 6 + 15 * 4 = 240 at the last pixel, so it also fits
// in 8 bits.
int grey_pattern(std::uint32_t x, std::uint32_t y) { return static_cast<int>(30 * x + 15 * y); }

// Tells how a fixture's format reduces the pattern: Opaque drops the alpha, Grey replaces the
// colour by grey_pattern() and drops the alpha, GreyAlpha replaces the colour but keeps the
// pattern's alpha.
enum class Expect { Rgba, Opaque, Grey, GreyAlpha };

// One row of the decoder table. The layout is what the decoder itself must return, before any
// conversion, so a decoder that widened grey to RGB would fail even with the right colours.
struct DecodeCase {
    const char* file;
    PixelLayout layout;
    Expect expect;
    int tolerance;  // per channel, after conversion to RGBA8
};

// Holds no state; it exists to bind DecodeCase as the parameter type of the table below.
class DecoderTable : public ::testing::TestWithParam<DecodeCase> {};

// Loads one fixture, checks size and layout, then compares each channel of each pixel with the
// formula after conversion to RGBA8. The size checks are ASSERTs because the pixel loop indexes
// the buffer by kW and kH.
TEST_P(DecoderTable, DecodesThePatternInItsOwnLayout) {
    const DecodeCase& c = GetParam();
    const DecodedImage img = load_image(fixture(c.file).string());
    ASSERT_EQ(img.width(), kW);
    ASSERT_EQ(img.height(), kH);
    // Compared by name and not by enum value, so that a failure prints readable layouts.
    EXPECT_EQ(layout_name(img.layout()), std::string(layout_name(c.layout)));
    const std::vector<std::uint8_t> rgba = img.to_rgba8();
    ASSERT_EQ(rgba.size(), kW * kH * 4u);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::array<int, 4> want = pattern(x, y);
            if (c.expect == Expect::Opaque) want[3] = 255;
            // Both grey kinds expect R = G = B. For GreyAlpha, want[3] still holds the pattern's
            // alpha when the new array is built from it.
            if (c.expect == Expect::Grey || c.expect == Expect::GreyAlpha) {
                const int g = grey_pattern(x, y);
                want = {g, g, g, c.expect == Expect::Grey ? 255 : want[3]};
            }
            // Rows are packed without padding in the RGBA8 result: pixel (2, 1) starts at byte (1
            // * 7 + 2) * 4 = 36.
            const std::uint8_t* got = &rgba[(y * kW + x) * 4];
            for (int k = 0; k < 4; ++k) {
                const int diff = std::abs(got[k] - want[static_cast<std::size_t>(k)]);
                EXPECT_LE(diff, c.tolerance) << c.file << " pixel " << x << "," << y << " channel " << k << " is "
                                             << int(got[k]) << ", expected " << want[static_cast<std::size_t>(k)];
            }
        }
    }
}

// Tolerance 0 stands for formats that must reproduce the pattern exactly. JPEG is lossy and gets
// more room. The two 16-bit PNGs with tolerance 1 have low bytes that differ from the high ones,
// so rounding may miss v by one: red at (6, 4) is 240 * 256 + 54 = 61494, and 61494 / 257 is about
// 239.3, which gives 239 instead of 240.
INSTANTIATE_TEST_SUITE_P(
    Image, DecoderTable,
    ::testing::Values(DecodeCase{"pattern-rgba8.png", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-rgb8.png", PixelLayout::Rgb8, Expect::Opaque, 0},
                      DecodeCase{"pattern-rgba16.png", PixelLayout::Rgba16, Expect::Rgba, 0},
                      DecodeCase{"pattern-grey8.png", PixelLayout::L8, Expect::Grey, 0},
                      DecodeCase{"pattern-grey16.png", PixelLayout::L16, Expect::Grey, 0},
                      DecodeCase{"pattern-interlaced.png", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-palette.png", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-grey-alpha.png", PixelLayout::La8, Expect::GreyAlpha, 0},
                      DecodeCase{"pattern-grey-alpha16.png", PixelLayout::La16, Expect::GreyAlpha, 1},
                      DecodeCase{"pattern-rgb16.png", PixelLayout::Rgb16, Expect::Opaque, 1},
                      DecodeCase{"pattern.jpeg", PixelLayout::Rgb8, Expect::Opaque, 6},
                      DecodeCase{"grey.jpeg", PixelLayout::L8, Expect::Grey, 3},
                      DecodeCase{"cmyk.jpeg", PixelLayout::Rgb8, Expect::Opaque, 12},
                      DecodeCase{"pattern-rgba8.tiff", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-rgb16.tiff", PixelLayout::Rgb16, Expect::Opaque, 0},
                      DecodeCase{"pattern-grey8.tiff", PixelLayout::L8, Expect::Grey, 0},
                      DecodeCase{"pattern-tiled.tiff", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-float.tiff", PixelLayout::Rgb32F, Expect::Opaque, 0},
                      DecodeCase{"pattern-palette.tiff", PixelLayout::Rgb8, Expect::Opaque, 0},
                      DecodeCase{"pattern-cmyk8.tiff", PixelLayout::Rgb8, Expect::Opaque, 1},
                      DecodeCase{"pattern-cmyk16.tiff", PixelLayout::Rgb16, Expect::Opaque, 1},
                      DecodeCase{"pattern-rgba.webp", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-rgb.webp", PixelLayout::Rgb8, Expect::Opaque, 0},
                      DecodeCase{"animated.webp", PixelLayout::Rgba8, Expect::Opaque, 0},
                      DecodeCase{"pattern-rgb.bmp", PixelLayout::Rgb8, Expect::Opaque, 0},
                      DecodeCase{"pattern-rgba.bmp", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-rle8.bmp", PixelLayout::Rgb8, Expect::Opaque, 0},
                      DecodeCase{"pattern-rgba.tga", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern-rle.tga", PixelLayout::Rgb8, Expect::Opaque, 0},
                      DecodeCase{"animated.gif", PixelLayout::Rgba8, Expect::Opaque, 0},
                      DecodeCase{"pattern-rgba.dds", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"pattern.exr", PixelLayout::Rgba32F, Expect::Rgba, 0},
                      DecodeCase{"pattern.qoi", PixelLayout::Rgba8, Expect::Rgba, 0},
                      DecodeCase{"png-entry.ico", PixelLayout::Rgba8, Expect::Rgba, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and needs them to
        // be unique. Dots and hyphens become underscores, and the extension is kept, so
        // pattern-rgba8.png and pattern-rgba8.tiff stay apart as pattern_rgba8_png and
        // pattern_rgba8_tiff.
        std::string name = info.param.file;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ImageDecoders, DeepAndFloatSamplesKeepTheirPrecision) {
    // 16-bit samples hold v * 257 for the 8-bit pattern value v.
    const DecodedImage png16 = load_image(fixture("pattern-rgba16.png").string());
    // row() gives bytes, so the pointer is cast to the sample type and then indexed in samples:
    // pixel 6 of an RGBA row starts at sample 6 * 4. At (6, 4) the pattern has red 240 and alpha
    // 55.
    const auto* s = reinterpret_cast<const std::uint16_t*>(png16.row(4));
    EXPECT_EQ(s[6 * 4 + 0], 240 * 257);
    EXPECT_EQ(s[6 * 4 + 3], 55 * 257);
    const DecodedImage grey16 = load_image(fixture("pattern-grey16.png").string());
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(grey16.row(2))[3], (30 * 3 + 15 * 2) * 257);
    // Samples whose two bytes differ: v * 256 + (7x + 3y + channel).
    const DecodedImage rgb16 = load_image(fixture("pattern-rgb16.png").string());
    // Unequal bytes show up a decoder that swaps the byte order or drops the low byte, which v *
    // 257 cannot do because both of its bytes are the same. At (6, 4) the low part is 7 * 6 + 3 *
    // 4 = 54 for red and 56 for blue.
    const auto* r = reinterpret_cast<const std::uint16_t*>(rgb16.row(4));
    EXPECT_EQ(r[6 * 3 + 0], 240 * 256 + 54);
    EXPECT_EQ(r[6 * 3 + 2], 35 * 256 + 56);
    const DecodedImage ga16 = load_image(fixture("pattern-grey-alpha16.png").string());
    // Sample 2 * 5 + 1 is the alpha of pixel (5, 1): the pattern gives 255 - 20 * 6 = 135, and the
    // low byte is 35 + 3 + 1 = 39.
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(ga16.row(1))[2 * 5 + 1], 135 * 256 + 39);
    const DecodedImage trns16 = load_image(fixture("grey16-trns.png").string());
    // The transparency chunk turns grey into grey plus alpha, hence two samples per pixel; 2 * 2
    // is the grey sample of pixel (2, 3), with low byte 14 + 9 = 23.
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(trns16.row(3))[2 * 2], (30 * 2 + 15 * 3) * 256 + 23);

    // OpenEXR keeps 32-bit float channels exactly.
    const DecodedImage exr = load_image(fixture("pattern.exr").string());
    const auto* f = reinterpret_cast<const float*>(exr.row(3));
    // Pixel (5, 3) has red 40 * 5 = 200 and alpha 255 - 20 * 8 = 95. Plain equality is meant here:
    // the stored floats must come back bit for bit.
    EXPECT_EQ(f[5 * 4 + 0], 200.0f / 255.0f);
    EXPECT_EQ(f[5 * 4 + 3], 95.0f / 255.0f);

    // Radiance HDR: R = x / 4, G = y / 2, B = 1, each exact in RGBE.
    const DecodedImage hdr = load_image(fixture("pattern.hdr").string());
    ASSERT_EQ(hdr.layout(), PixelLayout::Rgb32F);
    for (std::uint32_t y = 0; y < kH; ++y) {
        const auto* px = reinterpret_cast<const float*>(hdr.row(y));
        for (std::uint32_t x = 0; x < kW; ++x) {
            // Red reaches 6 / 4 = 1.5 and green 4 / 2 = 2, so values above 1 must survive
            // decoding; clamping belongs to the integer conversions.
            EXPECT_FLOAT_EQ(px[3 * x], static_cast<float>(x) / 4) << x << "," << y;
            EXPECT_FLOAT_EQ(px[3 * x + 1], static_cast<float>(y) / 2) << x << "," << y;
            EXPECT_FLOAT_EQ(px[3 * x + 2], 1.0f) << x << "," << y;
        }
    }
}

TEST(ImageDecoders, PngTransparencyChunkAddsAlpha) {
    // A tRNS chunk names one colour as transparent, so the decoded layout must gain an alpha
    // channel: RGB becomes Rgba8, 8-bit grey La8 and 16-bit grey La16.
    struct Case {
        const char* file;
        PixelLayout layout;
    };
    for (const Case& c : {Case{"rgb-trns.png", PixelLayout::Rgba8}, Case{"grey-trns.png", PixelLayout::La8},
                          Case{"grey16-trns.png", PixelLayout::La16}}) {
        const DecodedImage img = load_image(fixture(c.file).string());
        EXPECT_EQ(img.layout(), c.layout) << c.file;
        const auto rgba = img.to_rgba8();
        // Only the pixel (0, 0) has the transparent value.
        for (std::size_t i = 0; i < kW * kH; ++i) EXPECT_EQ(rgba[4 * i + 3], i == 0 ? 0 : 255) << c.file << " pixel " << i;
        // Pixel 8 is (1, 1) in rows of 7, whose red is 40 and whose grey is 30 + 15 = 45. This
        // checks that adding alpha leaves the colour alone. In the 16-bit file the sample 45 * 256
        // + 10 = 11530 also rounds to 45.
        EXPECT_EQ(rgba[4 * 8], c.layout == PixelLayout::Rgba8 ? 40 : grey_pattern(1, 1)) << c.file;
    }
}

TEST(ImageDecoders, PngLowBitDepthsScaleToEightBits) {
    const DecodedImage one = load_image(fixture("grey1.png").string());
    ASSERT_EQ(one.layout(), PixelLayout::L8);
    ASSERT_EQ(one.size_bytes(), 16u);
    // Adding i / 8 flips the phase after eight pixels: pixel 0 is 255 and pixel 7 is 0, then pixel
    // 8 is 0 and pixel 9 is 255. A decoder that read the bits of a byte in reverse would get the
    // opposite values.
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(one.data()[i], (i + i / 8) % 2 ? 0 : 255) << i;
    const DecodedImage two = load_image(fixture("grey2.png").string());
    ASSERT_EQ(two.size_bytes(), 4u);
    // Two-bit samples are scaled by 85, so that the largest value 3 becomes 255; a plain shift by
    // six bits would stop at 192.
    EXPECT_EQ(std::vector<int>(two.data(), two.data() + 4), (std::vector<int>{0, 85, 170, 255}));
}

// Compares the decoded blocks with a PNG of the expected result. The 7 x 5 size is no multiple of
// the 4 x 4 block, so the right and bottom blocks are used in part and their surplus pixels must
// be cut off. One step of difference is allowed for the rounding of interpolated colours.
TEST(ImageDecoders, DxtBlocksMatchAReferenceDecoder) {
    for (const char* name : {"dxt1", "dxt5"}) {
        const DecodedImage dds = load_image(fixture(std::string(name) + ".dds").string());
        const DecodedImage ref = load_image(fixture(std::string(name) + "-reference.png").string());
        ASSERT_EQ(dds.layout(), PixelLayout::Rgba8);
        ASSERT_EQ(dds.width(), kW);
        ASSERT_EQ(dds.height(), kH);
        const auto want = ref.to_rgba8();
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_LE(std::abs(dds.data()[i] - want[i]), 1) << name << " byte " << i;
    }
}

TEST(ImageDecoders, Rle4BitmapWithLiteralRunsRepeatsAndADelta) {
    const DecodedImage img = load_image(fixture("pattern-rle4.bmp").string());
    ASSERT_EQ(img.layout(), PixelLayout::Rgb8);
    ASSERT_EQ(img.width(), kW);
    ASSERT_EQ(img.height(), kH);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            // The bottom row's last two pixels were skipped: palette entry 0.
            const int i = (y == kH - 1 && x >= 5) ? 0 : static_cast<int>((x + y) % 16);
            // Palette entry i is (16i, 255 - 16i, 8i) and the index is x + y, so pixel (4, 4) has
            // index 8 and colour (128, 127, 64). The skipped pixels (5, 4) and (6, 4) show entry
            // 0, which is (0, 255, 0).
            const std::uint8_t* p = img.row(y) + 3 * x;
            EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{16 * i, 255 - 16 * i, 8 * i}))
                << x << "," << y;
        }
    }
}

TEST(ImageDecoders, Dxt3BlocksDecodeExactly) {
    // Block 0: red and blue in a checkerboard, alpha 17 x pixel index; block 1 green.
    const DecodedImage img = load_image(fixture("dxt3.dds").string());
    ASSERT_EQ(img.width(), 8u);
    ASSERT_EQ(img.height(), 4u);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::uint8_t* p = img.row(y) + 4 * x;
            std::array<int, 4> want;
            if (x < 4) {
                const bool blue = (x + y) % 2 == 1;
                // DXT3 stores 4 bits of alpha per pixel, and 17 scales them to 8 bits: pixel index
                // 15 gives 17 * 15 = 255. The colours are block end points without interpolation,
                // so no tolerance is needed.
                want = {blue ? 0 : 255, 0, blue ? 255 : 0, static_cast<int>(17 * (y * 4 + x))};
            } else {
                want = {0, 255, 0, 255};
            }
            for (int k = 0; k < 4; ++k) EXPECT_EQ(p[k], want[static_cast<std::size_t>(k)]) << x << "," << y << " channel " << k;
        }
    }
}

TEST(ImageDecoders, IcoPicksTheLargestEntryAndHonoursTheAndMask) {
    // The 7x5 24-bit entry wins over a 2x2 32-bit one; masked pixels are clear.
    const DecodedImage img = load_image(fixture("dib-mask.ico").string());
    ASSERT_EQ(img.width(), kW);
    ASSERT_EQ(img.height(), kH);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            const std::uint8_t* p = img.row(y) + 4 * x;
            const auto want = pattern(x, y);
            EXPECT_EQ(p[0], want[0]);
            EXPECT_EQ(p[1], want[1]);
            EXPECT_EQ(p[2], want[2]);
            // Transparency comes from the AND mask, which clears the pixels with odd x + y; the
            // pattern's own alpha in want[3] is not used. The colour of a masked pixel must still
            // be intact, which the three checks above cover.
            EXPECT_EQ(p[3], (x + y) % 2 ? 0 : 255) << x << "," << y;
        }
    }
}

// Writes real image data under various names. Matching data decodes when the extension names its
// format in any letter case, while PNG data under another format's extension goes to that format's
// decoder and fails there.
TEST(LoadImage, ExtensionDecidesNeverContent) {
    mvtest::TempDir dir;
    const std::string png = fixture_bytes("pattern-rgba8.png");
    const std::string jpeg = fixture_bytes("pattern.jpeg");
    const std::string tiff = fixture_bytes("pattern-rgb16.tiff");
    struct Case {
        const char* name;
        const std::string* content;
        const char* error;  // nullptr: decodes; otherwise the message or its start
    };
    // The unsupported extension is quoted as spelled, so "drawing.SVG" reports SVG. Both "noext"
    // and ".png" have an empty extension, since std::filesystem takes a name that starts with its
    // only dot as a stem. The names pnm and farbfeld get a message of their own, in contrast to
    // ppm or ff.
    const Case cases[] = {
        {"scan.PNG", &png, nullptr},
        {"photo.JPG", &jpeg, nullptr},  // accepted: jpg and tif in any case
        {"photo.jpg", &jpeg, nullptr},
        {"photo.JpEg", &jpeg, nullptr},
        {"scan.tif", &tiff, nullptr},
        {"scan.TIF", &tiff, nullptr},
        {"photo.jpeg", &png, "Failed to decode JPEG image: "},
        {"photo.bmp", &png, "Failed to decode BMP image: "},
        {"photo.tga", &png, "Failed to decode TGA image: "},
        {"photo.webp", &png, "Failed to decode WebP image: "},
        {"photo.tiff", &png, "Failed to decode TIFF image: "},
        {"photo.png", &jpeg, "Failed to decode PNG image: "},
        {"a.pnm", &png, "The image format could not be determined"},
        {"a.PNM", &png, "The image format could not be determined"},
        {"a.farbfeld", &png, "The image format could not be determined"},
        {"a.ppm", &png, "Unsupported image format: ppm"},
        {"a.pgm", &png, "Unsupported image format: pgm"},
        {"a.pbm", &png, "Unsupported image format: pbm"},
        {"a.pam", &png, "Unsupported image format: pam"},
        {"a.ff", &png, "Unsupported image format: ff"},
        {"a.apng", &png, "Unsupported image format: apng"},
        {"a.avif", &png, "Unsupported image format: avif"},
        {"drawing.SVG", &png, "Unsupported image format: SVG"},
        {"noext", &png, "Unsupported image format: "},
        {".png", &png, "Unsupported image format: "},
    };
    for (const Case& c : cases) {
        // Written directly before it is loaded, so names that differ in letter case alone cannot
        // disturb each other where the file system ignores case.
        const std::string path = dir.write(c.name, *c.content).string();
        const std::string err = error_of([&] { load_image(path); });
        if (!c.error) {
            // The error text is compared even for success, so an unexpected failure prints its
            // message.
            EXPECT_EQ(err, "<no error>") << c.name;
        } else if (std::string(c.error).starts_with("Failed to decode")) {
            // What follows the prefix is the decoder's own reason, so only the start is compared;
            // the other messages must match in full.
            EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err, c.error) << c.name;
        }
    }
    // The same PNG bytes decode under any letter case of "png".
    const auto a = load_image(dir.write("x.png", png).string());
    const auto b = load_image(dir.write("x.Png", png).string());
    // The four-iterator form of std::equal also fails on different lengths.
    EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end()));
}

TEST(LoadImage, PathChecksComeFirst) {
    mvtest::TempDir dir;
    // A directory with a valid image extension, so the refusal can come only from the check for a
    // regular file.
    const std::string folder = dir.mkdir("x.png").string();
    EXPECT_EQ(error_of([&] { load_image(folder); }), "Path is not a file: " + folder);
    const std::string missing = (dir.path() / "missing.png").string();
    EXPECT_EQ(error_of([&] { load_image(missing); }), "File does not exist: " + missing);
    // The path checks come before the extension check.
    const std::string missing_ext = (dir.path() / "missing.xyz").string();
    EXPECT_EQ(error_of([&] { load_image(missing_ext); }), "File does not exist: " + missing_ext);

    // Symbolic links are followed; a dangling one does not exist.
    const fs::path target = dir.write("real.png", fixture_bytes("pattern-rgb8.png"));
    fs::create_symlink(target, dir.path() / "link.png");
    EXPECT_EQ(load_image((dir.path() / "link.png").string()).width(), kW);
    fs::create_symlink(dir.path() / "gone.png", dir.path() / "dangling.png");
    const std::string dangling = (dir.path() / "dangling.png").string();
    EXPECT_EQ(error_of([&] { load_image(dangling); }), "File does not exist: " + dangling);
    // A link named .txt to a PNG: the link's own name decides.
    fs::create_symlink(target, dir.path() / "link.txt");
    EXPECT_EQ(error_of([&] { load_image((dir.path() / "link.txt").string()); }), "Unsupported image format: txt");
}

TEST(LoadImage, UnreadableFileGivesTheSystemMessage) {
    mvtest::TempDir dir;
    mvtest::open_to_others(dir.path());
    const fs::path p = dir.write("locked.png", fixture_bytes("pattern-rgb8.png"));
    // Mode 000 does not stop root from reading, so the load below goes through run_unprivileged;
    // as root it would succeed and the test would fail wherever the suite runs with full rights.
    fs::permissions(p, fs::perms::none);
    EXPECT_EQ(mvtest::run_unprivileged([&] { return error_of([&] { load_image(p.string()); }); }),
              "Permission denied (os error 13)");
}

// Overwrites four bytes in place, highest byte first: 100000 is 0x000186A0 and becomes 00 01 86
// A0. The string is not extended, so at + 3 has to lie inside it.
void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}
// Same as put_be32 with the lowest byte first: 100000 becomes A0 86 01 00.
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
// Stores the low 16 bits only; anything above 65535 loses its upper part.
void put_le16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

// A PNG made of the fixture with a new IHDR size (checksum fixed).
std::string png_claiming(std::uint32_t w, std::uint32_t h, int color_type = 6) {
    std::string png = fixture_bytes("pattern-rgba8.png");
    // A PNG starts with an 8-byte signature, then the IHDR length at 8, its type at 12 and its
    // data at 16: width, height at 20, bit depth at 24, colour type at 25.
    put_be32(png, 16, w);
    put_be32(png, 20, h);
    png[25] = static_cast<char>(color_type);
    // The checksum covers the 4 type bytes and 13 data bytes from offset 12, so it is taken after
    // the edits and stored right behind them at 29. With a stale checksum the decoder could reject
    // the header for that reason and the size check would go untested. The compressed pixels still
    // belong to the small image.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
    put_be32(png, 29, static_cast<std::uint32_t>(crc));
    return png;
}

TEST(ImageDecoders, HeaderSizesBeyondTheLimitFailBeforeAllocating) {
    // Each entry pairs a format with a header that claims too much while the data stays tiny. All
    // of them must end in the same limit message, without a "Failed to decode" prefix.
    std::vector<std::pair<ImageFormat, std::string>> cases;
    cases.emplace_back(ImageFormat::Png, png_claiming(0x7FFFFFFF, 0x7FFFFFFF));
    cases.emplace_back(ImageFormat::Png, png_claiming(16384, 8193));  // 512 MiB + 64 KiB of RGBA

    std::string jpeg = fixture_bytes("pattern.jpeg");
    // The start-of-frame marker is followed by a two-byte length and a one-byte precision, so the
    // height is at offset 5 and the width at 7, both big-endian.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 5] = jpeg[sof + 7] = '\xFF';  // 65 5xx x 65 5xx
    jpeg[sof + 6] = jpeg[sof + 8] = '\xD0';
    cases.emplace_back(ImageFormat::Jpeg, jpeg);

    std::string qoi = fixture_bytes("pattern.qoi");
    // QOI keeps width and height as big-endian numbers right after its 4-byte magic. The claim
    // comes to 100000 * 100000 * 4 bytes, about 40 GB.
    put_be32(qoi, 4, 100000);
    put_be32(qoi, 8, 100000);
    cases.emplace_back(ImageFormat::Qoi, qoi);

    std::string dds = fixture_bytes("dxt1.dds");
    // Height is at 12 and width at 16 in a DDS file, counted with the 4-byte magic. At 2^20 each,
    // the product is 2^40 pixels, far more than 32 bits can hold.
    put_le32(dds, 12, 1u << 20);
    put_le32(dds, 16, 1u << 20);
    cases.emplace_back(ImageFormat::Dds, dds);

    std::string gif = fixture_bytes("animated.gif");
    // These are the logical screen width and height, which follow the 6-byte signature.
    put_le16(gif, 6, 65535);
    put_le16(gif, 8, 65535);
    cases.emplace_back(ImageFormat::Gif, gif);

    std::string bmp = fixture_bytes("pattern-rgb.bmp");
    // Width and height follow the 14-byte file header and the 4-byte size of the info header.
    // Three bytes per pixel make 1.2 GB here, more than twice the limit.
    put_le32(bmp, 18, 20000);
    put_le32(bmp, 22, 20000);
    cases.emplace_back(ImageFormat::Bmp, bmp);

    std::string tga = fixture_bytes("pattern-rgba.tga");
    put_le16(tga, 12, 65535);
    put_le16(tga, 14, 65535);
    cases.emplace_back(ImageFormat::Tga, tga);

    // The HDR header is text, so the file is written out instead of patched. The 64 bytes behind
    // it merely give the decoder some data to find.
    cases.emplace_back(ImageFormat::Hdr, std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n") +
                                             std::string(64, '\x80'));

    std::string exr = fixture_bytes("pattern.exr");
    // Both windows are changed alike so that they still agree. The box holds xMin, yMin, xMax,
    // yMax as 32-bit numbers, so the maxima are at 8 and 12; they are inclusive, and 99999 with a
    // minimum of 0 means 100000 pixels.
    for (const char* name : {"dataWindow", "displayWindow"}) {
        const std::size_t at = exr.find(name);
        ASSERT_NE(at, std::string::npos);
        const std::size_t box = at + std::strlen(name) + 1 + 6 + 4;  // name, "box2i\0", size
        put_le32(exr, box + 8, 99999);
        put_le32(exr, box + 12, 99999);
    }
    cases.emplace_back(ImageFormat::Exr, exr);

    // TIFF: patch the width and height entries of the fixture's first directory.
    std::string tiff = fixture_bytes("pattern-rgb16.tiff");
    ASSERT_EQ(tiff.substr(0, 2), "II");
    // Reads the offset of the first directory, a little-endian number at byte 4, which is why "II"
    // is asserted first. Each char goes through uint8_t because a signed char of 0x80 or more
    // would fill the upper bits with ones. The top byte is widened before the shift so that it
    // cannot land in the sign bit of an int.
    const std::size_t ifd = static_cast<std::uint8_t>(tiff[4]) | static_cast<std::uint8_t>(tiff[5]) << 8 |
                            static_cast<std::uint8_t>(tiff[6]) << 16 | static_cast<std::size_t>(static_cast<std::uint8_t>(tiff[7])) << 24;
    const unsigned entries = static_cast<std::uint8_t>(tiff[ifd]) | static_cast<std::uint8_t>(tiff[ifd + 1]) << 8;
    for (unsigned i = 0; i < entries; ++i) {
        // The directory begins with a two-byte count, followed by entries of 12 bytes: tag, type,
        // four bytes of count, then the value at offset 8.
        const std::size_t e = ifd + 2 + 12 * i;
        const unsigned tag = static_cast<std::uint8_t>(tiff[e]) | static_cast<std::uint8_t>(tiff[e + 1]) << 8;
        const unsigned type = static_cast<std::uint8_t>(tiff[e + 2]) | static_cast<std::uint8_t>(tiff[e + 3]) << 8;
        // Besides width (256) and height (257), the rows per strip (278) are raised too, so that
        // the image still claims to be a single strip. Type 3 is a 16-bit value and fills only two
        // of the four value bytes; 60000 fits in it.
        if (tag == 256 || tag == 257 || tag == 278) {
            if (type == 3) put_le16(tiff, e + 8, 60000);
            else put_le32(tiff, e + 8, 60000);
        }
    }
    cases.emplace_back(ImageFormat::Tiff, tiff);

    // ICO: a DIB entry whose header claims 100000 x 100000.
    std::string ico = fixture_bytes("dib-mask.ico");
    // The second entry follows the 6-byte ICO header and one 16-byte entry. Its data offset is at
    // 12; only the low two bytes are read, so the fixture must keep that image within the first 64
    // KiB.
    const std::size_t second = 6 + 16;
    const std::size_t dib = static_cast<std::uint8_t>(ico[second + 12]) | static_cast<std::uint8_t>(ico[second + 13]) << 8;
    put_le32(ico, dib + 4, 100000);
    // The height in an icon's DIB header counts the colour rows and the mask rows together, so
    // 200000 stands for a height of 100000.
    put_le32(ico, dib + 8, 200000);
    cases.emplace_back(ImageFormat::Ico, ico);

    for (const auto& [format, bytes] : cases) {
        EXPECT_EQ(error_of([&] { decode_image(format, as_bytes(bytes)); }), "Memory limit exceeded")
            << "format " << static_cast<int>(format);
    }
}

TEST(ImageDecoders, SizeLimitIsInclusiveAndComputedIn64Bits) {
    // 16384 * 8192 * 4 is 536870912, the limit itself, and must pass. One byte more, as in 1 x
    // 536870913 x 1, must not.
    EXPECT_NO_THROW(check_decoded_size(16384, 8192, 4));  // exactly 512 MiB
    EXPECT_EQ(error_of([] { check_decoded_size(16384, 8192, 4 + 1); }), "Memory limit exceeded");
    EXPECT_EQ(error_of([] { check_decoded_size(1, 536870913, 1); }), "Memory limit exceeded");
    // 2^32 x 2^32 would wrap to 0 in 64 bits after a multiplication by 16.
    EXPECT_EQ(error_of([] { check_decoded_size(0xFFFFFFFFull, 0xFFFFFFFFull, 16); }), "Memory limit exceeded");
    // Here width times height is already 2^64, which wraps to 0 before the bytes per pixel come
    // in, so the check cannot rely on a plain 64-bit product.
    EXPECT_EQ(error_of([] { check_decoded_size(1ull << 32, 1ull << 32, 1); }), "Memory limit exceeded");
    // 65536 * 65536 * 16 is 64 GiB; allocate has to apply the same limit and give the same
    // message.
    EXPECT_EQ(error_of([] { DecodedImage::allocate(65536, 65536, PixelLayout::Rgba32F); }), "Memory limit exceeded");
    // A failed allocation is an error message, not std::bad_alloc.
    EXPECT_EQ(error_of([] { allocate_bytes(SIZE_MAX - 1); }), kOutOfMemoryMessage);
    // SIZE_MAX / 2 still fits a signed ptrdiff_t while SIZE_MAX - 1 does not, so the two may fail
    // at different stages of an allocation, yet both must give the one message.
    EXPECT_EQ(error_of([] { allocate_bytes(SIZE_MAX / 2); }), kOutOfMemoryMessage);
}

TEST(ImageDecoders, DamagedFilesFailWithTheDecodersMessage) {
    // The second member is the format's name as the message spells it, so WebP is not all
    // capitals.
    const std::pair<ImageFormat, const char*> formats[] = {
        {ImageFormat::Png, "PNG"},   {ImageFormat::Jpeg, "JPEG"}, {ImageFormat::Tiff, "TIFF"},
        {ImageFormat::Webp, "WebP"}, {ImageFormat::Gif, "GIF"},   {ImageFormat::Exr, "EXR"},
        {ImageFormat::Bmp, "BMP"},   {ImageFormat::Tga, "TGA"},   {ImageFormat::Hdr, "HDR"},
        {ImageFormat::Qoi, "QOI"},   {ImageFormat::Ico, "ICO"},   {ImageFormat::Dds, "DDS"},
    };
    const std::string junk = "this is not an image at all, just some text of some length...";
    for (const auto& [format, name] : formats) {
        const std::string prefix = std::string("Failed to decode ") + name + " image: ";
        for (const std::string& bytes : {std::string(), junk}) {
            const std::string err = error_of([&] { decode_image(format, as_bytes(bytes)); });
            // The length comparison demands a reason after the prefix; an empty one would leave
            // the user with "Failed to decode PNG image: " alone.
            EXPECT_TRUE(err.starts_with(prefix) && err.size() > prefix.size()) << name << ": " << err;
        }
    }
}

TEST(ImageDecoders, QoiDataTooShortForItsSizeIsRefusedBeforeDecoding) {
    // 4096 x 4096 pixels need at least 270,600 bytes of runs; the file has 130.
    std::string qoi = fixture_bytes("pattern.qoi");
    // As RGBA this size needs 64 MiB, well below the limit, so the size check lets it pass and the
    // check of the data length is the one tested. A QOI run byte covers at most 62 pixels, and
    // 16777216 / 62 gives the figure above.
    put_be32(qoi, 4, 4096);
    put_be32(qoi, 8, 4096);
    EXPECT_EQ(error_of([&] { decode_image(ImageFormat::Qoi, as_bytes(qoi)); }),
              "Failed to decode QOI image: truncated image data");
}

TEST(ImageDecoders, TruncatedFixturesNeverCrash) {
    // Every prefix of a few fixtures either decodes (some formats keep what they
    // could read) or fails with an Error.
    const std::pair<ImageFormat, const char*> files[] = {
        {ImageFormat::Png, "pattern-interlaced.png"}, {ImageFormat::Jpeg, "pattern.jpeg"},
        {ImageFormat::Tiff, "pattern-tiled.tiff"},    {ImageFormat::Webp, "pattern-rgba.webp"},
        {ImageFormat::Gif, "animated.gif"},           {ImageFormat::Exr, "pattern.exr"},
        {ImageFormat::Bmp, "pattern-rgba.bmp"},       {ImageFormat::Tga, "pattern-rle.tga"},
        {ImageFormat::Hdr, "pattern.hdr"},            {ImageFormat::Qoi, "pattern.qoi"},
        {ImageFormat::Ico, "png-entry.ico"},          {ImageFormat::Dds, "dxt5.dds"},
    };
    for (const auto& [format, file] : files) {
        const std::string whole = fixture_bytes(file);
        int failures = 0;
        // Starts with the empty input and stops one byte short of the whole file.
        for (std::size_t len = 0; len < whole.size(); ++len) {
            const std::string part = whole.substr(0, len);
            try {
                const DecodedImage img = decode_image(format, as_bytes(part));
                EXPECT_GT(img.width(), 0u);
            } catch (const Error&) {
                // Only Error counts as a proper failure. Any other exception leaves the loop and
                // fails the test.
                ++failures;
            }
        }
        // Guards against a decoder that accepts everything; the empty prefix at least has to be
        // refused.
        EXPECT_GT(failures, 0) << file;
    }
}

TEST(ImageDecoders, ParallelTiffDecodesKeepTheirOwnMessages) {
    const std::string good = fixture_bytes("pattern-rgba8.tiff");
    std::string bad = good;
    bad[2] = 'X';  // breaks the version number
    // Taken before any thread starts, as the reference text. If decodes shared their error state,
    // a thread could see another's message, an empty one, or an error on a good file.
    const std::string bad_message = error_of([&] { decode_image(ImageFormat::Tiff, as_bytes(bad)); });
    ASSERT_TRUE(bad_message.starts_with("Failed to decode TIFF image: ")) << bad_message;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The other
        // captures are references, which stay valid since the threads are joined before the test
        // ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Adding t makes neighbouring threads begin with opposite inputs, so good and bad
                // decodes tend to overlap. Each thread does 100 of either kind.
                if ((i + t) % 2) {
                    if (error_of([&] { decode_image(ImageFormat::Tiff, as_bytes(bad)); }) != bad_message) ++wrong;
                } else if (error_of([&] { decode_image(ImageFormat::Tiff, as_bytes(good)); }) != "<no error>") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DecodedImageConversion, EveryLayoutToRgba8AndRgba16) {
    struct Case {
        PixelLayout layout;
        std::vector<std::uint8_t> pixel;  // one pixel, machine byte order
        std::array<std::uint8_t, 4> rgba8;
        std::array<std::uint16_t, 4> rgba16;
    };
    // Copies the samples as they lie in memory, which gives the machine's byte order that the
    // 16-bit and float layouts use.
    auto u16 = [](std::initializer_list<std::uint16_t> v) {
        std::vector<std::uint8_t> out(v.size() * 2);
        std::memcpy(out.data(), std::data(v), out.size());
        return out;
    };
    auto f32 = [](std::initializer_list<float> v) {
        std::vector<std::uint8_t> out(v.size() * 4);
        std::memcpy(out.data(), std::data(v), out.size());
        return out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Eight bits widen by 257, so 255 becomes exactly 65535, and a missing alpha reads as full.
    // Floats are scaled and rounded to nearest: 0.5 * 255 = 127.5 gives 128, 0.5 * 65535 = 32767.5
    // gives 32768, and 0.25 gives 64 and 16384.
    const Case cases[] = {
        {PixelLayout::L8, {77}, {77, 77, 77, 255}, {77 * 257, 77 * 257, 77 * 257, 65535}},
        {PixelLayout::La8, {77, 9}, {77, 77, 77, 9}, {77 * 257, 77 * 257, 77 * 257, 9 * 257}},
        {PixelLayout::Rgb8, {1, 2, 3}, {1, 2, 3, 255}, {257, 514, 771, 65535}},
        {PixelLayout::Rgba8, {1, 2, 3, 4}, {1, 2, 3, 4}, {257, 514, 771, 1028}},
        // 16 to 8 bits rounds to nearest: 128 -> 0, 129 -> 1, 0x807F -> 128, 65535 -> 255.
        {PixelLayout::L16, u16({129}), {1, 1, 1, 255}, {129, 129, 129, 65535}},
        {PixelLayout::La16, u16({128, 65535}), {0, 0, 0, 255}, {128, 128, 128, 65535}},
        {PixelLayout::Rgb16, u16({0x807F, 0x8080, 257 * 200}), {128, 128, 200, 255}, {0x807F, 0x8080, 257 * 200, 65535}},
        {PixelLayout::Rgba16, u16({1, 2, 3, 4}), {0, 0, 0, 0}, {1, 2, 3, 4}},
        // Floats are clamped to [0, 1]; NaN reads as 0.
        {PixelLayout::Rgb32F, f32({0.5f, -1.0f, 2.0f}), {128, 0, 255, 255}, {32768, 0, 65535, 65535}},
        {PixelLayout::Rgba32F, f32({nan, 1.0f, 0.25f, 0.0f}), {0, 255, 64, 0}, {0, 65535, 16384, 0}},
    };
    for (const Case& c : cases) {
        const DecodedImage img = DecodedImage::from_bytes(1, 1, c.layout, c.pixel);
        const auto r8 = img.to_rgba8();
        const auto r16 = img.to_rgba16();
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(r8[static_cast<std::size_t>(k)], c.rgba8[static_cast<std::size_t>(k)]) << layout_name(c.layout) << " " << k;
            EXPECT_EQ(r16[static_cast<std::size_t>(k)], c.rgba16[static_cast<std::size_t>(k)]) << layout_name(c.layout) << " " << k;
        }
    }
    // A 2 x 2 image at 3 bytes per pixel needs 12 bytes; a buffer one byte short must be refused,
    // with the sizes in the message.
    EXPECT_EQ(error_of([] { DecodedImage::from_bytes(2, 2, PixelLayout::Rgb8, std::vector<std::uint8_t>(11)); }),
              "Pixel data of 11 bytes does not match a 2x2 Rgb8 image");
}

TEST(EncodePng, RoundTripsThroughTheDecoderAndRefusesBadInput) {
    // Colour under zero alpha is kept: the encoder never premultiplies.
    std::vector<std::uint8_t> rgba;
    // Every third pixel gets alpha 0 while its colour stays set, so an encoder or decoder that
    // cleared invisible pixels would break the byte comparison below.
    for (int i = 0; i < 5 * 3; ++i) {
        rgba.insert(rgba.end(), {static_cast<std::uint8_t>(i * 17), 3, static_cast<std::uint8_t>(255 - i),
                                 static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 128)});
    }
    const std::string png = encode_png_rgba8(5, 3, rgba);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    // With IHDR data at offset 16, the bit depth is byte 24, the colour type 25 and the interlace
    // method 28.
    EXPECT_EQ(png[25], 6);   // colour type RGBA
    EXPECT_EQ(png[24], 8);   // 8 bits
    EXPECT_EQ(png[28], 0);   // not interlaced
    const DecodedImage back = decode_image(ImageFormat::Png, as_bytes(png));
    ASSERT_EQ(back.layout(), PixelLayout::Rgba8);
    EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), back.bytes().begin(), back.bytes().end()));

    // Both encoders have the same signature and are called through a pointer. Default arguments do
    // not carry over to a pointer, so the last argument is written out here although the direct
    // call above leaves it off.
    for (auto encode : {encode_png_rgba8, encode_png_rgba8_streaming}) {
        EXPECT_EQ(error_of([&] { encode(0, 3, {}, 6); }), "Failed to encode png data");
        // One byte short of the 5 * 3 * 4 = 60 that the size requires.
        EXPECT_EQ(error_of([&] { encode(5, 3, {rgba.data(), rgba.size() - 1}, 6); }), "Failed to encode png data");
    }
}

TEST(EncodePng, BothEncodersRoundTripEveryRowFilter) {
    // Noise, flat areas, gradients both ways and a repeating pattern, so that
    // each of the five row filters is the best somewhere.
    struct Size {
        std::uint32_t w, h;
    };
    // 1 x 1 and 1 x 37 test rows without a left neighbour, and both lie within the noise band. At
    // 300 x 200 all five bands of 40 rows occur.
    for (Size size : {Size{1, 1}, Size{1, 37}, Size{300, 200}}) {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size.w) * size.h * 4);
        // A fixed seed gives the same pixels on each run, so a failure can be repeated.
        std::uint32_t seed = 12345;
        for (std::uint32_t y = 0; y < size.h; ++y) {
            for (std::uint32_t x = 0; x < size.w; ++x) {
                std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * size.w + x) * 4];
                seed = seed * 1103515245 + 12345;
                switch (y / 40) {
                    // Uses the bits from 16 upwards because the low bits of such a generator
                    // repeat after short periods.
                    case 0: p[0] = p[1] = p[2] = p[3] = static_cast<std::uint8_t>(seed >> 16); break;
                    case 1: p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255; break;
                    // Red rises along the row and green down the column; x beyond 255 wraps, so
                    // there is one jump in each row.
                    case 2: p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 200; break;
                    case 3: p[0] = static_cast<std::uint8_t>(x * y), p[1] = static_cast<std::uint8_t>(x + 3 * y), p[2] = 0, p[3] = static_cast<std::uint8_t>(x); break;
                    // Three pixels of 0 alternate with three of 255, and each row is shifted
                    // against the one above. Alpha 0 again checks that hidden colour is kept.
                    default: p[0] = p[1] = static_cast<std::uint8_t>((x / 3 + y) % 2 * 255), p[2] = 9, p[3] = 0; break;
                }
            }
        }
        for (auto encode : {encode_png_rgba8, encode_png_rgba8_streaming}) {
            const std::string png = encode(size.w, size.h, rgba, 6);
            const DecodedImage back = decode_image(ImageFormat::Png, as_bytes(png));
            ASSERT_EQ(back.width(), size.w);
            ASSERT_EQ(back.height(), size.h);
            ASSERT_EQ(back.layout(), PixelLayout::Rgba8);
            // Compares all bytes and the length; a filter that was applied or undone wrongly would
            // spread from its row to later pixels.
            EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), back.bytes().begin(), back.bytes().end())) << size.w;
        }
    }
}

}  // namespace
