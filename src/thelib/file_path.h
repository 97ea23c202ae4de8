#pragma once
// Path helpers shared by the whole back end. Paths are texts read by the POSIX
// rules: "/" separates components, a leading "/" is the root. Nothing here
// resolves "..", makes a path absolute or touches the current directory. A path
// is the file system's bytes: a name that is not UTF-8 is carried as it is (the
// JSON writer escapes such bytes for the UI, and the reader turns them back).
//
// Components: the text is cut at every "/"; empty pieces are dropped and so is a
// "." piece anywhere but at the very start. The last component is the file name
// only when it is an ordinary name (not the root, "..", or a leading ".").
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::file_path {

struct FileParts {
    std::string parent;  // the path without its last component; "" when there is none
    std::string stem;    // the file name without its extension
    std::string ext;     // after the file name's last dot (not a leading one); case kept
};

// Parent, stem and extension, each empty when absent; bytes kept as they are.
//   /a/b/archive.tar.gz -> /a/b, archive.tar, gz     /a/b/.profile -> /a/b, .profile, ""
//   /a/b/dir/ -> /a/b, dir, ""     /a/.. -> /a, "", ""     / -> "", "", ""
FileParts split_file_path(const std::string& path);

// The parent by the component rules; nullopt for the root and the empty path.
std::optional<std::string> parent_of(std::string_view path);
// The file name by the component rules; nullopt when the last component is not a name.
std::optional<std::string> file_name_of(std::string_view path);

// Joins `name` onto `dir`: a name beginning with "/" replaces dir; otherwise a "/"
// goes between them unless dir is empty or already ends in "/".
std::string join_path(std::string_view dir, std::string_view name);

// Status with symbolic links followed; a status that cannot be read is "not there".
bool path_exists(const std::string& path);
bool is_file(const std::string& path);  // a regular file
bool is_dir(const std::string& path);

// Creates `dir` and every missing ancestor (0777 before the umask). An existing
// directory is fine; "" succeeds at once. Throws Error with the system's error text.
void create_dir_all(const std::string& dir);

// Creates the parent directories of `path`. Throws "Failed to get parent dir" for
// the root and the empty path, or the system's error text.
void make_parent_dirs(const std::string& path);

// Names of the sub-directories of `dir` (links to directories included), in
// listing order, hidden ones included. Problems only give fewer names.
std::vector<std::string> get_sub_dirnames(const std::string& dir);

// The longest file name, in bytes, that the file systems in use take.
inline constexpr std::size_t kMaxNameBytes = 255;

// `stem`, shortened so that `tail_bytes` more bytes still fit within a file name
// of kMaxNameBytes: cut at a character boundary, never inside a UTF-8 sequence.
// A stem that cannot keep one character comes back whole (the name is then too
// long, and the system says so where it is used).
std::string stem_within_name_limit(std::string_view stem, std::size_t tail_bytes);

// The first free path of stem.ext, stem-1.ext, stem-2.ext, ... in the directory.
// `dir` defaults to the path's parent and `ext` to the path's own extension; with
// an empty extension the names carry no dot (stem, stem-1, ...). A name is taken
// when anything is there, a dangling symbolic link included. Without `ext`, a
// name taken by a folder (or a link to one) is a folder's name, numbered at its
// end: my.photos, my.photos-1, my.photos-2, ... Creates nothing.
// `suffix` goes after the stem (stem<suffix>.ext, stem<suffix>-1.ext, ...). No
// name passes kMaxNameBytes: the stem is shortened (stem_within_name_limit) to
// make room for what follows it, the number included.
std::string get_unique_filepath(const std::string& path, const std::optional<std::string>& dir = std::nullopt,
                                const std::optional<std::string>& ext = std::nullopt, const std::string& suffix = {});

// dir/<random v4 UUID, lower-case>.ext (no dot when ext is empty). Creates `dir`
// (with parents) but not the file. Throws the system's error text.
std::string new_temp_file_path(const std::string& dir, const std::string& ext);

// True for a name that new_temp_file_path makes: a lower-case version 4 UUID,
// alone or followed by "." and an extension.
bool is_new_temp_file_name(std::string_view name);

// The user's home directory: HOME when set and not empty, else the user database.
std::optional<std::string> home_dir();

// /home/al/x -> ~/x and /home/al -> ~ (for the home /home/al). Only whole
// components match: /home/al2 stays as it is. Other paths come back unchanged.
std::string get_relative_path_with_home_dir(const std::string& path);
// ~/x -> /home/al/x. Only a leading "~/" is expanded; "~" alone, "~name/x" and
// every other path come back unchanged.
std::string get_absolute_path_with_home_dir(const std::string& path);

// Selection markers that stand beside the extensions.
inline constexpr const char* kMarkerPaths = "/paths";
inline constexpr const char* kMarkerFile = "/file";
inline constexpr const char* kMarkerFiles = "/files";
inline constexpr const char* kMarkerDir = "/dir";
inline constexpr const char* kMarkerDirs = "/dirs";

// The walk stops adding once this many extensions are known.
inline constexpr std::size_t kMaxExtensions = 100;

// The lower-cased extensions of every file in the selection (directories walked,
// links followed), plus the markers "/paths", "/file" or "/files", "/dir" or
// "/dirs". No further top-level path is walked once `limit_walk_file` files have
// been seen. Never fails: unreadable things only make the set smaller.
std::set<std::string> get_all_extensions(const std::set<std::string>& paths, std::uint32_t limit_walk_file);

// One top-level path of get_all_extensions: adds to `file_count` and `exts`.
// Throws the system's error text when a listing cannot be opened or read; what
// was added before stays.
void get_all_ext_handle_a_path(const std::string& path, std::uint64_t& file_count, std::set<std::string>& exts);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

namespace count_files_and_dirs_to_check_bulk {

// Counts files and directories of the paths, inside directories at any depth and
// the directories themselves included, adding to `files` and `dirs`. Stops as soon
// as both are at least 2: only the classes 0, 1 and "2 or more" are exact.
// Never fails; unreadable things are skipped.
void count_files_and_dirs(const std::vector<std::string>& paths, std::uint64_t& files, std::uint64_t& dirs);
void count_files_and_dirs(const std::set<std::string>& paths, std::uint64_t& files, std::uint64_t& dirs);

}  // namespace count_files_and_dirs_to_check_bulk

}  // namespace dalvern::thelib::file_path
