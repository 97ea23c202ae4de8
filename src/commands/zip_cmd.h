#pragma once
// zip.unzip_file: unpacks a zip archive into a folder.
#include "commands/structures.h"

namespace dalvern::commands::zip_cmd {

// Parameters "input_file" (alias "input_path") and "output_dir". Answers "ok",
// "File unzipped successfully", the folder as content and as the one output path.
CommandResult unzip_file(const Json& params);

}  // namespace dalvern::commands::zip_cmd
