#pragma once
// Image commands of the worker scripts: SVG to PNG from text or from a file.
//
// "file.image.png_optimize" (handler `png_optimize`, same namespace) lives in
// commands/image_optimize_cmd.{h,cpp}, which registers it itself.
#include "commands/structures.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace dalvern::commands::image_cmd {

// "image.svg_to_png": "svg" (text, required), "width", "height" (optional).
// Answers content {"data": [PNG bytes], "height": h, "width": w}.
CommandResult raw_svg_to_png(const Json& params);

// "file.svg_to_png": "input_file", "output_file" (texts, required), "width",
// "height" (optional). Writes the PNG; answers the output path in output_paths.
CommandResult file_svg_to_png(const Json& params);

// Refuses paths holding a NUL byte with "Invalid argument (os error 22)": the
// system would read such a name only up to the NUL, which names another file.
void refuse_nul_bytes(std::initializer_list<std::string_view> paths);

// A requested side: a JSON number holding a non-negative integer, reduced to its
// low 32 bits; anything else (absent, negative, fractional, text) reads as 0.
std::uint32_t read_side(const Json& params, const char* key);

}  // namespace dalvern::commands::image_cmd
