#pragma once
// file.exif.get: named EXIF tags of one image file, each as display text.
// file.exiftool.write: a file's new content written by ExifTool.
#include "commands/structures.h"
#include "thelib/json.h"

namespace dalvern::commands::exif_cmd {

// Parameters: "input_file" (alias "file") and "tags", an array of tag names. The
// one supported name is "DateTimeOriginal" (0x9003 in the Exif directory of the
// primary image). Answers content {"DateTimeOriginal": "2024-05-04 13:02:01"}.
// Throws "Missing tags parameter", "Invalid tag name", "Tag {} not supported",
// "No DateTimeOriginal field found", the system's text for the open, or the EXIF
// reader's text ("Unknown image format", "No Exif data found in JPEG", ...).
CommandResult get_tags(const Json& params);  // file.exif.get

// Parameters: "input_file" (alias "input_path"), "output_file" (alias
// "output_path"; the input itself to change it in place) and "arguments", the
// ExifTool arguments that say what to change (as for a "tool.exe." command).
// ExifTool writes into a hidden temporary file of ours, which then takes the
// place of the output (thelib::exiftool::write_file). Answers the output as the
// one output path and ExifTool's output text as content.
CommandResult write_with_exiftool(const Json& params);  // file.exiftool.write

}  // namespace dalvern::commands::exif_cmd
