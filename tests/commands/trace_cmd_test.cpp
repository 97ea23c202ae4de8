/*
 * Runs the file.image_to_svg command through the router and checks the returned JSON, the error
 * text, the SVG on disk and the files left behind. Where a whole SVG is compared, the expected
 * text comes from calling the tracer directly on the same pixels with settings spelled out here,
 * so no stored output is needed. The pictures are mostly drawn in code and saved as PNG, which is
 * lossless, so the pixels drawn are the pixels traced. Size limits are tested both with real files
 * and by passing bare numbers to the size check, which needs no picture in memory.
 */
#include "commands/trace_cmd.h"

#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/image.h"
#include "thelib/json.h"
#include "thelib/trace.h"

#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::Json;
using dalvern::commands::command_router::route;
namespace image = dalvern::thelib::image;
namespace trace = dalvern::thelib::trace;

using mvtest::error_of;

// The command's result is dropped, so only a thrown error counts here. A call that returns
// normally, even with status `ignored`, yields the text `<no error>`.
std::string run_error(const Json& params) {
    return error_of([&] { route("file.image_to_svg", params); });
}

Json run(const Json& params) { return route("file.image_to_svg", params).to_json(); }

// Folders are listed along with files, as paths relative to dir. Directory iteration has no
// defined order, so the names are sorted before they are compared. Comparing the full list also
// exposes a temporary file that was left behind.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(e.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// RGBA pixels: a white picture with a dark red square and a blue disc.
std::vector<std::uint8_t> drawing(std::uint32_t w, std::uint32_t h) {
    // The fill value 255 makes the picture white and opaque. The shapes overwrite only red, green
    // and blue, so alpha stays 255. Widening w first keeps the product from wrapping in 32 bits.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            // For 40 x 30 the square covers x 5 to 19 and y 3 to 14. The disc is centred on (28,
            // 18) with a squared radius of 0.04 * 1200 = 48, about 6.9 pixels, so the two do not
            // touch. The disc's differences are taken in double, so pixels left of or above the
            // centre do not wrap as unsigned values would.
            if (x >= w / 8 && x < w / 2 && y >= h / 8 && y < h / 2) {
                p[0] = 120, p[1] = 10, p[2] = 10;
            } else if ((x - 0.7 * w) * (x - 0.7 * w) + (y - 0.6 * h) * (y - 0.6 * h) < 0.04 * w * h) {
                p[0] = 20, p[1] = 40, p[2] = 220;
            }
        }
    }
    return px;
}

// A picture for the settings: a stepped gradient, neighbouring patches a little
// apart in colour, polygons whose corners span the angle thresholds, a disc, and
// specks on both sides of the speckle size.
std::vector<std::uint8_t> detailed(std::uint32_t w, std::uint32_t h) {
    // Shapes are painted in sequence and later ones cover earlier ones, so moving a block changes
    // the picture. Several positions are fixed numbers: the grey block reaches x = 157 and y = 59,
    // so w must be at least 158 and h at least 60.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
    // There is no bounds check: an x beyond the row lands in the next row, and a y beyond the last
    // row writes past the buffer. Callers keep both in range.
    auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
        p[0] = r, p[1] = g, p[2] = b;
    };
    // The divisions run left to right in integers, which makes the steps. With w = 160, x = 10
    // gives 2550 / 160 = 15, then 15 / 6 * 6 = 12. Red therefore rises in steps of 6, from 0 to
    // 252 at the right edge.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) put(x, y, static_cast<std::uint8_t>(x * 255 / w / 6 * 6), 200, 180);
    // Patches 2 and 4 apart in red.
    for (std::uint32_t y = 4; y < 20; ++y)
        for (std::uint32_t x = 4; x < 60; ++x) put(x, y, x < 20 ? 96 : x < 40 ? 100 : 102, 40, 40);
    // Triangles with corners from 20 to 100 degrees, and a disc.
    auto inside = [](double px_, double py, const double* v, int n = 3) {
        // Even-odd test: the result flips for each edge that crosses the point's height to its
        // right, so an odd count means inside. j trails i by one corner, which closes the outline
        // from the last corner to the first. The height comparison comes first and skips
        // horizontal edges, so the division never has a zero divisor.
        bool in = false;
        for (int i = 0, j = n - 1; i < n; j = i++)
            if ((v[2 * i + 1] > py) != (v[2 * j + 1] > py) &&
                px_ < (v[2 * j] - v[2 * i]) * (py - v[2 * i + 1]) / (v[2 * j + 1] - v[2 * i + 1]) + v[2 * i])
                in = !in;
        return in;
    };
    const double tris[][6] = {{10, 120, 60, 120, 30, 30},  {70, 110, 120, 100, 80, 60},
                              {20, 60, 60, 70, 50, 40},    {90, 20, 124, 50, 70, 45}};
    const std::uint8_t colours[][3] = {{20, 20, 160}, {160, 20, 20}, {20, 140, 20}, {90, 30, 120}};
    // Pixels are tested at their centres, hence the added 0.5. The triangles overlap, and the
    // later one in the table wins; colours is indexed in step with tris.
    for (int t = 0; t < 4; ++t)
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                if (inside(x + 0.5, y + 0.5, tris[t])) put(x, y, colours[t][0], colours[t][1], colours[t][2]);
    // The squared radius of 200 is about 14.1 pixels. The disc lies on top of the second triangle,
    // so it has to be painted after it.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            if ((x - 95.0) * (x - 95.0) + (y - 95.0) * (y - 95.0) < 200) put(x, y, 250, 200, 0);
    // Equilateral triangles, turned by 0 to 50 degrees.
    for (int k = 0; k < 6; ++k) {
        // Centres are 22 pixels apart and the radius is 9, so neighbours keep a gap of at least 4
        // pixels whatever their turn. The first centre is at x = 14, the last at 124. a0 is the
        // turn in radians, 10 degrees more for each k.
        const double cx = 14 + 22.0 * k, cy = 140, r = 9, a0 = k * 10 * 3.14159265358979 / 180;
        double v[6];
        for (int i = 0; i < 3; ++i) {
            v[2 * i] = cx + r * std::cos(a0 + i * 2 * 3.14159265358979 / 3);
            v[2 * i + 1] = cy + r * std::sin(a0 + i * 2 * 3.14159265358979 / 3);
        }
        for (std::uint32_t y = 128; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                if (inside(x + 0.5, y + 0.5, v)) put(x, y, 10, 10, 10);
    }
    // Trapezoids whose slanted side turns 60.3 and 61.0 degrees off the top.
    const double traps[][8] = {{60, 150, 100, 150, 116, 178, 60, 178}, {112, 150, 140, 150, 155, 177, 112, 177}};
    // The corner count of 4 must be passed, since inside() assumes 3 and would otherwise read only
    // a triangle from these eight numbers.
    for (const auto& t : traps)
        for (std::uint32_t y = 140; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                if (inside(x + 0.5, y + 0.5, t, 4)) put(x, y, 60, 10, 90);
    // A grey block holding patches 16 and 17 apart from it in red.
    for (std::uint32_t y = 4; y < 60; ++y)
        for (std::uint32_t x = 130; x < 158; ++x) {
            // Each patch is 5 x 5 pixels. Red 76 and 77 against 60 gives differences of 16 and 17,
            // one equal to the layer difference used in traced() and one just above it.
            const bool patch = y >= 10 && y < 15 && ((x >= 134 && x < 139) || (x >= 146 && x < 151));
            put(x, y, patch ? (x < 140 ? 76 : 77) : 60, 60, 60);
        }
    // Specks of 3 x 3 and 4 x 4 pixels.
    for (std::uint32_t k = 0; k < 2; ++k)
        for (std::uint32_t y = 0; y < 3 + k; ++y)
            for (std::uint32_t x = 0; x < 3 + k; ++x) put(100 + 8 * k + x, 4 + y, 0, 0, 0);
    return px;
}

fs::path write_png(const mvtest::TempDir& dir, const std::string& name, std::uint32_t w, std::uint32_t h,
                   const std::vector<std::uint8_t>& rgba, int level = 6) {
    return dir.write(name, image::encode_png_rgba8(w, h, rgba, level));
}

// An 8-bit grey PNG of one shade, written row by row (it may be large).
fs::path write_grey_png(const mvtest::TempDir& dir, const std::string& name, std::uint32_t w, std::uint32_t h) {
    // PNG stores its integers with the high byte first, so the shifts run 24, 16, 8, 0. A width of
    // 1024 becomes the bytes 00 00 04 00.
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    };
    // The length field counts the data alone, while the checksum covers the type and the data but
    // not the length. That is why body is built from those two parts first.
    auto chunk = [&](std::string& out, const char* type, const std::string& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string body = std::string(type, 4) + data;
        out += body;
        be32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // The explicit length is needed because the text contains zero bytes; without it the string
    // would end after the first byte. The five bytes are bit depth 8, colour type grey, and zero
    // for compression, filter and interlace.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    std::string idat;
    // Zeroing the stream matters: deflateInit reads its allocator fields, and null there selects
    // zlib's own allocator.
    z_stream z{};
    deflateInit(&z, 1);
    // A PNG row starts with a filter byte, hence w + 1. All zero means no filter and black pixels,
    // and the same row is fed h times, so the uncompressed picture is never held in memory.
    std::vector<unsigned char> row(w + 1, 0), buf(1 << 16);
    // The loop makes one pass more than there are rows. That last pass offers no input and asks
    // zlib to finish, which writes out what it still holds and the stream's trailer.
    for (std::uint32_t y = 0; y <= h; ++y) {
        z.next_in = row.data();
        z.avail_in = y < h ? static_cast<uInt>(row.size()) : 0;
        const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        // A completely filled buffer means more output may be waiting, so deflate is called again
        // until it leaves room. Stopping after one call could lose compressed bytes.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", "");
    return dir.write(name, png);
}

// What the command must write: the picture traced with the fixed settings,
// every one written out here so that a changed setting in the command shows.
std::string traced(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h, bool colour) {
    // This matches the command only for pictures that it traces at their own size, such as 160 x
    // 184. A picture that gets resized first would have to be resampled before the comparison.
    trace::TraceSettings s;
    s.color_mode = colour ? trace::ColorMode::Color : trace::ColorMode::Binary;
    s.color_precision = 6;
    s.layer_difference = 16;
    s.filter_speckle = 4;
    s.corner_threshold = 60.0;
    s.length_threshold = 4.0;
    s.max_iterations = 10;
    s.splice_threshold = 45.0;
    s.path_precision = 2;
    return trace::image_to_svg(rgba, w, h, s);
}

TEST(TraceCmd, SameExtensionIsIgnoredBeforeAnyFileIsOpened) {
    mvtest::TempDir dir;
    struct Case {
        const char* in_key;
        const char* in;
        const char* out_key;
        const char* out;
    };
    // Extensions are compared without regard to case, and only the last one counts, as in
    // `x.tar.PNG`. The leading dot of `.hidden` starts a name and not an extension, so that row
    // compares empty with empty. An input_file may be paired with an output_path.
    const Case cases[] = {
        {"input_file", "a.png", "output_file", "b.PNG"},
        {"input_file", "a.PNG", "output_file", "b.png"},
        {"input_path", "a.png", "output_path", "b.png"},
        // No extension on either side.
        {"input_file", "a", "output_file", "b"},
        {"input_file", "sub/.hidden", "output_file", "c"},
        {"input_file", "x.tar.PNG", "output_path", "y.png"},
    };
    const Json want = {{"content", nullptr},
                       {"message", "Source and target format are the same"},
                       {"output_paths", Json::array()},
                       {"status", "ignored"}};
    for (const auto& c : cases) {
        // The input does not exist; nothing is created.
        const Json params = {{c.in_key, (dir.path() / c.in).string()},
                             {c.out_key, (dir.path() / "out" / c.out).string()},
                             {"color_colorful", true}};
        EXPECT_EQ(run(params), want) << c.in << " -> " << c.out;
    }
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(TraceCmd, ParameterErrors) {
    struct Case {
        const char* params;
        const char* error;
    };
    // The input is checked before the output, and both before any file is opened: `a.png` does not
    // exist here, yet the complaint is about output_file. The message uses the key that was given,
    // and falls back to the _file form when neither is there.
    const Case cases[] = {
        {"{}", "Missing parameter: input_file"},
        {"null", "Missing parameter: input_file"},
        {R"({"input_file": ""})", "Missing value for parameter: input_file"},
        {R"({"input_file": 5, "output_file": "b.svg"})", "Invalid parameter: input_file"},
        {R"({"input_file": "a.png"})", "Missing parameter: output_file"},
        {R"({"input_file": "a.png", "output_file": ["b.svg"]})", "Invalid parameter: output_file"},
        {R"({"input_path": "a.png", "output_path": ""})", "Missing value for parameter: output_path"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_error(dalvern::thelib::json::parse(c.params)), c.error) << c.params;
}

TEST(TraceCmd, LoaderErrorsPassThroughUnchanged) {
    mvtest::TempDir dir;
    dir.mkdir("folder.png");
    dir.write("picture.ppm", "P6\n1 1\n255\nabc");
    dir.write("picture.AVIF", "x");
    dir.write("broken.png", "not a png at all");
    struct Case {
        const char* name;
        std::string error;  // empty: the loader's own message for that file
    };
    const Case cases[] = {
        {"missing.png", "File does not exist: " + (dir.path() / "missing.png").string()},
        {"folder.png", "Path is not a file: " + (dir.path() / "folder.png").string()},
        {"picture.ppm", "Unsupported image format: ppm"},
        {"picture.AVIF", "Unsupported image format: AVIF"},
        {"broken.png", ""},
    };
    for (const auto& c : cases) {
        const std::string in = (dir.path() / c.name).string();
        // For the broken file the expected text is taken from the loader at run time, so the
        // decoder's exact wording is not fixed here.
        const std::string want = c.error.empty() ? error_of([&] { image::load_image(in); }) : c.error;
        // If the loader accepted the file, both sides would read `<no error>` and the comparison
        // would pass without testing anything.
        ASSERT_NE(want, "<no error>");
        EXPECT_EQ(run_error({{"input_file", in}, {"output_file", (dir.path() / "out/x.svg").string()}}), want)
            << c.name;
    }
    // The output folder is created only after the picture has loaded, so none of these failures
    // may leave it behind.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(TraceCmd, WritesTheTracedSvgCreatingFolders) {
    mvtest::TempDir dir;
    const auto px = drawing(40, 30);
    const fs::path in = write_png(dir, "in.png", 40, 30, px);
    const std::string out = (dir.path() / "a" / "b" / "in.svg").string();
    EXPECT_EQ(run({{"input_file", in.string()}, {"output_file", out}}),
              Json({{"content", out}, {"message", ""}, {"output_paths", {out}}, {"status", "ok"}}));
    const std::string svg = mvtest::read_file(out);
    EXPECT_EQ(svg, traced(px, 40, 30, false));
    // Equality with traced() would also hold if both sides drew nothing, so the SVG must contain
    // at least one path.
    EXPECT_NE(svg.find("<path "), std::string::npos);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/in.svg", "in.png"}));

    // An existing file is replaced whole, through a temporary file that does not stay.
    dir.write("old.svg", std::string(100000, 'x'));
    // The old content is long so that writing over it without cutting it off would leave a tail of
    // x characters and break the comparison.
    const std::string old = (dir.path() / "old.svg").string();
    EXPECT_EQ(run({{"input_path", in.string()}, {"output_path", old}, {"color_colorful", true}})["status"], "ok");
    EXPECT_EQ(mvtest::read_file(old), traced(px, 40, 30, true));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/in.svg", "in.png", "old.svg"}));
}

TEST(TraceCmd, TracesWithTheFixedSettings) {
    // Each setting changes what this picture traces to, in one mode or the other.
    mvtest::TempDir dir;
    const auto px = detailed(160, 184);
    const fs::path in = write_png(dir, "in.png", 160, 184, px);
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "black and white");
        const std::string out = (dir.path() / "out.svg").string();
        ASSERT_EQ(run({{"input_file", in.string()}, {"output_file", out}, {"color_colorful", colour}})["status"], "ok");
        EXPECT_EQ(mvtest::read_file(out), traced(px, 160, 184, colour));
    }
}

TEST(TraceCmd, OnlyJsonTrueSelectsColour) {
    mvtest::TempDir dir;
    const auto px = drawing(32, 32);
    const fs::path in = write_png(dir, "in.png", 32, 32, px);
    const std::string colour = traced(px, 32, 32, true), bw = traced(px, 32, 32, false);
    // If both modes gave the same SVG for this picture, the cases below could not tell which one
    // had been used.
    ASSERT_NE(colour, bw);
    struct Case {
        const char* value;  // JSON, or nullptr for no key
        bool colour;
    };
    // Values that are not the JSON boolean true, such as the string `true` or the number 1, select
    // black and white without an error, and so does a missing key.
    const Case cases[] = {{"true", true},  {"false", false}, {R"("true")", false}, {"1", false},
                          {"null", false}, {"{}", false},    {nullptr, false}};
    for (const auto& c : cases) {
        const std::string out = (dir.path() / "out.svg").string();
        Json params = {{"input_file", in.string()}, {"output_file", out}};
        if (c.value) params["color_colorful"] = dalvern::thelib::json::parse(c.value);
        EXPECT_EQ(run(params)["status"], "ok");
        EXPECT_EQ(mvtest::read_file(out), c.colour ? colour : bw) << (c.value ? c.value : "absent");
    }
}

TEST(TraceCmd, AnyLayoutIsTracedAsEightBitRgba) {
    mvtest::TempDir dir;
    const fs::path fixtures = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "images";
    for (const char* name : {"pattern-grey8.png", "pattern-grey16.png", "pattern-grey-alpha.png", "pattern-rgb8.png",
                             "pattern-rgba8.png", "pattern-palette.png", "pattern-rgb16.tiff"}) {
        const std::string in = (fixtures / name).string();
        // The expected pixels come from the same loader that reads the file, so this checks the
        // conversion to 8-bit RGBA and the tracing, not the decoding of each format.
        const image::DecodedImage img = image::load_image(in);
        // Both sides must stay within 1024, or the command could resize the picture and the direct
        // trace of the unscaled pixels would no longer match.
        ASSERT_LE(img.width(), 1024u);
        ASSERT_LE(img.height(), 1024u);
        const std::string out = (dir.path() / (std::string(name) + ".svg")).string();
        ASSERT_EQ(run({{"input_file", in}, {"output_file", out}, {"color_colorful", true}})["status"], "ok") << name;
        EXPECT_EQ(mvtest::read_file(out), traced(img.to_rgba8(), img.width(), img.height(), true)) << name;
    }
}

TEST(TraceCmd, LargeImagesAreTracedAtTheTracingSize) {
    mvtest::TempDir dir;
    struct Case {
        std::uint32_t w, h;
        const char* size;
    };
    // The first row keeps the 3:2 shape exactly, as 682 * 1.5 = 1023, which is why the width is
    // not 1024. In the second, 1024 / 500 = 2.048 and 2000 * 2.048 = 4096.
    const Case cases[] = {
        {3000, 2000, R"(width="1023" height="682")"},   // shrunk
        {500, 2000, R"(width="1024" height="4096")"},   // tall: enlarged to 1024 wide
        {1024, 1100, R"(width="1024" height="1100")"},  // exactly its box
    };
    for (const auto& c : cases) {
        const fs::path in = write_png(dir, "big.png", c.w, c.h, drawing(c.w, c.h), 1);
        const std::string out = (dir.path() / "big.svg").string();
        ASSERT_EQ(run({{"input_file", in.string()}, {"output_file", out}})["status"], "ok");
        const std::string svg = mvtest::read_file(out);
        // Only the size and the presence of a path are checked, since the resampled pixels are not
        // worked out in this test.
        EXPECT_NE(svg.find(c.size), std::string::npos) << c.w << "x" << c.h;
        EXPECT_NE(svg.find("<path "), std::string::npos);
    }
}

TEST(TraceCmd, SizesBeyondTheLimitsAreRefusedBeforeAllocating) {
    mvtest::TempDir dir;
    // Enlarged to 1024 wide, a 2 x 100000 strip would need 51 billion pixels.
    const fs::path strip = write_png(dir, "strip.png", 2, 100000, std::vector<std::uint8_t>(2 * 100000 * 4, 255));
    // The message must name the size the picture would be traced at, not the 2 x 100000 of the
    // file, so the numbers are taken from tracing_size.
    const trace::Size s = trace::tracing_size(2, 100000);
    EXPECT_EQ(run_error({{"input_file", strip.string()}, {"output_file", (dir.path() / "s.svg").string()}}),
              fmt::format("Image too large to trace: {}x{} pixels", s.width, s.height));
    // Kept at its size (its box is its own size), 1024 x 131072 grey pixels
    // decode but would take 512 MiB as RGBA.
    const fs::path tall = write_grey_png(dir, "tall.png", 1024, 131072);
    EXPECT_EQ(run_error({{"input_file", tall.string()}, {"output_file", (dir.path() / "t.svg").string()}}),
              "Image too large to trace: 1024x131072 pixels");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"strip.png", "tall.png"}));

    using dalvern::commands::image_cmd::check_tracing_size;
    struct Case {
        std::uint32_t src_w, src_h;
        unsigned channels, bytes;
        std::uint32_t w, h;
        bool refused;
    };
    // The pixel limit is inclusive: 1024 x 65536 passes and one more row fails. The 512 x 32768
    // row has the same target size but is refused for its memory: 64 Mi pixels * 4 channels * 4
    // bytes = 1 GiB. For the million-wide source, rows already narrowed to 1024 take 1024 * 600000
    // * 4 bytes. In the last row the byte count no longer fits in 64 bits, so a wrapped product
    // could look small and pass.
    const Case cases[] = {
        {1024, 65536, 4, 1, 1024, 65536, false},  // 64 Mi tracing pixels
        {1024, 65537, 4, 1, 1024, 65537, true},   {500, 2000, 1, 1, 1024, 4096, false},
        {512, 32768, 4, 4, 1024, 65536, true},     // resampled: 1 GiB of float pixels
        {512, 16384, 4, 4, 1024, 32768, false},    // 512 MiB
        {1000000, 600000, 1, 1, 1024, 614, true},  // the resampler's rows: 2.3 GiB of floats
        {20000, 20000, 1, 1, 1024, 1024, false},  {0xFFFFFFFF, 0xFFFFFFFF, 4, 4, 0xFFFFFFFF, 0xFFFFFFFF, true},
    };
    for (const auto& c : cases) {
        const std::string err = error_of([&] { check_tracing_size(c.src_w, c.src_h, c.channels, c.bytes, c.w, c.h); });
        EXPECT_EQ(err, c.refused ? fmt::format("Image too large to trace: {}x{} pixels", c.w, c.h) : "<no error>")
            << c.src_w << "x" << c.src_h << " -> " << c.w << "x" << c.h;
    }
}

TEST(TraceCmd, OutputThatIsTheInputUnderAnotherNameIsRefused) {
    mvtest::TempDir dir;
    const auto px = drawing(20, 20);
    const fs::path in = write_png(dir, "in.png", 20, 20, px);
    const std::string original = mvtest::read_file(in);
    // The links end in .svg, so the check for equal formats does not stop these runs. Their paths
    // also differ from the input's, so comparing path text would not reveal that they are the same
    // file.
    fs::create_symlink(in, dir.path() / "link.svg");
    fs::create_hard_link(in, dir.path() / "hard.svg");
    for (const char* name : {"link.svg", "hard.svg"}) {
        const std::string out = (dir.path() / name).string();
        EXPECT_EQ(run_error({{"input_file", in.string()}, {"output_file", out}}),
                  "Output path is the input file: " + out);
        EXPECT_EQ(mvtest::read_file(in), original);
    }
    // Replacing the output through a temporary file would turn the link into a regular file while
    // leaving the input intact, so the link itself is checked too.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.svg"));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"hard.svg", "in.png", "link.svg"}));
}

TEST(TraceCmd, FileSystemErrors) {
    mvtest::TempDir dir;
    const fs::path in = write_png(dir, "in.png", 20, 20, drawing(20, 20));
    // The output is a folder: the write fails with the system's message and
    // leaves nothing behind.
    dir.mkdir("taken.svg");
    EXPECT_EQ(run_error({{"input_file", in.string()}, {"output_file", (dir.path() / "taken.svg").string()}}),
              dalvern::os_error_text(EISDIR));
    // A parent that is a file.
    dir.write("file.txt", "x");
    const std::string under_file = (dir.path() / "file.txt" / "x.svg").string();
    // The expected text comes from the folder helper called on the same path, and the next line
    // makes sure that it really failed.
    const std::string want = error_of([&] { dalvern::thelib::file_path::make_parent_dirs(under_file); });
    ASSERT_NE(want, "<no error>");
    EXPECT_EQ(run_error({{"input_file", in.string()}, {"output_file", under_file}}), want);
    // No parent at all.
    EXPECT_EQ(run_error({{"input_file", in.string()}, {"output_file", "/"}}), "Failed to get parent dir");
    // The list holds only what the test itself put there, so none of the three failed runs left an
    // SVG or a temporary file.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"file.txt", "in.png", "taken.svg"}));
}

TEST(TraceCmd, TracerFailuresArePrefixed) {
    mvtest::TempDir dir;
    // 1024 x 16384 pixels (its box is its own size) hold every colour once, and
    // the first row is transparent: keying finds no free colour.
    constexpr std::uint32_t kW = 1024, kH = 16384;
    std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
    // The index is spread over red, green and blue as a 24-bit number: 66051 becomes 1, 2, 3.
    // Since 1024 * 16384 = 2^24, each possible colour appears exactly once. A smaller picture
    // would leave a colour free and the tracer would find its key.
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
        px[std::size_t{i} * 4 + 0] = static_cast<std::uint8_t>(i >> 16);
        px[std::size_t{i} * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
        px[std::size_t{i} * 4 + 2] = static_cast<std::uint8_t>(i);
        px[std::size_t{i} * 4 + 3] = i < kW ? 0 : 255;
    }
    const fs::path in = write_png(dir, "all.png", kW, kH, px, 1);
    const std::string out = (dir.path() / "all.svg").string();
    EXPECT_EQ(run_error({{"input_file", in.string()}, {"output_file", out}, {"color_colorful", true}}),
              "Failed to convert image to svg: unable to find unused color in image to use as key");
    // The tracer fails before anything is written, so no output file may exist.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
