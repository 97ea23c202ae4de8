#pragma once
// File descriptors: one owner that closes them, and the read and write loops
// that go on across interrupted and short transfers.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct stat;

namespace dalvern::thelib::fd {

// Owns one descriptor (or none, -1) and closes it when it goes. Move-only.
// The destructor and reset() ignore a failed close; close() reports it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (its error ignored) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now; answers 0 or the errno of a failed close (a delayed write
    // error). EINTR counts as closed: Linux has released the descriptor then.
    int try_close() noexcept;
    // As try_close, throwing the system's error text on failure.
    void close();

private:
    int fd_ = -1;
};

// Writes all `size` bytes, going on after interrupted and short writes.
// Answers 0 or the errno of the failed write.
int try_write_all(int fd, const void* data, std::size_t size) noexcept;
// As try_write_all, throwing the system's error text on failure.
void write_all(int fd, const void* data, std::size_t size);
inline void write_all(int fd, std::string_view bytes) { write_all(fd, bytes.data(), bytes.size()); }

// Reads until `size` bytes or the end of the input; answers the bytes read.
// Throws the system's error text.
std::size_t read_full(int fd, void* data, std::size_t size);

// Appends what is left of the input to `out` (room reserved from the size of a
// regular file). Answers 0, the errno of a failed read, or EFBIG once `out`
// holds more than `limit` bytes (what was read stays in `out` either way).
int read_to_end(int fd, std::string& out, std::size_t limit = SIZE_MAX);

// Opens a user's file for reading without ever blocking on it: a FIFO without
// a writer or a device cannot hold the call. Only a regular file is answered
// (in blocking mode again, its status in `st` when given); a folder fails with
// the system's "Is a directory" text, anything else that is not a regular file
// with "Not a regular file: '{path}'", a path holding a NUL with EINVAL's text.
UniqueFd open_regular_file(const std::string& path, struct stat* st = nullptr);

// As open_regular_file, answering instead of throwing, for callers that word
// the failure themselves: 0 with the descriptor in `out`, the errno of the
// failure (EISDIR for a folder, EINVAL for a path holding a NUL), or
// kNotRegularFile for anything else that is not a regular file.
inline constexpr int kNotRegularFile = -1;
int try_open_regular_file(const std::string& path, UniqueFd& out, struct stat* st = nullptr) noexcept;
// "Not a regular file: '{path}'".
std::string not_regular_file_text(const std::string& path);

// A listing of the open folder `dir` from its first entry, on a descriptor of
// its own: `dir` stays open and its position is not the listing's. Null, with
// errno set, when it cannot be made.
using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;
Listing list_dir(int dir) noexcept;

}  // namespace dalvern::thelib::fd
