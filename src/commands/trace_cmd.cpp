/*
 * Turns a raster image file into an SVG file for the command router. file_image_to_svg settles the
 * paths first, then decodes, has check_tracing_size judge the planned size, resamples if the
 * tracer wants other dimensions, converts to RGBA, traces and writes. The size check has to stay
 * between decoding and resampling, because it needs the real dimensions and must run before the
 * large buffers exist. Nothing is written until the whole SVG text is in memory, so a failed trace
 * leaves the output path as it was.
 */
#include "commands/trace_cmd.h"

#include "commands/command_router.h"
#include "commands/image_cmd.h"
#include "commands/utils.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/image.h"
#include "thelib/image/resample.h"
#include "thelib/io/atomic_file.h"
#include "thelib/log/log.h"
#include "thelib/trace.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <span>
#include <vector>

namespace dalvern::commands::image_cmd {

namespace {

constexpr const char* kTarget = "dalvern::commands::image_cmd";

// The limits are inclusive: 8192 x 8192 is exactly 67108864 pixels and still passes.
constexpr std::uint64_t kMaxTracePixels = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxResampledBytes = 512ull * 1024 * 1024;
constexpr std::uint64_t kMaxResampleRowBytes = 2048ull * 1024 * 1024;

// a x b x c x d > limit, without overflowing.
bool exceeds(std::uint64_t limit, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    // A zero factor makes the product zero, and catching it here also keeps the division below
    // from dividing by zero.
    for (std::uint64_t f : {a, b, c, d}) {
        if (f == 0) return false;
    }
    std::uint64_t product = 1;
    for (std::uint64_t f : {a, b, c, d}) {
        // Dividing the limit avoids forming a product that could wrap. For 10000 x 10000 against
        // 67108864, the second round compares 10000 with 67108864 / 10000 = 6710 and answers true.
        if (product > limit / f) return true;
        product *= f;
    }
    return product > limit;
}

// An output path that reaches the input file under another name (a symbolic
// or hard link to it) is refused: that name leads to the picture being traced,
// and the SVG would take its place there. Only a caller that names the input
// path itself as the output asks for that.
void refuse_input_as_output(const std::string& input, const std::string& output) {
    if (input == output) return;
    struct stat in_st, out_st;
    // A path that cannot be examined ends the check: the output often does not exist yet, and a
    // missing input is left for load_image to report.
    if (::stat(input.c_str(), &in_st) != 0 || ::stat(output.c_str(), &out_st) != 0) return;
    // stat follows symbolic links, and hard links share an inode, so equal device and inode
    // numbers mean one file whatever the names.
    if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
        throw Error(fmt::format("Output path is the input file: {}", output));
}

bool read_color_colorful(const Json& params) {
    if (!params.is_object()) return false;
    const auto it = params.find("color_colorful");
    return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void check_tracing_size(std::uint32_t src_width, std::uint32_t src_height, unsigned channels, unsigned bytes_per_sample,
                        std::uint32_t width, std::uint32_t height) {
    // The resampling limits apply only when a size changes, and the row limit only when the width
    // does. The rows count source height by new width: 20000 source rows at width 8000 with 4
    // channels need 2560000000 bytes of floats, over the 2 GiB limit.
    const bool resampled = src_width != width || src_height != height;
    const bool too_large =
        exceeds(kMaxTracePixels, width, height, 1, 1) ||
        (resampled && exceeds(kMaxResampledBytes, width, height, channels, bytes_per_sample)) ||
        (src_width != width && exceeds(kMaxResampleRowBytes, src_height, width, channels, sizeof(float)));
    if (too_large) throw Error(fmt::format("Image too large to trace: {}x{} pixels", width, height));
}

CommandResult file_image_to_svg(const Json& params) {
    CommandResult result;
    const utils::FileConversionParams p = utils::parse_file_conversion_params(params);
    refuse_nul_bytes({p.input_file, p.actual_output_file});
    if (p.src_ext == p.target_ext) {
        result.status = "ignored";
        result.message = "Source and target format are the same";
        return result;
    }
    const bool colorful = read_color_colorful(params);
    refuse_input_as_output(p.input_file, p.actual_output_file);

    thelib::image::DecodedImage img = thelib::image::load_image(p.input_file);
    const thelib::trace::Size size = thelib::trace::tracing_size(img.width(), img.height());
    check_tracing_size(img.width(), img.height(), img.channels(), thelib::image::bytes_per_sample(img.layout()),
                       size.width, size.height);
    if (size.width != img.width() || size.height != img.height()) {
        DV_DEBUG(kTarget, "Resampling {}x{} to {}x{} for tracing", img.width(), img.height(), size.width, size.height);
        img = thelib::image::resample::resize(img, size.width, size.height, thelib::image::resample::Filter::Lanczos3);
    }
    std::vector<std::uint8_t> converted;
    // This is a view, not a copy: for an image already in Rgba8 it points into img, which must
    // therefore live until tracing is done.
    std::span<const std::uint8_t> rgba = img.bytes();
    if (img.layout() != thelib::image::PixelLayout::Rgba8) {
        converted = img.to_rgba8();
        // The pixels now live in converted, so the decoded image is dropped before tracing, and
        // rgba must be pointed at the new buffer.
        img = thelib::image::DecodedImage();
        rgba = converted;
    }

    thelib::trace::TraceSettings settings;
    settings.color_mode = colorful ? thelib::trace::ColorMode::Color : thelib::trace::ColorMode::Binary;
    std::string svg;
    try {
        svg = thelib::trace::image_to_svg(rgba, size.width, size.height, settings);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to convert image to svg: {}", e.what()));
    }
    img = thelib::image::DecodedImage();
    // Swapping with an empty vector releases the memory, whereas clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(converted);

    thelib::file_path::make_parent_dirs(p.actual_output_file);
    thelib::atomic_file::write_file_atomic(p.actual_output_file, svg);

    result.add_output_path(p.actual_output_file);
    result.content = p.actual_output_file;
    return result;
}

}  // namespace dalvern::commands::image_cmd

DV_REGISTER_COMMANDS({{"file.image_to_svg", dalvern::commands::image_cmd::file_image_to_svg}});
