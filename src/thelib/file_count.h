#pragma once
// Counting the directories, files, bytes and file types below a list of paths.
#include "thelib/json.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace dalvern::thelib::file_count {

struct FilesCounter {
    std::uint64_t dir_quantity = 0;        // directories visited, a starting directory included
    std::uint64_t file_quantity = 0;       // regular files
    std::uint64_t file_size_sum = 0;       // bytes of those files
    std::uint64_t file_type_quantity = 0;  // keys of file_quantity_of_types
    // File type (the extension, case kept; "" for none) to files and to bytes.
    std::unordered_map<std::string, std::uint64_t> file_quantity_of_types;
    std::unordered_map<std::string, std::uint64_t> file_size_of_types;

    // The six members as a JSON object (the maps as objects from type to number).
    Json to_json() const;
    // Adds another counter's numbers and per-type tallies; recounts the types.
    void add(const FilesCounter& other);
};

// Adds `path` and everything below it to `counter`. Symbolic links are followed;
// a directory reached a second time in the same walk (a link cycle, or a second
// link to it) counts as a directory but its contents are not counted again.
// Several directories are listed at once on a few threads; the result does not
// depend on their order. Below `path`, entries that are neither files nor
// folders (pipes, sockets, devices, links that lead nowhere, entries removed
// meanwhile) are not counted. Throws the system's error text when `path` itself
// cannot be read or is neither a file nor a folder (not a directory), and for a
// folder below it that cannot be listed; when several fail at once, which one is
// reported may vary.
void count_size_and_quantity(const std::string& path, FilesCounter& counter);

// {"<path's ~ form>": counter, ..., "total": sum of all}. The first failure ends
// the whole count.
Json count_in_paths(const std::vector<std::string>& paths);

}  // namespace dalvern::thelib::file_count
