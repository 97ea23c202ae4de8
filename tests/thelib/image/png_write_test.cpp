#include "thelib/image.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace dalvern::thelib::image;
using mvtest::error_of;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Smooth light with noise and a transparent corner: filters and compresses
// like a photo with its background removed.
std::vector<std::uint8_t> photo_like(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(w * 31 + h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            const int n = static_cast<int>(rng() % 9) - 4;
            p[0] = static_cast<std::uint8_t>(std::clamp(60 + static_cast<int>(150 * x / w) + n, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(200 - static_cast<int>(120 * y / h) + n, 0, 255));
            p[2] = static_cast<std::uint8_t>((x * y) >> 6);
            p[3] = x < w / 3 && y < h / 3 ? 0 : 255;
        }
    }
    return rgba;
}

// The IDAT chunks joined, inflated by zlib, which checks the header and the
// Adler-32; empty when zlib refuses the stream.
std::string inflated_idat(const std::string& png, std::size_t expected) {
    std::string z;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t len = (std::uint32_t{static_cast<std::uint8_t>(png[at])} << 24) |
                                  (std::uint32_t{static_cast<std::uint8_t>(png[at + 1])} << 16) |
                                  (std::uint32_t{static_cast<std::uint8_t>(png[at + 2])} << 8) |
                                  static_cast<std::uint8_t>(png[at + 3]);
        if (png.compare(at + 4, 4, "IDAT") == 0) z.append(png, at + 8, len);
        at += 12 + len;
    }
    std::string out(expected + 1, '\0');
    uLongf out_len = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len, reinterpret_cast<const Bytef*>(z.data()),
                   z.size()) != Z_OK)
        return {};
    out.resize(out_len);
    return out;
}

TEST(EncodePngSegmented, JoinsIntoTheStreamOfTheOneShotPath) {
    // Segments of one row, of a few rows, rows wider than the 32 KiB window
    // and rows so narrow that the window spans thousands of them; segments
    // that end at the window's size; one segment for the whole image.
    struct Case {
        std::uint32_t w, h;
        std::size_t segment_bytes;
        int level;
    };
    const Case cases[] = {
        {97, 61, 1, 6},           {300, 250, 4096, 6},       {300, 250, 4096, 1},
        {300, 250, 4096, 9},      {9000, 7, 1, 6},           {1, 9000, 64, 6},
        {2, 20000, 9 * 3641, 6},  {201, 400, 201 * 4 + 1, 4}, {300, 250, std::size_t{1} << 30, 6},
    };
    for (const Case& c : cases) {
        const auto rgba = photo_like(c.w, c.h);
        const std::size_t filtered = (static_cast<std::size_t>(c.w) * 4 + 1) * c.h;
        const std::string segmented = encode_png_rgba8_segmented(c.w, c.h, rgba, c.level, c.segment_bytes);
        const std::string reference = inflated_idat(encode_png_rgba8(c.w, c.h, rgba, 6), filtered);
        ASSERT_EQ(reference.size(), filtered);
        const std::string rows = inflated_idat(segmented, filtered);
        EXPECT_TRUE(rows == reference) << c.w << "x" << c.h << " in segments of " << c.segment_bytes;
        const DecodedImage back = decode_image(ImageFormat::Png, as_bytes(segmented));
        ASSERT_EQ(back.width(), c.w);
        ASSERT_EQ(back.height(), c.h);
        EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), back.bytes().begin(), back.bytes().end())) << c.w;
    }
}

TEST(EncodePngSegmented, LargeImagesTakeItAndStayNearTheOneShotSize) {
    // From 2 MiB of pixels on encode_png_rgba8 writes segments; the file keeps
    // within 3% of the one-shot file of the same pixels.
    const std::uint32_t w = 1600, h = 1400;
    const auto rgba = photo_like(w, h);
    const std::string png = encode_png_rgba8(w, h, rgba);
    EXPECT_EQ(png, encode_png_rgba8_segmented(w, h, rgba));
    const DecodedImage back = decode_image(ImageFormat::Png, as_bytes(png));
    ASSERT_EQ(back.width(), w);
    EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), back.bytes().begin(), back.bytes().end()));

    const std::uint32_t band = 200;  // the same pixels below the threshold, band by band
    std::size_t one_shot = 0, segmented = 0;
    for (std::uint32_t y = 0; y < h; y += band) {
        const std::span<const std::uint8_t> part(rgba.data() + static_cast<std::size_t>(y) * w * 4,
                                                 static_cast<std::size_t>(w) * band * 4);
        one_shot += encode_png_rgba8(w, band, part).size();
        segmented += encode_png_rgba8_segmented(w, band, part).size();
    }
    EXPECT_LT(static_cast<double>(segmented), one_shot * 1.03) << segmented << " against " << one_shot;
}

TEST(EncodePngSegmented, RefusesBadInputWithTheEncodersText) {
    const std::vector<std::uint8_t> rgba(5 * 3 * 4, 7);
    EXPECT_EQ(error_of([&] { encode_png_rgba8_segmented(0, 3, {}, 6, 64); }), "Failed to encode png data");
    EXPECT_EQ(error_of([&] { encode_png_rgba8_segmented(5, 0, {}, 6, 64); }), "Failed to encode png data");
    EXPECT_EQ(error_of([&] { encode_png_rgba8_segmented(5, 3, {rgba.data(), rgba.size() - 1}, 6, 64); }),
              "Failed to encode png data");
    EXPECT_EQ(error_of([&] { encode_png_rgba8_segmented(5, 4, rgba, 6, 64); }), "Failed to encode png data");
}

}  // namespace
