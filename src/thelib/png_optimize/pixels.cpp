/*
 * Decodes the chunks of a PNG into packed, unfiltered, non-interlaced rows, and supplies the
 * pieces that turn such rows back into header bytes, filtered rows and Adam7 passes. Decoding runs
 * in a fixed order: header and pixel limit, palette, transparency, size checks, inflating,
 * unfiltering, then putting interlaced passes in place. Later steps rely on what earlier ones
 * established, such as a legal depth or a palette that already exists when its alphas arrive. The
 * functions share no mutable state; everything travels through the Image and the buffers passed
 * in.
 */
#include "thelib/png_optimize/pixels.h"

#include "thelib/base/error.h"
#include "thelib/image/limits.h"
#include "thelib/log/log.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace dalvern::thelib::png_optimize::pixels {

namespace {

constexpr const char* kTarget = "dalvern::thelib::png_opt_image";

using chunks::Chunk;
using chunks::kInvalidData;
using chunks::kTruncated;
using chunks::read_be32;

// Deflate can expand at most 1032 times (a 258-byte match in two bits); any image
// that needs more than this from its compressed data cannot be complete.
constexpr uint64_t kMaxInflateRatio = 1032;

const unsigned char* ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Holds the pairs of colour type and depth that PNG allows. The bit helpers depend on it: once a
// header has passed, a pixel narrower than a byte is 1, 2 or 4 bits wide, and everything else
// fills whole bytes.
bool valid_depth(uint8_t ct, uint8_t d) {
    switch (ct) {
        case kGrey: return d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
        case kPalette: return d == 1 || d == 2 || d == 4 || d == 8;
        case kRgb:
        case kGreyAlpha:
        case kRgba: return d == 8 || d == 16;
        default: return false;
    }
}

// Reads pixel `x` (bits_per_pixel < 8) of a packed row.
inline unsigned get_bits(const uint8_t* row, size_t x, unsigned bits) {
    // The first pixel sits in the highest bits of a byte. With 2 bits and x = 5, bit is 10, so the
    // pixel is in byte 1 and is shifted down by 8 - 2 - 2 = 4. Widths of 1, 2 and 4 divide 8, so a
    // pixel never straddles two bytes.
    const size_t bit = x * bits;
    return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
}

inline void set_bits(uint8_t* row, size_t x, unsigned bits, unsigned v) {
    const size_t bit = x * bits;
    const unsigned shift = 8 - bits - (bit & 7);
    // Only the pixel's own bits are cleared and rewritten, so pixels already placed in the same
    // byte survive. This matters when Adam7 passes fill one byte at different times.
    const unsigned mask = ((1u << bits) - 1) << shift;
    row[bit >> 3] = static_cast<uint8_t>((row[bit >> 3] & ~mask) | ((v << shift) & mask));
}

// The indices count pixels, not bytes, on both sides. Source and destination must have the same
// format, since the bits are moved without conversion.
inline void copy_pixel(const uint8_t* src, size_t sx, uint8_t* dst, size_t dx, unsigned bpp_bits) {
    if (bpp_bits < 8) {
        set_bits(dst, dx, bpp_bits, get_bits(src, sx, bpp_bits));
    } else {
        const size_t n = bpp_bits / 8;
        std::memcpy(dst + dx * n, src + sx * n, n);
    }
}

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    // The prediction can run from -255 to 510, so it is held in an int. For a = 50, b = 60, c = 40
    // it is 70, the distances are 20, 10 and 30, and b is returned.
    const int p = int{a} + int{b} - int{c};
    const int pa = std::abs(p - int{a});
    const int pb = std::abs(p - int{b});
    const int pc = std::abs(p - int{c});
    // The order of these tests settles ties: left before above, above before upper left. Encoder
    // and decoder must agree on it, or the rows would not restore.
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// Multiplies and adds in 64 bits; answers false on overflow.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
    uint64_t m, r;
    // On overflow `out` keeps its old value, which lets a caller preset a fallback. As `c` is
    // taken by value, it may be the same variable as `out`, which is how a running total is built.
    if (__builtin_mul_overflow(a, b, &m) || __builtin_add_overflow(m, c, &r)) return false;
    out = r;
    return true;
}

// Inflates a zlib stream into exactly `out.size()` bytes. Data after the needed
// bytes (excess image data, a wrong Adler-32) is ignored, like a wrong CRC.
void inflate_exact(std::string_view in, std::vector<uint8_t>& out) {
    {
        // The fast path decodes the whole stream in one call. Its decompressor is released at the
        // end of this scope, before the slow path sets up its own state.
        std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!d) throw std::bad_alloc();
        size_t got = 0;
        const auto r = libdeflate_zlib_decompress(d.get(), in.data(), in.size(), out.data(), out.size(), &got);
        if (r == LIBDEFLATE_SUCCESS && got == out.size()) return;
        // The stream ended properly but gave fewer bytes than the image needs. The other failures,
        // including a stream with too much data, go on to the slow path.
        if (r == LIBDEFLATE_SUCCESS) throw Error(kTruncated);
    }
    // The slow path tells a cut stream from a broken one and keeps what a
    // streaming decoder would have read before the fault.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
    size_t in_pos = 0;
    size_t out_pos = 0;
    int r = Z_OK;
    while (out_pos < out.size()) {
        // zlib counts its buffers in a 32-bit type, so input and output are offered in slices of
        // at most 1 GiB, and the positions are advanced by what was really used.
        const size_t in_chunk = std::min<size_t>(in.size() - in_pos, 1u << 30);
        const size_t out_chunk = std::min<size_t>(out.size() - out_pos, 1u << 30);
        zs.next_in = const_cast<Bytef*>(ubytes(in) + in_pos);
        zs.avail_in = static_cast<uInt>(in_chunk);
        zs.next_out = out.data() + out_pos;
        zs.avail_out = static_cast<uInt>(out_chunk);
        r = inflate(&zs, Z_NO_FLUSH);
        in_pos += in_chunk - zs.avail_in;
        out_pos += out_chunk - zs.avail_out;
        // This test must come before the error codes. When the last needed byte arrives in the
        // same call that reports a bad checksum, the image is complete and the error no longer
        // counts.
        if (out_pos == out.size()) break;
        if (r == Z_STREAM_END) throw Error(kTruncated);
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) throw Error(kInvalidData);
        if (r == Z_MEM_ERROR) throw std::bad_alloc();
        // All input has been used, no error was reported and bytes are still lacking, so the
        // stream was cut. Without this test the loop would go on with nothing left to read.
        if (in_pos == in.size()) throw Error(kTruncated);
    }
    DV_WARN(kTarget, "Image data stream has excess data or a wrong checksum; the image itself is complete");
}

// Undoes the filters of `rows` rows of `stride` bytes, each preceded by its
// filter byte, compacting them in place to `rows * stride` bytes at `data`.
void unfilter_rows(uint8_t* data, size_t stride, size_t rows, size_t bpp) {
    for (size_t y = 0; y < rows; ++y) {
        // The filter type is read before the move, because the compacted row can overwrite it.
        // With a stride of 4, row 2 has its type at byte 10 and its samples at 11 to 14, and they
        // move to 8 to 11.
        const uint8_t type = data[y * (stride + 1)];
        uint8_t* dst = data + y * stride;
        // The destination starts y+1 bytes before the source: copy forward first.
        std::memmove(dst, data + y * (stride + 1) + 1, stride);
        // The row above is already restored at `dst - stride`, as the filters require. The first
        // row has none, so each Adam7 pass needs its own call to this function.
        if (!unfilter_row(type, dst, y ? dst - stride : nullptr, stride, bpp)) throw Error(kInvalidData);
    }
}

// Takes the first PLTE chunk and gives its entries full opacity; the alphas come later from
// read_transparency. For other colour types a palette is only a suggestion and is ignored, even
// when malformed.
void read_palette(const std::vector<Chunk>& chunks, Image& img) {
    const Chunk* plte = nullptr;
    for (const auto& c : chunks)
        if (c.is("PLTE")) {
            plte = &c;
            break;
        }
    if (img.format.color_type != kPalette) return;
    if (!plte) throw Error(kMissingPalette);
    // An entry takes three bytes and an 8-bit index reaches 256 entries, hence the limit of 768
    // bytes.
    if (plte->data.empty() || plte->data.size() % 3 != 0 || plte->data.size() > 768) throw Error(kInvalidPalette);
    const auto* p = ubytes(plte->data);
    for (size_t i = 0; i < plte->data.size() / 3; ++i) img.palette.push_back({p[3 * i], p[3 * i + 1], p[3 * i + 2], 255});
}

// A tRNS chunk that does not fit the image is ignored, as common decoders do.
void read_transparency(const std::vector<Chunk>& chunks, Image& img) {
    const Chunk* trns = nullptr;
    for (const auto& c : chunks)
        if (c.is("tRNS")) {
            trns = &c;
            break;
        }
    if (!trns) return;
    const auto* p = ubytes(trns->data);
    const size_t n = trns->data.size();
    // The largest sample at this depth: 15 for 4 bits, 65535 for 16.
    const uint32_t max_sample = (1u << img.format.bit_depth) - 1;
    switch (img.format.color_type) {
        case kPalette:
            // A chunk with more alphas than entries is dropped whole, not cut to fit. A shorter
            // one is normal, and the entries it does not reach stay at 255.
            if (n == 0 || n > img.palette.size()) break;
            for (size_t i = 0; i < n; ++i) img.palette[i][3] = p[i];
            return;
        case kGrey:
            if (n != 2) break;
            // A key that no sample can reach makes every pixel opaque.
            if (be16(p) <= max_sample) img.key = std::array<uint16_t, 3>{be16(p), 0, 0};
            return;
        case kRgb:
            if (n != 6) break;
            if (be16(p) <= max_sample && be16(p + 2) <= max_sample && be16(p + 4) <= max_sample)
                img.key = std::array<uint16_t, 3>{be16(p), be16(p + 2), be16(p + 4)};
            return;
        default: break;
    }
    DV_WARN(kTarget, "Ignoring a tRNS chunk that does not fit the image");
}

}  // namespace

int Format::channels() const {
    switch (color_type) {
        case kRgb: return 3;
        case kGreyAlpha: return 2;
        case kRgba: return 4;
        default: return 1;
    }
}

uint64_t row_bytes(const Format& f, uint64_t width) {
    uint64_t bits;
    // Adding 7 before dividing by 8 rounds up to whole bytes: 5 pixels of 2 bits give 10 + 7 = 17,
    // so 2 bytes.
    if (!mul_add(width, static_cast<uint64_t>(f.bits_per_pixel()), 7, bits)) throw Error(kInvalidHeader);
    return bits / 8;
}

Header parse_header(std::string_view data) {
    if (data.size() != 13) throw Error(kInvalidHeader);
    const auto* p = ubytes(data);
    Header h;
    h.width = read_be32(p);
    h.height = read_be32(p + 4);
    h.format.bit_depth = p[8];
    h.format.color_type = p[9];
    // PNG limits both sides to 2^31 - 1. Ruling out zero here also means that an accepted image
    // has at least one row and one pixel.
    if (h.width == 0 || h.height == 0 || h.width > 0x7fffffffu || h.height > 0x7fffffffu) throw Error(kInvalidHeader);
    if (!valid_depth(h.format.color_type, h.format.bit_depth)) throw Error(kInvalidHeader);
    // These bytes are the compression method, the filter method and the interlace method. PNG
    // defines only 0 for the first two, and 0 or 1 (Adam7) for the third.
    if (p[10] != 0 || p[11] != 0 || p[12] > 1) throw Error(kInvalidHeader);
    h.interlaced = p[12] == 1;
    return h;
}

std::string serialize_header(const Header& h) {
    std::string out;
    chunks::append_be32(out, h.width);
    chunks::append_be32(out, h.height);
    out.push_back(static_cast<char>(h.format.bit_depth));
    out.push_back(static_cast<char>(h.format.color_type));
    // The two zero bytes are the compression and filter methods, the only values parse_header
    // accepts.
    out.push_back(0);
    out.push_back(0);
    out.push_back(h.interlaced ? 1 : 0);
    return out;
}

uint32_t pass_extent(uint32_t size, uint32_t origin, uint32_t step) {
    // Rounds up, because a partly covered step still holds a pixel: size 10, origin 4 and step 8
    // give (6 + 7) / 8 = 1. The comparison keeps the unsigned subtraction from wrapping when the
    // image ends before the pass begins.
    return size > origin ? (size - origin + step - 1) / step : 0;
}

// Differences are taken modulo 256 from the unfiltered bytes in `cur`, so `out` must be a separate
// buffer: writing over `cur` would spoil the left neighbours still to be read. A null `prev`
// stands for a row of zeros.
void filter_row(uint8_t type, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
    // The first `bpp` bytes have no pixel to their left, so that neighbour counts as zero and they
    // are handled apart.
    const size_t lead = std::min(bpp, n);
    switch (type) {
        case 0: std::memcpy(out, cur, n); break;
        case 1:
            std::memcpy(out, cur, lead);
            for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
            break;
        case 2:
            if (!prev) {
                std::memcpy(out, cur, n);
                break;
            }
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
            break;
        case 3:
            if (!prev) {
                std::memcpy(out, cur, lead);
                for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - (cur[i - bpp] >> 1));
                break;
            }
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
            for (size_t i = bpp; i < n; ++i)
                out[i] = static_cast<uint8_t>(cur[i] - ((unsigned{cur[i - bpp]} + prev[i]) >> 1));
            break;
        default:
            if (!prev) {  // Paeth over a zero row is Sub
                filter_row(1, cur, nullptr, n, bpp, out);
                break;
            }
            // With left and upper left both zero, the Paeth predictor yields the byte above, so
            // the leading bytes reduce to a plain difference with `prev`.
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
            for (size_t i = bpp; i < n; ++i)
                out[i] = static_cast<uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
            break;
    }
}

// Works from left to right in place, so `row[i - bpp]` is already restored when it is used. `prev`
// must be the restored row above, not its filtered form.
bool unfilter_row(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
    switch (type) {
        case 0: return true;
        case 1:
            for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            // Without a row above, the prediction is zero and the bytes are already right.
            if (prev)
                for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            return true;
        case 3:
            if (!prev) {
                for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
                return true;
            }
            for (size_t i = 0; i < std::min(bpp, n); ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
            for (size_t i = bpp; i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] + ((unsigned{row[i - bpp]} + prev[i]) >> 1));
            return true;
        case 4:
            // Over a row of zeros the Paeth predictor always picks the left byte, so this is the
            // same as undoing type 1.
            if (!prev) return unfilter_row(1, row, nullptr, n, bpp);
            for (size_t i = 0; i < std::min(bpp, n); ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            for (size_t i = bpp; i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
            return true;
        default: return false;
    }
}

// Everything that can be refused from the header and the chunk sizes is refused before the pixel
// buffers are allocated. `info` may be null; it is filled only at the end, so a decode that throws
// leaves it untouched.
Image decode(const std::vector<Chunk>& chunks, DecodeInfo* info) {
    const Chunk* ihdr = nullptr;
    for (const auto& c : chunks)
        if (c.is("IHDR")) {
            ihdr = &c;
            break;
        }
    if (!ihdr) throw Error(kMissingHeader);
    const Header h = parse_header(ihdr->data);
    // The pixel limit before anything else is looked at or allocated: the trials
    // hold several copies of the pixels, and a huge header is refused by the
    // setting that bounds it.
    image::limits::check_pixels(h.width, h.height, image::limits::current().max_pixels);

    Image img;
    img.width = h.width;
    img.height = h.height;
    img.format = h.format;
    // The palette has to be read first, because the tRNS alphas are written into its entries.
    read_palette(chunks, img);
    read_transparency(chunks, img);

    // The compressed stream, from every IDAT chunk in file order.
    uint64_t compressed_size = 0;
    bool any_idat = false;
    for (const auto& c : chunks)
        if (c.is("IDAT")) {
            compressed_size += c.data.size();
            any_idat = true;
        }
    if (!any_idat) throw Error(kMissingData);

    // Sizes, in 64 bits with overflow checks, before anything is allocated.
    const uint64_t stride = row_bytes(h.format, h.width);
    uint64_t image_bytes = 0;
    uint64_t filtered_bytes = 0;
    bool fits = mul_add(stride, h.height, 0, image_bytes);
    if (!h.interlaced) {
        // Each row of the stream carries one filter byte in front of its samples.
        fits = fits && mul_add(stride + 1, h.height, 0, filtered_bytes);
    } else {
        for (const auto& p : kAdam7) {
            const uint32_t pw = pass_extent(h.width, p.x0, p.dx);
            const uint32_t ph = pass_extent(h.height, p.y0, p.dy);
            // A pass without pixels has no rows in the stream, not even filter bytes, so it must
            // add nothing to the size.
            if (pw == 0 || ph == 0) continue;
            // Adds this pass to the total. An 8x8 image of one byte per pixel comes to 2 + 2 + 3 +
            // 6 + 10 + 20 + 36 = 79 bytes over the seven passes, against 64 bytes of pixels.
            fits = fits && mul_add(row_bytes(h.format, pw) + 1, ph, filtered_bytes, filtered_bytes);
        }
    }
    // A header may claim far more pixels than its data can hold (2^31 x 2^31):
    // that is missing data, found without allocating anything.
    uint64_t inflate_limit = UINT64_MAX;
    // The result is ignored on purpose: on overflow the limit stays at its maximum and refuses
    // nothing. For 100 compressed bytes it is 100 * 1032 + 64 = 103264.
    mul_add(compressed_size, kMaxInflateRatio, 64, inflate_limit);
    if (!fits || filtered_bytes > inflate_limit) throw Error(kTruncated);
    if (image_bytes > kMaxImageBytes)
        throw Error(fmt::format("Image too large to optimise: {}x{} pixels", h.width, h.height));

    std::string stream;
    stream.reserve(compressed_size);
    for (const auto& c : chunks)
        if (c.is("IDAT")) stream.append(c.data);
    std::vector<uint8_t> raw(filtered_bytes);
    inflate_exact(stream, raw);
    // Releases the compressed bytes before the pixels are laid out, which lowers the peak memory
    // use.
    stream = std::string();

    img.stride = stride;
    const size_t bpp = h.format.filter_bpp();
    if (!h.interlaced) {
        unfilter_rows(raw.data(), stride, h.height, bpp);
        // Unfiltering closed the gaps left by the filter bytes, so one spare byte per row remains
        // at the end and is cut off here. The buffer itself then becomes the image without a copy.
        raw.resize(image_bytes);
        img.pixels = std::move(raw);
    } else {
        // The passes are scattered over the image, so it needs a second buffer. Starting from zero
        // also leaves the unused bits at the end of each packed row at zero.
        img.pixels.assign(image_bytes, 0);
        const unsigned bits = static_cast<unsigned>(h.format.bits_per_pixel());
        size_t offset = 0;
        for (const auto& p : kAdam7) {
            const uint32_t pw = pass_extent(h.width, p.x0, p.dx);
            const uint32_t ph = pass_extent(h.height, p.y0, p.dy);
            if (pw == 0 || ph == 0) continue;
            const size_t pstride = row_bytes(h.format, pw);
            uint8_t* pass = raw.data() + offset;
            unfilter_rows(pass, pstride, ph, bpp);
            for (uint32_t r = 0; r < ph; ++r) {
                const uint8_t* src = pass + size_t{r} * pstride;
                // Row r of a pass belongs to image row y0 + r * dy, and columns follow the same
                // rule. In the fourth pass (x0 = 2, dx = 4), pixel 1 goes to column 6.
                uint8_t* dst = img.row(size_t{p.y0} + size_t{r} * p.dy);
                for (uint32_t i = 0; i < pw; ++i) copy_pixel(src, i, dst, size_t{p.x0} + size_t{i} * p.dx, bits);
            }
            // The next pass begins after the filtered size of this one. Compacting moved rows only
            // within the pass, so the filter bytes still count.
            offset += (pstride + 1) * ph;
        }
    }

    if (info) {
        info->header = h;
        // A palette with an entry for each value of the depth cannot be overrun, so only shorter
        // ones are scanned. With 4 bits and 10 entries, for instance, indices 10 to 15 would be
        // out of range.
        if (h.format.color_type == kPalette && img.palette.size() < (size_t{1} << h.format.bit_depth)) {
            const unsigned bits = h.format.bit_depth;
            const size_t n = img.palette.size();
            // One bad index settles the answer, so the scan stops at the first. Padding bits after
            // the last pixel of a row are not looked at.
            for (size_t y = 0; y < img.height && !info->palette_index_out_of_range; ++y) {
                const uint8_t* row = img.row(y);
                for (size_t x = 0; x < img.width; ++x) {
                    const unsigned idx = bits == 8 ? row[x] : get_bits(row, x, bits);
                    if (idx >= n) {
                        info->palette_index_out_of_range = true;
                        break;
                    }
                }
            }
        }
    }
    return img;
}

// The reverse of the placing done in decode: pixels are gathered from the image into seven packed
// sub-images, without filter bytes. An entry keeps the index of its pass, and an empty pass is
// left with zero rows.
std::array<PassImage, 7> split_passes(const Image& img) {
    std::array<PassImage, 7> passes;
    const unsigned bits = static_cast<unsigned>(img.format.bits_per_pixel());
    for (size_t k = 0; k < 7; ++k) {
        const auto& p = kAdam7[k];
        const uint32_t pw = pass_extent(img.width, p.x0, p.dx);
        const uint32_t ph = pass_extent(img.height, p.y0, p.dy);
        if (pw == 0 || ph == 0) continue;
        auto& out = passes[k];
        out.stride = row_bytes(img.format, pw);
        out.rows = ph;
        // Zero filling gives the padding bits at the end of each row a fixed value.
        out.pixels.assign(out.stride * ph, 0);
        for (uint32_t r = 0; r < ph; ++r) {
            const uint8_t* src = img.row(size_t{p.y0} + size_t{r} * p.dy);
            uint8_t* dst = out.pixels.data() + size_t{r} * out.stride;
            for (uint32_t i = 0; i < pw; ++i) copy_pixel(src, size_t{p.x0} + size_t{i} * p.dx, dst, i, bits);
        }
    }
    return passes;
}

void expand_row_rgba16(const Image& img, size_t y, uint16_t* out) {
    const uint8_t* row = img.row(y);
    const unsigned d = img.format.bit_depth;
    const size_t w = img.width;
    const auto& key = img.key;
    switch (img.format.color_type) {
        case kGrey: {
            // 65535 divides evenly by the largest sample at each legal depth, giving 65535, 21845,
            // 4369 and 257 for 1, 2, 4 and 8 bits. The top sample thus lands exactly on 65535.
            const uint16_t mul = static_cast<uint16_t>(65535u / ((1u << d) - 1));
            for (size_t x = 0; x < w; ++x) {
                const unsigned v = d == 16 ? be16(row + 2 * x) : d == 8 ? row[x] : get_bits(row, x, d);
                const uint16_t g = static_cast<uint16_t>(d == 16 ? v : v * mul);
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
                // The key is compared with the sample as stored, before scaling, since tRNS gives
                // it in units of the image's own depth.
                out[4 * x + 3] = key && v == (*key)[0] ? 0 : 65535;
            }
            break;
        }
        case kRgb:
            for (size_t x = 0; x < w; ++x) {
                unsigned v[3];
                for (int c = 0; c < 3; ++c) v[c] = d == 16 ? be16(row + 6 * x + 2 * c) : row[3 * x + c];
                // Multiplying by 257 repeats the byte in both halves: 0x12 becomes 0x1212, and 255
                // becomes 65535.
                for (int c = 0; c < 3; ++c) out[4 * x + c] = static_cast<uint16_t>(d == 16 ? v[c] : v[c] * 257);
                // All three samples must match the key; a pixel that differs in one channel stays
                // opaque.
                out[4 * x + 3] = key && v[0] == (*key)[0] && v[1] == (*key)[1] && v[2] == (*key)[2] ? 0 : 65535;
            }
            break;
        case kPalette:
            for (size_t x = 0; x < w; ++x) {
                const unsigned idx = d == 8 ? row[x] : get_bits(row, x, d);
                // decode accepts indices beyond the palette, so the bound is checked here before
                // the entry is read.
                const Rgba8 e = idx < img.palette.size() ? img.palette[idx] : Rgba8{0, 0, 0, 255};
                for (int c = 0; c < 4; ++c) out[4 * x + c] = static_cast<uint16_t>(e[c] * 257);
            }
            break;
        case kGreyAlpha:
            for (size_t x = 0; x < w; ++x) {
                const uint16_t g = d == 16 ? be16(row + 4 * x) : static_cast<uint16_t>(row[2 * x] * 257);
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
                out[4 * x + 3] = d == 16 ? be16(row + 4 * x + 2) : static_cast<uint16_t>(row[2 * x + 1] * 257);
            }
            break;
        // Covers RGBA, where alpha is the fourth stored channel and is scaled like the colours.
        default:
            for (size_t x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    out[4 * x + c] = d == 16 ? be16(row + 8 * x + 2 * c) : static_cast<uint16_t>(row[4 * x + c] * 257);
            break;
    }
}

}  // namespace dalvern::thelib::png_optimize::pixels
