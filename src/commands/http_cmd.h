#pragma once
// http.download_file: fetches one URL into a file (see thelib/download.h).
#include "commands/structures.h"

namespace dalvern::commands::http_cmd {

// Parameters: "url" (text), "output_file" or "output_path" (text), "resume"
// (only the boolean true resumes), "headers" (object of name -> value; values
// that are not texts are sent empty). Answers "ok", "File downloaded
// successfully", the output path as content and as the one output path.
// Throws dalvern::Error: "`url` is required", the parameter helper's texts, or
// the transfer's error unchanged.
CommandResult download_file(const Json& params);

}  // namespace dalvern::commands::http_cmd
