#pragma once
// Separable image resampling by convolution: rows first, then columns, in float.
//
// The kernel is centred on each output pixel's centre mapped into the source;
// when the image shrinks, the kernel is widened by the reduction factor so that
// every source pixel contributes. Taps that fall outside the image are dropped
// and the remaining weights renormalised. A side whose size does not change is
// copied as it is, so resampling to the same size gives the exact same pixels.
//
// With `premultiply_alpha`, colour is weighted by alpha before filtering and
// divided by the filtered alpha afterwards; a pixel whose filtered alpha is 0
// gets colour 0. Images without alpha ignore the flag.
//
// Large images are resampled by bands of rows on every CPU the process may
// use; the result does not depend on the number of threads.
#include "thelib/image.h"

#include <cstdint>
#include <span>
#include <vector>

namespace dalvern::thelib::image::resample {

enum class Filter {
    Triangle,  // bilinear: radius 1
    Lanczos3,  // windowed sinc of three lobes: radius 3
};

// The image resampled to width x height in its own layout. Integer samples are
// rounded and clamped to their range; float samples are not clamped.
// Throws Error: "Cannot resample an image of zero width or height",
// "Cannot resample to a zero width or height", "Memory limit exceeded" or the
// out-of-memory text.
image::DecodedImage resize(const image::DecodedImage& src, std::uint32_t width, std::uint32_t height, Filter filter,
                           bool premultiply_alpha = false);

// The same for a bare buffer of 8-bit RGBA pixels (width x height x 4 bytes).
// Also throws "Pixel buffer does not match the image size".
std::vector<std::uint8_t> resize_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t new_width, std::uint32_t new_height, Filter filter,
                                       bool premultiply_alpha = false);

// For tests: a number of threads to use
// whatever the size (at most one per row), or 0 for the automatic choice.
void set_threads_for_testing(unsigned threads);

// The weight of `filter` at distance x (in source pixels at scale 1).
double kernel(Filter filter, double x);

}  // namespace dalvern::thelib::image::resample
