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

// Writes a file's new content with ExifTool (whose `arguments` say what to
// change), never leaving a file of its own in the user's folder: ExifTool
// writes into a hidden temporary file beside `output` named with our process
// id (atomic_file::temp_path_beside, which first removes what interrupted runs
// left in that folder), which then takes the place of `output`: over an
// existing file (`input` itself when it is changed in place) as a write
// through a temporary file does, keeping that file's owner, permission bits
// and user attributes (atomic_file::replace_with); where nothing is, under the
// new name, never over a file that appeared meanwhile. A failed run removes the
// temporary file. A "<input>_exiftool_tmp" that an interrupted in-place write of
// ExifTool itself left beside the input is removed first when no process holds
// it. Answers ExifTool's output; throws the tool's, the catalogue's or the
// system's error text.
std::string write_file(const std::string& input, const std::string& output, const std::vector<std::string>& arguments);

// Removes `path`, a temporary file of ExifTool, when it is a regular file that
// no running process holds open and that has not changed for two seconds.
// Answers whether it was removed.
bool remove_stale_tool_temp(const std::string& path);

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
