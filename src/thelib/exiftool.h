#pragma once
// Reading a file's metadata with the outside tool ExifTool.
#include "thelib/json.h"

#include <string>

namespace dalvern::thelib::exiftool {

// The tool's identifier in the tool catalogue.
inline constexpr const char* kToolId = "tool.exe.exiftool";

// Runs ExifTool with "-j", "-g" and the path (a relative path beginning with "-"
// goes as "./-..." so that it cannot be read as an option). Answers the first
// object of the JSON array the tool prints, an empty object for blank output, or
// null for any other JSON value. Throws "Tool `tool.exe.exiftool` not available,
// please install it first." (also logged), the catalogue's error, the run's error
// (the tool's standard error when it exits non-zero) or the JSON reader's error.
Json get_file_metadata(const std::string& path);

// `path`, or "./" + `path` when it begins with "-": the form in which a path is
// handed to an outside program as an argument.
std::string path_argument(const std::string& path);

}  // namespace dalvern::thelib::exiftool
