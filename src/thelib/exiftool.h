#pragma once
// Reading a file's metadata with the outside tool ExifTool.
#include "thelib/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ExifTool says no more than "Error writing output file - {file}" when the disk
// it writes to is full. For such an error of a run with `arguments`, when the
// folder written to (that of -o's path, else that of the file) has less room
// than the file it reads, answers "The disk is full: ExifTool could not write
// '{path}' ({n} bytes free in '{folder}')"; nullopt otherwise.
std::optional<std::string> full_disk_text(std::string_view error, const std::vector<std::string>& arguments);

}  // namespace dalvern::thelib::exiftool
