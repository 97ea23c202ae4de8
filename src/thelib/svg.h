#pragma once
// Rendering SVG documents to PNG with librsvg and cairo.
//
// Size rules: the picture is the document at its own size in CSS pixels (96 per
// inch; a missing width or height counts as 100 %, and a percentage applies to
// the viewBox, or to 100 x 100 without one), with the viewBox mapped onto it as
// preserveAspectRatio says; a fractional size is rounded up. A requested width
// and height scale that picture to exactly that size; one requested side scales
// it evenly and the other side follows the document's aspect ratio.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dalvern::thelib::svg {

struct RenderResult {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string png;  // 8-bit RGBA, not interlaced, straight alpha
};

// The message when no canvas can be made for the requested size.
inline constexpr const char* kCanvasMessage = "Failed to create the canvas";

// Renders `svg`: SVG text, or gzip-compressed SVG as .svgz files hold it. A
// width or height of 0 takes that side from the document.
// Without `base_file`, only `data:` URLs are loaded for images and other
// references; with it (the SVG file's own path), relative references resolve
// against that file's folder, and only files in that folder or below it load.
// Text is drawn with the system's fonts.
// Throws Error: "The compressed SVG cannot be unpacked: {}" for damaged gzip
// data, "stream did not contain valid UTF-8" for unpacked text that is not,
// "SVG data parsing failed cause {}", "SVG has an invalid size"
// (also for a root width or height of zero or less), kCanvasMessage, the pixel
// limit's refusal (image/limits.h) for a larger canvas, "Failed to encode png data".
// The rendering runs in the decoding worker under the limits of image/limits.h:
// a renderer that crashes, spins or swells fails this call and nothing else.
RenderResult svg_to_png(std::string_view svg, std::uint32_t width, std::uint32_t height,
                        const std::optional<std::string>& base_file = std::nullopt);

// Refuses, before anything is parsed, a document whose entities would expand
// to more than a megabyte and ten times the document's own size (a "billion
// laughs": a few kilobytes of nested entities that stand for gigabytes), as
// XML parsers bound entity amplification; also an entity that refers to
// itself and entities nested more than 40 deep. Counts without expanding:
// time and memory follow the document's size. Throws "SVG data parsing failed
// cause ..." naming what was found. svg_to_png checks every document.
void check_entity_expansion(std::string_view svg);

// The same rendering in this process, unbounded. Linked into the decoding
// worker and the tests only.
RenderResult render_png(std::string_view svg, std::uint32_t width, std::uint32_t height,
                        const std::optional<std::string>& base_file = std::nullopt);

}  // namespace dalvern::thelib::svg
