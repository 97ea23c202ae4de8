#pragma once
// The file commands: rename or move, copy, delete by pattern, describe, split and
// join, count, take a path apart, read, write and hash.
#include "commands/structures.h"
#include "thelib/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace dalvern::commands::file_cmd {

// The largest file file.read loads into memory.
inline constexpr std::uint64_t kMaxReadSize = std::uint64_t{512} << 20;

CommandResult rename_file(const Json& params);          // file.rename, path.rename
CommandResult copy_file(const Json& params);            // file.copy
CommandResult clear_files(const Json& params);          // files.clear
CommandResult get_basic_info(const Json& params);       // file.info.basic
CommandResult get_metadata_info(const Json& params);    // file.info.metadata
CommandResult split_file_in_bytes(const Json& params);  // file.binary.split
CommandResult join_files_in_bytes(const Json& params);  // file.binary.join
CommandResult count_files(const Json& params);          // file.count_files
CommandResult get_file_name(const Json& params);        // file.get_name
CommandResult get_file_extension(const Json& params);   // file.get_extension
CommandResult read_file(const Json& params);            // file.read
CommandResult write_file(const Json& params);           // file.write
CommandResult hash_file(const Json& params);            // file.hash

// Standard Base64 alphabet with "=" padding; encoding always pads.
std::string base64_encode(std::string_view bytes);
// Requires canonical padding and zero trailing bits; skips no white space. Throws
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {symbols}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
std::string base64_decode(std::string_view text);

}  // namespace dalvern::commands::file_cmd
