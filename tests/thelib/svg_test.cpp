/*
 * Checks that SVG text becomes a PNG of the right size with the right pixels, or is refused with
 * the right message. The tests build a small document with svg(), pass it to svg_to_png, decode
 * the returned PNG with the project's own decoder and compare single pixels with known colours.
 * Further tests cover canvases too large for one cairo surface, image references, parallel calls
 * and the entity check, which works on the text alone. Two tests change state that the whole
 * process shares: the pixel limit variable in one, the working folder in the other.
 */
#include "thelib/svg.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image/limits.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::thelib::image::DecodedImage;
using dalvern::thelib::image::ImageFormat;
using dalvern::thelib::svg::kCanvasMessage;
using dalvern::thelib::svg::svg_to_png;

using mvtest::error_of;
namespace limits = dalvern::thelib::image::limits;

// The PNG is held in a std::string; the cast gives the decoder a byte view of that same memory, so
// png has to stay alive during the call.
DecodedImage decode(const std::string& png) {
    return dalvern::thelib::image::decode_image(
        ImageFormat::Png, {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
}

using Rgba = std::array<int, 4>;
Rgba pixel(const DecodedImage& img, std::uint32_t x, std::uint32_t y) {
    // Assumes four bytes a pixel in the order red, green, blue, alpha, so pixel 3 starts at byte
    // 12 of its row. Neither x nor y is checked against the picture's size; callers must stay
    // inside it.
    const std::uint8_t* p = img.row(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

// Compared exactly, as straight RGBA. kClear is what an undrawn pixel decodes to: black with alpha
// 0.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kYellow{255, 255, 0, 255},
    kClear{0, 0, 0, 0};

// The xlink namespace is declared for the xlink:href that image_element writes. Nothing is escaped
// here, so root_attrs and body go in as markup.
std::string svg(const std::string& root_attrs, const std::string& body) {
    return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' " + root_attrs + ">" +
           body + "</svg>";
}

// Four quadrants of a 100 x 100 user space: red, green / blue, yellow.
const std::string kQuadrants =
    "<rect width='50' height='50' fill='#f00'/><rect x='50' width='50' height='50' fill='#0f0'/>"
    "<rect y='50' width='50' height='50' fill='#00f'/><rect x='50' y='50' width='50' height='50' fill='#ff0'/>";

// A requested side of 0 means that side is not asked for and follows from the document.
TEST(SvgToPng, OutputSizeRules) {
    struct Case {
        std::string attrs;
        std::uint32_t width, height;      // requested
        std::uint32_t out_w, out_h;       // rendered
    };
    // Lengths become pixels at 96 to the inch: 282pt is 282 x 96 / 72 = 376, and 65cm is 65 / 2.54
    // x 96 = 2456.7, rounded up to 2457. A side that follows the other is rounded up too: height 7
    // on a 50 x 20 viewBox gives 7 x 50 / 20 = 17.5, so 18. The em rows rest on a font size of 12
    // unless the root sets one, and an ex counts as half an em.
    const Case cases[] = {
        {"width='200' height='100'", 0, 0, 200, 100},
        {"viewBox='0 0 50 20'", 0, 0, 50, 20},
        // One requested side: the other follows the document's proportions.
        {"viewBox='0 0 50 20'", 100, 0, 100, 40},
        {"viewBox='0 0 50 20'", 0, 7, 18, 7},
        {"width='282pt' height='282pt' viewBox='0 0 282 282'", 512, 0, 512, 512},
        {"width='65cm' height='24cm' viewBox='0 0 650 240'", 0, 64, 174, 64},
        // Both sides requested: exactly that size.
        {"viewBox='0 0 50 20'", 30, 30, 30, 30},
        // The document's size, not its viewBox's, is the picture's.
        {"width='200' height='200' viewBox='0 0 100 100'", 0, 0, 200, 200},
        {"width='282pt' height='282pt' viewBox='0 0 282 282'", 0, 0, 376, 376},
        {"width='65cm' height='24cm' viewBox='0 0 650 240'", 0, 0, 2457, 908},
        {"", 0, 0, 100, 100},
        // A fractional size is rounded up.
        {"viewBox='0 0 10.9 20.999'", 0, 0, 11, 21},
        {"viewBox='0 0 0.5 10'", 0, 0, 1, 10},
        {"width='1in' height='2cm'", 0, 0, 96, 76},
        {"width='72pt' height='6pc'", 0, 0, 96, 96},
        {"width='25.4mm' height='3em'", 0, 0, 96, 36},
        {"width='4em' height='2ex' font-size='20'", 0, 0, 80, 20},
        // Percentages apply to the viewBox, or to 100 x 100 without one; a missing side is 100 %.
        {"width='50%' viewBox='0 0 200 100'", 0, 0, 100, 100},
        {"width='100%' height='100%' viewBox='0 0 120 80'", 0, 0, 120, 80},
        {"width='50%' height='10%'", 0, 0, 50, 10},
        {"width='300' height='100' viewBox='0 0 3 1'", 0, 0, 300, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attrs + " at " + std::to_string(c.width) + " x " + std::to_string(c.height));
        const auto r = svg_to_png(svg(c.attrs, "<rect width='1' height='1'/>"), c.width, c.height);
        EXPECT_EQ(r.width, c.out_w);
        EXPECT_EQ(r.height, c.out_h);
        // The size is checked in the result's fields and again in the PNG itself, so the two
        // cannot drift apart unnoticed.
        const DecodedImage img = decode(r.png);
        EXPECT_EQ(img.width(), c.out_w);
        EXPECT_EQ(img.height(), c.out_h);
    }
}

// Two mappings follow each other: the viewBox onto the document's size under preserveAspectRatio,
// then the document onto the requested size with each axis scaled on its own. Many probes sit
// right beside an edge between colours, where an error of one pixel shows.
TEST(SvgToPng, TheViewBoxIsMappedOntoTheDocumentThenTheWholePictureScaled) {
    struct Probe {
        std::uint32_t x, y;
        Rgba colour;
    };
    struct Case {
        std::string attrs;
        std::string body;
        std::uint32_t width, height;
        std::uint32_t out_w, out_h;
        std::vector<Probe> probes;
    };
    const std::string fill_viewbox = "<rect width='100' height='50' fill='#f00'/>";
    const std::vector<Probe> corners100 = {{10, 10, kRed}, {90, 10, kGreen}, {10, 90, kBlue}, {90, 90, kYellow}};
    // In the meet row the viewBox shrinks by 0.5 to 50 x 50 and xMax pushes it right, so columns 0
    // to 49 stay clear and pixel (60, 40) shows user point (20, 80), which is blue. In the slice
    // row the scale is 1 and YMax keeps the lower half, so pixel row 10 shows user row 60. At 40 x
    // 300 the quadrants meet at column 20 and row 150.
    const Case cases[] = {
        // Same size as the viewBox: the drawing fills the canvas exactly.
        {"width='100' height='100' viewBox='0 0 100 100'", kQuadrants, 0, 0, 100, 100, corners100},
        // Requested sizes scale the whole drawing, each axis on its own.
        {"viewBox='0 0 100 100'", kQuadrants, 40, 300, 40, 300,
         {{19, 149, kRed}, {20, 149, kGreen}, {19, 150, kBlue}, {39, 299, kYellow}}},
        // Document twice the viewBox: the whole drawing at twice the scale.
        {"width='200' height='200' viewBox='0 0 100 100'", kQuadrants, 0, 0, 200, 200,
         {{0, 0, kRed}, {99, 99, kRed}, {100, 0, kGreen}, {0, 100, kBlue}, {199, 199, kYellow}}},
        {"width='200' height='200' viewBox='0 0 100 100'", kQuadrants, 100, 100, 100, 100, corners100},
        {"width='200' height='200' viewBox='0 0 100 100'", kQuadrants, 50, 0, 50, 50,
         {{24, 24, kRed}, {25, 24, kGreen}, {24, 25, kBlue}, {49, 49, kYellow}}},
        // Document half the viewBox: the whole drawing at half the scale.
        {"width='50' height='50' viewBox='0 0 100 100'", kQuadrants, 0, 0, 50, 50,
         {{10, 10, kRed}, {40, 10, kGreen}, {10, 40, kBlue}, {40, 40, kYellow}}},
        // A 100 x 50 viewBox centred in a 100 x 100 document: moved down 25 pixels, all of it shown.
        {"width='100' height='100' viewBox='0 0 100 50'", fill_viewbox, 0, 0, 100, 100,
         {{50, 0, kClear}, {50, 24, kClear}, {50, 25, kRed}, {0, 74, kRed}, {50, 75, kClear}}},
        // The same at a requested width, the height following.
        {"width='100' height='100' viewBox='0 0 100 50'", fill_viewbox, 200, 0, 200, 200,
         {{100, 49, kClear}, {100, 50, kRed}, {199, 149, kRed}, {100, 150, kClear}}},
        // preserveAspectRatio aligns and slices as the document says.
        {"width='100' height='50' viewBox='0 0 100 100' preserveAspectRatio='xMaxYMin meet'", kQuadrants, 0, 0, 100,
         50, {{49, 10, kClear}, {50, 10, kRed}, {99, 10, kGreen}, {60, 40, kBlue}}},
        {"width='100' height='50' viewBox='0 0 100 100' preserveAspectRatio='xMidYMax slice'", kQuadrants, 0, 0, 100,
         50, {{10, 10, kBlue}, {90, 10, kYellow}, {10, 49, kBlue}}},
        {"width='100' height='50' viewBox='0 0 100 100' preserveAspectRatio='none'", kQuadrants, 0, 0, 100, 50,
         {{10, 10, kRed}, {90, 10, kGreen}, {10, 40, kBlue}, {90, 40, kYellow}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attrs + " at " + std::to_string(c.width) + " x " + std::to_string(c.height));
        const auto r = svg_to_png(svg(c.attrs, c.body), c.width, c.height);
        // A wrong size must stop the test here, because pixel() would read outside the picture
        // when a probe lies beyond it.
        ASSERT_EQ(r.width, c.out_w);
        ASSERT_EQ(r.height, c.out_h);
        const DecodedImage img = decode(r.png);
        for (const Probe& p : c.probes)
            EXPECT_EQ(pixel(img, p.x, p.y), p.colour) << "at " << p.x << "," << p.y;
    }
}

TEST(SvgToPng, Errors) {
    // What follows this prefix is not pinned down; the loop asks for the prefix and at least one
    // more character after it.
    const std::string parse = "SVG data parsing failed cause ";
    for (const std::string text : {"", "<svg", "not xml at all", "<svg xmlns='http://www.w3.org/2000/svg'><rect></svg>",
                                   "<html xmlns='http://www.w3.org/1999/xhtml'/>"}) {
        const std::string err = error_of([&] { svg_to_png(text, 0, 0); });
        EXPECT_TRUE(err.starts_with(parse) && err.size() > parse.size()) << text << " -> " << err;
    }
    // A plain 0 and a 0 % both leave the picture without an area, so both are refused.
    EXPECT_EQ(error_of([] { svg_to_png(svg("width='0' height='10'", ""), 0, 0); }), "SVG has an invalid size");
    EXPECT_EQ(error_of([] { svg_to_png(svg("width='10' height='0%' viewBox='0 0 10 10'", ""), 0, 0); }),
              "SVG has an invalid size");
    // librsvg drops a negative width or height as if it were absent (100 %).
    for (const std::string attrs : {"width='-10' height='10'", "width='10' height='-5in'",
                                    "width=' -50%' height='10' viewBox='0 0 10 10'", "height=\"-1e1\" width='10'"}) {
        EXPECT_EQ(error_of([&] { svg_to_png(svg(attrs, ""), 0, 0); }), "SVG has an invalid size") << attrs;
        // The prolog holds a -1 in a comment and a > inside an entity value, so the root's
        // attributes have to be found past both. Asking for 7 x 7 does not rescue a document whose
        // own size is negative.
        EXPECT_EQ(error_of([&] { svg_to_png("<?xml version='1.0'?><!-- -1 --><!DOCTYPE svg [<!ENTITY e '>'>]>" +
                                                svg(attrs, ""), 7, 7); }),
                  "SVG has an invalid size")
            << attrs;
    }
    // A negative length elsewhere in the document is not the document's size.
    EXPECT_EQ(svg_to_png(svg("width='10' height='10'", "<rect width='-10' height='5'/>"), 0, 0).width, 10u);
    // A canvas over the pixel limit is refused by that setting, before anything is allocated.
    const struct {
        std::string attrs;
        std::uint32_t width, height;
        // The size the message must name. One requested side of 100000 on a square document brings
        // the other to 100000 as well, and a viewBox width of 1e10 is reported as 4294967295, the
        // largest 32-bit value.
        std::uint64_t out_w, out_h;
    } too_large[] = {
        {"width='100000' height='100000'", 0, 0, 100000, 100000},
        {"width='10in' height='10in'", 100000, 0, 100000, 100000},
        {"viewBox='0 0 10 10'", 0, 100000, 100000, 100000},
        {"viewBox='0 0 10 10'", 536870912, 1, 536870912, 1},
        {"viewBox='0 0 10 10'", 65536, 16384, 65536, 16384},
        {"viewBox='0 0 1e10 1'", 0, 0, 4294967295, 1},
    };
    for (const auto& c : too_large)
        EXPECT_EQ(error_of([&] { svg_to_png(svg(c.attrs, ""), c.width, c.height); }),
                  limits::pixel_message(c.out_w, c.out_h, limits::kDefaultMaxPixels))
            << c.attrs;
    // Under a limit high enough, the canvas's own bounds.
    const mvtest::ScopedEnv higher(limits::kMaxPixelsVar, "1099511627776");
    // The raised limit is 2^40 pixels, far above these canvases of 2^29, 2^30 and about 2^32
    // pixels, so the pixel limit lets them pass and the canvas check has to refuse them. The table
    // above expects the default limit, so it must run before the limit is raised.
    EXPECT_EQ(error_of([] { svg_to_png(svg("viewBox='0 0 10 10'", ""), 536870912, 1); }), kCanvasMessage);
    EXPECT_EQ(error_of([] { svg_to_png(svg("viewBox='0 0 10 10'", ""), 65536, 16384); }), kCanvasMessage);
    EXPECT_EQ(error_of([] { svg_to_png(svg("viewBox='0 0 1e10 1'", ""), 0, 0); }), kCanvasMessage);
}

// cairo draws with premultiplied colours while PNG stores straight ones, so half-transparent red
// must come back as red 255 with alpha 128, not as red 128.
TEST(SvgToPng, StraightAlphaEightBitRgbaOut) {
    const auto r = svg_to_png(svg("width='4' height='2'",
                                  "<rect width='2' height='2' fill='rgb(255,0,0)' fill-opacity='0.5'/>"
                                  "<rect x='2' width='2' height='2' fill='rgb(10,200,30)' fill-opacity='0.2'/>"),
                              0, 0);
    // A PNG opens with 8 signature bytes, then 8 bytes of chunk length and type, so the header
    // data starts at byte 16 with width and height and reaches the depth at 24. Byte 28 is the
    // last one read below, hence 29.
    ASSERT_GE(r.png.size(), 29u);
    EXPECT_EQ(r.png[24], 8);   // bit depth
    EXPECT_EQ(r.png[25], 6);   // RGBA
    EXPECT_EQ(r.png[28], 0);   // not interlaced
    const DecodedImage img = decode(r.png);
    EXPECT_EQ(pixel(img, 0, 0), (Rgba{255, 0, 0, 128}));
    const Rgba faint = pixel(img, 3, 1);
    EXPECT_EQ(faint[3], 51);
    // Alpha 51 is 0.2 x 255. One premultiplied step is then worth 255 / 51 = 5 straight levels, so
    // rounding can move a channel by about 2.5, which the tolerance of 3 allows.
    EXPECT_NEAR(faint[0], 10, 3);
    EXPECT_NEAR(faint[1], 200, 3);
    EXPECT_NEAR(faint[2], 30, 3);
}

TEST(SvgToPng, TextIsDrawnWithTheSystemFonts) {
    const auto r = svg_to_png(svg("width='120' height='40'",
                                  "<text x='4' y='30' font-family='DejaVu Sans, sans-serif' font-size='28'>Hello</text>"),
                              0, 0);
    const DecodedImage img = decode(r.png);
    // Counts the pixels that are more than half opaque. The glyph shapes depend on the font found
    // at run time, so the test asks for a rough amount, over 100 of the 4800 pixels, and not for
    // exact ones.
    int inked = 0;
    for (std::uint32_t y = 0; y < img.height(); ++y)
        for (std::uint32_t x = 0; x < img.width(); ++x) inked += pixel(img, x, y)[3] > 128;
    EXPECT_GT(inked, 100);
}

TEST(SvgToPng, CanvasesBeyondOneCairoSurfaceAreDrawnInTiles) {
    // cairo takes at most 32767 pixels a side; the drawing must still reach the far end.
    const auto wide = decode(svg_to_png(svg("viewBox='0 0 10 10'",
                                            "<rect width='10' height='10' fill='#00f'/>"
                                            "<rect x='9' width='1' height='10' fill='#f00'/>"),
                                        40000, 2)
                                 .png);
    // The red strip is the last tenth, from column 9 x 40000 / 10 = 36000 on. Column 32767,
    // counted from 0, is the first that a single surface cannot hold, so a gap after the first
    // tile would show there.
    EXPECT_EQ(pixel(wide, 0, 0), kBlue);
    EXPECT_EQ(pixel(wide, 32767, 1), kBlue);
    EXPECT_EQ(pixel(wide, 39999, 1), kRed);
    const auto tall = decode(svg_to_png(svg("viewBox='0 0 10 10'",
                                            "<rect width='10' height='10' fill='#00f'/>"
                                            "<rect y='9' width='10' height='1' fill='#f00'/>"),
                                        3, 40000)
                                 .png);
    // Row 35999 is the last blue one before the red strip, so a tile drawn with a slightly wrong
    // offset or scale fails here.
    EXPECT_EQ(pixel(tall, 2, 35999), kBlue);
    EXPECT_EQ(pixel(tall, 2, 39999), kRed);
}

// All four pixels have the same colour, so the image keeps that colour in its middle when it is
// stretched to 10 x 10.
std::string png_data_url(const Rgba& colour) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 4; ++i)
        for (int c : colour) px.push_back(static_cast<std::uint8_t>(c));
    const std::string png = dalvern::thelib::image::encode_png_rgba8(2, 2, px);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    std::string url = std::string("data:image/png;base64,") + b64;
    // The url already holds its own copy of the text. The buffer from g_base64_encode belongs to
    // the caller and has to be released with g_free.
    g_free(b64);
    return url;
}

// Covers ten columns from x on, so the tests probe at x + 5. The href goes between single quotes
// unescaped and must not contain one.
std::string image_element(const std::string& href, int x) {
    return "<image x='" + std::to_string(x) + "' width='10' height='10' xlink:href='" + href + "'/>";
}

std::string write_png(const fs::path& p, const Rgba& colour) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 4; ++i)
        for (int c : colour) px.push_back(static_cast<std::uint8_t>(c));
    const std::string png = dalvern::thelib::image::encode_png_rgba8(2, 2, px);
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p, std::ios::binary) << png;
    return p.string();
}

// The colours tell which file was read: blue is the data URL, green and yellow are files at or
// below the SVG's folder, red marks files that must not be used. A refused reference leaves its
// cell clear and does not fail the call.
TEST(SvgToPng, ReferencesResolveAgainstTheSvgFileOnly) {
    mvtest::TempDir dir;
    const fs::path doc_dir = dir.path() / "doc";
    write_png(doc_dir / "near.png", kGreen);
    write_png(doc_dir / "sub" / "deep.png", kYellow);
    const std::string outside = write_png(dir.path() / "outside.png", kRed);
    // The same names in the working folder, which must never be used.
    const fs::path cwd_dir = dir.path() / "cwd";
    write_png(cwd_dir / "near.png", kRed);
    const fs::path old_cwd = fs::current_path();
    // The working folder now holds a red near.png, so a reference resolved against it would turn
    // the second cell red instead of green, and would show up in the rendering from text too.
    fs::current_path(cwd_dir);

    const std::string body = image_element(png_data_url(kBlue), 0) + image_element("near.png", 10) +
                             image_element("sub/deep.png", 20) + image_element("../outside.png", 30) +
                             image_element(outside, 40) + image_element("file://" + outside, 50);
    const std::string doc = svg("width='60' height='10'", body);

    // From a file: data URLs and files in the SVG's folder or below it.
    const auto from_file = decode(svg_to_png(doc, 0, 0, (doc_dir / "drawing.svg").string()).png);
    // From text: data URLs only.
    const auto from_text = decode(svg_to_png(doc, 0, 0).png);
    // Put back before the checks and before dir is destroyed, so later tests do not start in a
    // folder that may be gone.
    fs::current_path(old_cwd);

    EXPECT_EQ(pixel(from_file, 5, 5), kBlue);
    EXPECT_EQ(pixel(from_file, 15, 5), kGreen);
    EXPECT_EQ(pixel(from_file, 25, 5), kYellow);
    // These cells name outside.png through "..", by absolute path and by file URL. The file
    // exists, so a clear pixel means the reference was refused, not that nothing was found.
    for (std::uint32_t x : {35u, 45u, 55u}) EXPECT_EQ(pixel(from_file, x, 5), kClear) << x;

    EXPECT_EQ(pixel(from_text, 5, 5), kBlue);
    for (std::uint32_t x : {15u, 25u, 35u, 45u, 55u}) EXPECT_EQ(pixel(from_text, x, 5), kClear) << x;
}

// Sixty calls on six threads, with widths from 10 to 54, so most mix-ups between two calls would
// show as a wrong width.
TEST(SvgToPng, ParallelCallsAreIndependent) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop changes it while the threads run; wrong is shared and
        // therefore atomic. An exception that left this body would end the whole process.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::uint32_t w = static_cast<std::uint32_t>(10 + t * 7 + i);
                const auto r = svg_to_png(svg("viewBox='0 0 100 100'", kQuadrants), w, 20);
                const auto img = decode(r.png);
                if (img.width() != w || pixel(img, w - 1, 19) != kYellow) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Entities are counted, never expanded, before a document reaches the renderer:
// those that stand for far more text than the document holds are refused.
TEST(SvgToPng, EntityExpansionIsBoundedByTheDocumentsSize) {
    using dalvern::thelib::svg::check_entity_expansion;
    const auto doc = [](const std::string& subset, const std::string& body) {
        return "<?xml version='1.0'?>\n<!DOCTYPE svg [" + subset + "]>\n<svg xmlns='http://www.w3.org/2000/svg' "
               "width='10' height='10'>" + body + "</svg>";
    };
    std::string laughs;
    // Builds l1 to l9, each made of ten references to the one before. From 3 bytes in l0, l1 grows
    // to 30 and l9 to 3 x 10^9, declared in about 500 bytes of text.
    for (int i = 1; i <= 9; ++i) laughs += "<!ENTITY l" + std::to_string(i) + " '" + [&] {
        std::string refs;
        for (int k = 0; k < 10; ++k) refs += "&l" + std::to_string(i - 1) + ";";
        return refs;
    }() + "'>";
    laughs = "<!ENTITY l0 'lol'>" + laughs;
    const std::string big(20000, 'x');
    std::string many;
    // 600 x 20000 bytes make 12000000 without any nesting, so a bound on depth alone would not
    // stop this document.
    for (int i = 0; i < 600; ++i) many += "&big;";
    std::string deep = "<!ENTITY e0 'end'>";
    // The text behind e41 is just the three bytes of e0, so the size limit cannot refuse it. The
    // chain e0 to e41 is 42 levels, two more than allowed.
    for (int i = 1; i <= 41; ++i) deep += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";'>";
    // In the character reference row, &#38; turns into & when the entity is declared, which leaves
    // live references in its value. The sizes then grow tenfold: a is 12 bytes, b 120, c 1200, d
    // 12000, e 120000 and f 1200000, just over the limit.
    const struct {
        const char* what;
        std::string svg;
        std::string error;  // empty: accepted
    } cases[] = {
        {"no entity", "<svg xmlns='http://www.w3.org/2000/svg'/>", ""},
        {"name spaces and a style as drawing programs declare them",
         doc("<!ENTITY ns_svg 'http://www.w3.org/2000/svg'><!ENTITY st0 'fill:#f00'>",
             "<rect style='&st0;' width='5' height='5'/><text>&st0; &amp; &#38; &lt;</text>"),
         ""},
        {"a billion laughs", doc(laughs, "<text>&l9;</text>"), "1000000"},
        {"the same used in an attribute", doc(laughs, "<g id='&l9;'/>"), "1000000"},
        {"one large entity used many times", doc("<!ENTITY big '" + big + "'>", "<text>" + many + "</text>"), "1000000"},
        {"a few uses of a large entity",
         doc("<!ENTITY big '" + big + "'>", "<text>&big;&big;&big;</text><!-- &big; --><![CDATA[&big;]]>"), ""},
        {"references hidden in character references",
         doc("<!ENTITY a 'lollollollol'><!ENTITY b '&#38;a;&#38;a;&#38;a;&#38;a;&#38;a;&#38;a;&#38;a;&#38;a;&#38;a;&#38;a;'>"
             "<!ENTITY c '&#38;b;&#38;b;&#38;b;&#38;b;&#38;b;&#38;b;&#38;b;&#38;b;&#38;b;&#38;b;'>"
             "<!ENTITY d '&#x26;c;&#x26;c;&#x26;c;&#x26;c;&#x26;c;&#x26;c;&#x26;c;&#x26;c;&#x26;c;&#x26;c;'>"
             "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>",
             "<text>&f;</text>"),
         "1000000"},
        {"laughs declared through a parameter entity",
         doc("<!ENTITY % p \"" + [&] {
                 // Quotes and ampersands are written as character references, which turn back when
                 // p is declared, so %p; yields the same declarations as laughs.
                 std::string decls;
                 for (char c : laughs) decls += c == '\'' ? std::string("&#39;") : c == '&' ? std::string("&#38;") : std::string(1, c);
                 return decls;
             }() + "\"> %p;",
             "<text>&l9;</text>"),
         "1000000"},
        {"an attribute default given to many elements",
         doc("<!ENTITY big '" + big + "'><!ATTLIST rect class CDATA '&big;&big;&big;&big;&big;'>",
             [] {
                 // The default is 5 x 20000 = 100000 bytes, which is within the limit once. Twenty
                 // elements that take it make 2000000, so it has to be counted for each element.
                 std::string rects;
                 for (int i = 0; i < 20; ++i) rects += "<rect/>";
                 return rects;
             }()),
         "1000000"},
        {"an entity that refers to itself", doc("<!ENTITY a 'x&b;'><!ENTITY b '&a;'>", "<text>&a;</text>"),
         "SVG data parsing failed cause the entity 'a' refers to itself"},
        {"entities nested 42 deep", doc(deep, "<text>&e41;</text>"),
         "SVG data parsing failed cause entities are nested more than 40 deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = error_of([&] { check_entity_expansion(c.svg); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "<no error>");
        } else if (c.error == "1000000") {
            // The message names the document's size, which differs from row to row, so the table
            // holds the bare limit as a marker and the full text is put together here.
            EXPECT_EQ(error, "SVG data parsing failed cause its entities expand to more than 1000000 bytes, the limit "
                             "for a document of " + std::to_string(c.svg.size()) + " bytes");
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
