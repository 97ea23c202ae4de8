#pragma once
// Moving a file or a whole folder to another file system (a USB stick, a
// network share), where the system's rename cannot: a copy, then the removal
// of the source.
//
// The result is what a rename would give: the same tree under the new name,
// with the contents, the permission bits and the times of every file and
// folder, symbolic links as links (never followed), empty folders, and FIFOs
// and sockets made anew. An existing target is replaced as rename replaces it
// (a file or a link by anything that is no folder, an empty folder by a
// folder); any other target fails as rename fails ("Is a directory", "Not a
// directory", "Directory not empty").
//
// Nothing is ever lost on the way. The copy is made under a temporary name
// beside the target, synced to its disk and then renamed over the target; only
// after that is the source removed. A copy that fails (a full disk, a device
// file that may not be made, a read error) removes what it made and leaves the
// source and the target as they were; a move that is interrupted leaves the
// source whole (and at most a hidden temporary copy beside the target, named
// with the process id, which the next move into that folder removes).
//
// A source that could not be removed afterwards (on a read-only file system,
// in a folder we may not write to, immutable or append-only, or holding such
// an entry) is refused before anything is copied: "Not moved: the original
// cannot be removed (<path>: <reason>)". A removal that still fails leaves the
// copy in place and fails with "Copied to <to>, but the original could not be
// removed: <from>: <reason>". Files with several hard links become separate
// files.
#include <string>

namespace dalvern::thelib::file_move {

// Moves `from` to `to` by copying, as described above. Throws dalvern::Error
// with the system's error text.
void move_by_copy(const std::string& from, const std::string& to);

}  // namespace dalvern::thelib::file_move
