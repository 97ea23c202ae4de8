#pragma once
// Lossless reductions of a decoded PNG image: every candidate holds exactly the
// same 16-bit RGBA pixels (colour under zero alpha included) in another layout.
#include "thelib/png_optimize/pixels.h"

#include <vector>

namespace dalvern::thelib::png_optimize::reduce {

using pixels::Image;

// What a scan of every pixel found.
struct Analysis {
    bool opaque = true;        // every alpha is 65535
    bool grey = true;          // R == G == B everywhere
    bool fits_8_bits = true;   // every sample has equal high and low bytes
    unsigned grey_depth = 1;   // smallest grey depth that holds every grey value (when grey and fits_8_bits)
    bool key_possible = false; // transparency can be a tRNS key colour
    std::array<uint16_t, 4> key_colour{};  // that colour (alpha 0)
    // The distinct colours in order of first appearance with their counts, when
    // there are at most 256.
    bool few_colours = false;
    std::vector<std::array<uint16_t, 4>> colours;
    std::vector<uint64_t> counts;
};

Analysis analyse(const Image& img);

// The candidates worth compressing, best guess first: the smallest true-colour or
// grey layout, palette layouts (colours in order of appearance, of luminance and
// of frequency) when there are at most 256 colours, and a palette input's own
// palette, trimmed to the entries in use, when it differs from all of them.
// Each candidate is complete and independent.
std::vector<Image> candidates(const Image& img);

// Same layout, palette and transparency key.
bool same_layout(const Image& a, const Image& b);

}  // namespace dalvern::thelib::png_optimize::reduce
