/*
 * Checks the tracer that turns RGBA pixels into an SVG of filled outlines, in colour or in black
 * and white. Many tests paint a small Picture, trace it and judge the result in two ways: by its
 * text, through helpers that pick out path lines, fills and subpaths, and by drawing it again with
 * svg_to_png and comparing pixels. A change in the SVG renderer can therefore fail tests here as
 * well. Other tests call single steps directly, such as the tracing size, the choice of a key
 * colour for transparent areas and the formatting of numbers.
 */
#include "thelib/trace.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/svg.h"
#include "thelib/trace/outline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dalvern::Error;
namespace trace = dalvern::thelib::trace;
namespace image = dalvern::thelib::image;
using trace::ColorMode;
using trace::Size;

using Rgba = std::array<std::uint8_t, 4>;
// kClear is black with alpha 0. That matters in black and white, where alpha is ignored and such a
// pixel counts as black.
constexpr Rgba kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255}, kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255},
    kClear{0, 0, 0, 0};

// A test picture: 8-bit RGBA, rows from the top.
struct Picture {
    // px must stay width x height x 4 bytes long: at() and set() compute their offsets from width,
    // and image_to_svg refuses a buffer of another length.
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> px;

    Picture(std::uint32_t w, std::uint32_t h, Rgba fill) : width(w), height(h), px(std::size_t{w} * h * 4) {
        for (std::size_t i = 0; i < px.size(); i += 4) std::copy(fill.begin(), fill.end(), px.begin() + i);
    }
    // There is no bounds check. An x of width or more lands in the next row, or past the end of
    // the buffer on the last one.
    void set(std::uint32_t x, std::uint32_t y, Rgba c) {
        std::copy(c.begin(), c.end(), px.begin() + (std::size_t{y} * width + x) * 4);
    }
    Rgba at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // x1 and y1 are exclusive, so rect(5, 5, 9, 9) paints 4 x 4 = 16 pixels. Returning *this lets
    // a test chain shapes on a temporary; the chain ends in a reference, so a table entry built
    // from it holds its own copy.
    Picture& rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Rgba c) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) set(x, y, c);
        return *this;
    }
    // A pixel is painted when its centre, 0.5 further on both axes, is at most r away from (cx,
    // cy). Pixels are painted fully or not at all, so the source has no blended edges.
    Picture& disc(double cx, double cy, double r, Rgba c) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r) set(x, y, c);
        return *this;
    }
};

// Settings other than the colour mode keep their defaults, so the limits seen in the tests, such
// as 16 pixels for a shape, are those of the defaults.
std::string trace_picture(const Picture& p, ColorMode mode) {
    trace::TraceSettings settings;
    settings.color_mode = mode;
    return trace::image_to_svg(p.px, p.width, p.height, settings);
}

// The SVG drawn at the picture's size with the project's SVG renderer.
Picture render(const std::string& svg, std::uint32_t width, std::uint32_t height) {
    // Both sides are given, so the drawing comes out at exactly this size. agreement() relies on
    // that when it reads both pictures with the same x and y.
    const auto png = dalvern::thelib::svg::svg_to_png(svg, width, height);
    const image::DecodedImage img = image::decode_image(
        image::ImageFormat::Png, {reinterpret_cast<const std::uint8_t*>(png.png.data()), png.png.size()});
    Picture out(img.width(), img.height(), kClear);
    out.px = img.to_rgba8();
    return out;
}

// The colour seen over white.
std::array<int, 3> over_white(Rgba c) {
    std::array<int, 3> out{};
    // Adding 127 before the division rounds to the nearest value: black at alpha 128 gives (255 x
    // 127 + 127) / 255 = 127. At alpha 0 the result is white whatever the colour is.
    for (int i = 0; i < 3; ++i) out[i] = (c[i] * c[3] + 255 * (255 - c[3]) + 127) / 255;
    return out;
}

// The share of pixels whose rendering (over white) is within `tolerance` of
// the source on every channel. In black and white the source counts as the
// tracer reads it: red below 128 is black, the rest white. The default lets an
// outline cut through a pixel as long as most of it gets the right colour.
double agreement(const Picture& src, const std::string& svg, ColorMode mode, int tolerance = 96) {
    const Picture got = render(svg, src.width, src.height);
    std::size_t agree = 0;
    for (std::uint32_t y = 0; y < src.height; ++y) {
        for (std::uint32_t x = 0; x < src.width; ++x) {
            std::array<int, 3> want;
            // The source's alpha plays no part here, so transparent black has to be drawn black.
            // White areas make no shape in this mode; they stay transparent in the rendering and
            // match because over_white turns them white.
            if (mode == ColorMode::Binary) {
                const int v = src.at(x, y)[0] < 128 ? 0 : 255;
                want = {v, v, v};
            } else {
                want = over_white(src.at(x, y));
            }
            const auto seen = over_white(got.at(x, y));
            int worst = 0;
            // The worst channel decides: with the default tolerance a pixel that is 97 off in blue
            // alone counts as wrong.
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(want[c] - seen[c]));
            agree += worst <= tolerance;
        }
    }
    // Needs a picture with at least one pixel; an empty one would divide 0 by 0.
    return static_cast<double>(agree) / (double{1} * src.width * src.height);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the line breaks and gives no empty line after a final one, so back() on the
    // result is the last written line.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> path_lines(const std::string& svg) {
    std::vector<std::string> out;
    // rfind at position 0 tests for a prefix. This relies on the tracer writing one path per line
    // without indentation, the form that DocumentForm checks.
    for (const auto& l : lines_of(svg))
        if (l.rfind("<path ", 0) == 0) out.push_back(l);
    return out;
}

std::vector<std::string> fills(const std::string& svg) {
    std::vector<std::string> out;
    // Matches come in document order, which is painting order, so the first entry is the bottom
    // shape. A fill with lower-case digits would not match and would be missing from the list.
    static const std::regex fill(" fill=\"(#[0-9A-F]{6})\"");
    for (const auto& l : path_lines(svg)) {
        std::smatch m;
        if (std::regex_search(l, m, fill)) out.push_back(m[1]);
    }
    return out;
}

// Subpaths (one per outline loop) of one <path> line.
std::size_t subpaths(const std::string& path_line) {
    // Each outline loop opens with its own M, and no other part of a path line holds a capital M:
    // the data uses M, C and Z, and the fill's hexadecimal letters stop at F.
    return static_cast<std::size_t>(std::count(path_line.begin(), path_line.end(), 'M'));
}

using mvtest::error_of;

TEST(TraceSize, FitsLargeImagesIntoABox1024Wide) {
    struct Case {
        std::uint32_t w, h;
        Size want;
    };
    // The second side keeps the proportions and loses its fraction: 2000 x 1024 / 3000 = 682.67
    // becomes 682, and 1100 x 1024 / 1000 = 1126.4 becomes 1126. These values pin down single
    // precision results, so rearranging the arithmetic in tracing_size can shift a row by one.
    const Case cases[] = {
        // Wide images end at most 1024 wide, often 1023 through rounding.
        {3000, 2000, {1023, 682}},
        {4000, 3000, {1024, 768}},
        {1920, 1080, {1024, 576}},
        {1025, 1025, {1024, 1024}},
        // Tall images end 1024 wide, so narrow ones grow.
        {2000, 3000, {1024, 1536}},
        {500, 2000, {1024, 4096}},
        {1000, 1100, {1024, 1126}},
        // 1024 / (1024 / 2000) is just below 2000 in single precision.
        {1024, 2000, {1023, 1999}},
        // The box is 1024 x 0; each side is at least 1.
        {2048, 1, {1, 1}},
        // Small enough, or exactly the box: unchanged.
        {1024, 1024, {1024, 1024}},
        {800, 600, {800, 600}},
        {1024, 2048, {1024, 2048}},
        {1024, 1025, {1024, 1025}},
        {1, 1, {1, 1}},
        {5, 1024, {5, 1024}},
    };
    for (const auto& c : cases) {
        const Size got = trace::tracing_size(c.w, c.h);
        EXPECT_EQ(got, c.want) << c.w << "x" << c.h << " -> " << got.width << "x" << got.height;
    }
}

TEST(TraceKeying, CountsTransparentPixelsOfFiveSampledRows) {
    struct Case {
        const char* what;
        std::uint32_t w, h;
        std::vector<std::array<std::uint32_t, 2>> transparent;  // x, y
        bool keyed;
    };
    // The transparent pixels found on the sampled rows are added up and compared with 0.4 x width,
    // which is 4 for a width of 10 and 1.2 for a width of 3. With a single row, its one
    // transparent pixel is counted five times, and 5 reaches 4.
    const Case cases[] = {
        {"opaque", 10, 10, {}, false},
        {"0.4 x width on the first row", 10, 10, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, true},
        {"one short of 0.4 x width", 10, 10, {{0, 0}, {1, 0}, {2, 0}}, false},
        // Rows 0, h/4 = 2, h/2 = 5, 3h/4 = 7 and h-1 = 9 of ten are sampled.
        {"spread over sampled rows", 10, 10, {{0, 2}, {1, 5}, {2, 7}, {3, 9}}, true},
        {"only rows that are not sampled",
         10,
         10,
         {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 3}, {5, 3}, {6, 4}, {7, 4}, {8, 6}, {9, 8}},
         false},
        // One row sampled five times over.
        {"single row", 10, 1, {{4, 0}}, true},
        {"width 3 needs 1.2, so two", 3, 40, {{0, 0}}, false},
        {"width 3 with two", 3, 40, {{0, 0}, {1, 39}}, true},
    };
    for (const auto& c : cases) {
        Picture p(c.w, c.h, kWhite);
        // The colour stays white and just alpha drops to 0, so the answer can depend on alpha
        // alone.
        for (const auto& [x, y] : c.transparent) p.set(x, y, {255, 255, 255, 0});
        EXPECT_EQ(trace::keying_needed(p.px, c.w, c.h), c.keyed) << c.what;
    }
    // Alpha 1 is not transparent.
    Picture p(10, 1, {255, 255, 255, 1});
    EXPECT_FALSE(trace::keying_needed(p.px, 10, 1));
    // For an empty picture the count of 0 would reach 0.4 x 0, so it needs its own answer: no
    // keying.
    EXPECT_FALSE(trace::keying_needed({}, 0, 0));
}

TEST(TraceKeying, KeyIsTheFirstColourNoPixelHas) {
    using trace::Rgb;
    struct Case {
        const char* what;
        std::vector<Rgba> colours;
        std::vector<std::uint32_t> random;
        std::optional<Rgb> want;
    };
    const Rgba red = kRed, green{0, 255, 0, 255}, blue = kBlue, yellow{255, 255, 0, 255}, cyan{0, 255, 255, 255},
               magenta{255, 0, 255, 255};
    // Red, green and blue are tried first, then the other full colours up to magenta, and then up
    // to six random ones. A random value is read as 0xRRGGBB: 0x010203 is the taken {1, 2, 3}, and
    // 0x0A0B0C is the free {10, 11, 12}. In the last row the free value comes seventh, one try too
    // late.
    const Case cases[] = {
        {"red is free", {kWhite}, {}, Rgb{255, 0, 0}},
        {"red taken", {red, kWhite}, {}, Rgb{0, 255, 0}},
        // Alpha is not looked at: a transparent red pixel takes red.
        {"transparent red", {{255, 0, 0, 0}, green}, {}, Rgb{0, 0, 255}},
        {"all but magenta", {red, green, blue, yellow, cyan}, {}, Rgb{255, 0, 255}},
        {"then random ones",
         {red, green, blue, yellow, cyan, magenta, {1, 2, 3, 255}},
         {0x010203, 0x0A0B0C},
         Rgb{10, 11, 12}},
        {"six random tries at most",
         {red, green, blue, yellow, cyan, magenta, {1, 2, 3, 255}},
         {0x010203, 0x010203, 0x010203, 0x010203, 0x010203, 0x010203, 0x0A0B0C},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // One pixel per colour in a single row, so the colours listed are exactly the ones taken.
        Picture p(static_cast<std::uint32_t>(c.colours.size()), 1, kWhite);
        for (std::uint32_t i = 0; i < c.colours.size(); ++i) p.set(i, 0, c.colours[i]);
        std::size_t next = 0;
        // Stands in for the random source with a fixed sequence. When the list is used up it goes
        // on returning 0x010203, so extra calls still get a defined value.
        auto random = [&] { return next < c.random.size() ? c.random[next++] : 0x010203u; };
        EXPECT_EQ(trace::find_unused_color(p.px, p.width, 1, random), c.want) << c.what;
    }
}

TEST(TraceKeying, FailsWhenEveryColourIsTaken) {
    // 4096 x 4096 pixels hold each of the 2^24 colours once; the first row is
    // transparent, so the image is keyed.
    constexpr std::uint32_t kSide = 4096;
    Picture p(kSide, kSide, kClear);
    // i runs through all 24-bit values and is split into red, green and blue, so no colour is left
    // out. Any random candidate is taken as well, and the failure does not depend on chance. The
    // transparent first row has 4096 pixels, well over 0.4 x 4096 = 1638.4, which turns keying on.
    for (std::uint32_t i = 0; i < kSide * kSide; ++i) {
        std::uint8_t* px = &p.px[std::size_t{i} * 4];
        px[0] = static_cast<std::uint8_t>(i >> 16);
        px[1] = static_cast<std::uint8_t>(i >> 8);
        px[2] = static_cast<std::uint8_t>(i);
        px[3] = i < kSide ? 0 : 255;
    }
    EXPECT_EQ(error_of([&] { trace_picture(p, ColorMode::Color); }),
              "unable to find unused color in image to use as key");
    // Black and white never keys.
    EXPECT_NO_THROW(trace_picture(Picture(64, 64, kClear), ColorMode::Binary));
}

TEST(TraceKeying, TransparentBackgroundIsLeftOut) {
    // A disc on a transparent background: the background makes no shape.
    Picture p(64, 48, {0, 0, 0, 0});
    p.disc(32, 24, 16, {200, 40, 40, 255});
    const std::string svg = trace_picture(p, ColorMode::Color);
    // C8 is 200 and 28 is 40, the disc's own colour. A single fill means that neither the key
    // colour nor the background became a shape.
    EXPECT_EQ(fills(svg), std::vector<std::string>{"#C82828"});
    const Picture got = render(svg, 64, 48);
    EXPECT_EQ(got.at(1, 1)[3], 0);
    EXPECT_EQ(got.at(63, 47)[3], 0);
    EXPECT_EQ(got.at(32, 24), (Rgba{200, 40, 40, 255}));
    EXPECT_GT(agreement(p, svg, ColorMode::Color), 0.99);

    // A ring on transparency keeps its hole open.
    Picture ring(64, 64, kClear);
    // The second disc clears the middle again, so the ring lies between two transparent areas. Its
    // path needs an outer and an inner loop, and the centre must come out with alpha 0, not
    // painted over.
    ring.disc(32, 32, 24, kBlue).disc(32, 32, 12, kClear);
    const std::string ring_svg = trace_picture(ring, ColorMode::Color);
    ASSERT_EQ(path_lines(ring_svg).size(), 1u);
    EXPECT_EQ(subpaths(path_lines(ring_svg)[0]), 2u);
    EXPECT_EQ(render(ring_svg, 64, 64).at(32, 32)[3], 0);
    EXPECT_GT(agreement(ring, ring_svg, ColorMode::Color), 0.98);

    // Not enough transparency on the sampled rows: alpha is ignored, and the
    // transparent pixels count by their colour.
    Picture few(40, 40, kWhite);
    // The cleared block covers rows 11 to 19, between the sampled rows 10 and 20, so its 180
    // pixels are not noticed. They are then traced as the black they hold.
    few.rect(10, 11, 30, 20, {0, 0, 0, 0});  // rows 0, 10, 20, 30 and 39 are sampled
    const std::string few_svg = trace_picture(few, ColorMode::Color);
    EXPECT_EQ(fills(few_svg), (std::vector<std::string>{"#FFFFFF", "#000000"}));
}

TEST(TraceText, DocumentForm) {
    Picture p(30, 20, kWhite);
    // The red value 0x1B is 27, below 128, so the rectangle is foreground in black and white too
    // and both modes have a path to check.
    p.rect(5, 4, 25, 16, {0x1B, 0xCD, 0xEF, 255});
    for (ColorMode mode : {ColorMode::Color, ColorMode::Binary}) {
        const std::string svg = trace_picture(p, mode);
        ASSERT_FALSE(svg.empty());
        EXPECT_EQ(svg.back(), '\n');
        const auto lines = lines_of(svg);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
        EXPECT_TRUE(std::regex_match(lines[1], std::regex("<!-- [^\n]* -->"))) << lines[1];
        EXPECT_EQ(lines[2], R"(<svg version="1.1" xmlns="http://www.w3.org/2000/svg" width="30" height="20">)");
        EXPECT_EQ(lines.back(), "</svg>");
        static const std::regex path(
            R"re(<path d="([^"]+)" fill="#[0-9A-F]{6}" transform="translate\((-?[0-9]+(\.[0-9]{1,2})?),(-?[0-9]+(\.[0-9]{1,2})?)\)"/>)re");
        static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?)");
        for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, path)) << lines[i];
            const std::string d = m[1];
            // The position is carried by translate(), and the data is relative to that point, so
            // the first move is to 0 0.
            EXPECT_EQ(d.rfind("M0 0 ", 0), 0u) << "data starts at the translation point: " << d;
            // Each loop is a move, one or more groups of curves and a closing Z; straight edges
            // are written as curves too, since no L is accepted.
            EXPECT_TRUE(std::regex_match(d, std::regex(R"((M[-0-9. ]+(C[-0-9. ]+)+Z )+)"))) << d;
            for (std::sregex_iterator it(d.begin(), d.end(), number), end; it != end; ++it) {
                const std::string n = it->str();
                const auto dot = n.find('.');
                if (dot != std::string::npos) {
                    EXPECT_LE(n.size() - dot - 1, 2u) << n;
                    // A trailing zero would mean that the number was not shortened: 1.50 has to be
                    // written as 1.5.
                    EXPECT_NE(n.back(), '0') << n;
                }
                EXPECT_NE(n, "-0");
            }
        }
    }
    // Fills are the shape colours in upper-case hexadecimal, the bottom shape first.
    EXPECT_EQ(fills(trace_picture(p, ColorMode::Color)), (std::vector<std::string>{"#FFFFFF", "#1BCDEF"}));
    EXPECT_EQ(fills(trace_picture(p, ColorMode::Binary)), std::vector<std::string>{"#000000"});
}

TEST(TraceText, NumbersHaveAtMostTheGivenDecimals) {
    struct Case {
        double value;
        int precision;
        const char* want;
    };
    // Halves go away from zero. 0.125, 2.5 and -7.25 are exact in binary, so they are true ties:
    // 0.13, 3 and -7.3, where rounding to even would give 0.12, 2 and -7.2. The other rows check
    // that 9.999 carries over to 10, that trailing zeros go, and that -0.001 loses its sign along
    // with its digits.
    const Case cases[] = {
        {1.5, 2, "1.5"},
        {2.0, 2, "2"},
        {-0.001, 2, "0"},
        {3.14159, 2, "3.14"},
        {0.125, 2, "0.13"},
        {-2.5, 2, "-2.5"},
        {1234567.891, 2, "1234567.89"},
        {0.1 + 0.2, 2, "0.3"},
        {9.999, 2, "10"},
        {-0.05, 2, "-0.05"},
        {2.5, 0, "3"},
        {-7.25, 1, "-7.3"},
        {100, 2, "100"},
        {0.07, 2, "0.07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dalvern::thelib::trace::outline::format_number(c.value, c.precision), c.want) << c.value;
}

TEST(TraceBinary, ForegroundIsRedBelow128) {
    struct Case {
        const char* what;
        Rgba colour;
        std::size_t paths;
    };
    // The red channel alone decides: pure blue has red 0 and is foreground, while pure red has 255
    // and is not. 127 and 128 are the two sides of the limit.
    const Case cases[] = {
        {"pure red", kRed, 0},
        {"pure blue", kBlue, 1},
        {"red 127", {127, 255, 255, 255}, 1},
        {"red 128", {128, 0, 0, 255}, 0},
        // Alpha is ignored: transparent black is black.
        {"transparent black", kClear, 1},
        {"transparent white", {255, 255, 255, 0}, 0},
    };
    for (const auto& c : cases) {
        const Picture p(40, 30, c.colour);
        const std::string svg = trace_picture(p, ColorMode::Binary);
        EXPECT_EQ(path_lines(svg).size(), c.paths) << c.what;
        if (c.paths == 1) {
            EXPECT_EQ(fills(svg), std::vector<std::string>{"#000000"}) << c.what;
            const Picture got = render(svg, 40, 30);
            // Both far corners are probed because the shape has to reach the edges of the picture,
            // where a smoothed outline would cut them off.
            EXPECT_EQ(got.at(0, 0), kBlack) << c.what;
            EXPECT_EQ(got.at(39, 29), kBlack) << c.what;
            EXPECT_EQ(got.at(20, 15), kBlack) << c.what;
        }
    }
}

TEST(TraceBinary, GroupsOfSixteenOrMoreFourConnectedPixels) {
    struct Case {
        const char* what;
        Picture picture;
        std::size_t paths;
    };
    // The squares hold 9 and 16 pixels and the rows 15 and 16, the two sides of the limit. The two
    // diagonal squares hold 18 together, so they would make a path if corners counted as a
    // connection; apart, both have 9 and are dropped.
    const Case cases[] = {
        {"3x3 speck", Picture(20, 20, kWhite).rect(5, 5, 8, 8, kBlack), 0},
        {"4x4 square", Picture(20, 20, kWhite).rect(5, 5, 9, 9, kBlack), 1},
        {"15 in a row", Picture(20, 20, kWhite).rect(2, 5, 17, 6, kBlack), 0},
        {"16 in a row", Picture(20, 20, kWhite).rect(2, 5, 18, 6, kBlack), 1},
        // Two 3x3 squares touching at a corner are not connected.
        {"diagonal neighbours", Picture(20, 20, kWhite).rect(2, 2, 5, 5, kBlack).rect(5, 5, 8, 8, kBlack), 0},
        {"two squares", Picture(30, 20, kWhite).rect(2, 2, 8, 8, kBlack).rect(15, 10, 25, 18, kBlack), 2},
    };
    for (const auto& c : cases) {
        const std::string svg = trace_picture(c.picture, ColorMode::Binary);
        EXPECT_EQ(path_lines(svg).size(), c.paths) << c.what;
    }
}

TEST(TraceBinary, HolesAreCutOut) {
    // A square ring: one shape with its hole; a square inside the hole is a
    // shape of its own.
    Picture p(60, 60, kWhite);
    p.rect(5, 5, 55, 55, kBlack).rect(15, 15, 45, 45, kWhite).rect(25, 25, 35, 35, kBlack);
    const std::string svg = trace_picture(p, ColorMode::Binary);
    const auto paths = path_lines(svg);
    // The subpath checks index the first two paths, so the test stops here when there are fewer.
    // The ring comes first and its inner square second.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(subpaths(paths[0]), 2u);
    EXPECT_EQ(subpaths(paths[1]), 1u);
    const Picture got = render(svg, 60, 60);
    // Alpha 0 shows that the hole is part of the outline and not a white shape laid on top.
    EXPECT_EQ(got.at(20, 20)[3], 0);  // inside the hole
    EXPECT_EQ(got.at(10, 10), kBlack);
    EXPECT_EQ(got.at(30, 30), kBlack);
    // All edges run along pixel borders, so full agreement is expected here, unlike for curved
    // shapes.
    EXPECT_DOUBLE_EQ(agreement(p, svg, ColorMode::Binary), 1.0);
}

TEST(TraceBinary, RenderingCoversTheSource) {
    struct Case {
        const char* what;
        Picture picture;
        double min_agreement;
    };
    Picture lines(120, 90, kWhite);
    for (std::uint32_t i = 0; i < 90; ++i) {
        lines.set(i, i, kBlack);  // a one-pixel diagonal
        // The extra pixel to the right joins (i, i) to (i + 1, i + 1) through shared sides.
        // Without it the diagonal would fall into single pixels that touch at corners, and groups
        // that small are dropped.
        lines.set(std::min<std::uint32_t>(119, i + 1), i, kBlack);
    }
    lines.rect(10, 60, 110, 62, kBlack).rect(100, 5, 102, 80, kBlack);
    // The minimum shares are below 1 where curves or thin lines cut through pixels. Rectangles
    // have to match fully, and both shades count as black there because red 100 is below 128.
    const Case cases[] = {
        {"disc", Picture(80, 60, kWhite).disc(40, 30, 22, kBlack), 0.99},
        {"discs and ring",
         Picture(100, 80, kWhite).disc(30, 30, 20, kBlack).disc(30, 30, 10, kWhite).disc(75, 55, 15, kBlue), 0.985},
        {"thin lines", lines, 0.985},
        {"rectangles", Picture(50, 40, kWhite).rect(3, 3, 20, 30, kBlack).rect(25, 10, 47, 37, {100, 0, 0, 255}), 1.0},
    };
    for (const auto& c : cases) {
        const std::string svg = trace_picture(c.picture, ColorMode::Binary);
        EXPECT_GE(agreement(c.picture, svg, ColorMode::Binary), c.min_agreement) << c.what << "\n" << svg;
    }
}

TEST(TraceColor, RenderingCoversTheSource) {
    struct Case {
        const char* what;
        Picture picture;
        double min_agreement;
        // Rows that leave this out get the wide default, which forgives edge pixels. The gradient
        // and noise rows use 24 to hold the colours themselves close.
        int tolerance = 96;
    };
    // From one column to the next, red rises by 2 and blue falls by 2. At column 127 they are 254
    // and 1, so neither leaves the range of a byte.
    Picture gradient(128, 40, kWhite);
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 128; ++x)
            gradient.set(x, y, {static_cast<std::uint8_t>(x * 2), 60, static_cast<std::uint8_t>(255 - x * 2), 255});
    Picture noisy(64, 64, kWhite);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            // A fixed seed and unsigned arithmetic, which wraps around by definition, give the
            // same noise on all machines.
            seed = seed * 1103515245 + 12345;
            // n lies between -6 and 6, so v is 54 to 66 on the left half and 184 to 196 on the
            // right, far enough apart for two areas.
            const int n = static_cast<int>((seed >> 16) % 13) - 6;
            const std::uint8_t v = static_cast<std::uint8_t>((x < 32 ? 60 : 190) + n);
            noisy.set(x, y, {v, static_cast<std::uint8_t>(v / 2), 90, 255});
        }
    const Case cases[] = {
        {"flat shapes",
         Picture(90, 70, kWhite)
             .rect(5, 5, 40, 30, kRed)
             .disc(60, 40, 20, kBlue)
             .rect(20, 45, 35, 65, {20, 140, 60, 255}),
         0.99},
        {"nested",
         Picture(80, 80, {240, 230, 200, 255})
             .rect(10, 10, 70, 70, {30, 60, 90, 255})
             .disc(40, 40, 18, {250, 200, 0, 255}),
         0.99},
        // Layers at most 16 apart keep a gradient close; noise averages out.
        {"gradient", gradient, 0.99, 24},
        {"noise on two halves", noisy, 0.99, 24},
    };
    for (const auto& c : cases) {
        const std::string svg = trace_picture(c.picture, ColorMode::Color);
        EXPECT_GE(agreement(c.picture, svg, ColorMode::Color, c.tolerance), c.min_agreement) << c.what << "\n" << svg;
    }
}

TEST(TraceColor, LayersFollowSpeckleAndLayerDifference) {
    struct Case {
        const char* what;
        Picture picture;
        std::vector<std::string> fills;
    };
    const Rgba grey{100, 100, 100, 255};
    // A shape's fill is the mean of the pixels merged into it, rounded to the nearest value. With
    // the 3x5 speck green is 255 x 885 / 900 = 250.75, so FB. At a difference of 16 the two greys
    // merge: (400 x 116 + 500 x 100) / 900 = 107.1, which is 6B. At 17 both keep their own colour.
    const Case cases[] = {
        {"one colour", Picture(30, 30, kWhite), {"#FFFFFF"}},
        // Fewer than 16 pixels make no shape of their own; they colour the
        // shape they merge into (255 x 891 / 900 = 252 green and blue).
        {"3x3 speck", Picture(30, 30, kWhite).rect(10, 10, 13, 13, kRed), {"#FFFCFC"}},
        {"3x5 speck", Picture(30, 30, kWhite).rect(10, 10, 13, 15, kRed), {"#FFFBFB"}},
        {"4x4 square", Picture(30, 30, kWhite).rect(10, 10, 14, 14, kRed), {"#FFFFFF", "#FF0000"}},
        // A difference (summed over the channels) of 16 is one layer, 17 two.
        {"difference 16", Picture(30, 30, grey).rect(5, 5, 25, 25, {116, 100, 100, 255}), {"#6B6464"}},
        {"difference 17", Picture(30, 30, grey).rect(5, 5, 25, 25, {117, 100, 100, 255}), {"#646464", "#756464"}},
        // Stacked: the blue square is painted whole, the red one over it.
        {"stacked",
         Picture(40, 40, kWhite).rect(10, 10, 30, 30, kBlue).rect(15, 15, 25, 25, kRed),
         {"#FFFFFF", "#0000FF", "#FF0000"}},
    };
    for (const auto& c : cases) {
        const std::string svg = trace_picture(c.picture, ColorMode::Color);
        EXPECT_EQ(fills(svg), c.fills) << c.what << "\n" << svg;
    }
    // In the stacked case no shape has a hole: one outline each.
    const std::string svg = trace_picture(cases[6].picture, ColorMode::Color);
    // The index 6 used above is the "stacked" row, so a row added before it must move the index
    // along. If shapes were cut out instead of stacked, the white and blue ones would have a
    // second loop for their hole.
    for (const auto& l : path_lines(svg)) EXPECT_EQ(subpaths(l), 1u) << l;
    // The bottom shape covers the whole picture.
    const Picture got = render(svg, 40, 40);
    // The corners show that the bottom shape reaches the picture's edge, and the two points
    // further in show the painting order: blue over white, then red over blue.
    EXPECT_EQ(got.at(0, 0), kWhite);
    EXPECT_EQ(got.at(39, 39), kWhite);
    EXPECT_EQ(got.at(12, 12), kBlue);
    EXPECT_EQ(got.at(20, 20), kRed);
}

TEST(TraceColor, SameOutputOnEveryRun) {
    // Enough shapes to be traced on several threads.
    Picture p(400, 300, kWhite);
    // Positions, radii and colours come from i alone, and the colour casts wrap at 256, so the
    // picture is the same on each run. The discs overlap, so later ones partly hide earlier ones.
    for (std::uint32_t i = 0; i < 60; ++i)
        p.disc(20 + (i * 37) % 360, 20 + (i * 53) % 260, 6 + i % 17,
               {static_cast<std::uint8_t>(i * 40), static_cast<std::uint8_t>(255 - i * 3),
                static_cast<std::uint8_t>(i * 90), 255});
    const std::string first = trace_picture(p, ColorMode::Color);
    // Fewer paths than the 60 discs are accepted, since discs can be covered or merge; there still
    // have to be enough to share out between threads.
    EXPECT_GT(path_lines(first).size(), 30u);
    // The text is compared byte for byte, so the order in which threads finish must not reach the
    // output.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(trace_picture(p, ColorMode::Color), first);
    EXPECT_GT(agreement(p, first, ColorMode::Color), 0.99);
}

TEST(TraceErrors, PixelBufferMustMatchTheSize) {
    // One byte short of the 400 that 10 x 10 pixels need, the smallest mismatch there is.
    const std::vector<std::uint8_t> px(10 * 10 * 4 - 1);
    EXPECT_EQ(error_of([&] { trace::image_to_svg(px, 10, 10, {}); }), "Pixel data does not match the image size");
    EXPECT_EQ(error_of([&] { trace::image_to_svg({}, 1, 1, {}); }), "Pixel data does not match the image size");
    // An empty image is an empty document.
    const std::string svg = trace::image_to_svg({}, 0, 0, {});
    // For 0 x 0 an empty buffer does match the size, so the call succeeds and still writes a
    // closed document, just without paths.
    EXPECT_TRUE(path_lines(svg).empty());
    EXPECT_EQ(lines_of(svg).back(), "</svg>");
}

}  // namespace
