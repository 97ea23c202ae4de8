/*
 * Checks the resampler at three levels: single kernel values, small images whose results can be
 * worked out by hand, and properties that hold for larger ones, such as constant images staying
 * constant. Sources are either written out or drawn from a seeded generator, so a rerun sees the
 * same pixels. The tests build on each other: the RGBA buffer form is compared with the image
 * form, and threaded runs with single-threaded ones. The thread count is state shared through
 * set_threads_for_testing, so the test that changes it has to put the automatic setting back.
 */
#include "thelib/image/resample.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

using dalvern::Error;
using dalvern::thelib::image::DecodedImage;
using dalvern::thelib::image::PixelLayout;
using namespace dalvern::thelib::image::resample;

using mvtest::error_of;

DecodedImage random_image(std::uint32_t w, std::uint32_t h, PixelLayout layout, unsigned seed) {
    DecodedImage img = DecodedImage::allocate(w, h, layout);
    std::mt19937 rng(seed);
    if (dalvern::thelib::image::is_float(layout)) {
        auto* f = reinterpret_cast<float*>(img.data());
        // Floats are built from numbers, 0 to 3.999, because random bytes could form NaNs or
        // infinities. The range passes 1 on purpose, so clamping would show. Integer layouts can
        // take raw bytes, since any bit pattern is a valid sample.
        for (std::size_t i = 0; i < img.size_bytes() / 4; ++i) f[i] = static_cast<float>(rng() % 4000) / 1000.0f;
    } else {
        for (std::size_t i = 0; i < img.size_bytes(); ++i) img.data()[i] = static_cast<std::uint8_t>(rng());
    }
    return img;
}

// With a height of one, a resize to height 1 leaves that side unchanged, so only the horizontal
// weights act on the result.
DecodedImage grey_row(std::vector<std::uint8_t> values) {
    return DecodedImage::from_bytes(static_cast<std::uint32_t>(values.size()), 1, PixelLayout::L8, values);
}

// Gives one int per byte, so it fits 8-bit layouts only; a 16-bit sample would come out as two
// entries. Ints also print as numbers when a comparison fails.
std::vector<int> samples(const DecodedImage& img) { return {img.data(), img.data() + img.size_bytes()}; }

TEST(Resample, SameSizeGivesTheExactSamePixels) {
    const PixelLayout layouts[] = {PixelLayout::L8,  PixelLayout::La8,  PixelLayout::Rgb8,   PixelLayout::Rgba8,
                                   PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16,  PixelLayout::Rgba16,
                                   PixelLayout::Rgb32F, PixelLayout::Rgba32F};
    for (PixelLayout layout : layouts) {
        const DecodedImage src = random_image(9, 7, layout, 1);
        for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
            // Premultiplication must not touch colour under zero alpha either.
            for (bool premul : {false, true}) {
                const DecodedImage out = resize(src, 9, 7, f, premul);
                ASSERT_EQ(out.layout(), layout);
                // Compares bits rather than values, so float layouts get no tolerance either.
                EXPECT_EQ(std::memcmp(out.data(), src.data(), src.size_bytes()), 0)
                    << dalvern::thelib::image::layout_name(layout) << " premultiplied " << premul;
            }
        }
    }
}

TEST(Resample, AnUnchangedSideIsNotFiltered) {
    // Two rows of 0 and 255: changing the width alone must not blend them.
    std::vector<std::uint8_t> px(2 * 10);
    std::fill(px.begin() + 10, px.end(), 255);
    const DecodedImage src = DecodedImage::from_bytes(10, 2, PixelLayout::L8, px);
    for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
        // One width shrinks and the other enlarges, so both kernel scalings are covered.
        for (std::uint32_t w : {3u, 17u}) {
            const DecodedImage out = resize(src, w, 2, f);
            for (std::uint32_t x = 0; x < w; ++x) {
                EXPECT_EQ(out.row(0)[x], 0);
                EXPECT_EQ(out.row(1)[x], 255);
            }
        }
    }
}

TEST(Resample, HandComputedTriangleWeights) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::uint32_t width;
        std::vector<int> out;
    };
    const Case cases[] = {
        // Halving widens the kernel to two source pixels: weights 1/4, 3/4, 3/4, 1/4
        // around each output centre, renormalised at the edges: 25 / 1.75 and 150 / 1.75.
        {{0, 0, 100, 100}, 2, {14, 86}},
        // Doubling: output centres at 0.25, 0.75, 1.25, 1.75 source pixels.
        {{0, 100}, 4, {0, 25, 75, 100}},
        // Shrinking to one pixel: every source pixel contributes.
        {{0, 30, 60, 90, 120, 150}, 1, {75}},
    };
    // Doubling, traced: output 1 is centred at 0.75, which is 0.25 from the first pixel's centre
    // at 0.5 and 0.75 from the second's at 1.5. The weights are 0.75 and 0.25, giving 0.25 * 100 =
    // 25. For the single output pixel the weights are symmetric about the middle, so the evenly
    // spaced values average to 75.
    for (const Case& c : cases) EXPECT_EQ(samples(resize(grey_row(c.in), c.width, 1, Filter::Triangle)), c.out);
}

TEST(Resample, KernelValues) {
    EXPECT_EQ(kernel(Filter::Triangle, 0.0), 1.0);
    // The triangle is 1 - |x|, so the sign of x must not matter. These inputs are exact in binary,
    // which allows comparison without a tolerance.
    EXPECT_EQ(kernel(Filter::Triangle, -0.25), 0.75);
    EXPECT_EQ(kernel(Filter::Triangle, 1.0), 0.0);
    EXPECT_EQ(kernel(Filter::Lanczos3, 0.0), 1.0);
    // Exactly zero at the other integers and beyond three lobes.
    for (double x : {1.0, -2.0, 3.0, 3.5, -7.0}) EXPECT_EQ(kernel(Filter::Lanczos3, x), 0.0) << x;
    // The kernel is sinc(x) * sinc(x / 3). At 0.5 the first factor is 2 / pi = 0.6366 and the
    // second is sin(pi / 6) / (pi / 6) = 0.9549, together about 0.608.
    const double half = (2 / std::numbers::pi) * (std::sin(std::numbers::pi / 6) / (std::numbers::pi / 6));
    EXPECT_NEAR(kernel(Filter::Lanczos3, 0.5), half, 1e-12);
    EXPECT_LT(kernel(Filter::Lanczos3, 1.5), 0.0);  // the negative lobe
}

TEST(Resample, ConstantImagesStayConstant) {
    // The weights of every output pixel add up to one, edges included.
    std::vector<std::uint8_t> px(13 * 11 * 4);
    // Four different values make a channel mix-up visible. The partial alpha tests precision too:
    // 200 * 160 / 255 is 125.49, and rounding that to 125 before dividing the alpha out again
    // would give 199 instead of 200.
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 200, px[i + 1] = 7, px[i + 2] = 99, px[i + 3] = 160;
    const DecodedImage src = DecodedImage::from_bytes(13, 11, PixelLayout::Rgba8, px);
    for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
        for (bool premul : {false, true}) {
            // The first two sizes shrink both sides, 40 x 29 enlarges both, and 13 x 30 keeps the
            // width so that only the rows are filtered.
            for (auto [w, h] : {std::pair{1u, 1u}, std::pair{5u, 3u}, std::pair{40u, 29u}, std::pair{13u, 30u}}) {
                const DecodedImage out = resize(src, w, h, f, premul);
                for (std::size_t i = 0; i < out.size_bytes(); i += 4) {
                    ASSERT_EQ(out.data()[i], 200) << w << "x" << h;
                    ASSERT_EQ(out.data()[i + 1], 7);
                    ASSERT_EQ(out.data()[i + 2], 99);
                    ASSERT_EQ(out.data()[i + 3], 160);
                }
            }
        }
    }
    // Float samples are not clamped: values above 1 survive.
    const float five[3] = {5.0f, 5.0f, 5.0f};
    std::vector<std::uint8_t> bytes(4 * 4 * sizeof five);
    for (std::size_t i = 0; i < 16; ++i) std::memcpy(bytes.data() + i * sizeof five, five, sizeof five);
    const DecodedImage hdr = resize(DecodedImage::from_bytes(4, 4, PixelLayout::Rgb32F, bytes), 3, 2, Filter::Lanczos3);
    ASSERT_EQ(hdr.layout(), PixelLayout::Rgb32F);
    for (std::size_t i = 0; i < 3 * 2 * 3; ++i) EXPECT_NEAR(reinterpret_cast<const float*>(hdr.data())[i], 5.0f, 1e-5);
}

TEST(Resample, LanczosRingingIsClampedAndSymmetric) {
    std::vector<std::uint8_t> step(12, 0);
    std::fill(step.begin() + 6, step.end(), 255);
    const auto out = samples(resize(grey_row(step), 36, 1, Filter::Lanczos3));
    ASSERT_EQ(out.size(), 36u);
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 255);
    // The step is antisymmetric about the middle, so mirrored outputs add up to 255. Rounding each
    // of them separately can shift the sum by one.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i] + out[out.size() - 1 - i], 255, 1) << i;
    // Sharper than the triangle filter just beside the edge.
    const auto soft = samples(resize(grey_row(step), 36, 1, Filter::Triangle));
    // The edge lies between outputs 17 and 18. Output 18 is centred at 18.5 / 3 = 6.17, where the
    // triangle gives two thirds of 255 = 170, and output 17 gets 85. Lanczos has to land outside
    // both.
    EXPECT_GT(out[18], soft[18]);
    EXPECT_LT(out[17], soft[17]);
}

TEST(Resample, PremultipliedAlphaKeepsTransparentColourOut) {
    // Opaque red beside transparent green, shrunk to one pixel.
    const std::vector<std::uint8_t> px = {255, 0, 0, 255, 0, 255, 0, 0};
    const DecodedImage src = DecodedImage::from_bytes(2, 1, PixelLayout::Rgba8, px);
    EXPECT_EQ(samples(resize(src, 1, 1, Filter::Triangle, false)), (std::vector<int>{128, 128, 0, 128}));
    // Both pixels weigh one half. Premultiplied, red and alpha each average to 127.5, and dividing
    // one by the other restores full 255 red; green had alpha 0 and adds nothing. Without
    // premultiplication, as above, green leaks in at 128.
    EXPECT_EQ(samples(resize(src, 1, 1, Filter::Triangle, true)), (std::vector<int>{255, 0, 0, 128}));
    // Grey with alpha works the same way: weights 2/3, 1, 2/3 over three pixels.
    const std::vector<std::uint8_t> la = {200, 255, 10, 0, 10, 0};
    // The weights add up to 7/3, so alpha is 255 * (2/3) / (7/3) = 72.9, rounded to 73. The grey
    // stays 200 because only the first pixel has any alpha.
    EXPECT_EQ(samples(resize(DecodedImage::from_bytes(3, 1, PixelLayout::La8, la), 1, 1, Filter::Triangle, true)),
              (std::vector<int>{200, 73}));
    // A result with zero alpha has zero colour.
    const std::vector<std::uint8_t> clear = {9, 9, 9, 0, 50, 60, 70, 0};
    // With a total alpha of zero there is nothing to divide by, so the source colours must not
    // survive.
    EXPECT_EQ(samples(resize(DecodedImage::from_bytes(2, 1, PixelLayout::Rgba8, clear), 1, 1, Filter::Lanczos3, true)),
              (std::vector<int>{0, 0, 0, 0}));
}

TEST(Resample, RgbaBufferMatchesTheImageForm) {
    const DecodedImage src = random_image(31, 17, PixelLayout::Rgba8, 7);
    const std::vector<std::uint8_t> bytes(src.data(), src.data() + src.size_bytes());
    for (bool premul : {false, true}) {
        // The sizes are source width and height, then target width and height. This target shrinks
        // one side and enlarges the other.
        const auto buffer = resize_rgba8(bytes, 31, 17, 10, 40, Filter::Triangle, premul);
        const DecodedImage img = resize(src, 10, 40, Filter::Triangle, premul);
        ASSERT_EQ(buffer.size(), img.size_bytes());
        EXPECT_EQ(std::memcmp(buffer.data(), img.data(), buffer.size()), 0);
    }
    EXPECT_EQ(resize_rgba8(bytes, 31, 17, 31, 17, Filter::Lanczos3, true), bytes);
}

TEST(Resample, DeepSamplesKeepTheirRange) {
    // 16-bit: a step of 0 and 65535 keeps its extremes and gains in-between values.
    std::vector<std::uint8_t> bytes(8 * 2);
    auto* s = reinterpret_cast<std::uint16_t*>(bytes.data());
    for (int i = 4; i < 8; ++i) s[i] = 65535;
    const DecodedImage out = resize(DecodedImage::from_bytes(8, 1, PixelLayout::L16, bytes), 16, 1, Filter::Lanczos3);
    ASSERT_EQ(out.layout(), PixelLayout::L16);
    const auto* o = reinterpret_cast<const std::uint16_t*>(out.data());
    // The end outputs are centred 3.75 source pixels from the step, beyond the three-pixel reach
    // of Lanczos, so they see a constant and must be exact.
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[15], 65535);
    EXPECT_GT(o[8], 32767);
    EXPECT_LT(o[7], 32768);
}

TEST(Resample, Errors) {
    const DecodedImage img = random_image(4, 4, PixelLayout::Rgb8, 3);
    EXPECT_EQ(error_of([&] { resize(img, 0, 4, Filter::Triangle); }), "Cannot resample to a zero width or height");
    EXPECT_EQ(error_of([&] { resize(img, 4, 0, Filter::Lanczos3); }), "Cannot resample to a zero width or height");
    EXPECT_EQ(error_of([&] { resize(DecodedImage(), 4, 4, Filter::Triangle); }),
              "Cannot resample an image of zero width or height");
    // The target would take 100000 * 100000 * 3 bytes, about 30 GB.
    EXPECT_EQ(error_of([&] { resize(img, 100000, 100000, Filter::Triangle); }), "Memory limit exceeded");
    const std::vector<std::uint8_t> short_buffer(4 * 4 * 4 - 1);
    EXPECT_EQ(error_of([&] { resize_rgba8(short_buffer, 4, 4, 2, 2, Filter::Triangle); }),
              "Pixel buffer does not match the image size");
    // The 63 bytes do not match a width of 0 either, so this also fixes the order of the checks:
    // the zero side is reported before the buffer size.
    EXPECT_EQ(error_of([&] { resize_rgba8(short_buffer, 0, 4, 2, 2, Filter::Triangle); }),
              "Cannot resample an image of zero width or height");
    EXPECT_EQ(error_of([&] { resize_rgba8(std::vector<std::uint8_t>(64), 4, 4, 1u << 20, 1u << 20, Filter::Triangle); }),
              "Memory limit exceeded");
}

TEST(Resample, BandsOfRowsOnThreadsGiveTheSingleThreadedResult) {
    // Odd sizes, both passes and each pass alone, and more threads than some
    // images have rows, so that bands of one row and uneven band edges occur.
    // The single-threaded results are pinned by the tests above.
    struct Case {
        std::uint32_t sw, sh, dw, dh;
        PixelLayout layout;
        Filter filter;
        bool premul;
    };
    const Case cases[] = {
        {37, 23, 11, 29, PixelLayout::Rgba8, Filter::Triangle, true},
        {37, 23, 11, 29, PixelLayout::Rgba8, Filter::Lanczos3, false},
        {13, 101, 13, 7, PixelLayout::L16, Filter::Lanczos3, false},      // the width stays
        {64, 5, 129, 5, PixelLayout::La8, Filter::Triangle, true},        // the height stays
        {1, 50, 3, 17, PixelLayout::Rgb32F, Filter::Lanczos3, false},
        {29, 3, 7, 2, PixelLayout::Rgba16, Filter::Triangle, true},       // fewer rows than threads
        {211, 157, 1024, 1024, PixelLayout::Rgba8, Filter::Triangle, true},  // the model's input size
    };
    // Restores the automatic thread count from a destructor, because a failing ASSERT returns from
    // the test early and would otherwise leave the forced count in place for later tests.
    struct Automatic {
        ~Automatic() { set_threads_for_testing(0); }
    } restore;
    for (const Case& c : cases) {
        const DecodedImage src = random_image(c.sw, c.sh, c.layout, c.sw * 7 + c.sh);
        set_threads_for_testing(1);
        const DecodedImage one = resize(src, c.dw, c.dh, c.filter, c.premul);
        for (unsigned threads : {2u, 3u, 7u}) {
            set_threads_for_testing(threads);
            const DecodedImage many = resize(src, c.dw, c.dh, c.filter, c.premul);
            ASSERT_EQ(many.size_bytes(), one.size_bytes());
            // Exact equality is required even for float samples: where the band edges fall must
            // not affect how an output row is computed.
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size_bytes()), 0)
                << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " on " << threads << " threads";
        }
    }
    // Large enough for the automatic choice to use every CPU, through the buffer form.
    const DecodedImage big = random_image(901, 677, PixelLayout::Rgba8, 5);
    const std::vector<std::uint8_t> bytes(big.data(), big.data() + big.size_bytes());
    set_threads_for_testing(1);
    const auto one = resize_rgba8(bytes, 901, 677, 1024, 1024, Filter::Triangle, true);
    set_threads_for_testing(0);
    // Both sides change here, so both passes run under the automatic count, and the result is held
    // against the run forced to one thread.
    EXPECT_EQ(resize_rgba8(bytes, 901, 677, 1024, 1024, Filter::Triangle, true), one);
}

}  // namespace
