// ICO (and CUR) decoding: the largest entry of the directory (the deeper one when
// two are the same size), which holds either a PNG file or a headerless BMP (a
// DIB of twice the height: the colour bitmap followed by a 1-bit AND mask).
// Always gives RGBA8.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <cstring>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

// These assemble little-endian values byte by byte, so p needs no alignment. They do no bounds
// check: callers must have made sure that the 2 or 4 bytes exist.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One directory record. Width, height and bits only serve to pick an entry; the pixel decoders
// take the real dimensions from the entry's own data.
struct Entry {
    std::uint32_t width, height, bits, size, offset;
};

// Validates the header, steps pos over the masks and palette to the colour rows, converts those to
// RGBA, then lets the AND mask set alpha where it applies.
DecodedImage decode_dib(Bytes dib) {
    if (dib.size() < 40) fail("ICO", "entry too short");
    const std::uint32_t header = le32(dib.data());
    if (header < 40 || header > dib.size()) fail("ICO", "invalid bitmap header");
    const auto raw_w = static_cast<std::int32_t>(le32(dib.data() + 4));
    const auto raw_h = static_cast<std::int32_t>(le32(dib.data() + 8));
    const unsigned bpp = le16(dib.data() + 14);
    const std::uint32_t compression = le32(dib.data() + 16);
    std::uint32_t colors_used = le32(dib.data() + 32);
    // INT32_MIN is refused because negating it below would overflow.
    if (raw_w <= 0 || raw_h == 0 || raw_h == INT32_MIN) fail("ICO", "invalid bitmap size");
    // The height counts the colour bitmap and the mask together.
    const bool bottom_up = raw_h > 0;
    const std::uint32_t w = static_cast<std::uint32_t>(raw_w);
    // A stored height of 64 means 32 visible rows. A stored height of 1 halves to 0 and is refused
    // next.
    const std::uint32_t h = static_cast<std::uint32_t>(bottom_up ? raw_h : -raw_h) / 2;
    if (h == 0) fail("ICO", "invalid bitmap size");
    if (compression != 0 && !(compression == 3 && (bpp == 16 || bpp == 32))) fail("ICO", "unsupported compression");
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) fail("ICO", "unsupported bit depth");

    std::uint64_t pos = header;
    if (compression == 3 && header == 40) pos += 12;  // the three channel masks follow a short header
    std::uint32_t palette[256] = {};
    if (bpp <= 8) {
        const std::uint32_t max_colors = 1u << bpp;
        // Zero means a full palette, and larger counts are cut to what the depth can index, which
        // also keeps the loop within the 256 slots. Slots the file does not fill stay black.
        if (colors_used == 0 || colors_used > max_colors) colors_used = max_colors;
        if (pos + 4ull * colors_used > dib.size()) fail("ICO", "truncated palette");
        for (std::uint32_t i = 0; i < colors_used; ++i) palette[i] = le32(dib.data() + pos + 4 * i);
        pos += 4ull * colors_used;
    }
    // Rows are padded to 4 bytes: 17 pixels at 24 bits take 51 bytes and are stored as 52. The
    // mask has its own stride at 1 bit per pixel, so 48 pixels take 8 bytes.
    const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
    const std::uint64_t mask_stride = (static_cast<std::uint64_t>(w) + 31) / 32 * 4;
    image::check_decoded_size(w, h, 4);
    if (pos + stride * h > dib.size()) fail("ICO", "truncated bitmap");
    const std::uint8_t* bits = dib.data() + pos;
    // Some writers leave the mask out of 32-bit entries; then alpha alone counts.
    const bool has_mask = pos + stride * h + mask_stride * h <= dib.size();
    const std::uint8_t* mask = has_mask ? bits + stride * h : nullptr;

    DecodedImage img = DecodedImage::allocate(w, h, PixelLayout::Rgba8);
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
        // A positive height stores the bottom row first, so with 32 rows output row 0 comes from
        // stored row 31.
        const std::uint32_t src_y = bottom_up ? h - 1 - y : y;
        const std::uint8_t* row = bits + stride * src_y;
        std::uint8_t* d = img.row(y);
        for (std::uint32_t x = 0; x < w; ++x, d += 4) {
            std::uint32_t bgra = 0;
            switch (bpp) {
                // The leftmost pixel sits in the highest bit of the byte; at 4 bits it is likewise
                // the high half.
                case 1: bgra = palette[(row[x / 8] >> (7 - x % 8)) & 1]; break;
                case 4: bgra = palette[(row[x / 2] >> (x % 2 ? 0 : 4)) & 15]; break;
                case 8: bgra = palette[row[x]]; break;
                case 16: {
                    const unsigned v = le16(row + 2 * x);
                    // Repeats the top bits in the low ones so the full range is reached: 31
                    // becomes 255 and 16 becomes 132.
                    auto five = [](unsigned c) { return (c << 3) | (c >> 2); };
                    bgra = five(v & 31) | five((v >> 5) & 31) << 8 | five((v >> 10) & 31) << 16;
                    break;
                }
                case 24: bgra = row[3 * x] | row[3 * x + 1] << 8 | static_cast<std::uint32_t>(row[3 * x + 2]) << 16; break;
                default: bgra = le32(row + 4 * x); break;
            }
            // Palette entries and pixels alike hold blue in the low byte, then green, then red, so
            // the order is swapped here for RGBA.
            d[0] = static_cast<std::uint8_t>(bgra >> 16);
            d[1] = static_cast<std::uint8_t>(bgra >> 8);
            d[2] = static_cast<std::uint8_t>(bgra);
            // Only 32-bit pixels bring their own alpha; the fourth byte of a palette entry is
            // ignored.
            d[3] = bpp == 32 ? static_cast<std::uint8_t>(bgra >> 24) : 255;
            if (d[3] != 0) any_alpha = true;
        }
    }
    // The AND mask gives transparency unless a 32-bit entry carries real alpha.
    if (mask && !(bpp == 32 && any_alpha)) {
        for (std::uint32_t y = 0; y < h; ++y) {
            // The mask is stored in the same row order as the colours, so it needs the same flip.
            const std::uint32_t src_y = bottom_up ? h - 1 - y : y;
            const std::uint8_t* m = mask + mask_stride * src_y;
            std::uint8_t* d = img.row(y);
            // A set mask bit makes the pixel fully transparent and a clear one fully opaque,
            // replacing the alpha written above.
            for (std::uint32_t x = 0; x < w; ++x) d[4 * x + 3] = (m[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        }
    }
    return img;
}

}  // namespace

DecodedImage decode_ico(Bytes data) {
    // The size test comes first so that the le16 reads stay in bounds. Type 1 is an icon, type 2 a
    // cursor.
    if (data.size() < 6 || le16(data.data()) != 0 || (le16(data.data() + 2) != 1 && le16(data.data() + 2) != 2))
        fail("ICO", "invalid header");
    const unsigned count = le16(data.data() + 4);
    if (count == 0) fail("ICO", "the file holds no image");
    if (6ull + 16ull * count > data.size()) fail("ICO", "truncated directory");
    Entry best{};
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t* e = data.data() + 6 + 16 * i;
        // A dimension byte of 0 stands for 256, so an entry stored as 0 x 0 has an area of 65536
        // and beats one of 48 x 48.
        Entry entry{e[0] ? e[0] : 256u, e[1] ? e[1] : 256u, le16(e + 6), le32(e + 8), le32(e + 12)};
        const std::uint64_t area = static_cast<std::uint64_t>(entry.width) * entry.height;
        const std::uint64_t best_area = static_cast<std::uint64_t>(best.width) * best.height;
        // Strict comparisons keep the earliest entry when both area and depth are equal.
        if (!found || area > best_area || (area == best_area && entry.bits > best.bits)) {
            best = entry;
            found = true;
        }
    }
    // Comparing the size with what remains after the offset avoids adding two 32-bit values from
    // the file, whose sum could wrap.
    if (best.offset > data.size() || best.size > data.size() - best.offset) fail("ICO", "entry outside the file");
    const Bytes entry = data.subspan(best.offset, best.size);
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The content decides the kind of entry, as the directory has no field for it. Anything
    // without the PNG signature goes to decode_dib, which refuses entries under 40 bytes.
    if (entry.size() >= 8 && std::memcmp(entry.data(), kPngSignature, 8) == 0) {
        DecodedImage png = decode_png(entry);
        // A PNG may decode to another layout, so it is converted to keep the RGBA8 result.
        return png.layout() == PixelLayout::Rgba8 ? std::move(png) : png.to_rgba8_image();
    }
    return decode_dib(entry);
}

}  // namespace dalvern::thelib::image::decoders
