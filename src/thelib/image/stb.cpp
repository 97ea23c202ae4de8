// BMP, TGA and Radiance HDR decoding with stb_image. stb_image picks its decoder
// from the content; we call the one decoder the file's extension names, so a
// .bmp file holding anything but BMP data fails. Run-length encoded BMP files,
// which stb_image does not read, are expanded here first.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#define STBI_NO_JPEG
#define STBI_NO_PNG
#define STBI_NO_GIF
#define STBI_NO_PSD
#define STBI_NO_PIC
#define STBI_NO_PNM
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

using InfoFn = int (*)(stbi__context*, int*, int*, int*);
using LoadFn = void* (*)(stbi__context*, int*, int*, int*, int, stbi__result_info*);
// Looks over the data after the header, where `info` left the context.
using CheckFn = void (*)(stbi__context*, int, int);

[[noreturn]] void fail_stb(const char* format, const char* fallback) {
    const char* why = stbi_failure_reason();
    fail(format, why ? why : fallback);
}

struct StbFree {
    void* p;
    ~StbFree() { stbi_image_free(p); }
};

DecodedImage decode_with(const char* format, Bytes data, InfoFn info, LoadFn load, bool floats,
                         CheckFn check = nullptr) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw Error("Memory limit exceeded");
    stbi__g_failure_reason = nullptr;
    const auto len = static_cast<int>(data.size());
    stbi__context s;
    stbi__start_mem(&s, data.data(), len);
    int x = 0, y = 0, comp = 0;
    if (!info(&s, &x, &y, &comp)) fail_stb(format, "corrupt file");
    // BMP heights are negative for top-down files.
    const std::uint64_t w = static_cast<std::uint32_t>(x);
    const std::uint64_t h = static_cast<std::uint32_t>(y < 0 ? -static_cast<std::int64_t>(y) : y);
    if (comp < 1 || comp > 4) fail(format, "unsupported channel count");
    image::check_decoded_size(w, h, static_cast<std::uint64_t>(comp) * (floats ? 4 : 1));
    if (check) check(&s, x, y);

    stbi__start_mem(&s, data.data(), len);
    stbi__result_info ri;
    std::memset(&ri, 0, sizeof ri);
    ri.bits_per_channel = 8;
    StbFree pixels{load(&s, &x, &y, &comp, 0, &ri)};
    if (!pixels.p) fail_stb(format, "corrupt file");
    if (x <= 0 || y <= 0 || comp < 1 || comp > 4 || ri.bits_per_channel != 8) fail(format, "unsupported pixel format");
    PixelLayout layout;
    if (floats) {
        if (comp != 3 && comp != 4) fail(format, "unsupported channel count");
        layout = comp == 3 ? PixelLayout::Rgb32F : PixelLayout::Rgba32F;
    } else {
        static constexpr PixelLayout kByCount[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
        layout = kByCount[comp - 1];
    }
    DecodedImage img = DecodedImage::allocate(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), layout);
    std::memcpy(img.data(), pixels.p, img.size_bytes());
    return img;
}

void* load_hdr(stbi__context* s, int* x, int* y, int* comp, int req, stbi__result_info* ri) {
    return stbi__hdr_load(s, x, y, comp, req, ri);
}

// stb_image reads a run length of 0 past the end of the data, and on a literal
// run of length 0 it loops for ever: a file cut off inside a run-length encoded
// scanline never finishes decoding. The runs are walked here first, the way
// stb_image reads them, and such a file is refused.
void check_hdr_runs(stbi__context* s, int width, int height) {
    if (width < 8 || width >= 32768) return;  // read as flat pixels: bounded
    for (int y = 0; y < height; ++y) {
        const int c1 = stbi__get8(s), c2 = stbi__get8(s);
        int len = stbi__get8(s);
        if (c1 != 2 || c2 != 2 || (len & 0x80) != 0) return;  // flat from here on
        len = len << 8 | stbi__get8(s);
        if (len != width) return;  // stb_image refuses it itself
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < width;) {
                int count = stbi__get8(s);
                if (count > 128) {
                    count -= 128;
                    stbi__get8(s);
                } else {
                    stbi__skip(s, count);
                }
                if (count == 0 || count > width - i) fail("HDR", "bad RLE data in HDR");
                i += count;
            }
        }
    }
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// stb_image reads no run-length encoded BMP, so an RLE8 or RLE4 file is first
// rewritten as an uncompressed 8-bit one with the same palette. Pixels that the
// runs skip get index 0. Answers nothing for any other file.
std::optional<std::vector<std::uint8_t>> expand_rle(Bytes data) {
    if (data.size() < 54 || data[0] != 'B' || data[1] != 'M') return std::nullopt;
    const std::uint32_t header = le32(data.data() + 14);
    const std::uint32_t compression = le32(data.data() + 30);
    const unsigned bpp = data[28] | data[29] << 8;
    if (header < 40 || (compression != 1 && compression != 2)) return std::nullopt;
    if ((compression == 1 && bpp != 8) || (compression == 2 && bpp != 4)) fail("BMP", "invalid RLE bit depth");
    const auto raw_w = static_cast<std::int32_t>(le32(data.data() + 18));
    const auto raw_h = static_cast<std::int32_t>(le32(data.data() + 22));
    if (raw_w <= 0 || raw_h <= 0) fail("BMP", "invalid RLE image size");
    const auto w = static_cast<std::uint32_t>(raw_w), h = static_cast<std::uint32_t>(raw_h);
    image::check_decoded_size(w, h, 4);
    const std::uint32_t offset = le32(data.data() + 10);
    const std::uint64_t palette_at = 14ull + header;
    if (offset > data.size() || palette_at > offset) fail("BMP", "invalid pixel data offset");
    std::uint32_t colours = le32(data.data() + 46);
    const std::uint32_t max_colours = 1u << bpp;
    if (colours == 0 || colours > max_colours) colours = max_colours;
    colours = static_cast<std::uint32_t>(std::min<std::uint64_t>(colours, (offset - palette_at) / 4));

    const std::size_t stride = (static_cast<std::size_t>(w) + 3) & ~static_cast<std::size_t>(3);
    const std::size_t pixels_at = 54 + 4 * static_cast<std::size_t>(colours);
    std::vector<std::uint8_t> out(pixels_at + stride * h, 0);
    out[0] = 'B';
    out[1] = 'M';
    put_le32(&out[2], static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX)));
    put_le32(&out[10], static_cast<std::uint32_t>(pixels_at));
    std::memcpy(&out[14], data.data() + 14, 40);
    put_le32(&out[14], 40);
    out[28] = 8;
    out[29] = 0;
    put_le32(&out[30], 0);                              // uncompressed
    put_le32(&out[34], 0);                              // image size: computed
    put_le32(&out[46], colours);
    put_le32(&out[50], 0);
    std::memcpy(&out[54], data.data() + palette_at, 4 * static_cast<std::size_t>(colours));

    // Rows run from the bottom of the picture up, as in the file.
    std::uint8_t* pixels = out.data() + pixels_at;
    std::uint32_t x = 0, y = 0;
    auto put = [&](unsigned index) {
        if (x < w && y < h) pixels[stride * y + x] = static_cast<std::uint8_t>(index);
        ++x;
    };
    const bool four = compression == 2;
    std::size_t pos = offset;
    while (pos + 1 < data.size() && y < h) {
        const unsigned count = data[pos], value = data[pos + 1];
        pos += 2;
        if (count > 0) {
            for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 ? value & 15 : value >> 4) : value);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (pos + 1 >= data.size()) break;
            x += data[pos];
            y += data[pos + 1];
            pos += 2;
        } else {
            const std::size_t bytes = four ? (value + 1) / 2 : value;
            if (pos + bytes > data.size()) break;
            for (unsigned i = 0; i < value; ++i)
                put(four ? (i % 2 ? data[pos + i / 2] & 15 : data[pos + i / 2] >> 4) : data[pos + i]);
            pos += bytes + (bytes % 2);  // runs of literal bytes end on a 16-bit boundary
        }
    }
    return out;
}

}  // namespace

DecodedImage decode_bmp(Bytes data) {
    if (auto expanded = expand_rle(data))
        return decode_with("BMP", {expanded->data(), expanded->size()}, stbi__bmp_info, stbi__bmp_load, false);
    return decode_with("BMP", data, stbi__bmp_info, stbi__bmp_load, false);
}

DecodedImage decode_tga(Bytes data) { return decode_with("TGA", data, stbi__tga_info, stbi__tga_load, false); }

DecodedImage decode_hdr(Bytes data) {
    return decode_with("HDR", data, stbi__hdr_info, load_hdr, true, check_hdr_runs);
}

}  // namespace dalvern::thelib::image::decoders
