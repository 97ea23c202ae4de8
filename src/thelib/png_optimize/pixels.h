#pragma once
// The pixel layer of the PNG optimiser: the header, the decoded image in its
// own layout (packed rows without filter bytes, never interlaced), the row
// filters, Adam7 passes and the 16-bit RGBA view used to compare pixels.
#include "thelib/png_optimize/chunks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dalvern::thelib::png_optimize::pixels {

inline constexpr const char* kInvalidHeader = "Invalid IHDR chunk";
inline constexpr const char* kMissingHeader = "Missing IHDR chunk";
inline constexpr const char* kMissingPalette = "Missing PLTE chunk";
inline constexpr const char* kInvalidPalette = "Invalid PLTE chunk";
inline constexpr const char* kMissingData = "Missing IDAT chunk";

// Decoded image data above this many bytes is refused before anything is allocated.
inline constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

enum ColorType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

struct Format {
    uint8_t color_type = kGrey;
    uint8_t bit_depth = 8;

    int channels() const;
    int bits_per_pixel() const { return channels() * bit_depth; }
    // Bytes between one pixel and the same channel of the previous one, for the filters.
    size_t filter_bpp() const { return bits_per_pixel() >= 8 ? static_cast<size_t>(bits_per_pixel() / 8) : 1; }
    bool operator==(const Format&) const = default;
};

// Bytes of one packed row of `width` pixels; checked for overflow.
uint64_t row_bytes(const Format& f, uint64_t width);

struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    Format format;
    bool interlaced = false;
};

// Reads the 13 bytes of IHDR. Throws kInvalidHeader.
Header parse_header(std::string_view data);
std::string serialize_header(const Header& h);

using Rgba8 = std::array<uint8_t, 4>;

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    Format format;
    size_t stride = 0;            // bytes per packed row
    std::vector<uint8_t> pixels;  // height * stride
    std::vector<Rgba8> palette;   // colour type 3: PLTE with tRNS alphas applied
    // Colour types 0 and 2: the tRNS key, in sample units of the bit depth
    // (grey uses key[0]).
    std::optional<std::array<uint16_t, 3>> key;

    const uint8_t* row(size_t y) const { return pixels.data() + y * stride; }
    uint8_t* row(size_t y) { return pixels.data() + y * stride; }
};

// What decoding found besides the pixels.
struct DecodeInfo {
    Header header;
    bool palette_index_out_of_range = false;  // some pixel names no PLTE entry
};

// Decodes the image of a chunk list: IHDR, PLTE, tRNS and the IDAT stream
// (concatenated, Adam7 resolved). Every size is computed in 64 bits and checked
// against the data present and kMaxImageBytes before any allocation.
// Throws dalvern::Error: the header/palette texts above, kMissingData,
// chunks::kTruncated, chunks::kInvalidData,
// "Image too large to optimise: {w}x{h} pixels".
Image decode(const std::vector<chunks::Chunk>& chunks, DecodeInfo* info = nullptr);

// Adam7: origin and step of each pass.
struct Pass {
    uint32_t x0, y0, dx, dy;
};
inline constexpr std::array<Pass, 7> kAdam7{{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
// Pixels of a pass along one axis (0 when the pass is empty there).
uint32_t pass_extent(uint32_t size, uint32_t origin, uint32_t step);

// The sub-images of the seven passes, each packed with its own row length; empty
// passes have no rows. Used to write an image that must stay interlaced.
struct PassImage {
    size_t stride = 0;
    size_t rows = 0;
    std::vector<uint8_t> pixels;
};
std::array<PassImage, 7> split_passes(const Image& img);

// Row filters. `prev` is null for the first row of an image or pass.
void filter_row(uint8_t type, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out);
// Undoes filter `type` in place on `row`. Answers false for a type above 4.
bool unfilter_row(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);

// 16-bit RGBA of every pixel of row `y`, as a decoder following the format
// would produce it: samples scaled by bit replication, palette entries and the
// tRNS key applied. `out` holds 4 * width values. Indices past the palette read
// as opaque black.
void expand_row_rgba16(const Image& img, size_t y, uint16_t* out);

}  // namespace dalvern::thelib::png_optimize::pixels
