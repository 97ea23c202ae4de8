/*
 * Runs the two SVG commands through the router, one answering PNG bytes inside JSON and one
 * reading and writing files, and calls the reader of size parameters directly. Rendered output is
 * decoded again and judged by its size and a few pixels, not against a stored picture. Failures
 * are checked by their text and by what remains on disk, since a failed render has to leave an
 * existing output as it was. The tests that touch files work in a TempDir, and the one that
 * changes the working folder puts it back before its checks.
 */
#include "commands/image_cmd.h"

#include "commands/command_router.h"
#include "support/photos.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image/limits.h"
#include "thelib/json.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::Json;
using dalvern::commands::command_router::route;
using dalvern::commands::image_cmd::read_side;
using dalvern::thelib::image::DecodedImage;
using dalvern::thelib::image::ImageFormat;

// Answers a marker instead of an empty string on success, so that an unexpected success is easy to
// recognise in the failure output.
std::string error_of(const std::string& command, const Json& params) {
    try {
        route(command, params);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The left half is green and the right half stays transparent. Without width or height the size
// comes from the viewBox, 8 by 4, so the proportions are 2:1. The single quotes let the text be
// pasted into a JSON string without escaping.
const std::string kSquare =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 8 4'><rect width='4' height='4' fill='#0f0'/></svg>";

// Names the format outright, so a PNG written under another extension, such as out.bin, is decoded
// just the same.
DecodedImage decode(const std::string& png) {
    return dalvern::thelib::image::decode_image(ImageFormat::Png,
                                                {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
}

// Sorted because a directory iterator gives no particular order. Every entry is listed, folders
// and temporary files too, so a leftover makes the comparison fail.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ImageCmd, WidthAndHeightReadOnlyNonNegativeIntegers) {
    struct Case {
        const char* json;
        std::uint32_t value;
    };
    // Anything but a non-negative integer reads as 0, which the commands treat as a side that was
    // not given. 18446744073709551615 is 2^64 - 1, whose low 32 bits are all ones. 100.0 and 1e2
    // are whole numbers, but JSON text with a fraction or exponent is parsed as floating point.
    const Case cases[] = {
        {R"({"width": 300})", 300},
        {R"({"width": 0})", 0},
        {R"({"width": 4294967396})", 100},            // 2^32 + 100: low 32 bits
        {R"({"width": 18446744073709551615})", 0xFFFFFFFFu},
        {R"({"width": -5})", 0},
        {R"({"width": 12.5})", 0},
        {R"({"width": 100.0})", 0},
        {R"({"width": 1e2})", 0},
        {R"({"width": "300"})", 0},
        {R"({"width": null})", 0},
        {R"({"width": true})", 0},
        {R"({"width": [300]})", 0},
        {R"({})", 0},
        {R"([300])", 0},
    };
    // Parsed from text, so that each number gets the kind, unsigned, signed or floating point,
    // that the parser would give it in a real call.
    for (const Case& c : cases) EXPECT_EQ(read_side(dalvern::thelib::json::parse(c.json), "width"), c.value) << c.json;
}

TEST(ImageCmd, RawSvgAnswersThePngBytes) {
    const auto params = dalvern::thelib::json::parse(R"({"svg": ")" + kSquare + R"(", "height": 2.0, "width": 16})");
    const auto result = route("image.svg_to_png", params);
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(result.output_paths.empty());
    ASSERT_TRUE(result.content.is_object());
    // "height" 2.0 is not an integer: the height follows the drawing's proportions.
    EXPECT_EQ(result.content.at("width"), 16);
    // 16 columns at 2:1 give 8 rows.
    EXPECT_EQ(result.content.at("height"), 8);
    std::string png;
    for (const Json& b : result.content.at("data")) {
        // Stops the test before the conversion below can fail on, or silently convert, an element
        // that is no unsigned integer.
        ASSERT_TRUE(b.is_number_unsigned());
        png.push_back(static_cast<char>(b.get<unsigned>()));
    }
    const DecodedImage img = decode(png);
    EXPECT_EQ(img.width(), 16u);
    EXPECT_EQ(img.height(), 8u);
    // Four bytes per pixel, red, green, blue, alpha: index 4 * 7 + 1 is the green of column 7, the
    // last one covered by the rectangle. The next line reads the alpha of column 8, the first
    // transparent one.
    EXPECT_EQ(img.row(7)[4 * 7 + 1], 255);  // green, scaled evenly to 8 of 16 columns
    EXPECT_EQ(img.row(7)[4 * 8 + 3], 0);
    // The answer as the IPC layer sends it: content keys in the order data, height, width.
    const std::string text = dalvern::thelib::json::to_string(result.to_json());
    // 137, 80, 78, 71 are the first four bytes of the PNG signature.
    EXPECT_TRUE(text.starts_with(R"({"content":{"data":[137,80,78,71,)")) << text.substr(0, 60);
    EXPECT_NE(text.find(R"(],"height":8,"width":16},"message":"","output_paths":[],"status":"ok"})"), std::string::npos);
}

TEST(ImageCmd, RawSvgErrors) {
    // An absent key, a value of another type and parameters that are no object all give the same
    // message.
    const Json missing[] = {Json::object(), Json{{"svg", 5}}, Json{{"svg", nullptr}}, Json{{"svg", Json::array()}},
                            Json("<svg/>"), Json(nullptr)};
    for (const Json& p : missing) EXPECT_EQ(error_of("image.svg_to_png", p), "Missing 'svg' parameter") << p.is_object();
    // An empty string is still a string, so it passes the parameter check and fails only in the
    // SVG parser.
    EXPECT_TRUE(error_of("image.svg_to_png", Json{{"svg", ""}}).starts_with("SVG data parsing failed cause "));
    EXPECT_EQ(error_of("image.svg_to_png", Json{{"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='0'/>"}}),
              "SVG has an invalid size");
}

TEST(ImageCmd, FileSvgWritesThePng) {
    mvtest::TempDir dir;
    const std::string in = dir.write("drawing.txt", kSquare).string();  // extensions are not tested
    const std::string out = (dir.path() / "out.bin").string();
    // The height of -3 reads as 0 and is therefore derived: 8 columns at 2:1 give 4 rows.
    const auto result = route("file.svg_to_png", Json{{"input_file", in}, {"output_file", out}, {"width", 8},
                                                      {"height", -3}});
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.output_paths, std::vector<std::string>{out});
    EXPECT_TRUE(result.content.is_null());
    const DecodedImage img = decode(mvtest::read_file(out));
    EXPECT_EQ(img.width(), 8u);
    EXPECT_EQ(img.height(), 4u);
    // Also shows that no temporary file stays behind after a successful write.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"drawing.txt", "out.bin"}));

    // An existing output is replaced; the path is answered exactly as given.
    const std::string odd = dir.path().string() + "//./out.bin";
    // With neither side given, the picture takes the drawing's own 8 by 4.
    const auto again = route("file.svg_to_png", Json{{"input_file", in}, {"output_file", odd}});
    EXPECT_EQ(again.output_paths, std::vector<std::string>{odd});
    EXPECT_EQ(decode(mvtest::read_file(out)).width(), 8u);
}

TEST(ImageCmd, FileSvgParameterErrors) {
    struct Case {
        Json params;
        const char* message;
    };
    // Null counts as missing, another type as invalid, and an empty string as a missing value. The
    // input is checked before the output, so the case with two nulls names input_file.
    const Case cases[] = {
        {Json{{"input_path", "/a.svg"}, {"output_file", "/b.png"}}, "Missing parameter: input_file"},
        {Json{{"input_file", "/a.svg"}, {"output_path", "/b.png"}}, "Missing parameter: output_file"},
        {Json{{"input_file", 5}, {"output_file", "/b.png"}}, "Invalid parameter: input_file"},
        {Json{{"input_file", ""}, {"output_file", "/b.png"}}, "Missing value for parameter: input_file"},
        {Json{{"input_file", "/a.svg"}, {"output_file", Json::array()}}, "Invalid parameter: output_file"},
        {Json{{"input_file", "/a.svg"}, {"output_file", ""}}, "Missing value for parameter: output_file"},
        {Json{{"input_file", nullptr}, {"output_file", nullptr}}, "Missing parameter: input_file"},
        {Json::array(), "Missing parameter: input_file"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of("file.svg_to_png", c.params), c.message);
}

TEST(ImageCmd, FileSvgFailuresLeaveFilesAlone) {
    mvtest::TempDir dir;
    const std::string good = dir.write("good.svg", kSquare).string();
    const std::string broken = dir.write("broken.svg", "<svg").string();
    // In UTF-8 the byte E9 opens a three-byte sequence, but '<' follows it, so the text is
    // invalid. In Latin-1 it would be a letter.
    const std::string latin1 = dir.write("latin1.svg", "<svg xmlns='http://www.w3.org/2000/svg'>\xE9</svg>").string();
    const std::string existing = dir.write("existing.png", "old content").string();

    EXPECT_EQ(error_of("file.svg_to_png", Json{{"input_file", (dir.path() / "none.svg").string()},
                                               {"output_file", existing}}),
              "No such file or directory (os error 2)");
    EXPECT_EQ(error_of("file.svg_to_png", Json{{"input_file", latin1}, {"output_file", existing}}),
              "stream did not contain valid UTF-8");
    EXPECT_TRUE(error_of("file.svg_to_png", Json{{"input_file", broken}, {"output_file", existing}})
                    .starts_with("SVG data parsing failed cause "));
    // One look is enough for the three failures above, since all of them were given this file as
    // their output.
    EXPECT_EQ(mvtest::read_file(existing), "old content");

    // Missing parent folders are not created, and nothing is left behind.
    EXPECT_EQ(error_of("file.svg_to_png",
                       Json{{"input_file", good}, {"output_file", (dir.path() / "no" / "such" / "out.png").string()}}),
              "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
    // An output that is a folder fails with the system's text.
    dir.mkdir("folder.png");
    EXPECT_EQ(error_of("file.svg_to_png", Json{{"input_file", good}, {"output_file", (dir.path() / "folder.png").string()}}),
              "Is a directory (os error 21)");
    // The exact list proves that the failed writes left no temporary file in the folder either.
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"broken.svg", "existing.png", "folder.png", "good.svg", "latin1.svg"}));

    // Output and input the same file: a failure keeps the input, success replaces it.
    EXPECT_TRUE(error_of("file.svg_to_png", Json{{"input_file", broken}, {"output_file", broken}})
                    .starts_with("SVG data parsing failed cause "));
    EXPECT_EQ(mvtest::read_file(broken), "<svg");
    // Works because the drawing is read in full before its file is replaced; afterwards good.svg
    // holds a PNG.
    route("file.svg_to_png", Json{{"input_file", good}, {"output_file", good}});
    EXPECT_EQ(decode(mvtest::read_file(good)).width(), 8u);
}

// One gzip member of `head` followed by `repeat` copies of `body`.
std::string gzip_of(const std::string& head, const std::string& body = {}, std::size_t repeat = 0) {
    // The zeroed structure leaves the allocator fields null, which makes zlib use its own
    // defaults.
    z_stream zs{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    char buf[1 << 16];
    // Runs repeat + 1 times: round 0 feeds the head, later rounds the body. With repeat 0 the head
    // is also the last piece and finishes the stream.
    for (std::size_t i = 0; i <= repeat; ++i) {
        const std::string& piece = i == 0 ? head : body;
        // The cast is needed because zlib declares the input pointer non-const; deflate only reads
        // from it.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        zs.avail_in = static_cast<uInt>(piece.size());
        const int flush = i == repeat ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // An ordinary piece is done once its input is consumed, even if zlib still holds back
        // output. The last piece must go on until Z_STREAM_END, or the end of the compressed data
        // and the trailer would be cut off.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = deflate(&zs, flush);
            // avail_out is what remains free in the buffer, so the difference is what this call
            // produced.
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_in != 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);
    return out;
}

TEST(ImageCmd, FileSvgUnpacksCompressedDrawingsOrSaysWhyNot) {
    const fs::path& made = mvtest::photos("svgz");
    mvtest::TempDir dir;
    // The output takes the input's full name plus ".png", so icon.svg and icon.svgz do not
    // overwrite each other's result.
    auto render = [&](const fs::path& in) {
        const fs::path out = dir.path() / (in.filename().string() + ".png");
        route("file.svg_to_png", Json{{"input_file", in.string()}, {"output_file", out.string()}});
        return mvtest::read_file(out);
    };
    // gzip's .svgz is the drawing itself; the content decides, not the name.
    const std::string plain = render(made / "icon.svg");
    EXPECT_EQ(decode(plain).width(), 48u);
    EXPECT_EQ(render(made / "icon.svgz"), plain);
    EXPECT_EQ(render(dir.write("named-plain.svg", mvtest::read_file(made / "icon.svgz"))), plain);
    EXPECT_EQ(render(dir.write("small.svgz", gzip_of(kSquare))), render(dir.write("small.svg", kSquare)));

    std::string damaged = mvtest::read_file(made / "icon.svgz");
    // The fixed gzip header is 10 bytes long, so the signature survives and the file is still
    // taken for gzip. XOR with a non-zero value changes every byte it touches.
    for (std::size_t i = 20; i < 40; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    std::string bad_crc = mvtest::read_file(made / "icon.svgz");
    // The last 8 bytes of a gzip member are the CRC-32 and then the length, 4 bytes each. The
    // sixth byte from the end thus belongs to the CRC, and the compressed data itself stays
    // intact.
    bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
    const std::string existing = dir.write("existing.png", "old content").string();
    // Messages are compared by their start. The damaged file lists only the common prefix, as the
    // detail after it depends on where unpacking trips.
    const std::pair<fs::path, std::string> refused[] = {
        {made / "broken.svgz", "The compressed SVG cannot be unpacked: the data ends too early"},
        {dir.write("damaged.svgz", damaged), "The compressed SVG cannot be unpacked: "},
        {dir.write("bad-crc.svgz", bad_crc), "The compressed SVG cannot be unpacked: incorrect data check"},
        {dir.write("magic-only.svgz", "\x1f\x8b"), "The compressed SVG cannot be unpacked: the data ends too early"},
        {dir.write("latin1.svgz", gzip_of("<svg xmlns='http://www.w3.org/2000/svg'>\xE9</svg>")),
         "stream did not contain valid UTF-8"},
        {dir.write("not-svg.svgz", gzip_of("hello")), "SVG data parsing failed cause "},
    };
    for (const auto& [file, message] : refused) {
        const std::string error = error_of("file.svg_to_png", Json{{"input_file", file.string()}, {"output_file", existing}});
        EXPECT_TRUE(error.starts_with(message)) << file << ": " << error;
        // A bare prefix would satisfy the check above, so this one demands that a reason follows
        // it.
        EXPECT_NE(error, "The compressed SVG cannot be unpacked: ") << file;
    }
    EXPECT_EQ(mvtest::read_file(existing), "old content");

    // 256 MiB of blanks in 256 KiB: unpacking stops at the memory limit of one render.
    const mvtest::ScopedEnv limit(dalvern::thelib::image::limits::kMaxMemoryVar, "32");
    const std::string bomb = gzip_of("<svg xmlns='http://www.w3.org/2000/svg'>", std::string(1 << 20, ' '), 256);
    // The expected text is built from the same 32 that was put in the environment; change both
    // together.
    EXPECT_EQ(error_of("file.svg_to_png", Json{{"input_file", dir.write("bomb.svgz", bomb).string()}, {"output_file", existing}}),
              dalvern::thelib::image::limits::memory_message(32));
    EXPECT_EQ(mvtest::read_file(existing), "old content");
}

TEST(ImageCmd, FileSvgResolvesReferencesBesideTheSvgFile) {
    mvtest::TempDir dir;
    std::vector<std::uint8_t> blue;
    // Four opaque blue pixels, the 16 bytes that a 2 by 2 RGBA picture needs.
    for (int i = 0; i < 4; ++i) blue.insert(blue.end(), {0, 0, 255, 255});
    dir.write("art/tile.png", dalvern::thelib::image::encode_png_rgba8(2, 2, blue));
    dir.write("art/drawing.svg",
              "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='4' height='4'>"
              "<image width='4' height='4' xlink:href='tile.png'/></svg>");
    dir.mkdir("elsewhere");
    const fs::path old_cwd = fs::current_path();
    // This folder holds no tile.png, so the picture can be found only if the reference is resolved
    // from the SVG's folder.
    fs::current_path(dir.path() / "elsewhere");
    // Relative input and output paths still mean the working folder.
    const auto result = route("file.svg_to_png", Json{{"input_file", "../art/drawing.svg"}, {"output_file", "out.png"}});
    // The working folder belongs to the whole process, and the one left here is deleted with the
    // TempDir.
    fs::current_path(old_cwd);
    EXPECT_EQ(result.output_paths, std::vector<std::string>{"out.png"});
    const DecodedImage img = decode(mvtest::read_file(dir.path() / "elsewhere" / "out.png"));
    // Blue and then alpha of the pixel at column 2, row 2. Both would be 0 if the image had not
    // been loaded, since nothing else is drawn.
    EXPECT_EQ(img.row(2)[4 * 2 + 2], 255);
    EXPECT_EQ(img.row(2)[4 * 2 + 3], 255);
}

}  // namespace
