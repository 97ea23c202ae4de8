#pragma once
// Unpacking an archive into an open folder. Worker threads each take the next
// file entry, decode it and write it into a temporary file in the output
// folder; the calling thread goes through the entries in archive order, makes
// their folders and gives each finished file its name.
#include "thelib/compress.h"
#include "thelib/compress/output_files.h"

#include <string>
#include <string_view>

namespace dalvern::thelib::compress::unpacker {

// A path as the messages quote it.
std::string quote_path(std::string_view path);

// "Failed to <what> <quoted path>: <detail>", logged and thrown.
[[noreturn]] void fail_on(const char* what, const std::string& path, const std::string& detail);

// Unpacks every entry of `archive` into the folder `root`, opened from
// `out_dir`, adding what it makes to `created`. Throws dalvern::Error as
// unzip_to does.
void unpack(const ZipArchive& archive, const std::string& out_dir, int root, output_files::Created& created);

}  // namespace dalvern::thelib::compress::unpacker
