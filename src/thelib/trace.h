#pragma once
// Raster-to-SVG tracing: 8-bit RGBA pixels in, an SVG document of filled paths
// out, in colour or in black and white.
//
//   trace::TraceSettings settings;                       // the fixed settings
//   settings.color_mode = trace::ColorMode::Color;
//   std::string svg = trace::image_to_svg(rgba, width, height, settings);
//
// Black and white: pixels whose red value is below 128 are foreground; each
// 4-connected group of at least speckle x speckle of them becomes a black shape.
// Colour: see trace/cluster.h for the grouping into stacked layers. An image with
// enough fully transparent pixels (keying_needed) is keyed: its transparent
// pixels are left out of the picture.
//
// Every shape's outline is smoothed and fitted with cubic curves (see
// trace/outline.h). The document is
//   <?xml version="1.0" encoding="UTF-8"?>
//   <!-- generator comment -->
//   <svg version="1.1" xmlns="http://www.w3.org/2000/svg" width="W" height="H">
//   <path d="..." fill="#RRGGBB" transform="translate(X,Y)"/>   one per shape, bottom first
//   </svg>
// each line ending in a line feed; path data is relative to the translation.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace dalvern::thelib::trace {

enum class ColorMode { Color, Binary };

struct TraceSettings {
    ColorMode color_mode = ColorMode::Binary;
    int filter_speckle = 4;          // groups under speckle x speckle pixels make no shape
    int color_precision = 6;         // significant bits per channel when grouping colours
    int layer_difference = 16;       // colour difference between stacked layers
    double corner_threshold = 60.0;  // degrees
    double length_threshold = 4.0;   // pixels
    int max_iterations = 10;         // smoothing passes
    double splice_threshold = 45.0;  // degrees
    int path_precision = 2;          // decimals in path data
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The size at which an image of width x height is traced: unchanged when both
// sides are at most 1024; otherwise fitted into a box 1024 wide and
// trunc(1024 / (width / height)) high (that ratio computed in 32-bit floats),
// scaled in double precision and rounded half away from zero, each side at
// least 1. The box is always 1024 wide, so tall images end 1024 pixels wide.
//   3000x2000 -> 1023x682, 500x2000 -> 1024x4096, 2048x1 -> 1x1, 1024x2048 -> 1024x2048
Size tracing_size(std::uint32_t width, std::uint32_t height);

// True when, over the rows 0, h/4, h/2, 3h/4 and h-1 (a row counted as often as
// it is named), at least 0.4 x width pixels have alpha 0.
bool keying_needed(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// A colour that no pixel of the image has (alpha not looked at): pure red,
// green, blue, yellow, cyan, magenta, then six colours from `random` (24 bits
// each, 0xRRGGBB; a random device when empty). Nothing when all are taken.
std::optional<Rgb> find_unused_color(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                     const std::function<std::uint32_t()>& random = {});

// The message when keying finds no free colour.
inline constexpr const char* kNoKeyColorMessage = "unable to find unused color in image to use as key";

// Traces width x height pixels (`rgba` holds exactly width x height x 4 bytes).
// Throws Error with the tracer's own text (no prefix): kNoKeyColorMessage,
// "Pixel data does not match the image size", "Image too large to trace: {w}x{h}
// pixels" (beyond 32-bit pixel numbers), or the out-of-memory text. Shapes are
// traced on several threads when there are many; the result is the same.
std::string image_to_svg(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const TraceSettings& settings);

}  // namespace dalvern::thelib::trace
