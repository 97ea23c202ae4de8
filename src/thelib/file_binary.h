#pragma once
// Cutting a file into numbered part files and putting such parts back together,
// plus the byte-copy helpers they share with the file commands.
//
// Part names: the input's file name, a dot and the part number written with at
// least three digits (movie.mp4.001 ... movie.mp4.999, movie.mp4.1000, ...).
#include "thelib/base/error.h"
#include "thelib/io/atomic_file.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dalvern::thelib::file_binary {

inline constexpr std::uint64_t kDefaultChunkSize = 1048576;
// The reader's own buffer: chunk sizes below it follow its refills.
inline constexpr std::size_t kReaderBufferSize = 8192;
// The one buffer bytes pass through when the kernel cannot copy them itself.
inline constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;

// ".001", ".999", ".1000".
std::string part_suffix(std::uint64_t number);

// Splits `input` into parts of `chunk_size`
// bytes in `output_dir`, created with its ancestors when missing. Answers the part
// paths in order. With a chunk size of 8,192 bytes or more every part but the last
// holds exactly chunk_size bytes; below that each part takes at most chunk_size
// bytes of one 8,192-byte refill (3,000 gives 3,000, 3,000, 2,192 per 8,192).
// An empty input gives no part; a chunk size of 0 gives no part and touches no
// file. A missing input or a folder fails with "Not a file", anything else that
// is not a regular file (a FIFO, a device) with "Not a regular file: '{}'",
// without waiting on it; the bytes the input has when it is opened are split
// ("File changed while it was being split: {}" when it is cut short meanwhile).
// Parts of the same name numbered beyond the new last one (left by an earlier
// split into more parts) are removed, so that a join finds exactly the new
// group. Memory use does not depend on chunk_size.
//
// A set replaces an earlier one whole or not at all. The new parts are written
// into a hidden folder beside them (".<name>.merrowvane-<pid>-<n>.tmp", in
// the form of atomic_file::temp_name_beside, locked while it is written) and
// synced; one rename of that folder to ".<name>.merrowvane-parts" makes the
// new set the true one, and its parts then take their names (renamed over the
// old ones, the surplus old parts removed after them). A split interrupted
// before that rename leaves the earlier set as it was; one interrupted after it
// leaves a set that the next split or join of that name finishes first
// (finish_interrupted_split). Each split also removes the folders of its name
// whose writer is gone. A full disk fails with full_disk_text's message,
// naming the part being written.
std::vector<std::string> split_in_bytes(const std::string& input, std::uint64_t chunk_size,
                                         const std::string& output_dir);

// Finishes what a split interrupted while its parts took their names left
// beside `first_part` (a path ending in ".001"): the new set is put in place
// and the earlier set's surplus parts are removed, so that the group joins into
// the new file (see split_in_bytes). Throws the system's error text when that
// cannot be done; a folder that cannot be opened is left to the join.
void finish_interrupted_split(const std::string& first_part);

// The group of parts that begins with `first_part` (a path ending in ".001"):
// base.001, base.002, ... beside it, where base is its file name without every
// trailing ".001"; the first number whose path has no status ends the group.
std::vector<std::string> discover_parts(const std::string& first_part);

// Refuses a group that `discover_parts` found to end at part number
// `found` + 1 while a part with a higher number lies beside it (a part lost
// from the middle of the set): "Missing part: '{path}'", naming the first
// missing part. Higher numbers are those of the names base.NNN (three digits
// or more) in the first part's folder. Throws the system's error text when
// that folder cannot be listed.
void check_no_missing_part(const std::string& first_part, std::size_t found);

// Concatenates the parts, in the given order, into `output`, written as
// atomic_file::Replacement writes. Refuses, before anything is written, a part
// that is not a regular file ("Not a regular file: '{}'", a FIFO or a device
// without waiting on it), an output that is one of the parts ("Output file is
// one of the parts: {}") and a group with a part cut short (check_part_sizes).
// Each part gives the bytes it has when the join begins. Answers `output`.
std::string join_in_bytes(const std::vector<std::string>& parts, const std::string& output);

// Refuses a group of more than one part that cannot be a whole split (an
// unknown size is not checked):
// "Incomplete part: {} is empty" for an empty part; "Incomplete part: {first}
// has {n} bytes, fewer than the {m} bytes of {part}" when a later part is
// longer than the first; "Incomplete part: {} has {} bytes, {} expected" for a
// part before the last that is shorter than the first, except where a split
// with a chunk below the reader's buffer size leaves the rest of a refill.
void check_part_sizes(const std::vector<std::string>& parts, const std::vector<std::optional<std::uint64_t>>& sizes);

// ---------------------------------------------------------------------------
// Helpers

// For an error of a full disk or quota (ENOSPC, EDQUOT) met while writing
// `path`, the message that names it: "No space left on device while writing
// '{path}' (os error 28)"; nullopt for any other error.
std::optional<std::string> full_disk_text(const Error& e, const std::string& path);

// Throws "Invalid argument (os error 22)" for a path holding a NUL byte, which no
// system call could take without cutting the path short.
void check_path(const std::string& path);

// Opens `path` (checked as above) with `flags` plus O_CLOEXEC, again after an
// interruption. Throws the system's error text.
int open_or_throw(const std::string& path, int flags, mode_t mode = 0);

// Copies from the current offset of `in_fd` to that of `out_fd` until `limit`
// bytes are copied or the input ends; answers the bytes copied. The kernel copies
// where it can, else the bytes go through one kCopyBufferSize buffer. Throws the
// system's error text.
std::uint64_t copy_bytes(int in_fd, int out_fd, std::uint64_t limit = UINT64_MAX);

// Files written beside their target and renamed over it (see io/atomic_file.h).
using TempFile = atomic_file::TempFile;

}  // namespace dalvern::thelib::file_binary
