// Writing 8-bit RGBA PNG files. Up to kOneShotLimit bytes of pixels, rows are
// filtered here (each row with the filter whose output has the smallest sum of
// absolute values, as libpng chooses) and compressed in one piece with
// libdeflate, which is both faster and tighter than zlib at the same level.
// Larger images go through libspng, which compresses row by row with zlib and so
// needs no second copy of the pixels.
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/log/log.h"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dalvern::thelib::image {

namespace {

constexpr const char* kTarget = "dalvern::thelib::image_png_write";
constexpr const char* kFailed = "Failed to encode png data";
constexpr std::size_t kOneShotLimit = 256u << 20;

void check_input(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) throw Error(kFailed);
    if (rgba.size() / 4 / width < height || rgba.size() != static_cast<std::size_t>(width) * height * 4)
        throw Error(kFailed);
}

inline std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Writes the five filterings of `cur` (previous row `prev`) into `cand` and
// answers the index of the one to use.
unsigned filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* cand[5]) {
    constexpr std::size_t bpp = 4;
    std::uint64_t sums[5] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const int x = cur[i];
        const int a = i >= bpp ? cur[i - bpp] : 0;
        const int b = prev[i];
        const int c = i >= bpp ? prev[i - bpp] : 0;
        const std::uint8_t v[5] = {
            static_cast<std::uint8_t>(x),
            static_cast<std::uint8_t>(x - a),
            static_cast<std::uint8_t>(x - b),
            static_cast<std::uint8_t>(x - ((a + b) >> 1)),
            static_cast<std::uint8_t>(x - paeth(a, b, c)),
        };
        for (int f = 0; f < 5; ++f) {
            cand[f][i] = v[f];
            sums[f] += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v[f]))));
        }
    }
    return static_cast<unsigned>(std::min_element(sums, sums + 5) - sums);
}

void put_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_chunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t len) {
    put_be32(out, static_cast<std::uint32_t>(len));
    const std::size_t at = out.size();
    out.append(type, 4);
    if (len) out.append(reinterpret_cast<const char*>(data), len);
    put_be32(out, static_cast<std::uint32_t>(
                      libdeflate_crc32(0, reinterpret_cast<const std::uint8_t*>(out.data()) + at, len + 4)));
}

struct Compressor {
    libdeflate_compressor* c;
    ~Compressor() { libdeflate_free_compressor(c); }
};

std::string encode_one_shot(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba, int level) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t filtered_size = (row + 1) * height;
    Buffer filtered = allocate_bytes(filtered_size);
    std::vector<std::uint8_t> scratch(row * 5), zero(row, 0);
    std::uint8_t* cand[5];
    for (int f = 0; f < 5; ++f) cand[f] = scratch.data() + row * static_cast<std::size_t>(f);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* cur = rgba.data() + row * y;
        const std::uint8_t* prev = y ? cur - row : zero.data();
        const unsigned f = filter_row(cur, prev, row, cand);
        std::uint8_t* out = filtered.get() + (row + 1) * y;
        out[0] = static_cast<std::uint8_t>(f);
        std::memcpy(out + 1, cand[f], row);
    }

    Compressor comp{libdeflate_alloc_compressor(std::clamp(level, 1, 12))};
    if (!comp.c) throw Error(kOutOfMemoryMessage);
    const std::size_t bound = libdeflate_zlib_compress_bound(comp.c, filtered_size);
    Buffer z = allocate_bytes(bound);
    const std::size_t zlen = libdeflate_zlib_compress(comp.c, filtered.get(), filtered_size, z.get(), bound);
    if (zlen == 0) throw Error(kFailed);
    filtered.reset();

    std::string png;
    png.reserve(zlen + 64 + zlen / (1u << 30) * 12);
    png.append("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t ihdr[13] = {};
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = 6;  // RGBA; compression, filter method and interlacing 0
    put_chunk(png, "IHDR", ihdr, sizeof ihdr);
    // A chunk holds less than 2^31 bytes.
    for (std::size_t at = 0; at < zlen; at += 1u << 30)
        put_chunk(png, "IDAT", z.get() + at, std::min<std::size_t>(1u << 30, zlen - at));
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

struct SpngCtx {
    spng_ctx* ctx;
    ~SpngCtx() { spng_ctx_free(ctx); }
};

}  // namespace

std::string encode_png_rgba8_streaming(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                       int compression_level) {
    check_input(width, height, rgba);
    SpngCtx c{spng_ctx_new(SPNG_CTX_ENCODER)};
    if (!c.ctx) throw Error(kFailed);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1) != 0 || spng_set_ihdr(c.ctx, &ihdr) != 0 ||
        spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, std::clamp(compression_level, 0, 9)) != 0)
        throw Error(kFailed);
    int err = spng_encode_image(c.ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (err != 0) {
        DV_ERROR(kTarget, "PNG encoding failed: {}", spng_strerror(err));
        throw Error(kFailed);
    }
    std::size_t len = 0;
    void* buf = spng_get_png_buffer(c.ctx, &len, &err);
    if (!buf || err != 0) {
        std::free(buf);
        throw Error(kFailed);
    }
    std::string out;
    try {
        out.assign(static_cast<const char*>(buf), len);
    } catch (...) {
        std::free(buf);
        throw Error(kFailed);
    }
    std::free(buf);
    return out;
}

std::string encode_png_rgba8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                             int compression_level) {
    check_input(width, height, rgba);
    if (rgba.size() > kOneShotLimit)
        return encode_png_rgba8_streaming(width, height, rgba, std::min(compression_level, 9));
    try {
        return encode_one_shot(width, height, rgba, compression_level);
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemoryMessage);
    }
}

}  // namespace dalvern::thelib::image
