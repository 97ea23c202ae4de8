#pragma once
// Replacing a file's whole content without ever leaving it half-written.
#include <filesystem>
#include <string_view>

namespace dalvern::thelib::atomic_file {

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. On failure `path` is unchanged and the temporary file
// is gone; throws dalvern::Error with the system's message.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace dalvern::thelib::atomic_file
