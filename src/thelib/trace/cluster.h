#pragma once
// Grouping the pixels of an image into the shapes that the tracer outlines.
//
// Colour mode: a pixel joins the group on its left or above (4-connectivity)
// when its colour equals that pixel's, or when each channel's significant bits
// are at most two steps away from those of the group's first pixel: noise stays
// in one group while a gradient is cut into bands. Groups are then merged, smallest first, into the neighbour of
// the closest colour (sum of the channel differences of their mean colours). A
// group of at least `min_area` pixels that differs from that neighbour by more
// than `layer_difference` becomes a shape of its own, painted over the
// neighbour; the neighbour still grows by its pixels, so shapes stack and no
// holes are cut out of lower shapes. The last group left becomes the bottom
// shape. A shape's colour is the mean of the pixels that stay visible: its own,
// and those of the groups merged into it that did not become shapes.
//
// Black-and-white mode: pixels whose red value is below 128, grouped with
// 4-connectivity; groups of at least `min_area` pixels become black shapes.
#include <cstdint>
#include <span>
#include <vector>

namespace dalvern::thelib::trace::cluster {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Pixel columns [left, right) and rows [top, bottom).
struct Rect {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    std::uint32_t width() const { return right - left; }
    std::uint32_t height() const { return bottom - top; }
};

// The groups of one shape have consecutive numbers in ColorShapes::order.
struct Shape {
    std::uint32_t first = 0;
    std::uint32_t count = 0;  // groups
    Rect rect;                // bounding box of the shape's pixels
    Rgb color;
    std::uint64_t area = 0;  // pixel count
};

struct ColorShapes {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> order;  // per pixel (y * width + x): the number of its group
    std::vector<Shape> shapes;         // in painting order: the first is painted first

    // The shape's pixels as a mask of its rectangle with an empty border of one
    // pixel (the layout outline::boundary_loops reads).
    void fill_mask(const Shape& shape, std::vector<std::uint8_t>& mask) const;
};

struct ColorSettings {
    int color_precision = 6;  // significant bits per channel
    int layer_difference = 16;
    std::uint32_t min_area = 16;  // smaller groups never become shapes
};

// `rgba` holds width x height x 4 bytes. With `keyed`, the pixels with alpha 0
// are the image's transparent background: they group only with each other,
// nothing merges into them but what has no other neighbour (and that is then
// dropped when smaller than `min_area`), and they are part of no shape.
// Without it alpha is ignored.
ColorShapes cluster_colors(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, bool keyed,
                           const ColorSettings& settings);

inline constexpr std::uint32_t kNoLabel = 0xFFFFFFFFu;

struct BinaryGroups {
    std::uint32_t width = 0, height = 0;
    // (width + 2) x (height + 2), one empty pixel of border around the image:
    // the group of each foreground pixel, numbered in the order of the groups'
    // first pixels; kNoLabel for the background and the border.
    std::vector<std::uint32_t> label;
    std::vector<std::uint32_t> area;  // per group
};

// The foreground of black-and-white tracing: red below 128.
BinaryGroups label_binary(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace dalvern::thelib::trace::cluster
