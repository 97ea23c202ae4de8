/*
 * Feeds PNG files to optimize_png and optimize_file and judges the results by independent means:
 * pixels through libspng, chunks and header fields through a small reader written here. Inputs are
 * fixtures read from disk or pictures assembled in memory by encode_rows, chunk and ihdr_data.
 * Inputs are decoded leniently and outputs strictly when the two are compared by
 * expect_same_pixels, so a wrong checksum is forgiven before optimising but not after. Refusals
 * are compared by their exact message. The tests that write files each work in a temporary folder
 * of their own, whose listing also shows whether anything was left behind.
 */
#include "thelib/png_optimize.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image/limits.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::thelib::png_optimize::optimize_file;
using dalvern::thelib::png_optimize::optimize_png;
namespace limits = dalvern::thelib::image::limits;

// MV_TEST_SOURCE_DIR has to be defined by the build as a path. The folders used below it are
// `valid`, `corrupt` and `sets`.
const fs::path kFixtures = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "png";

std::string read(const fs::path& p) { return mvtest::read_file(p); }
std::string fixture(const std::string& name) { return read(kFixtures / "valid" / name); }

// A call that succeeds gives "<no error>", which matches no expected message, so a missing refusal
// fails the comparison. Exceptions of other types pass through and fail the test on their own.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// ---- an independent reader of the files under test ---------------------------

uint32_t be32(const std::string& s, size_t pos) {
    // The bytes must be read as unsigned: a plain char of 0x80 or more may be negative and would
    // spread its sign over the higher bytes. 00 00 01 2C gives 256 + 44 = 300. The caller makes
    // sure that four bytes follow `pos`.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One chunk as found in the file, holding copies of its bytes, so it stays valid after the PNG
// string is gone. `crc_ok` tells whether the stored CRC matches the one computed from type and
// data.
struct RawChunk {
    std::string type;
    std::string data;
    bool crc_ok;
};

// Steps over the 8-byte signature without checking it, then from chunk to chunk: 4 bytes of
// length, 4 of type, the data, 4 of CRC, hence 12 + len. The walk ends quietly at the first chunk
// that would run past the end, so a cut file gives the whole chunks before the cut.
std::vector<RawChunk> chunks_of(const std::string& png) {
    std::vector<RawChunk> out;
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const uint32_t len = be32(png, pos);
        if (pos + 12 + len > png.size()) break;
        RawChunk c{png.substr(pos + 4, 4), png.substr(pos + 8, len), false};
        // The CRC covers type and data but not the length field, so the range starts at pos + 4;
        // the stored value follows the data at pos + 8 + len.
        const std::string covered = png.substr(pos + 4, 4 + len);
        c.crc_ok = be32(png, pos + 8 + len) ==
                   crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
        out.push_back(c);
        pos += 12 + len;
    }
    return out;
}

std::vector<std::string> names_of(const std::string& png) {
    std::vector<std::string> names;
    for (const auto& c : chunks_of(png)) names.push_back(c.type);
    return names;
}

// Returns the first chunk of that type, or nullptr. The pointer leads into `list`: when a
// temporary list is passed, it may be used only within the same full expression, as in
// `find_chunk(chunks_of(in), "PLTE")->data`.
const RawChunk* find_chunk(const std::vector<RawChunk>& list, const std::string& type) {
    for (const auto& c : list)
        if (c.type == type) return &c;
    return nullptr;
}

struct Ihdr {
    uint32_t width, height;
    int depth, color_type, interlace;
};

// Reads the fixed 13-byte layout: width at 0, height at 4, depth at 8, colour type at 9,
// interlacing at 12. Bytes 10 and 11, the compression and filter methods, are passed over. A
// missing or odd-sized header throws, so no test goes on with made-up fields.
Ihdr ihdr_of(const std::string& png) {
    const auto list = chunks_of(png);
    const RawChunk* h = find_chunk(list, "IHDR");
    if (!h || h->data.size() != 13) throw std::runtime_error("no IHDR");
    return {be32(h->data, 0), be32(h->data, 4), static_cast<unsigned char>(h->data[8]),
            static_cast<unsigned char>(h->data[9]), static_cast<unsigned char>(h->data[12])};
}

// Four samples per pixel, row after row: sample i belongs to pixel i / 4, channel i % 4.
struct Pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> rgba16;
};

// Decodes with libspng to 16-bit RGBA with tRNS applied. `lenient` accepts wrong
// CRCs and Adler-32 values, as the optimiser does with its input.
std::optional<Pixels> decode16(const std::string& png, bool lenient) {
    // The spng calls return zero on success, so a non-zero result leads to nullopt; the unique_ptr
    // frees the context on each of those early returns.
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(lenient ? SPNG_CTX_IGNORE_ADLER32 : 0),
                                                             spng_ctx_free);
    if (lenient) spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size())) return std::nullopt;
    spng_ihdr h;
    size_t size = 0;
    if (spng_get_ihdr(ctx.get(), &h) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &size)) return std::nullopt;
    Pixels p;
    p.width = h.width;
    p.height = h.height;
    // `size` counts bytes and a sample takes two: a 2 x 2 picture needs 2 * 2 * 4 * 2 = 32 bytes,
    // which is 16 elements.
    p.rgba16.resize(size / 2);
    // Applying tRNS is what lets layouts be compared: an image whose alpha became a key or palette
    // transparency decodes to the same samples as one with an alpha channel.
    if (spng_decode_image(ctx.get(), p.rgba16.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS)) return std::nullopt;
    return p;
}

// Builds a complete chunk with big-endian length and CRC. `type` must have four characters. The
// length counts only the data, so chunk("IEND", "") is 12 bytes long and starts with four zero
// bytes.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((data.size() >> s) & 0xff));
    const std::string covered = type + data;
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
    out += covered;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((crc >> s) & 0xff));
    return out;
}

// Gives the 13 data bytes of an IHDR chunk, without its length, type and CRC. The three closing
// zeros are the compression method, the filter method and no interlacing.
std::string ihdr_data(uint32_t w, uint32_t h, int depth, int ct) {
    std::string d;
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<char>((v >> s) & 0xff));
    d += {static_cast<char>(depth), static_cast<char>(ct), 0, 0, 0};
    return d;
}

// The eight bytes that start a PNG file. The hex escape ends before the P, which is no hex digit.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Compares sizes and samples of two files. Its ASSERTs leave only this function, so a calling loop
// goes on with its next file after a failure.
void expect_same_pixels(const std::string& before_png, const std::string& after_png) {
    const auto before = decode16(before_png, true);
    const auto after = decode16(after_png, false);
    ASSERT_TRUE(before.has_value()) << "the reference decoder refuses the input";
    ASSERT_TRUE(after.has_value()) << "the reference decoder refuses the output";
    EXPECT_EQ(after->width, before->width);
    EXPECT_EQ(after->height, before->height);
    const auto mismatch = std::mismatch(before->rgba16.begin(), before->rgba16.end(), after->rgba16.begin());
    if (mismatch.first != before->rgba16.end()) {
        // Only the first difference is reported. Sample 10, for example, is pixel 2 (10 / 4),
        // channel 2 (10 % 4), which is blue.
        const size_t i = static_cast<size_t>(mismatch.first - before->rgba16.begin());
        ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << *mismatch.first << " became "
                      << *mismatch.second;
    }
}

// A directory is listed in no promised order; sorting gives each run the same sequence of cases.
std::vector<std::string> valid_fixture_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kFixtures / "valid"))
        if (e.path().extension() == ".png") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- the whole corpus ------------------------------------------------------------

TEST(PngOptimizeCorpus, EveryPixelSurvivesAndTheOutputIsWellFormed) {
    // The floor on the count matters: with the fixtures not generated, the loop would have nothing
    // to check and the test would pass.
    const auto names = valid_fixture_names();
    ASSERT_GE(names.size(), 100u) << "run tests/fixtures/png/make_png_fixtures.py";
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string in = fixture(name);
        std::string out;
        // A refusal is recorded and the loop moves on, so one bad fixture does not hide the
        // results of those after it.
        try {
            out = optimize_png(in);
        } catch (const Error& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
        }
        // Every channel of every pixel, colour under zero alpha included.
        expect_same_pixels(in, out);

        const auto list = chunks_of(out);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(out.substr(0, 8), kSignature);
        EXPECT_EQ(list.front().type, "IHDR");
        EXPECT_EQ(list.back().type, "IEND");
        for (const auto& c : list) EXPECT_TRUE(c.crc_ok) << c.type;
        // Only an animation keeps its interlacing: its frames share the header.
        EXPECT_EQ(ihdr_of(out).interlace, name == "animated_interlaced.png" ? 1 : 0);
        // Nothing but IEND's own bytes after the last chunk.
        size_t total = 8;
        // Each chunk takes 12 bytes beside its data. chunks_of stops before bytes that form no
        // whole chunk, so such a tail makes this sum smaller than the file.
        for (const auto& c : list) total += 12 + c.data.size();
        EXPECT_EQ(total, out.size());
    }
}

TEST(PngOptimizeCorpus, OptimisingTwiceIsStable) {
    for (const char* name : {"rgb_8bit.png", "palette_4bit_trns.png", "grey_alpha_16bit_interlaced.png"}) {
        SCOPED_TRACE(name);
        // The first output becomes the second input. This test lets the second run add up to 16
        // bytes; the one over the sets below allows no growth at all.
        const std::string once = optimize_png(fixture(name));
        const std::string twice = optimize_png(once);
        // Already optimal input still gives a complete file, about as large.
        EXPECT_EQ(decode16(twice, false)->rgba16, decode16(once, false)->rgba16);
        EXPECT_LE(twice.size(), once.size() + 16);
    }
}

// ---- the sets of the benchmark ----------------------------------------------------

// Files as people have them: a window screenshot of this application, photos
// saved as PNG by ImageMagick from librsvg's test JPEGs, the desktop's icons at
// every size, and the small files of the fixtures, after the manner of the PNG
// test suite.
std::vector<std::pair<std::string, std::string>> sets_of_files(const fs::path& scratch) {
    // The list depends on the machine: JPEGs and icon folders that are not installed are skipped,
    // while the screenshot and the valid fixtures must be there.
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("window_task_result.png", read(kFixtures / "sets" / "window_task_result.png"));
    const fs::path jpegs = "/usr/libexec/installed-tests/RSVG/fixtures/reftests/svg1.1";
    for (const char* name : {"images/townsville.jpg", "images/image1.jpg", "resources/tree.jpg"}) {
        if (!fs::exists(jpegs / name)) continue;
        // Only the stem of the name is kept: "images/townsville.jpg" becomes townsville.png
        // directly in the scratch folder.
        const fs::path png = scratch / (fs::path(name).stem().string() + ".png");
        const auto run = dalvern::thelib::shell::run_program("convert", {(jpegs / name).string(), png.string()},
                                                              std::chrono::seconds(60));
        EXPECT_TRUE(run.success()) << "convert " << name << ": " << run.stderr_text;
        // A failed conversion has already failed the test through the EXPECT; leaving the file out
        // of the list avoids reading a PNG that may not exist.
        if (run.success()) files.emplace_back(png.filename().string(), read(png));
    }
    for (const char* size : {"16x16", "24x24", "48x48", "96x96", "512x512"}) {
        const fs::path dir = fs::path("/usr/share/icons/Adwaita") / size;
        if (!fs::exists(dir)) continue;
        std::vector<fs::path> icons;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().extension() == ".png") icons.push_back(e.path());
        std::sort(icons.begin(), icons.end());
        // Takes every eighth of the first forty icons in sorted order, at most five per size (0,
        // 8, 16, 24, 32). A folder with ten icons gives numbers 0 and 8.
        for (size_t i = 0; i < icons.size() && i < 40; i += 8)
            files.emplace_back(std::string(size) + "/" + icons[i].filename().string(), read(icons[i]));
    }
    for (const auto& name : valid_fixture_names()) files.emplace_back(name, fixture(name));
    return files;
}

TEST(PngOptimizeSets, EveryPixelSurvivesAndASecondRunNeverGrowsTheFile) {
    mvtest::TempDir scratch;
    const auto files = sets_of_files(scratch.path());
    // Keeps the test from passing on a list that has shrunk because its sources were not found.
    ASSERT_GE(files.size(), 110u);
    for (const auto& [name, input] : files) {
        SCOPED_TRACE(name);
        std::string once;
        try {
            once = optimize_png(input);
        } catch (const Error& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
        }
        expect_same_pixels(input, once);
        // Optimising the output again finds nothing to add: never a larger file.
        const std::string twice = optimize_png(once);
        EXPECT_LE(twice.size(), once.size());
        // Compared with the first output rather than the input: as the input already equals
        // `once`, this also ties `twice` to the input.
        expect_same_pixels(once, twice);
    }
}

// ---- filter choice -------------------------------------------------------------------

// A PNG of 8-bit rows, each filtered with `filter` (0 None, 1 Sub, 2 Up, 4 Paeth),
// compressed by zlib at its best level: what a careful encoder writes.
std::string encode_rows(uint32_t w, uint32_t h, int ct, size_t bpp, const std::vector<std::string>& rows, int filter) {
    // Each row becomes its filter byte followed by the differences from the predicted bytes.
    // `rows` must not be empty and its rows must be equally long, w * bpp bytes, because the row
    // above is indexed by positions in the current one.
    std::string filtered;
    // The row above the first counts as zeros, as the PNG standard asks, so Up leaves the first
    // row unchanged.
    std::string prev(rows[0].size(), '\0');
    for (const auto& row : rows) {
        filtered.push_back(static_cast<char>(filter));
        for (size_t i = 0; i < row.size(); ++i) {
            // a is the byte to the left, b the one above, c the one above left. "Left" means one
            // whole pixel back, so in RGB red is predicted from red; the first `bpp` bytes of a
            // row have no such neighbour and use 0.
            const int a = i >= bpp ? static_cast<unsigned char>(row[i - bpp]) : 0;
            const int b = static_cast<unsigned char>(prev[i]);
            const int c = i >= bpp ? static_cast<unsigned char>(prev[i - bpp]) : 0;
            int predicted = 0;
            if (filter == 1) predicted = a;
            if (filter == 2) predicted = b;
            if (filter == 4) {
                // Paeth picks the neighbour closest to a + b - c. With a = 10, b = 20, c = 10 the
                // estimate is 20, the distances are 10, 0 and 10, and b wins. Ties go to a, then
                // b, then c; a decoder breaks them in this order, so any other would give back
                // different pixels.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The difference wraps modulo 256: 5 - 250 = -245 is stored as 11, and a decoder gets
            // 250 + 11 = 261, which is 5 again.
            filtered.push_back(static_cast<char>(static_cast<unsigned char>(row[i]) - predicted));
        }
        // Prediction works on the unfiltered bytes, so the row itself is kept here and not what
        // was just written.
        prev = row;
    }
    // compressBound gives room for the worst case. compress2 then sets `size` to the bytes really
    // written, and the string is cut to that length; without the cut, unused bytes would end up in
    // IDAT.
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(filtered.data()),
              static_cast<uLong>(filtered.size()), 9);
    z.resize(size);
    return kSignature + chunk("IHDR", ihdr_data(w, h, 8, ct)) + chunk("IDAT", z) + chunk("IEND", "");
}

// The rows of a picture of w x h pixels whose bytes `pixel` gives for (x, y).
std::vector<std::string> rows_of(uint32_t w, uint32_t h, const std::function<std::string(uint32_t, uint32_t)>& pixel) {
    // `pixel` has to return the same number of bytes for each position, the `bpp` that is passed
    // to encode_rows, so that all rows have one length.
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < h; ++y) {
        std::string row;
        for (uint32_t x = 0; x < w; ++x) row += pixel(x, y);
        rows.push_back(row);
    }
    return rows;
}

TEST(PngOptimizeFilters, GradientsComeOutNoLargerThanTheirInput) {
    // Smooth ramps make the per-row heuristics tie between filters; falling back
    // to None there made a 256 x 256 vertical gradient three times its size.
    constexpr uint32_t n = 256;
    // Each input is written with a filter that suits its ramp: Up where values change downwards,
    // Sub along the row, Paeth where both happen. That makes the size of the input a demanding
    // limit for the output.
    struct Case {
        const char* name;
        int ct;
        size_t bpp;
        int filter;                                     // of the input
        std::function<std::string(uint32_t, uint32_t)> pixel;  // the bytes of (x, y)
    };
    // With n = 256 the coordinates fit a byte exactly, and the diagonal ends at (255 + 255) / 2 =
    // 255, so no ramp wraps around.
    const Case cases[] = {
        {"vertical grey", 0, 1, 2, [](uint32_t, uint32_t y) { return std::string(1, char(y)); }},
        {"horizontal grey", 0, 1, 1, [](uint32_t x, uint32_t) { return std::string(1, char(x)); }},
        {"diagonal grey", 0, 1, 4, [](uint32_t x, uint32_t y) { return std::string(1, char((x + y) / 2)); }},
        {"vertical rgb", 2, 3, 2, [](uint32_t, uint32_t y) { return std::string(3, char(y)); }},
        {"rgb ramps", 2, 3, 4,
         [](uint32_t x, uint32_t y) { return std::string{char(x), char(y), char((x + y) / 2)}; }},
        {"rgba ramps", 6, 4, 4,
         [](uint32_t x, uint32_t y) { return std::string{char(x), char(y), char(128), char(255 - x)}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> rows = rows_of(n, n, c.pixel);
        const std::string input = encode_rows(n, n, c.ct, c.bpp, rows, c.filter);
        const std::string out = optimize_png(input);
        EXPECT_LE(out.size(), input.size());
        EXPECT_EQ(decode16(out, false)->rgba16, decode16(input, false)->rgba16);
        // The same picture written with no filter at all comes out as small.
        const std::string unfiltered = encode_rows(n, n, c.ct, c.bpp, rows, 0);
        // The limit is still the well filtered input, not `unfiltered`: a good result must not
        // depend on being handed good filters.
        EXPECT_LE(optimize_png(unfiltered).size(), input.size());
    }
}

TEST(PngOptimizeFilters, LargeGradientsComeOutNoLargerThanTheBestSingleFilter) {
    // Ramps and bands the size of a wallpaper: a quick compression ranks their
    // filters a quarter off, and libdeflate alone parses them a fifth worse than
    // the zlib library does.
    constexpr uint32_t w = 1024, h = 768;
    struct Case {
        const char* name;
        std::function<std::string(uint32_t, uint32_t)> pixel;
    };
    // The ramps run over the whole byte range: x = 1023 gives 1023 * 255 / 1023 = 255, and the sum
    // reaches 1023 + 767 = 1790 = w + h - 2. Multiplying first keeps the steps that an early
    // integer division would lose. The bands end at 767 / 3 = 255, so they have exactly 256
    // colours and just fit a palette.
    const Case cases[] = {
        {"rgb ramps", [](uint32_t x, uint32_t y) {
             return std::string{char(x * 255 / (w - 1)), char(y * 255 / (h - 1)), char((x + y) * 255 / (w + h - 2))};
         }},
        {"bands three rows high", [](uint32_t, uint32_t y) { return std::string{char(y / 3), char(y / 3), char(128)}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> rows = rows_of(w, h, c.pixel);
        // Becomes the smallest file that one filter for all rows gives, over four true-colour
        // encodings and, where the colours allow it, four palette ones.
        size_t best_single = SIZE_MAX;
        for (int filter : {0, 1, 2, 4}) best_single = std::min(best_single, encode_rows(w, h, 2, 3, rows, filter).size());
        // Few colours: the same with a palette.
        std::map<std::string, char> colours;
        // Collecting stops at the 257th colour: a size of 257 means "too many for a palette", and
        // no time goes into counting the rest.
        for (const auto& row : rows)
            for (size_t i = 0; i < row.size() && colours.size() <= 256; i += 3) colours.emplace(row.substr(i, 3), 0);
        if (colours.size() <= 256) {
            std::string plte;
            // The index is taken before the colour is appended, so it equals the number of entries
            // already written: with 6 bytes in `plte` the next colour gets index 2. The map's
            // sorted order thus becomes the order of the palette.
            for (auto& [rgb, index] : colours) {
                index = static_cast<char>(plte.size() / 3);
                plte += rgb;
            }
            std::vector<std::string> indices;
            for (const auto& row : rows) {
                std::string r;
                // The lookup finds each colour: with at most 256 of them the scan above ran over
                // all pixels.
                for (size_t i = 0; i < row.size(); i += 3) r += colours[row.substr(i, 3)];
                indices.push_back(r);
            }
            for (int filter : {0, 1, 2, 4}) {
                std::string png = encode_rows(w, h, 3, 1, indices, filter);
                // 33 is 8 bytes of signature plus 12 + 13 for IHDR. PLTE has to come before IDAT,
                // or a decoder meets indices without colours.
                png.insert(33, chunk("PLTE", plte));  // after the signature and IHDR
                best_single = std::min(best_single, png.size());
            }
        }
        // The input is written with Sub in both cases, whichever filter gave the smallest file, so
        // the optimiser has to find the better choice itself.
        const std::string input = encode_rows(w, h, 2, 3, rows, 1);
        const std::string out = optimize_png(input);
        EXPECT_LE(out.size(), best_single);
        EXPECT_EQ(decode16(out, false)->rgba16, decode16(input, false)->rgba16);
    }
}

// ---- reductions --------------------------------------------------------------------

struct LayoutCase {
    // A file name in the folder of valid fixtures.
    const char* file;
    std::set<std::pair<int, int>> allowed;  // (colour type, bit depth)
    // Left empty where the allowed layouts differ in this: a palette keeps its transparency in
    // tRNS, grey with alpha needs no such chunk.
    std::optional<bool> trns;                // a tRNS chunk in the output
};

// The colour types are 0 grey, 2 RGB, 3 palette, 4 grey with alpha and 6 RGBA; {3, 2} is a palette
// with 2-bit indices. Where several pairs are listed, any of them passes.
TEST(PngOptimizeReductions, LayoutOfTheOutput) {
    // For the cases with keys: a tRNS key makes all pixels of its colour transparent. It can
    // replace an alpha channel only if the transparent pixels share one colour and no opaque pixel
    // has it; otherwise alpha has to stay in a channel or a palette.
    const std::vector<LayoutCase> cases = {
        // 16 bits only when the values need them.
        {"grey_16bit.png", {{0, 16}}, false},
        {"grey_16bit_fits_8bit.png", {{0, 8}, {3, 8}}, false},
        {"rgb_16bit.png", {{2, 16}}, false},
        {"rgb_16bit_fits_8bit.png", {{2, 8}, {3, 8}}, false},
        {"rgba_16bit_fits_8bit.png", {{6, 8}}, false},
        {"rgba_16bit_colour_under_zero_alpha.png", {{6, 16}}, false},
        // Grey values that fit fewer bits.
        {"grey_8bit_fits_1bit.png", {{0, 1}, {3, 1}}, false},
        {"grey_8bit_fits_2bit.png", {{0, 2}, {3, 2}}, false},
        {"grey_8bit_fits_4bit.png", {{0, 4}, {3, 4}}, false},
        {"palette_4bit_grey_entries.png", {{0, 4}, {3, 4}}, false},
        // Colour to grey, alpha removed, palettes.
        {"rgb_8bit_grey.png", {{0, 8}, {3, 8}}, false},
        {"rgba_8bit_opaque.png", {{2, 8}}, false},
        {"rgba_8bit_grey_opaque.png", {{0, 8}, {3, 8}}, false},
        {"rgba_8bit_grey.png", {{4, 8}}, false},
        {"grey_alpha_8bit_opaque.png", {{0, 8}, {3, 8}}, false},
        {"rgb_8bit_two_colours.png", {{0, 1}, {3, 1}}, false},
        {"rgb_8bit_one_colour.png", {{3, 1}, {2, 8}}, false},
        {"rgb_8bit_all_white.png", {{0, 1}, {3, 1}}, false},
        {"rgba_16bit_all_white.png", {{0, 1}, {3, 1}}, false},
        {"rgb_8bit_few_colours.png", {{3, 2}}, false},
        {"rgba_8bit_few_colours_alpha.png", {{3, 2}}, true},
        {"palette_8bit_unused_entries.png", {{3, 2}}, false},
        {"palette_8bit_duplicate_entries.png", {{3, 1}, {0, 1}}, false},
        // Binary alpha over one colour becomes a tRNS key.
        {"rgba_8bit_binary_alpha_one_colour.png", {{2, 8}}, true},
        {"grey_alpha_8bit_binary_alpha_one_colour.png", {{0, 8}, {3, 8}}, true},
        // Colour under zero alpha keeps the alpha channel (or a palette).
        {"rgba_8bit_colour_under_zero_alpha.png", {{6, 8}}, false},
        {"grey_alpha_8bit_colour_under_zero_alpha.png", {{4, 8}}, false},
        {"rgba_8bit_few_colours_under_zero_alpha.png", {{3, 2}}, true},
        {"rgba_8bit_transparent_colour_also_opaque.png", {{3, 1}, {4, 8}}, std::nullopt},
        // Keys: kept when used, dropped when no pixel or no sample can match them.
        {"rgb_8bit_trns_key.png", {{2, 8}}, true},
        {"rgb_16bit_trns_key.png", {{2, 16}}, true},
        {"rgb_8bit_trns_key_unused.png", {{2, 8}}, false},
        {"grey_8bit_trns_key_out_of_range.png", {{0, 8}, {3, 8}}, false},
        {"rgb_8bit_trns_wrong_length.png", {{2, 8}}, false},
        {"palette_8bit_trns_longer_than_palette.png", {{3, 1}, {0, 1}}, false},
        // Pixels naming missing palette entries: the layout stays as it was.
        {"palette_2bit_index_past_palette.png", {{3, 2}}, false},
        // An animation keeps the layout its frames are coded in.
        {"animated.png", {{0, 8}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = optimize_png(fixture(c.file));
        const Ihdr h = ihdr_of(out);
        EXPECT_TRUE(c.allowed.count({h.color_type, h.depth})) << "got colour type " << h.color_type << " depth " << h.depth;
        // Asks whether there is an expectation at all, not whether it is true: `false` is a real
        // expectation, namely that no tRNS is written.
        if (c.trns) {
            EXPECT_EQ(find_chunk(chunks_of(out), "tRNS") != nullptr, *c.trns);
        }
    }
}

TEST(PngOptimizeReductions, PaletteEntriesBeyondThePixelsStayWhenIndicesOverflow) {
    // The pixels use indices 2 and 3 of a two-entry palette: decoders show those
    // as black, and the output must make them do the same.
    const auto out = chunks_of(optimize_png(fixture("palette_2bit_index_past_palette.png")));
    const auto in = chunks_of(fixture("palette_2bit_index_past_palette.png"));
    // Equal bytes rule out added entries too; a third entry would give index 2 a colour it did not
    // have in the input.
    EXPECT_EQ(find_chunk(out, "PLTE")->data, find_chunk(in, "PLTE")->data);
}

TEST(PngOptimizeReductions, PaletteTransparencyIsTrimmedToTheTransparentEntries) {
    const auto list = chunks_of(optimize_png(fixture("rgba_8bit_few_colours_alpha.png")));
    // Four colours, two of them not opaque: those come first, tRNS holds just them.
    ASSERT_NE(find_chunk(list, "tRNS"), nullptr);
    // tRNS holds one alpha byte per palette entry, counted from entry 0, and entries beyond its
    // end are opaque. With the two transparent entries in front, 2 bytes are enough; the palette
    // is 4 * 3 = 12 bytes.
    EXPECT_EQ(find_chunk(list, "tRNS")->data.size(), 2u);
    EXPECT_EQ(find_chunk(list, "PLTE")->data.size(), 12u);
}

// ---- chunks ------------------------------------------------------------------------

std::string inflate_all(const std::string& z) {
    // Results of up to 1 MiB fit. A longer one makes uncompress fail and gives "<bad stream>", as
    // a damaged stream does.
    std::string out(1 << 20, '\0');
    uLongf n = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK)
        return "<bad stream>";
    out.resize(n);
    return out;
}

// The profile of an iCCP chunk, inflated.
std::string profile_of(const RawChunk& c) {
    // The chunk is a name, a zero byte, one byte for the compression method and then the zlib
    // stream, which therefore starts at nul + 2: for a four-letter name, at byte 6. Name and
    // inflated profile are joined so that one comparison covers both.
    const size_t nul = c.data.find('\0');
    return c.data.substr(0, nul) + "|" + inflate_all(c.data.substr(nul + 2));
}

TEST(PngOptimizeChunks, MetadataIsKeptInPlace) {
    const std::string in = fixture("metadata_rgb_8bit.png");
    const std::string out = optimize_png(in);
    // The layout is pinned first, because what bKGD and sBIT mean depends on colour type and
    // depth; their bytes can be expected unchanged only if those two are.
    ASSERT_EQ(ihdr_of(out).color_type, 2);
    ASSERT_EQ(ihdr_of(out).depth, 8);
    // Same layout: every chunk stays, in its place, with its bytes (the profile
    // may be recompressed).
    const std::vector<std::string> expected = {"IHDR", "gAMA", "cHRM", "iCCP", "sBIT", "tEXt", "zTXt", "iTXt", "prIv",
                                               "bKGD", "pHYs", "sPLT", "tIME", "IDAT", "tEXt", "eXIf", "IEND"};
    // The list also fixes the order, including the second tEXt and the eXIf that stay behind IDAT.
    EXPECT_EQ(names_of(out), expected);
    const auto a = chunks_of(in);
    const auto b = chunks_of(out);
    // The EXPECT above does not stop the test, so both lengths bound the loop. Pairing by index
    // relies on the two files having the same sequence of chunks.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // IDAT holds newly compressed pixels, and the header's colour type and depth were checked
        // above.
        if (a[i].type == "IDAT" || a[i].type == "IHDR") continue;
        SCOPED_TRACE(a[i].type);
        if (a[i].type == "iCCP") {
            EXPECT_EQ(profile_of(b[i]), profile_of(a[i]));
            EXPECT_LT(b[i].data.size(), a[i].data.size()) << "the profile was stored at level 1";
        } else {
            EXPECT_EQ(b[i].data, a[i].data);
        }
    }
}

TEST(PngOptimizeChunks, BackgroundSignificantBitsAndHistogramGoWhenTheLayoutChanges) {
    {
        // The expected list is that of the test above without sBIT and bKGD. sBIT has one byte per
        // channel, four for RGBA and three for RGB, so its old bytes would not fit the new layout.
        SCOPED_TRACE("opaque RGBA written as RGB");
        const std::string out = optimize_png(fixture("metadata_rgba_8bit_opaque.png"));
        ASSERT_EQ(ihdr_of(out).color_type, 2);
        const std::vector<std::string> expected = {"IHDR", "gAMA", "cHRM", "iCCP", "tEXt", "zTXt", "iTXt", "prIv",
                                                   "pHYs", "sPLT", "tIME", "IDAT", "tEXt", "eXIf", "IEND"};
        EXPECT_EQ(names_of(out), expected);
    }
    {
        SCOPED_TRACE("8-bit palette written at 2 bits");
        // Going from 8 to 2 bits leaves room for four palette entries at most, while hIST counts
        // pixels per entry of the old palette.
        const std::string out = optimize_png(fixture("metadata_palette_hist.png"));
        ASSERT_EQ(ihdr_of(out).depth, 2);
        const std::vector<std::string> expected = {"IHDR", "PLTE", "tEXt", "IDAT", "IEND"};
        EXPECT_EQ(names_of(out), expected);
    }
}

TEST(PngOptimizeChunks, BackgroundFollowsItsColourWhenThePaletteIsReordered) {
    const std::string in = fixture("metadata_palette_reordered.png");
    const std::string out = optimize_png(in);
    ASSERT_EQ(ihdr_of(out).color_type, 3);
    ASSERT_EQ(ihdr_of(out).depth, 8);
    const auto a = chunks_of(in);
    const auto b = chunks_of(out);
    const std::string old_palette = find_chunk(a, "PLTE")->data;
    const std::string new_palette = find_chunk(b, "PLTE")->data;
    // Guards the meaning of the test: with an unchanged palette, a bKGD copied blindly would pass
    // as well.
    ASSERT_NE(new_palette, old_palette);
    ASSERT_NE(find_chunk(b, "bKGD"), nullptr);
    // In a palette image bKGD is a single byte, an index. It is read as unsigned, since an index
    // above 127 could otherwise turn negative.
    const auto old_index = static_cast<unsigned char>(find_chunk(a, "bKGD")->data[0]);
    const auto new_index = static_cast<unsigned char>(find_chunk(b, "bKGD")->data[0]);
    // The colours are compared, not the indices. An entry takes three bytes, so index 5 names
    // bytes 15 to 17 of PLTE.
    EXPECT_EQ(new_palette.substr(3 * new_index, 3), old_palette.substr(3 * old_index, 3));
    // Frequencies per entry no longer match the entries.
    EXPECT_EQ(find_chunk(b, "hIST"), nullptr);
}

TEST(PngOptimizeChunks, SuggestedPaletteOfATrueColourImageStays) {
    const std::string in = fixture("rgb_8bit_suggested_palette.png");
    const auto out = chunks_of(optimize_png(in));
    // In a true-colour image PLTE is only a suggestion for displays with few colours; the pixels
    // do not refer to it. The check therefore makes sense only while the colour type is 2.
    ASSERT_EQ(ihdr_of(optimize_png(in)).color_type, 2);
    ASSERT_NE(find_chunk(out, "PLTE"), nullptr);
    EXPECT_EQ(find_chunk(out, "PLTE")->data, find_chunk(chunks_of(in), "PLTE")->data);
}

TEST(PngOptimizeChunks, AnimationChunksAreKeptAsTheyWere) {
    for (const char* name : {"animated.png", "animated_interlaced.png"}) {
        SCOPED_TRACE(name);
        const std::string in = fixture(name);
        const auto a = chunks_of(in);
        const auto b = chunks_of(optimize_png(in));
        // Frame data in fdAT is coded in the colour type, depth and interlacing of the shared
        // IHDR. Unchanged payloads are readable only under an unchanged header, which is why
        // interlacing is compared as well.
        std::vector<RawChunk> frames_in, frames_out;
        for (const auto& c : a)
            if (c.type == "acTL" || c.type == "fcTL" || c.type == "fdAT") frames_in.push_back(c);
        for (const auto& c : b)
            if (c.type == "acTL" || c.type == "fcTL" || c.type == "fdAT") frames_out.push_back(c);
        // Has to be an ASSERT: the loop below indexes both lists by the same number.
        ASSERT_EQ(frames_out.size(), frames_in.size());
        for (size_t i = 0; i < frames_in.size(); ++i) EXPECT_EQ(frames_out[i].data, frames_in[i].data);
        EXPECT_EQ(ihdr_of(optimize_png(in)).interlace, ihdr_of(in).interlace);
    }
}

TEST(PngOptimizeChunks, UnknownCriticalChunksKeepTheLayout) {
    // An interlaced 8-bit grey image that could be written at fewer bits, with a
    // critical chunk nobody knows: its meaning may depend on the layout.
    const std::string base = fixture("grey_8bit_interlaced.png");
    // Byte 33 is the end of IHDR. The capital first letter of the type marks a chunk as critical:
    // a reader that does not know it may not just ignore it.
    const std::string in = base.substr(0, 33) + chunk("QUUX", "layout bound") + base.substr(33);
    const std::string out = optimize_png(in);
    const Ihdr a = ihdr_of(in), b = ihdr_of(out);
    EXPECT_EQ(b.color_type, a.color_type);
    EXPECT_EQ(b.depth, a.depth);
    EXPECT_EQ(b.interlace, 1);
    ASSERT_NE(find_chunk(chunks_of(out), "QUUX"), nullptr);
    EXPECT_EQ(find_chunk(chunks_of(out), "QUUX")->data, "layout bound");
    // Without the chunk the same image is de-interlaced.
    EXPECT_EQ(ihdr_of(optimize_png(base)).interlace, 0);
}

TEST(PngOptimizeChunks, WrongChecksumsAreRepaired) {
    for (const char* name : {"bad_crc_idat.png", "bad_crc_ihdr.png", "bad_crc_text.png", "bad_crc_iend.png"}) {
        SCOPED_TRACE(name);
        const auto in = chunks_of(fixture(name));
        // Makes sure that the fixture really carries a wrong CRC; otherwise correct ones in the
        // output would prove nothing.
        EXPECT_TRUE(std::any_of(in.begin(), in.end(), [](const RawChunk& c) { return !c.crc_ok; }));
        const auto out = chunks_of(optimize_png(fixture(name)));
        for (const auto& c : out) EXPECT_TRUE(c.crc_ok) << c.type;
    }
    // The damaged text chunk is kept with its data.
    const auto out = chunks_of(optimize_png(fixture("bad_crc_text.png")));
    ASSERT_NE(find_chunk(out, "tEXt"), nullptr);
    // The length is given because the text contains a zero byte, at which the string would
    // otherwise end: 5 + 1 + 7 = 13.
    EXPECT_EQ(find_chunk(out, "tEXt")->data, std::string("Title\0damaged", 13));
}

// ---- refusals -----------------------------------------------------------------------

TEST(PngOptimizeErrors, DamagedFilesAreRefusedWithTheirMessage) {
    // Maps each damaged fixture to the whole message it must produce.
    const std::map<std::string, std::string> cases = {
        {"empty.png", "Not a PNG file: too small"},
        {"seven_bytes.png", "Not a PNG file: too small"},
        {"photo.png", "Invalid header detected; Not a PNG file"},
        {"text_file.png", "Invalid header detected; Not a PNG file"},
        {"truncated_in_idat.png", "Missing data in the file; the file is truncated"},
        {"truncated_after_signature.png", "Missing data in the file; the file is truncated"},
        {"idat_stream_cut.png", "Missing data in the file; the file is truncated"},
        {"idat_too_few_rows.png", "Missing data in the file; the file is truncated"},
        {"huge_dimensions.png", limits::pixel_message(2147483647, 2147483647, limits::kDefaultMaxPixels)},
        {"idat_bad_deflate.png", "Invalid data found; unable to read PNG file"},
        {"idat_bad_zlib_header.png", "Invalid data found; unable to read PNG file"},
        {"bad_filter_type.png", "Invalid data found; unable to read PNG file"},
        {"chunk_length_too_large.png", "Invalid data found; unable to read PNG file"},
        {"chunk_type_not_letters.png", "Invalid data found; unable to read PNG file"},
        {"missing_ihdr.png", "Missing IHDR chunk"},
        {"ihdr_bad_depth.png", "Invalid IHDR chunk"},
        {"ihdr_zero_width.png", "Invalid IHDR chunk"},
        {"ihdr_short.png", "Invalid IHDR chunk"},
        {"palette_missing_plte.png", "Missing PLTE chunk"},
        {"palette_bad_plte_length.png", "Invalid PLTE chunk"},
        {"missing_idat.png", "Missing IDAT chunk"},
    };
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(kFixtures / "corrupt")) {
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        // Stops here for an unlisted file, as `cases.at` below would throw without naming the
        // reason.
        ASSERT_TRUE(cases.count(name)) << "no expectation for this fixture";
        EXPECT_EQ(error_of([&] { optimize_png(read(e.path())); }), cases.at(name));
        ++files;
    }
    // Together with the ASSERT above this makes folder and table match both ways: an entry whose
    // file is gone leaves the count too low.
    EXPECT_EQ(files, cases.size());
}

TEST(PngOptimizeErrors, SizesAreCheckedBeforeAnythingIsAllocated) {
    // The IDAT filler is no zlib stream: its first two bytes, 0x7878 = 30840, are not a multiple
    // of 31 as a zlib header must be. An answer about size or missing data therefore does not come
    // from inflating it.
    const std::string head = kSignature + chunk("IHDR", ihdr_data(20000, 20000, 16, 6));
    const std::string plenty = head + chunk("IDAT", std::string(4 << 20, 'x')) + chunk("IEND", "");
    const std::string little = head + chunk("IDAT", std::string(100, 'x')) + chunk("IEND", "");
    // 400 megapixels are over the pixel limit: refused by that setting, whatever data follows.
    for (const std::string* png : {&plenty, &little})
        EXPECT_EQ(error_of([&] { optimize_png(*png); }), limits::pixel_message(20000, 20000, limits::kDefaultMaxPixels));
    // Under a higher limit, 20000 x 20000 RGBA at 16 bits still needs 3.2 GB:
    // refused for its size, at once, once there is enough compressed data to
    // make the claim possible; with a little data the claim is plainly missing data.
    const mvtest::ScopedEnv higher(limits::kMaxPixelsVar, "1000000000");
    // Deflate shrinks data by a factor of about 1032 at most. 4 MiB could thus stand for some 4.3
    // GB, enough for the 3.2 GB claimed, while 100 bytes could give only about 100 kB.
    EXPECT_EQ(error_of([&] { optimize_png(plenty); }), "Image too large to optimise: 20000x20000 pixels");
    EXPECT_EQ(error_of([&] { optimize_png(little); }), "Missing data in the file; the file is truncated");
}

TEST(PngOptimizeErrors, RunningOutOfMemoryIsAnError) {
    // In a fresh process whose address space is capped below what a 400 MB image
    // needs, the optimiser answers with a message instead of dying.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT runs this only in the child process, so neither the memory cap nor the variable
    // reaches the other tests. It must end in std::exit, because the exit code is the only verdict
    // the parent sees.
    const auto run = [] {
        // 20000 x 20000 grey pixels, all zero, compressed without holding them.
        std::string stream(1 << 20, '\0');
        // Zeroed so that the allocator fields are null, which makes zlib use its own default
        // allocation.
        z_stream zs{};
        deflateInit(&zs, 9);
        // One filter byte, 0 for None, and 20000 pixels of one byte each.
        const std::string row(20001, '\0');
        std::string idat;
        for (int y = 0; y < 20000; ++y) {
            // zlib only reads through next_in, so casting away const does no harm to `row`.
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
            zs.avail_in = static_cast<uInt>(row.size());
            // A completely filled output buffer means that more may be waiting, so deflate is
            // called again until it leaves space. Stopping earlier would lose compressed bytes.
            do {
                zs.next_out = reinterpret_cast<Bytef*>(stream.data());
                zs.avail_out = static_cast<uInt>(stream.size());
                // Only the last row closes the stream; finishing earlier would leave later rows
                // without a place in it.
                deflate(&zs, y == 19999 ? Z_FINISH : Z_NO_FLUSH);
                idat.append(stream.data(), stream.size() - zs.avail_out);
            } while (zs.avail_out == 0);
        }
        deflateEnd(&zs);
        // Built before the cap is set, so the memory for preparing the input does not count
        // against the part under test.
        const std::string png =
            kSignature + chunk("IHDR", ihdr_data(20000, 20000, 8, 0)) + chunk("IDAT", idat) + chunk("IEND", "");
        struct rlimit limit {};
        getrlimit(RLIMIT_AS, &limit);
        // Only the soft limit changes; the hard one keeps the value just read. 256 MiB are
        // 268,435,456 bytes, less than the 400,000,000 one-byte pixels.
        limit.rlim_cur = 256u << 20;
        setrlimit(RLIMIT_AS, &limit);
        // 400 megapixels are over the default pixel limit: lift it, so that the memory runs out.
        setenv("MERROWVANE_IMAGE_MAX_PIXELS", "1000000000", 1);
        std::exit(error_of([&] { optimize_png(png); }) == "Not enough memory to optimise the image" ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// ---- files ---------------------------------------------------------------------------

void set_times(const fs::path& p, time_t atime, time_t mtime) {
    // Both times carry nanoseconds, so copying only whole seconds would show in the comparison of
    // tv_nsec.
    const struct timespec t[2] = {{atime, 123456789}, {mtime, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// After a failed call the result is all zeros and the failure is recorded. EXPECT is used because
// an ASSERT cannot leave a function that returns a value.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

// Sorted, so that it can be compared with a fixed list. The tests use it to show that no helper
// file stays in the folder.
std::vector<std::string> folder_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PngOptimizeFile, OutputGetsTheInputsPermissionsAndTimes) {
    mvtest::TempDir dir;
    const fs::path in = dir.write("in.png", fixture("rgba_8bit_opaque.png"));
    const fs::path out = dir.path() / "out.png";
    // Mode and times are set after the file is written, since writing would move the modification
    // time again.
    ASSERT_EQ(::chmod(in.c_str(), 0640), 0);
    set_times(in, 1000000000, 1200000000);
    optimize_file(in.string(), out.string());

    // Taken before the output is read below, because reading may change its access time.
    const auto st = stat_of(out);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(decode16(read(out), false)->rgba16, decode16(read(in), false)->rgba16);
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
}

TEST(PngOptimizeFile, ReplacesAnExistingOutput) {
    mvtest::TempDir dir;
    const fs::path in = dir.write("in.png", fixture("grey_8bit.png"));
    const fs::path out = dir.write("out.png", "old content");
    // An ordinary user cannot open a 0444 file for writing. The output has to be replaced all the
    // same, and ends with the mode of the input, not with 0444.
    ASSERT_EQ(::chmod(out.c_str(), 0444), 0);
    optimize_file(in.string(), out.string());
    EXPECT_EQ(read(out).substr(0, 8), kSignature);
    EXPECT_EQ(stat_of(out).st_mode & 07777, stat_of(in).st_mode & 07777);
}

TEST(PngOptimizeFile, SamePathIsRewrittenInPlaceKeepingModeAndTime) {
    mvtest::TempDir dir;
    const std::string original = fixture("idat_stored_blocks.png");
    const fs::path p = dir.write("image.png", original);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    set_times(p, 1100000000, 1300000000);
    optimize_file(p.string(), p.string());

    // The comparison uses `original` from memory, as the file on disk has been overwritten by now.
    const std::string now = read(p);
    EXPECT_LT(now.size(), original.size());
    EXPECT_EQ(decode16(now, false)->rgba16, decode16(original, false)->rgba16);
    const auto st = stat_of(p);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"image.png"});
}

TEST(PngOptimizeFile, FailuresLeaveEveryFileAsItWas) {
    mvtest::TempDir dir;
    const std::string damaged = read(kFixtures / "corrupt" / "idat_stream_cut.png");
    const fs::path in = dir.write("in.png", damaged);
    // The text is no PNG, so even a partly written output would be noticed.
    const fs::path out = dir.write("out.png", "previous output");
    EXPECT_EQ(error_of([&] { optimize_file(in.string(), out.string()); }),
              "Missing data in the file; the file is truncated");
    EXPECT_EQ(read(out), "previous output");
    // In place: the damaged input itself is not touched.
    EXPECT_EQ(error_of([&] { optimize_file(in.string(), in.string()); }),
              "Missing data in the file; the file is truncated");
    EXPECT_EQ(read(in), damaged);
    // Checked after both failures, so a helper file left by either of them would appear here.
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
}

TEST(PngOptimizeFile, PathErrors) {
    mvtest::TempDir dir;
    const fs::path in = dir.write("in.png", fixture("grey_8bit.png"));
    // The path does not exist, so the call fails on the first look at the input; the number in the
    // message is Linux's ENOENT.
    const std::string missing_in = (dir.path() / "none.png").string();
    EXPECT_EQ(error_of([&] { optimize_file(missing_in, (dir.path() / "o.png").string()); }),
              "Unable to read metadata from input file \"" + missing_in + "\": No such file or directory (os error 2)");

    // Quotes inside the path appear escaped with a backslash, as the message itself puts the path
    // in quotes. The message for a failed write further down has no quotes around its path.
    const std::string quoted = (dir.path() / "a \"b\".png").string();
    EXPECT_EQ(error_of([&] { optimize_file(quoted, (dir.path() / "o.png").string()); }),
              "Unable to read metadata from input file \"" + (dir.path() / "a \\\"b\\\".png").string() +
                  "\": No such file or directory (os error 2)");

    // A folder exists, so reading its metadata succeeds and the failure comes one step later, with
    // a different message and EISDIR, 21.
    const fs::path folder = dir.mkdir("folder.png");
    EXPECT_EQ(error_of([&] { optimize_file(folder.string(), (dir.path() / "o.png").string()); }),
              "Unable to read input file \"" + folder.string() + "\": Is a directory (os error 21)");

    // Missing folders are not created.
    const std::string nested = (dir.path() / "no" / "such" / "out.png").string();
    EXPECT_EQ(error_of([&] { optimize_file(in.string(), nested); }),
              "Unable to write to file " + nested + ": No such file or directory (os error 2)");
    // Even the first missing folder must not appear, which rules out one that was created and then
    // left behind by the failed write.
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// ---- concurrency ------------------------------------------------------------------------

TEST(PngOptimizeConcurrency, ParallelCallsGiveTheSameBytesAsSerialOnes) {
    const std::vector<std::string> names = {"rgb_16bit.png", "palette_8bit_256_colours.png", "photo_like_rgb.png",
                                            "rgba_8bit_interlaced.png", "grey_1bit.png", "metadata_rgb_8bit.png"};
    std::vector<std::string> serial;
    // The serial results are complete before any parallel call starts, so they serve as an
    // undisturbed reference.
    for (const auto& n : names) serial.push_back(optimize_png(fixture(n)));
    std::vector<std::future<std::string>> running;
    // Three rounds over six names give 18 calls at once, with the same file in work several times.
    // std::launch::async matters: the default policy may put a call off until get() and so run
    // them one after another.
    for (int round = 0; round < 3; ++round)
        for (const auto& n : names)
            running.push_back(std::async(std::launch::async, [n] { return optimize_png(fixture(n)); }));
    // The futures were queued round by round in the order of `names`, so number 13 belongs to name
    // 13 % 6 = 1.
    for (size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i].get(), serial[i % names.size()]) << names[i % names.size()];
}

}  // namespace
