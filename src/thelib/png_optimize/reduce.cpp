/*
 * Builds alternative lossless layouts of one decoded image. A scan of the pixels as 16-bit RGBA
 * first gathers facts such as opacity, greyness, sample depth and distinct colours. Those facts
 * then choose one grey or true-colour format and, when colours are few, three palette orders; a
 * palette input is also repacked with its own indices. Apart from that repack, the layouts are
 * written by one packing routine, which trusts the chosen format, palette and key to hold the
 * pixels without loss and does not check it.
 */
#include "thelib/png_optimize/reduce.h"

#include <algorithm>
#include <numeric>

namespace dalvern::thelib::png_optimize::reduce {

namespace {

using pixels::expand_row_rgba16;
using pixels::Format;
using pixels::kGrey;
using pixels::kGreyAlpha;
using pixels::kPalette;
using pixels::kRgb;
using pixels::kRgba;
using pixels::Rgba8;
using pixels::row_bytes;
using Rgba16 = std::array<uint16_t, 4>;

// Red lands in the top 16 bits and alpha in the lowest 16, and analyse relies on this order to
// split off or replace alpha with a mask. Opaque red becomes 0xFFFF00000000FFFF.
inline uint64_t pack64(const uint16_t* p) {
    return (uint64_t{p[0]} << 48) | (uint64_t{p[1]} << 32) | (uint64_t{p[2]} << 16) | uint64_t{p[3]};
}

// A small open-addressing map from a 16-bit RGBA colour to a number, for at
// most 256 colours (plus one to notice the overflow).
class ColourTable {
public:
    // Must be a power of two, because probing wraps with a mask, and must match the shift in hash.
    // With at most 257 entries there are always empty slots, so every probe ends.
    static constexpr size_t kSlots = 1024;
    ColourTable() : keys_(kSlots), used_(kSlots, false), values_(kSlots, 0) {}

    // Answers the value slot of `key`, inserting it when absent; null when full.
    uint64_t* find_or_insert(uint64_t key, bool& inserted) {
        size_t i = hash(key);
        inserted = false;
        // Linear probing: entries are never removed, so the first unused slot proves that the key
        // is absent.
        while (used_[i]) {
            if (keys_[i] == key) return &values_[i];
            i = (i + 1) & (kSlots - 1);
        }
        // The limit applies only to new keys; known ones are still found in a full table. The
        // 257th colour is accepted, so size() can exceed 256, and the 258th gets null.
        if (size_ >= 257) return nullptr;
        used_[i] = true;
        keys_[i] = key;
        ++size_;
        inserted = true;
        return &values_[i];
    }
    const uint64_t* find(uint64_t key) const {
        size_t i = hash(key);
        while (used_[i]) {
            if (keys_[i] == key) return &values_[i];
            i = (i + 1) & (kSlots - 1);
        }
        return nullptr;
    }
    size_t size() const { return size_; }

private:
    // The product wraps modulo 2^64 and its top 10 bits are the slot, 0 to 1023. A different
    // kSlots needs a different shift.
    static size_t hash(uint64_t k) { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> 54); }
    std::vector<uint64_t> keys_;
    // Occupancy is kept apart from the keys because every 64-bit value is a possible colour; key 0
    // is transparent black.
    std::vector<bool> used_;
    std::vector<uint64_t> values_;
    size_t size_ = 0;
};

// A depth holds an 8-bit grey when the value is a multiple of that depth's step: 17 for 4 bits, 85
// for 2 bits, 255 for 1 bit. So 51 needs 4 bits and 170 needs 2. Only the low byte is read, so the
// answer counts only when both bytes of each sample are equal.
inline unsigned grey_depth_of(uint16_t g) {
    const unsigned v = g & 0xff;
    if (v % 17 != 0) return 8;
    if (v % 85 != 0) return 4;
    if (v != 0 && v != 255) return 2;
    return 1;
}

// Pixels fill a byte from its high bits down: with 2 bits, x = 5 starts at bit 10, so the value
// goes to byte 1 shifted left by 4. The bits are ORed in, so the row must start zeroed, and v must
// fit in `bits` or it spills into its neighbour.
inline void put_bits(uint8_t* row, size_t x, unsigned bits, unsigned v) {
    const size_t bit = x * bits;
    row[bit >> 3] = static_cast<uint8_t>(row[bit >> 3] | (v << (8 - bits - (bit & 7))));
}

// PNG stores 16-bit samples with the high byte first.
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// Palette images allow only depths 1, 2, 4 and 8, so 5 entries already take 4 bits and 17 take 8.
unsigned palette_depth(size_t entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

// The zero fill is needed by put_bits, which only sets bits. The palette and key are left for the
// caller to set.
Image blank(const Image& src, Format f) {
    Image out;
    out.width = src.width;
    out.height = src.height;
    out.format = f;
    out.stride = row_bytes(f, src.width);
    out.pixels.assign(out.stride * src.height, 0);
    return out;
}

// Writes every pixel of `src` in the layout of `out` (whose format, palette and
// key are set). `index` maps colours to palette entries for colour type 3.
void pack(const Image& src, Image& out, const ColourTable* index) {
    std::vector<uint16_t> px(size_t{4} * src.width);
    const unsigned d = out.format.bit_depth;
    // The distance between neighbouring grey levels on the 16-bit scale: 65535 at 1 bit, 21845 at
    // 2, 4369 at 4. At 4 bits, 13107 / 4369 gives level 3, and the division is exact for a depth
    // that analyse found.
    const uint16_t grey_div = d < 16 ? static_cast<uint16_t>(65535u / ((1u << d) - 1)) : 1;
    for (size_t y = 0; y < src.height; ++y) {
        expand_row_rgba16(src, y, px.data());
        uint8_t* row = out.row(y);
        const uint16_t* p = px.data();
        switch (out.format.color_type) {
            case kGrey:
                for (size_t x = 0; x < src.width; ++x, p += 4) {
                    // At depth 8 the high byte stands for the whole sample, since that depth is
                    // chosen only when both bytes are equal: 0xABAB is stored as 0xAB. Alpha is
                    // not written here; the image is opaque or its key carries the transparency.
                    if (d == 16)
                        put16(row + 2 * x, p[0]);
                    else if (d == 8)
                        row[x] = static_cast<uint8_t>(p[0] >> 8);
                    else
                        put_bits(row, x, d, p[0] / grey_div);
                }
                break;
            case kRgb:
                for (size_t x = 0; x < src.width; ++x, p += 4)
                    for (int c = 0; c < 3; ++c) {
                        if (d == 16)
                            put16(row + 6 * x + 2 * c, p[c]);
                        else
                            row[3 * x + c] = static_cast<uint8_t>(p[c] >> 8);
                    }
                break;
            case kGreyAlpha:
                for (size_t x = 0; x < src.width; ++x, p += 4) {
                    if (d == 16) {
                        put16(row + 4 * x, p[0]);
                        put16(row + 4 * x + 2, p[3]);
                    } else {
                        row[2 * x] = static_cast<uint8_t>(p[0] >> 8);
                        row[2 * x + 1] = static_cast<uint8_t>(p[3] >> 8);
                    }
                }
                break;
            case kRgba:
                for (size_t x = 0; x < src.width; ++x, p += 4)
                    for (int c = 0; c < 4; ++c) {
                        if (d == 16)
                            put16(row + 8 * x + 2 * c, p[c]);
                        else
                            row[4 * x + c] = static_cast<uint8_t>(p[c] >> 8);
                    }
                break;
            // The table must be given and hold every colour of the image, because the lookup
            // result is used without a check.
            default: {
                uint64_t last_key = 0;
                unsigned last = 0;
                for (size_t x = 0; x < src.width; ++x, p += 4) {
                    const uint64_t k = pack64(p);
                    // Runs of one colour reuse the last index instead of searching again. The
                    // first pixel of a row always searches, since last_key holds no real colour
                    // yet.
                    if (x == 0 || k != last_key) {
                        last_key = k;
                        last = static_cast<unsigned>(*index->find(k));
                    }
                    if (d == 8)
                        row[x] = static_cast<uint8_t>(last);
                    else
                        put_bits(row, x, d, last);
                }
                break;
            }
        }
    }
}

// A palette candidate holding `order` (indices into the analysed colours).
Image palette_candidate(const Image& src, const Analysis& a, const std::vector<size_t>& order) {
    Image out = blank(src, Format{kPalette, static_cast<uint8_t>(palette_depth(order.size()))});
    ColourTable index;
    // The position in `order` becomes the palette index: order {2, 0, 1} makes the third analysed
    // colour entry 0.
    for (size_t i = 0; i < order.size(); ++i) {
        const Rgba16& c = a.colours[order[i]];
        // Keeping only the high bytes is lossless because palettes are built only when fits_8_bits
        // holds.
        out.palette.push_back(Rgba8{static_cast<uint8_t>(c[0] >> 8), static_cast<uint8_t>(c[1] >> 8),
                                    static_cast<uint8_t>(c[2] >> 8), static_cast<uint8_t>(c[3] >> 8)});
        // The colours are distinct and at most 256, so each insertion succeeds and the pointer is
        // never null.
        bool inserted;
        *index.find_or_insert(pack64(c.data()), inserted) = i;
    }
    pack(src, out, &index);
    return out;
}

// The input's own palette order, trimmed to the entries in use and packed at the
// smallest depth that holds the largest index.
Image trimmed_palette(const Image& src) {
    const unsigned d = src.format.bit_depth;
    unsigned max_index = 0;
    for (size_t y = 0; y < src.height; ++y) {
        const uint8_t* row = src.row(y);
        for (size_t x = 0; x < src.width; ++x) {
            const size_t bit = x * d;
            // The reverse of put_bits: at depth 2, x = 5 is read from byte 1, shifted right by 4
            // and masked with 3.
            const unsigned v = d == 8 ? row[x] : (row[bit >> 3] >> (8 - d - (bit & 7))) & ((1u << d) - 1);
            max_index = std::max(max_index, v);
        }
    }
    // A largest index of 5 means 6 entries and so 4 bits. Unused entries below the largest index
    // stay, which lets the indices be copied without renumbering.
    const unsigned nd = palette_depth(size_t{max_index} + 1);
    Image out = blank(src, Format{kPalette, static_cast<uint8_t>(nd)});
    // An index may point past the end of the input's palette; the minimum keeps the copy within
    // it.
    out.palette.assign(src.palette.begin(), src.palette.begin() + std::min<size_t>(max_index + 1, src.palette.size()));
    for (size_t y = 0; y < src.height; ++y) {
        const uint8_t* row = src.row(y);
        uint8_t* dst = out.row(y);
        for (size_t x = 0; x < src.width; ++x) {
            const size_t bit = x * d;
            const unsigned v = d == 8 ? row[x] : (row[bit >> 3] >> (8 - d - (bit & 7))) & ((1u << d) - 1);
            if (nd == 8)
                dst[x] = static_cast<uint8_t>(v);
            else
                put_bits(dst, x, nd, v);
        }
    }
    return out;
}

}  // namespace

// Sizes and pixels are not compared, so a match means equal images only between layouts of the
// same picture, as in candidates.
bool same_layout(const Image& a, const Image& b) {
    return a.format == b.format && a.palette == b.palette && a.key == b.key;
}

// One pass gathers everything except the key colour check, which may need a second. An image
// without pixels keeps the defaults and counts as having few colours, with an empty list.
Analysis analyse(const Image& img) {
    Analysis a;
    ColourTable table;
    bool overflow = false;
    bool binary_alpha = true;
    bool one_transparent_colour = true;
    bool have_transparent = false;
    uint64_t transparent = 0;
    unsigned grey_depth = 1;
    std::vector<uint16_t> px(size_t{4} * img.width);
    bool have_last = false;  // every 64-bit value is a colour: no sentinel
    uint64_t last_key = 0;
    constexpr size_t kNone = ~size_t{0};
    size_t last_index = kNone;  // of the last colour in a.colours
    for (size_t y = 0; y < img.height; ++y) {
        expand_row_rgba16(img, y, px.data());
        const uint16_t* p = px.data();
        for (size_t x = 0; x < img.width; ++x, p += 4) {
            const uint64_t k = pack64(p);
            // A repeat of the previous pixel can change nothing but its count, and not even that
            // once the colours have overflowed. The comparison carries over from one row to the
            // next.
            if (have_last && k == last_key) {
                if (last_index != kNone) ++a.counts[last_index];
                continue;
            }
            have_last = true;
            last_key = k;
            const uint16_t r = p[0], g = p[1], b = p[2], al = p[3];
            if (al != 65535) {
                a.opaque = false;
                if (al != 0) {
                    binary_alpha = false;
                } else {
                    const uint64_t colour = k & ~uint64_t{0xffff};
                    // A tRNS key names a single colour, so a second colour under zero alpha rules
                    // the key out; merging the two would change hidden colour that has to be kept.
                    if (!have_transparent) {
                        have_transparent = true;
                        transparent = colour;
                    } else if (colour != transparent) {
                        one_transparent_colour = false;
                    }
                }
            }
            if (r != g || g != b) a.grey = false;
            if ((r >> 8) != (r & 0xff) || (g >> 8) != (g & 0xff) || (b >> 8) != (b & 0xff) || (al >> 8) != (al & 0xff))
                a.fits_8_bits = false;
            if (grey_depth < 8) grey_depth = std::max(grey_depth, grey_depth_of(r));
            last_index = kNone;
            if (!overflow) {
                bool inserted;
                uint64_t* slot = table.find_or_insert(k, inserted);
                // This is the 258th distinct colour. The table is not consulted again, and
                // last_index stays kNone for the rest of the scan.
                if (!slot) {
                    overflow = true;
                } else {
                    if (inserted) {  // colours are listed in order of first appearance
                        *slot = a.colours.size();
                        a.colours.push_back(Rgba16{p[0], p[1], p[2], p[3]});
                        a.counts.push_back(0);
                    }
                    last_index = static_cast<size_t>(*slot);
                    ++a.counts[last_index];
                }
            }
        }
    }
    a.grey_depth = grey_depth;
    // Both tests are needed: exactly 257 colours fit the table without overflow but are one too
    // many for a palette.
    a.few_colours = !overflow && table.size() <= 256;
    if (!a.few_colours) {
        a.colours.clear();
        a.counts.clear();
    }
    // A key colour works when every transparent pixel has one colour that no
    // opaque pixel has (the colour under zero alpha stays as it is).
    if (!a.opaque && binary_alpha && one_transparent_colour) {
        bool clash = false;
        // The same colour with full alpha. A decoder makes every pixel that matches the key
        // transparent, so one opaque pixel of this colour would vanish.
        const uint64_t opaque_twin = transparent | 0xffff;
        // With few colours the table is complete and answers at once; otherwise it misses the
        // later colours and the pixels are scanned again.
        if (a.few_colours) {
            clash = table.find(opaque_twin) != nullptr;
        } else {
            for (size_t y = 0; y < img.height && !clash; ++y) {
                expand_row_rgba16(img, y, px.data());
                for (size_t x = 0; x < img.width; ++x)
                    if (pack64(&px[4 * x]) == opaque_twin) {
                        clash = true;
                        break;
                    }
            }
        }
        if (!clash) {
            a.key_possible = true;
            a.key_colour = {static_cast<uint16_t>(transparent >> 48), static_cast<uint16_t>(transparent >> 32),
                            static_cast<uint16_t>(transparent >> 16), 0};
        }
    }
    return a;
}

std::vector<Image> candidates(const Image& img) {
    const Analysis a = analyse(img);
    std::vector<Image> out;

    // The smallest true-colour or grey layout.
    {
        const bool alpha_channel = !a.opaque && !a.key_possible;
        Format f;
        if (a.grey)
            f.color_type = alpha_channel ? kGreyAlpha : kGrey;
        else
            f.color_type = alpha_channel ? kRgba : kRgb;
        f.bit_depth = a.fits_8_bits ? 8 : 16;
        // PNG allows depths below 8 only for grey and palette images, so grey with an alpha
        // channel stays at 8 or 16.
        if (f.color_type == kGrey && a.fits_8_bits) f.bit_depth = static_cast<uint8_t>(a.grey_depth);
        Image t = blank(img, f);
        if (!a.opaque && a.key_possible) {
            const unsigned d = f.bit_depth;
            // The key is compared with stored samples, so it must be scaled to their depth: 0xABAB
            // becomes 0xAB at 8 bits, and 13107 becomes 3 at 4 bits.
            const auto to_depth = [d](uint16_t v) {
                return static_cast<uint16_t>(d == 16 ? v : v / (65535u / ((1u << d) - 1)));
            };
            t.key = std::array<uint16_t, 3>{to_depth(a.key_colour[0]), to_depth(a.key_colour[1]),
                                            to_depth(a.key_colour[2])};
            // A grey key is one sample, held in the first element; zeros in the others make equal
            // grey keys compare equal.
            if (f.color_type == kGrey) (*t.key)[1] = (*t.key)[2] = 0;
        }
        pack(img, t, nullptr);
        out.push_back(std::move(t));
    }

    // Palettes, transparent entries first so that tRNS stays short, in three
    // orders: first appearance, luminance and frequency.
    if (a.few_colours && a.fits_8_bits) {
        const auto& c = a.colours;
        // tRNS lists alpha values from entry 0 and leaves later entries opaque, so one translucent
        // colour among five costs one byte when it comes first.
        const auto transparent_first = [&](size_t i, size_t j) { return c[i][3] != 65535 && c[j][3] == 65535; };
        // The weights add up to 1000, so the largest sum is 65535000, which fits in 32 bits.
        const auto luma = [&](size_t i) { return 299u * c[i][0] + 587u * c[i][1] + 114u * c[i][2]; };
        std::vector<std::vector<size_t>> orders;
        std::vector<size_t> order(c.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), transparent_first);
        orders.push_back(order);
        // Each sort starts from the order before it and is stable, so equal luminance keeps first
        // appearance, and equal frequency below keeps luminance order. When just one of the two
        // colours is opaque, the other goes first whatever its luminance.
        std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
            if (transparent_first(i, j) || transparent_first(j, i)) return transparent_first(i, j);
            return luma(i) < luma(j);
        });
        orders.push_back(order);
        std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
            if (transparent_first(i, j) || transparent_first(j, i)) return transparent_first(i, j);
            return a.counts[i] > a.counts[j];
        });
        orders.push_back(order);
        for (const auto& o : orders) {
            Image p = palette_candidate(img, a, o);
            // The orders often coincide; an image of one colour gives the same palette three times
            // and keeps it once.
            if (std::none_of(out.begin(), out.end(), [&](const Image& x) { return same_layout(x, p); }))
                out.push_back(std::move(p));
        }
    }

    // The input's own palette, trimmed, in its own order, which may beat ours.
    // A true-colour or grey input's own layout is not tried again: the layout
    // above is the same or has fewer or narrower channels, and on icons, test
    // images and gradients the wider one never came out smaller.
    if (img.format.color_type == kPalette) {
        Image own = trimmed_palette(img);
        if (std::none_of(out.begin(), out.end(), [&](const Image& c) { return same_layout(c, own); }))
            out.push_back(std::move(own));
    }
    return out;
}

}  // namespace dalvern::thelib::png_optimize::reduce
