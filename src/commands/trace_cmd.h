#pragma once
// "file.image_to_svg": traces a raster image file into an SVG file.
#include "commands/structures.h"

#include <cstdint>

namespace dalvern::commands::image_cmd {

// Parameters: input_file/input_path and output_file/output_path (texts), and
// "color_colorful" (JSON true traces in colour; any other value or none, in
// black and white). When both paths have the same lower-cased extension nothing
// is read or written and the answer is status "ignored" with "Source and target
// format are the same". Otherwise the image is decoded, brought to the tracing
// size, traced, and the SVG written to the output path (its folders created, the
// file replaced whole through a temporary file); the answer names the output in
// output_paths and as content. A tracing failure reads
// "Failed to convert image to svg: {}"; an output path that is the input file
// under another name is refused with "Output path is the input file: {}".
CommandResult file_image_to_svg(const Json& params);

// Before anything of the tracing size is allocated: throws
// "Image too large to trace: {w}x{h} pixels" when an image of
// src_width x src_height (channels x bytes_per_sample bytes per pixel) traced at
// width x height would need more than the limits allow: 64 Mi tracing pixels,
// 512 MiB for the resampled image, 2 GiB for the resampler's float rows.
void check_tracing_size(std::uint32_t src_width, std::uint32_t src_height, unsigned channels, unsigned bytes_per_sample,
                        std::uint32_t width, std::uint32_t height);

}  // namespace dalvern::commands::image_cmd
