#pragma once
// Listing one directory's entries by a name pattern, and revealing a path in
// the file manager.
#include <string>
#include <vector>

namespace dalvern::thelib::file_find {

// The entries of `dir` (not recursive) whose names match `pattern` somewhere
// (the program's regular-expression dialect; unanchored unless the pattern
// anchors itself), in the order the system lists them, "." and ".." left out.
// Names keep their bytes, valid UTF-8 or not. With `is_full_path` an entry is
// written as dir + "/" (unless dir already ends in "/") + name.
// `ignore_file` leaves out regular files, `ignore_dir` directories; the type is
// the entry's own (a symbolic link is neither, whatever it points to).
// A `dir` that is not a directory (links followed) answers an empty list
// without compiling the pattern. Throws the regular-expression library's
// description for a bad pattern, "Error reading directory:{dir}. {os error}"
// when the directory cannot be opened, or the system's error text when an
// entry's type is needed and cannot be read.
std::vector<std::string> dir_list(const std::string& dir, const std::string& pattern, bool is_full_path,
                                  bool ignore_file, bool ignore_dir);

// Shows `path` in the file manager; see desktop::reveal_path. Never fails.
void reveal_path(const std::string& path) noexcept;

}  // namespace dalvern::thelib::file_find
