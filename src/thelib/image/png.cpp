// PNG decoding with libspng. The layout follows the file: grey, grey with alpha,
// RGB or RGBA at 8 or 16 bits; palettes become RGB(A) and a tRNS chunk adds an
// alpha channel. Bit depths below 8 are scaled to 8 bits. Every output format
// used here gives 16-bit samples in the machine's byte order.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <spng.h>

#include <algorithm>
#include <cstring>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

struct Ctx {
    spng_ctx* ctx = spng_ctx_new(0);
    ~Ctx() { spng_ctx_free(ctx); }
};

[[noreturn]] void fail_spng(int err) { fail("PNG", spng_strerror(err)); }

// The decoded size that the IHDR chunk announces, checked before libspng
// validates the header (it refuses some huge sizes with a less useful text).
void check_header_size(Bytes data) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() < 29 || std::memcmp(data.data(), kSignature, 8) != 0 || std::memcmp(data.data() + 12, "IHDR", 4) != 0)
        return;
    auto be32 = [&](std::size_t at) {
        const std::uint8_t* p = data.data() + at;
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    };
    // The channels of the colour type; a tRNS chunk may add alpha, which the
    // exact check at allocation time covers.
    static constexpr unsigned kChannels[7] = {1, 0, 3, 3, 2, 0, 4};
    const unsigned type = data[25] < 7 ? data[25] : 0;
    const unsigned depth = data[24] == 16 ? 2 : 1;
    image::check_decoded_size(be32(16), be32(20), std::max(kChannels[type], 1u) * depth);
}

}  // namespace

DecodedImage decode_png(Bytes data) {
    check_header_size(data);
    Ctx c;
    if (!c.ctx) throw Error(image::kOutOfMemoryMessage);
    // Ancillary chunks with a bad checksum are dropped; ancillary chunk data is
    // capped so that a hostile file cannot make the decoder hoard memory.
    spng_set_crc_action(c.ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_chunk_limits(c.ctx, 64u << 20, 64u << 20);
    int err = spng_set_png_buffer(c.ctx, data.data(), data.size());
    if (err) fail_spng(err);

    spng_ihdr ihdr{};
    if ((err = spng_get_ihdr(c.ctx, &ihdr))) fail_spng(err);
    spng_trns trns{};
    int trns_err = spng_get_trns(c.ctx, &trns);
    if (trns_err != 0 && trns_err != SPNG_ECHUNKAVAIL) fail_spng(trns_err);
    const bool has_trns = trns_err == 0 && ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA &&
                          ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    const bool deep = ihdr.bit_depth == 16;

    PixelLayout layout;
    int fmt = SPNG_FMT_PNG;
    int flags = 0;
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            if (has_trns) {
                layout = deep ? PixelLayout::La16 : PixelLayout::La8;
                fmt = deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
                flags = SPNG_DECODE_TRNS;
            } else if (deep) {
                layout = PixelLayout::L16;
            } else {
                layout = PixelLayout::L8;
                fmt = SPNG_FMT_G8;
            }
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            if (has_trns) {
                layout = deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
                fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
                flags = SPNG_DECODE_TRNS;
            } else {
                layout = deep ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
            }
            break;
        case SPNG_COLOR_TYPE_INDEXED:
            layout = has_trns ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
            fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
            flags = has_trns ? SPNG_DECODE_TRNS : 0;
            break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            layout = deep ? PixelLayout::La16 : PixelLayout::La8;
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            layout = deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
            break;
        default:
            fail("PNG", "invalid color type");
    }

    DecodedImage img = DecodedImage::allocate(ihdr.width, ihdr.height, layout);
    std::size_t len = 0;
    if ((err = spng_decoded_image_size(c.ctx, fmt, &len))) fail_spng(err);
    if (len != img.size_bytes()) fail("PNG", "unexpected decoded size");
    if ((err = spng_decode_image(c.ctx, img.data(), len, fmt, flags))) fail_spng(err);
    return img;
}

}  // namespace dalvern::thelib::image::decoders
