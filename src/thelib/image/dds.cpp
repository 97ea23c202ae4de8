// DDS decoding: the first surface (largest mip level, first face or slice) of
// DXT1, DXT3 and DXT5 files (also under their DX10 format numbers) and of
// uncompressed files described by channel masks (RGB, RGBA, luminance, alpha).
// Block-compressed files give RGBA8; uncompressed ones RGB8, RGBA8, L8 or La8.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <bit>
#include <optional>
#include <string>
#include <cstring>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

constexpr std::uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCC = 0x4, kRgb = 0x40, kLuminance = 0x20000;

// Assembles the value byte by byte, so neither the machine's byte order nor the alignment of `p`
// matters. The caller must ensure four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Puts the first character in the lowest byte, as le32 does, so the two results compare directly.
// The array length of 5 includes the terminator.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3])) << 24;
}

enum class Block { Dxt1, Dxt3, Dxt5 };

// The four colours of a block's colour half, as RGBA.
void block_palette(const std::uint8_t* b, bool dxt1, std::uint8_t pal[4][4]) {
    const unsigned c0 = b[0] | b[1] << 8, c1 = b[2] | b[3] << 8;
    // Widens 5-6-5 colour by copying each channel's top bits into the freed low bits, so full
    // scale reaches 255: red 31 gives 248 | 7 = 255, and red 16 gives 128 | 4 = 132.
    auto expand = [](unsigned c, std::uint8_t out[4]) {
        const unsigned r = c >> 11 & 31, g = c >> 5 & 63, bl = c & 31;
        out[0] = static_cast<std::uint8_t>(r << 3 | r >> 2);
        out[1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
        out[2] = static_cast<std::uint8_t>(bl << 3 | bl >> 2);
        out[3] = 255;
    };
    expand(c0, pal[0]);
    expand(c1, pal[1]);
    // In DXT1 the numeric order of the two stored colours selects the mode: four opaque colours,
    // or three plus transparent black. The other kinds use four colours whatever the order.
    if (!dxt1 || c0 > c1) {
        for (int i = 0; i < 3; ++i) {
            // Adding 1 before dividing by 3 rounds to nearest: end values 255 and 0 give 170 and
            // 85.
            pal[2][i] = static_cast<std::uint8_t>((2 * pal[0][i] + pal[1][i] + 1) / 3);
            pal[3][i] = static_cast<std::uint8_t>((pal[0][i] + 2 * pal[1][i] + 1) / 3);
        }
        pal[2][3] = pal[3][3] = 255;
    } else {
        for (int i = 0; i < 3; ++i) pal[2][i] = static_cast<std::uint8_t>((pal[0][i] + pal[1][i] + 1) / 2);
        pal[2][3] = 255;
        pal[3][0] = pal[3][1] = pal[3][2] = pal[3][3] = 0;
    }
}

// Does no bounds checks on `src`: the caller must have verified that it holds every block, partial
// edge blocks included. `img` must be Rgba8, since four bytes are written per pixel.
void decode_blocks(Block kind, const std::uint8_t* src, DecodedImage& img) {
    const std::uint32_t w = img.width(), h = img.height();
    const std::size_t block_bytes = kind == Block::Dxt1 ? 8 : 16;
    for (std::uint32_t by = 0; by < h; by += 4) {
        for (std::uint32_t bx = 0; bx < w; bx += 4, src += block_bytes) {
            // A 16-byte block stores its alpha half first and its colour half second.
            const std::uint8_t* colour = kind == Block::Dxt1 ? src : src + 8;
            std::uint8_t pal[4][4];
            block_palette(colour, kind == Block::Dxt1, pal);
            const std::uint32_t indices = le32(colour + 4);
            std::uint8_t alpha[16];
            if (kind == Block::Dxt3) {
                // Two pixels share a byte, low half first. Multiplying by 17 spreads 0 to 15 over
                // 0 to 255, so 8 becomes 136.
                for (int i = 0; i < 16; ++i) alpha[i] = static_cast<std::uint8_t>(((src[i / 2] >> (i % 2 * 4)) & 15) * 17);
            } else if (kind == Block::Dxt5) {
                const unsigned a0 = src[0], a1 = src[1];
                unsigned values[8] = {a0, a1};
                // The order of the two end values selects the mode here too: six interpolated
                // steps, or four steps with 0 and 255 added. With ends 255 and 0, the first step
                // is (6 x 255 + 3) / 7 = 219.
                if (a0 > a1) {
                    for (unsigned i = 1; i < 7; ++i) values[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
                } else {
                    for (unsigned i = 1; i < 5; ++i) values[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
                    values[6] = 0;
                    values[7] = 255;
                }
                // The sixteen 3-bit indices are joined into one 48-bit number because some cross a
                // byte boundary: pixel 5 uses bits 15 to 17.
                std::uint64_t bits = 0;
                for (int i = 0; i < 6; ++i) bits |= static_cast<std::uint64_t>(src[2 + i]) << (8 * i);
                for (int i = 0; i < 16; ++i) alpha[i] = static_cast<std::uint8_t>(values[(bits >> (3 * i)) & 7]);
            }
            // Edge blocks are stored whole, so pixels beyond the image are dropped. In an image 5
            // pixels wide, the second block of a row supplies only its first column.
            for (std::uint32_t py = 0; py < 4 && by + py < h; ++py) {
                std::uint8_t* d = img.row(by + py) + static_cast<std::size_t>(bx) * 4;
                for (std::uint32_t px = 0; px < 4 && bx + px < w; ++px, d += 4) {
                    const unsigned i = py * 4 + px;
                    std::memcpy(d, pal[(indices >> (2 * i)) & 3], 4);
                    // Replaces the 255 that the palette put there; DXT1 keeps the palette's own
                    // alpha.
                    if (kind != Block::Dxt1) d[3] = alpha[i];
                }
            }
        }
    }
}

// One channel described by a bit mask, scaled to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint32_t max = 0;
    explicit Channel(std::uint32_t m) : mask(m) {
        // Leaves an absent channel at zero; countr_zero would return 32 for it, and a shift by 32
        // is undefined.
        if (m == 0) return;
        shift = static_cast<unsigned>(std::countr_zero(m));
        // The largest value the channel can hold: mask 0xF800 gives shift 11 and max 31.
        max = m >> shift;
    }
    std::uint8_t get(std::uint32_t px) const {
        // Also prevents a division by zero below, as `max` is 0 exactly when the mask is.
        if (!mask) return 0;
        // 64 bits, because a channel as wide as the whole pixel would overflow when multiplied by
        // 255. Adding half of `max` rounds to nearest: 16 of 31 gives 4095 / 31 = 132.
        const std::uint64_t v = (px & mask) >> shift;
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
};

}  // namespace

// Validates the header, then settles on either a block kind or a set of channel masks, and decodes
// along that path. The code after each check relies on `fail` not returning.
DecodedImage decode_dds(Bytes data) {
    // The length is tested first, so memcmp and the fixed header offsets below stay within the
    // data. 128 is the 4-byte magic plus the 124-byte header.
    if (data.size() < 128 || std::memcmp(data.data(), "DDS ", 4) != 0) fail("DDS", "invalid header");
    const std::uint8_t* hdr = data.data();
    if (le32(hdr + 4) != 124 || le32(hdr + 76) != 32) fail("DDS", "invalid header");
    // The file stores height before width.
    const std::uint32_t h = le32(hdr + 12), w = le32(hdr + 16);
    const std::uint32_t pf_flags = le32(hdr + 80), code = le32(hdr + 84);
    std::uint32_t bit_count = le32(hdr + 88);
    if (w == 0 || h == 0) fail("DDS", "invalid image size");
    std::size_t offset = 128;

    std::optional<Block> block;
    std::uint32_t masks[4] = {le32(hdr + 92), le32(hdr + 96), le32(hdr + 100), le32(hdr + 104)};
    // A copy, so that a DX10 format number can replace the header's flags along with its masks.
    std::uint32_t flags = pf_flags;
    if (pf_flags & kFourCC) {
        if (code == fourcc("DXT1")) block = Block::Dxt1;
        else if (code == fourcc("DXT2") || code == fourcc("DXT3")) block = Block::Dxt3;
        else if (code == fourcc("DXT4") || code == fourcc("DXT5")) block = Block::Dxt5;
        else if (code == fourcc("DX10")) {
            // The DX10 extension adds 20 bytes, which also moves the start of the pixels.
            if (data.size() < 148) fail("DDS", "invalid header");
            const std::uint32_t dxgi = le32(hdr + 128);
            offset = 148;
            switch (dxgi) {
                case 71: case 72: block = Block::Dxt1; break;   // BC1
                case 74: case 75: block = Block::Dxt3; break;   // BC2
                case 77: case 78: block = Block::Dxt5; break;   // BC3
                case 28: case 29:                               // R8G8B8A8
                    flags = kRgb | kAlphaPixels;
                    masks[0] = 0xFF, masks[1] = 0xFF00, masks[2] = 0xFF0000, masks[3] = 0xFF000000;
                    break;
                case 87: case 91:                               // B8G8R8A8
                    flags = kRgb | kAlphaPixels;
                    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000;
                    break;
                case 88: case 93:                               // B8G8R8X8
                    flags = kRgb;
                    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0;
                    break;
                default: fail("DDS", "unsupported DXGI format " + std::to_string(dxgi));
            }
            if (!block) bit_count = 32;  // read below as an uncompressed 32-bit file
        } else {
            fail("DDS", "unsupported compression");
        }
    }

    if (block) {
        image::check_decoded_size(w, h, 4);
        // Rounds each side up to whole blocks: 5 x 5 pixels take 2 x 2 blocks, 32 bytes in DXT1
        // and 64 otherwise. Widening before adding 3 avoids a wrap near 2^32.
        const std::uint64_t blocks = (static_cast<std::uint64_t>(w) + 3) / 4 * ((static_cast<std::uint64_t>(h) + 3) / 4);
        const std::uint64_t need = blocks * (*block == Block::Dxt1 ? 8 : 16);
        // The subtraction cannot wrap, since the data was already found to reach `offset`. Testing
        // before allocating means a short file claiming a large size takes no pixel memory.
        if (need > data.size() - offset) fail("DDS", "truncated image data");
        DecodedImage img = DecodedImage::allocate(w, h, PixelLayout::Rgba8);
        decode_blocks(*block, data.data() + offset, img);
        return img;
    }

    if (!(flags & (kRgb | kLuminance | kAlphaOnly))) fail("DDS", "unsupported pixel format");
    if (bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32) fail("DDS", "unsupported bit count");
    const unsigned bytes_pp = bit_count / 8;
    // Needs both a flag and a mask, so a file that declares alpha but gives no bits for it is not
    // treated as having any.
    const bool alpha = (flags & (kAlphaPixels | kAlphaOnly)) && masks[3] != 0;
    PixelLayout layout;
    if (flags & kRgb) layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    else if (flags & kLuminance) layout = alpha ? PixelLayout::La8 : PixelLayout::L8;
    else layout = PixelLayout::La8;  // alpha only: white with that alpha
    image::check_decoded_size(w, h, bytes_pp > 4 ? bytes_pp : 4);
    // Rows are taken as tightly packed: 3 pixels at 24 bits occupy 9 bytes.
    const std::uint64_t need = static_cast<std::uint64_t>(w) * h * bytes_pp;
    if (need > data.size() - offset) fail("DDS", "truncated image data");
    DecodedImage img = DecodedImage::allocate(w, h, layout);
    const Channel r(masks[0]), g(masks[1]), b(masks[2]), a(masks[3]);
    const std::uint8_t* s = data.data() + offset;
    std::uint8_t* d = img.data();
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    const unsigned ch = img.channels();
    for (std::size_t i = 0; i < pixels; ++i, s += bytes_pp, d += ch) {
        std::uint32_t px = 0;
        // Builds the pixel low byte first; with fewer than four bytes the upper bits stay 0, so
        // mask bits up there read as 0.
        for (unsigned k = 0; k < bytes_pp; ++k) px |= static_cast<std::uint32_t>(s[k]) << (8 * k);
        switch (layout) {
            // Stores alpha, then shares the colour stores with Rgb8.
            case PixelLayout::Rgba8: d[3] = a.get(px); [[fallthrough]];
            case PixelLayout::Rgb8: d[0] = r.get(px), d[1] = g.get(px), d[2] = b.get(px); break;
            case PixelLayout::La8:
                // Serves two kinds of file: luminance, whose grey comes through the first mask,
                // and alpha only, which is given white.
                d[0] = (flags & kLuminance) ? r.get(px) : 255;
                d[1] = a.get(px);
                break;
            default: d[0] = r.get(px); break;
        }
    }
    return img;
}

}  // namespace dalvern::thelib::image::decoders
