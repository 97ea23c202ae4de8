#pragma once
// "file.image.remove_background": the background of one image file removed,
// written as a PNG file with an alpha channel. The handler belongs to the image
// commands (namespace image_cmd) and is registered from rmbg_cmd.cpp.
#include "commands/structures.h"

#include <string>

namespace dalvern::commands::image_cmd {

// Parameters of parse_file_conversion_params: "input_file"/"input_path" and
// "output_file"/"output_path". Writes <output with the extension png> and
// answers it in output_paths and as content.
CommandResult remove_background(const Json& params);

// The path with its extension replaced by png: the text after the last dot of
// the last component (not a leading dot) becomes "png", or ".png" is appended.
// Trailing separators are dropped first. A last component of ".." or "." and
// a path without components ("/") come back unchanged.
//   /a/photo.jpg -> /a/photo.png    /a/.hidden -> /a/.hidden.png    /a/photo/ -> /a/photo.png
std::string with_png_extension(const std::string& path);

}  // namespace dalvern::commands::image_cmd
