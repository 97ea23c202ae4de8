#pragma once
// Describing one path: its basic facts, and its extended attributes together
// with the metadata that ExifTool reads from it.
#include "thelib/json.h"

#include <ctime>
#include <string>

namespace dalvern::thelib::file_attribute {

// {"PathName", "PathType" ("SYMLINK", "FILE", "DIR" or "UNKNOWN"), "LinkTarget"
// (links only), "FileSize", "FileModifyDate", "FileCreateDate", "FileAccessDate"},
// every value a string; a date is left out when the file system does not report
// it (creation times come from statx). Throws "File not found" when the path's
// status (links followed) cannot be read.
Json get_basic(const std::string& path);

// {"Extended file attributes": {name: value, ...}} (only when there is one; names
// and values as lossy UTF-8 text) merged with the object ExifTool reports. A
// directory is not handed to ExifTool. A failure of ExifTool is logged and leaves
// its part out; ExifTool output that is a JSON value other than a non-empty array
// makes the whole answer null. Throws "Path not exist" when the path's status
// (links followed) cannot be read, and "Not a regular file: '{path}'" when it is
// neither a file nor a folder (a FIFO, a device, a socket).
Json get_metadata(const std::string& path);

// "2024-10-11 10:21:41 +08:00": local time to the second, with the UTC offset in
// force at that instant.
std::string format_local_time(std::time_t seconds);

}  // namespace dalvern::thelib::file_attribute
