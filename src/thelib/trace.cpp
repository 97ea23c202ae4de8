/*
 * Turns RGBA pixels into SVG text in two stages: group the pixels into shapes, then fit each
 * shape's outline as one path line. image_to_svg checks the buffer and limits the settings, hands
 * the pixels to binary_paths or color_paths, and joins the lines they return in shape order. Both
 * run one job per shape, and a job writes only its own line, so the threads share read-only data.
 * image_to_svg works at the size it is given and does not call tracing_size.
 */
#include "thelib/trace.h"

#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/log/log.h"
#include "thelib/trace/cluster.h"
#include "thelib/trace/jobs.h"
#include "thelib/trace/outline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <random>
#include <vector>

namespace dalvern::thelib::trace {

namespace {

constexpr const char* kTarget = "dalvern::thelib::trace";

bool color_exists(std::span<const std::uint8_t> rgba, std::size_t pixels, Rgb c) {
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* px = &rgba[p * 4];
        if (px[0] == c.r && px[1] == c.g && px[2] == c.b) return true;
    }
    return false;
}

// The <path> line of one shape, or "" when its outline vanished.
std::string path_line(const std::vector<outline::CurveLoop>& loops, cluster::Rgb color, int precision) {
    if (loops.empty()) return {};
    // The path data and the translation must use the same origin, or the shape would be drawn
    // shifted.
    const outline::Point origin = loops.front().start;
    return fmt::format("<path d=\"{}\" fill=\"#{:02X}{:02X}{:02X}\" transform=\"translate({},{})\"/>\n",
                       outline::path_data(loops, origin, precision), color.r, color.g, color.b,
                       outline::format_number(origin.x, precision),
                       outline::format_number(origin.y, precision));
}

// The values go in by position, so their order must match CurveSettings; swapping two of the
// doubles would still compile.
outline::CurveSettings curve_settings(const TraceSettings& s) {
    return {s.corner_threshold, s.length_threshold, s.max_iterations, s.splice_threshold};
}

std::vector<std::string> color_paths(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                     const TraceSettings& settings, std::uint32_t min_area, int precision) {
    const bool keyed = keying_needed(rgba, width, height);
    // The transparent pixels are told apart by their alpha; a free colour must
    // still exist for them, as the key.
    if (keyed && !find_unused_color(rgba, width, height)) throw Error(kNoKeyColorMessage);
    const cluster::ColorShapes set = cluster::cluster_colors(
        rgba, width, height, keyed, {settings.color_precision, settings.layer_difference, min_area});
    // The estimate adds up the areas of the shapes' boxes. Boxes of stacked shapes overlap, so the
    // sum can exceed the pixel count and is kept in 64 bits.
    std::uint64_t work = 0;
    for (const auto& s : set.shapes) work += static_cast<std::uint64_t>(s.rect.width()) * s.rect.height();
    // One slot per shape, sized before the jobs start: the stacking order holds whichever job ends
    // first.
    std::vector<std::string> lines(set.shapes.size());
    const outline::CurveSettings curve = curve_settings(settings);
    jobs::run_jobs(
        lines.size(), jobs::thread_count(work, lines.size()),
        [&](std::size_t i, std::vector<std::uint8_t>& mask) {
            const cluster::Shape& shape = set.shapes[i];
            // fill_mask resizes and clears the mask itself, so nothing left in the buffer from
            // another shape matters. The mask covers only the shape's box plus a border of one
            // pixel, which is why the box's left and top are passed on to fit_loops.
            set.fill_mask(shape, mask);
            const auto loops = outline::boundary_loops(mask.data(), shape.rect.width(), shape.rect.height());
            lines[i] = path_line(outline::fit_loops(loops, static_cast<std::int32_t>(shape.rect.left),
                                                          static_cast<std::int32_t>(shape.rect.top), curve),
                                 shape.color, precision);
        });
    return lines;
}

// Alpha plays no part here: a fully transparent pixel with red 0 is foreground.
std::vector<std::string> binary_paths(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                      const TraceSettings& settings, std::uint32_t min_area, int precision) {
    const cluster::BinaryGroups groups = cluster::label_binary(rgba, width, height);
    std::vector<char> wanted(groups.area.size());
    // Maps a line's index to its group number. With areas 20, 3, 16 and min_area 16 it holds 0 and
    // 2, so lines[1] is made from loops[2].
    std::vector<std::uint32_t> shapes;
    for (std::uint32_t g = 0; g < groups.area.size(); ++g) {
        wanted[g] = groups.area[g] >= min_area;
        if (wanted[g]) shapes.push_back(g);
    }
    const auto loops = outline::label_loops(groups.label.data(), width, height, wanted);
    std::uint64_t work = 0;
    for (std::uint32_t g : shapes)
        for (const auto& l : loops[g]) work += l.size() * 16;
    std::vector<std::string> lines(shapes.size());
    const outline::CurveSettings curve = curve_settings(settings);
    jobs::run_jobs(lines.size(), jobs::thread_count(work, lines.size()),
                         [&](std::size_t i, std::vector<std::uint8_t>&) {
                             // The labels cover the whole image, not a box, so the offset is 0, 0.
                             lines[i] = path_line(outline::fit_loops(loops[shapes[i]], 0, 0, curve),
                                                  cluster::Rgb{0, 0, 0}, precision);
                         });
    return lines;
}

}  // namespace

Size tracing_size(std::uint32_t width, std::uint32_t height) {
    if (width <= 1024 && height <= 1024) return {width, height};
    // The box height, in single precision and truncated as the rule says.
    const float ratio = static_cast<float>(width) / static_cast<float>(height);
    const float box = 1024.0f / ratio;
    std::uint32_t box_height;
    // A box under one pixel high becomes 0, which makes the scale 0; side() then lifts both sides
    // to 1. For 2048x1 the ratio is 2048 and the box 0.5.
    if (!(box >= 1.0f))
        box_height = 0;
    else if (box >= 4294967296.0f)
        box_height = 0xFFFFFFFFu;
    else
        box_height = static_cast<std::uint32_t>(box);
    if (width == 1024 && height == box_height) return {width, height};
    // The tighter side decides. For 3000x2000 the box height is 682, so the scale is min(0.3413,
    // 0.341) = 0.341, giving 1023x682.
    const double scale = std::min(1024.0 / width, static_cast<double>(box_height) / height);
    auto side = [](double v) -> std::uint32_t {
        const double r = std::round(v);
        if (!(r >= 1.0)) return 1;
        // Converting a double beyond the 32-bit range is undefined, so large values are capped
        // before the cast.
        if (r >= 4294967295.0) return 0xFFFFFFFFu;
        return static_cast<std::uint32_t>(r);
    };
    return {side(width * scale), side(height * scale)};
}

bool keying_needed(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    // With no rows, h - 1 would wrap around and index far outside the pixels.
    if (width == 0 || height == 0) return false;
    const std::uint64_t h = height;
    // Low images name a row repeatedly. With height 1 and width 10, a single transparent pixel is
    // counted again for each entry and reaches 4 x 5 = 20 on the fourth, which is enough.
    const std::uint64_t rows[5] = {0, h / 4, h / 2, 3 * h / 4, h - 1};
    const std::uint64_t needed2 = 2ull * width;  // count x 5 must reach 2 x width (0.4 x width)
    std::uint64_t transparent = 0;
    for (std::uint64_t y : rows) {
        const std::uint8_t* row = &rgba[y * width * 4];
        for (std::uint32_t x = 0; x < width; ++x) {
            if (row[x * 4 + 3] == 0 && ++transparent * 5 >= needed2) return true;
        }
    }
    return false;
}

std::optional<Rgb> find_unused_color(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                     const std::function<std::uint32_t()>& random) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    static constexpr Rgb kFirst[] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                     {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    for (const Rgb& c : kFirst)
        if (!color_exists(rgba, pixels, c)) return c;
    std::random_device device;
    std::mt19937 engine(device());
    // Each try may scan the whole image. Only the low 24 bits of a number are used.
    for (int i = 0; i < 6; ++i) {
        const std::uint32_t v = random ? random() : static_cast<std::uint32_t>(engine());
        const Rgb c{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(v)};
        if (!color_exists(rgba, pixels, c)) return c;
    }
    return std::nullopt;
}

std::string image_to_svg(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const TraceSettings& settings) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    // Dividing the buffer size avoids multiplying pixels by 4, which could overflow 64 bits for
    // huge sides. The remainder test catches a partial last pixel.
    if (rgba.size() / 4 != pixels || rgba.size() % 4 != 0) throw Error("Pixel data does not match the image size");
    // Pixel indices (of the image with a border of one pixel) are 32-bit.
    if ((std::uint64_t{width} + 2) * (std::uint64_t{height} + 2) > 0xFFFFFFFFull)
        throw Error(fmt::format("Image too large to trace: {}x{} pixels", width, height));
    try {
        // The upper limit keeps the square within 32 bits: 65535 x 65535 = 4294836225. A negative
        // setting becomes 0, and then no group is too small.
        const auto speckle = static_cast<std::uint32_t>(std::clamp(settings.filter_speckle, 0, 0xFFFF));
        const std::uint32_t min_area = speckle * speckle;
        const int precision = std::clamp(settings.path_precision, 0, 8);
        const std::vector<std::string> lines = settings.color_mode == ColorMode::Binary
                                                   ? binary_paths(rgba, width, height, settings, min_area, precision)
                                                   : color_paths(rgba, width, height, settings, min_area, precision);

        std::string svg = fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!-- Generator: Merrowvane image tracer -->\n"
            "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\">\n",
            width, height);
        // The 7 is the length of the closing tag with its line feed; keep it in step with the text
        // appended below.
        std::size_t total = svg.size() + 7;
        for (const auto& l : lines) total += l.size();
        svg.reserve(total);
        for (const auto& l : lines) svg += l;
        svg += "</svg>\n";
        // The count includes shapes whose outline vanished and left an empty line.
        DV_DEBUG(kTarget, "Traced {}x{} pixels into {} shapes", width, height, lines.size());
        return svg;
    } catch (const std::bad_alloc&) {
        throw Error(image::kOutOfMemoryMessage);
    } catch (const std::length_error&) {
        throw Error(image::kOutOfMemoryMessage);
    }
}

}  // namespace dalvern::thelib::trace
