#pragma once
// file.exif.get: named EXIF tags of one image file, each as display text.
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

}  // namespace dalvern::commands::exif_cmd
