#pragma once
// Cutting a file into numbered part files and putting such parts back together,
// plus the byte-copy helpers they share with the file commands.
//
// Part names: the input's file name, a dot and the part number written with at
// least three digits (movie.mp4.001 ... movie.mp4.999, movie.mp4.1000, ...).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

// Splits `input` (a regular file, else "Not a file") into parts of `chunk_size`
// bytes in `output_dir`, created with its ancestors when missing. Answers the part
// paths in order. With a chunk size of 8,192 bytes or more every part but the last
// holds exactly chunk_size bytes; below that each part takes at most chunk_size
// bytes of one 8,192-byte refill (3,000 gives 3,000, 3,000, 2,192 per 8,192).
// An empty input gives no part; a chunk size of 0 gives no part and touches no
// file. Parts of the same name numbered beyond the new last one (left by an
// earlier split into more parts) are removed, so that a join finds exactly the
// new group. Memory use does not depend on chunk_size.
std::vector<std::string> split_in_bytes(const std::string& input, std::uint64_t chunk_size,
                                         const std::string& output_dir);

// The group of parts that begins with `first_part` (a path ending in ".001"):
// base.001, base.002, ... beside it, where base is its file name without every
// trailing ".001"; the first number whose path has no status ends the group.
std::vector<std::string> discover_parts(const std::string& first_part);

// Concatenates the parts, in the given order, into `output`. The bytes go to a
// temporary file beside `output`, synced and then renamed over it, so a failure
// leaves an existing output as it was. Refuses an output that is one of the parts
// ("Output file is one of the parts: {}"). Answers `output`.
std::string join_in_bytes(const std::vector<std::string>& parts, const std::string& output);

// ---------------------------------------------------------------------------
// Helpers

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

// A new file beside `target` (same directory, a fresh name), created exclusively
// with `mode` before the creation mask. Removed on destruction unless committed.
class TempFile {
public:
    TempFile(const std::string& target, mode_t mode);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Syncs the data, closes the file and renames it over the target (then syncs
    // the directory). Throws the system's error text; the temporary file is then
    // removed by the destructor.
    void commit();

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace dalvern::thelib::file_binary
