// Writing 8-bit RGBA PNG files. Rows are filtered here (each row with the
// filter whose output has the smallest sum of absolute values, as libpng
// chooses). Up to kParallelFrom bytes of pixels the filtered rows are
// compressed in one piece with libdeflate, which is both faster and tighter
// than zlib at the same level. Larger images are cut into segments of whole
// rows that are filtered and compressed on every CPU the process may use, as
// parallel gzip tools do: each segment is raw deflate primed with the 32 KiB of
// filtered bytes before it and ends on a full flush (the last one finishes the
// stream), so the segments join behind one zlib header into a single stream
// whose Adler-32 is combined from theirs. The segments take about as much
// memory as the compressed file, and no copy of the pixels is made, so this
// path serves the largest images too. encode_png_rgba8_streaming goes through
// libspng, row by row on one thread.
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/log/log.h"
#include "thelib/trace/jobs.h"

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dalvern::thelib::image {

namespace {

constexpr const char* kTarget = "dalvern::thelib::image_png_write";
constexpr const char* kFailed = "Failed to encode png data";
// Below about half a megapixel the one-shot path takes some tens of
// milliseconds, and its output stays what it always was.
constexpr std::size_t kParallelFrom = 2u << 20;
constexpr std::size_t kWindow = 32u << 10;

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

// Filters rows [first, last) of the image into `out` (row + 1 bytes a row);
// `scratch` holds the five candidates of a row and a row of zeros.
void filter_rows(std::uint32_t width, std::span<const std::uint8_t> rgba, std::uint32_t first, std::uint32_t last,
                 std::uint8_t* out, std::vector<std::uint8_t>& scratch) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    scratch.resize(row * 6);
    std::uint8_t* cand[5];
    for (int f = 0; f < 5; ++f) cand[f] = scratch.data() + row * static_cast<std::size_t>(f);
    std::uint8_t* zero = scratch.data() + row * 5;
    std::fill(zero, zero + row, 0);
    for (std::uint32_t y = first; y < last; ++y, out += row + 1) {
        const std::uint8_t* cur = rgba.data() + row * y;
        const std::uint8_t* prev = y ? cur - row : zero;
        const unsigned f = filter_row(cur, prev, row, cand);
        out[0] = static_cast<std::uint8_t>(f);
        std::memcpy(out + 1, cand[f], row);
    }
}

std::string start_png(std::uint32_t width, std::uint32_t height, std::size_t zlen) {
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
    return png;
}

// The zlib stream made of `pieces` (zlen bytes in all) as IDAT chunks (a
// chunk holds less than 2^31 bytes), then IEND. Each piece is released once
// copied, so the stream is never held twice beside the file.
void finish_png(std::string& png, std::vector<std::vector<std::uint8_t>>& pieces, std::size_t zlen) {
    constexpr std::size_t kChunk = 1u << 30;
    std::size_t piece = 0, offset = 0;
    for (std::size_t done = 0; done < zlen;) {
        const std::size_t len = std::min(kChunk, zlen - done);
        put_be32(png, static_cast<std::uint32_t>(len));
        const std::size_t at = png.size();
        png.append("IDAT", 4);
        for (std::size_t left = len; left > 0;) {
            const auto& from = pieces[piece];
            const std::size_t n = std::min(left, from.size() - offset);
            png.append(reinterpret_cast<const char*>(from.data()) + offset, n);
            left -= n;
            offset += n;
            if (offset == from.size()) {
                std::vector<std::uint8_t>().swap(pieces[piece++]);
                offset = 0;
            }
        }
        put_be32(png, static_cast<std::uint32_t>(
                          libdeflate_crc32(0, reinterpret_cast<const std::uint8_t*>(png.data()) + at, len + 4)));
        done += len;
    }
    put_chunk(png, "IEND", nullptr, 0);
}

struct Compressor {
    libdeflate_compressor* c;
    ~Compressor() { libdeflate_free_compressor(c); }
};

std::string encode_one_shot(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba, int level) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t filtered_size = (row + 1) * height;
    Buffer filtered = allocate_bytes(filtered_size);
    std::vector<std::uint8_t> scratch;
    filter_rows(width, rgba, 0, height, filtered.get(), scratch);

    Compressor comp{libdeflate_alloc_compressor(std::clamp(level, 1, 12))};
    if (!comp.c) throw Error(kOutOfMemoryMessage);
    const std::size_t bound = libdeflate_zlib_compress_bound(comp.c, filtered_size);
    std::vector<std::vector<std::uint8_t>> z(1);
    z[0].resize(bound);
    const std::size_t zlen = libdeflate_zlib_compress(comp.c, filtered.get(), filtered_size, z[0].data(), bound);
    if (zlen == 0) throw Error(kFailed);
    filtered.reset();
    z[0].resize(zlen);

    std::string png = start_png(width, height, zlen);
    finish_png(png, z, zlen);
    return png;
}

// One segment of the parallel path: its compressed bytes, the Adler-32 of its
// filtered bytes and their count.
struct Segment {
    std::vector<std::uint8_t> z;
    uLong adler = 0;
    std::size_t length = 0;
};

struct Deflater {
    z_stream s{};
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&s);
    }
};

// Filters rows [first, last) and compresses them as raw deflate, primed with
// the filtered bytes of the rows before (up to the 32 KiB window), ending on a
// full flush, or finishing the stream when `last` is the last row. `out` is
// room for the compressed bytes, kept by the thread from one segment to the
// next; the segment keeps an exact copy of them.
Segment compress_segment(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                         std::uint32_t first, std::uint32_t last, int level, std::vector<std::uint8_t>& out) {
    const std::size_t row = static_cast<std::size_t>(width) * 4 + 1;
    const std::uint32_t before =
        static_cast<std::uint32_t>(std::min<std::size_t>(first, (kWindow + row - 1) / row));
    const std::size_t dict = std::min(kWindow, before * row);
    Segment seg;
    seg.length = (last - first) * row;
    std::vector<std::uint8_t> filtered(before * row + seg.length), candidates;
    filter_rows(width, rgba, first - before, last, filtered.data(), candidates);
    const std::uint8_t* data = filtered.data() + before * row;
    seg.adler = adler32_z(adler32_z(0, nullptr, 0), data, seg.length);

    Deflater d;
    if (deflateInit2(&d.s, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) throw Error(kFailed);
    d.open = true;
    if (dict && deflateSetDictionary(&d.s, data - dict, static_cast<uInt>(dict)) != Z_OK) throw Error(kFailed);
    // Room for the flush marker beside the bound.
    out.resize(std::max(out.size(), deflateBound(&d.s, seg.length) + 16));
    const int flush = last == height ? Z_FINISH : Z_FULL_FLUSH;
    d.s.next_in = const_cast<Bytef*>(data);
    std::size_t in_left = seg.length;
    std::size_t produced = 0;
    int rc = Z_OK;
    do {
        if (produced == out.size()) out.resize(out.size() * 2);
        const auto in_now = static_cast<uInt>(std::min<std::size_t>(in_left, UINT32_MAX));
        d.s.avail_in = in_now;
        d.s.next_out = out.data() + produced;
        d.s.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
        const uInt out_before = d.s.avail_out;
        rc = deflate(&d.s, in_now == in_left ? flush : Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw Error(kFailed);
        in_left -= in_now - d.s.avail_in;
        produced += out_before - d.s.avail_out;
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : (in_left > 0 || d.s.avail_out == 0));
    seg.z.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
    return seg;
}

// The parallel path: segments of about `segment_bytes` filtered bytes, in
// whole rows, joined into one zlib stream.
std::string encode_segments(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba, int level,
                            std::size_t segment_bytes) {
    // zlib at the level below libdeflate's, with the strategy meant for
    // filtered rows, gives files of about the same size: 1 to 3% larger on
    // photos with their background removed, where zlib's own level would be
    // 2% smaller but take twice as long.
    level = std::clamp(level - 1, 1, 9);
    const std::size_t row = static_cast<std::size_t>(width) * 4 + 1;
    const std::uint32_t rows_per = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(segment_bytes / row, 1, height));
    const std::size_t count = (height + std::size_t{rows_per} - 1) / rows_per;
    std::vector<Segment> segments(count);
    trace::jobs::run_jobs(count, trace::jobs::thread_count(std::uint64_t{width} * height, count),
                          [&](std::size_t i, std::vector<std::uint8_t>& out) {
                              const auto first = static_cast<std::uint32_t>(i * rows_per);
                              const auto last = static_cast<std::uint32_t>(
                                  std::min<std::size_t>(first + std::size_t{rows_per}, height));
                              segments[i] = compress_segment(width, height, rgba, first, last, level, out);
                          });

    // The zlib header: deflate with a 32 KiB window, no dictionary, the level's
    // class, and the check bits that make it a multiple of 31; after the
    // segments, the Adler-32 of all their bytes.
    const unsigned cmf = 0x78, flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = flevel << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    std::vector<std::vector<std::uint8_t>> pieces;
    pieces.reserve(count + 2);
    pieces.push_back({static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)});
    uLong adler = adler32_z(0, nullptr, 0);
    std::size_t zlen = 2 + 4;
    for (Segment& seg : segments) {
        adler = adler32_combine64(adler, seg.adler, static_cast<z_off64_t>(seg.length));
        zlen += seg.z.size();
        pieces.push_back(std::move(seg.z));
    }
    segments.clear();
    pieces.push_back({static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                      static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)});

    std::string png = start_png(width, height, zlen);
    finish_png(png, pieces, zlen);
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

std::string encode_png_rgba8_segmented(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                       int compression_level, std::size_t segment_bytes) {
    check_input(width, height, rgba);
    try {
        return encode_segments(width, height, rgba, compression_level, segment_bytes);
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemoryMessage);
    }
}

std::string encode_png_rgba8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                             int compression_level) {
    check_input(width, height, rgba);
    try {
        if (rgba.size() >= kParallelFrom) return encode_segments(width, height, rgba, compression_level, kPngSegmentBytes);
        return encode_one_shot(width, height, rgba, compression_level);
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemoryMessage);
    }
}

}  // namespace dalvern::thelib::image
