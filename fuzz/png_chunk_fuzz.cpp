// libFuzzer target for the PNG optimiser's reading side: the chunk parser, the
// header, palette and transparency readers and the image data decoder (inflate,
// unfiltering, Adam7). When the input decodes to a small image, the whole
// optimisation runs as well and its output must decode to exactly the same
// 16-bit RGBA pixels with every CRC right. dalvern::Error is the expected way to
// refuse an input; a crash, a sanitizer report, any other exception or a changed
// pixel is a finding. Seeds: tests/fixtures/png/valid and tests/fixtures/png/corrupt.
#include "thelib/base/error.h"
#include "thelib/png_optimize.h"
#include "thelib/png_optimize/chunks.h"
#include "thelib/png_optimize/pixels.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace chunks = dalvern::thelib::png_optimize::chunks;
namespace pimg = dalvern::thelib::png_optimize::pixels;

// Larger images are only decoded: the level-11 compression would slow the run.
constexpr uint64_t kMaxOptimisedPixels = 4096;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "png_chunk_fuzz: %s\n", what);
    std::abort();
}

std::vector<uint16_t> pixels_of(const pimg::Image& img) {
    std::vector<uint16_t> all(size_t{4} * img.width * img.height);
    for (size_t y = 0; y < img.height; ++y) pimg::expand_row_rgba16(img, y, all.data() + y * 4 * img.width);
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    pimg::Image image;
    try {
        const auto list = chunks::parse_chunks(input);
        image = pimg::decode(list);
    } catch (const dalvern::Error&) {
        return 0;
    }
    if (image.pixels.size() != image.stride * image.height) finding("decoded buffer has the wrong size");
    if (uint64_t{image.width} * image.height > kMaxOptimisedPixels) return 0;

    std::string output;
    try {
        output = dalvern::thelib::png_optimize::optimize_png(input);
    } catch (const dalvern::Error& e) {
        std::fprintf(stderr, "png_chunk_fuzz: decodable input refused: %s\n", e.what());
        std::abort();
    }
    try {
        const auto list = chunks::parse_chunks(output);
        for (const auto& c : list)
            if (!c.crc_ok) finding("output chunk with a wrong CRC");
        const pimg::Image again = pimg::decode(list);
        if (again.width != image.width || again.height != image.height) finding("output size differs");
        if (pixels_of(again) != pixels_of(image)) finding("output pixels differ");
    } catch (const dalvern::Error& e) {
        std::fprintf(stderr, "png_chunk_fuzz: output unreadable: %s\n", e.what());
        std::abort();
    }
    return 0;
}
