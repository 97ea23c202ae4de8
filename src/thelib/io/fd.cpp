/*
 * Thin layer over POSIX descriptor calls: closing an owned descriptor, moving whole buffers
 * through short reads and writes, opening regular files and listing folders. The try_ functions
 * and read_to_end answer 0 or an error code, and close, write_all and open_regular_file turn such
 * a code into an exception. list_dir does neither: it answers a null listing and leaves the reason
 * in errno.
 */
#include "thelib/io/fd.h"

#include "thelib/base/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace dalvern::thelib::fd {

void UniqueFd::reset(int fd) noexcept {
    // Resetting to the number already held must not close it, or the object would keep a dead
    // descriptor.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::try_close() noexcept {
    const int fd = release();
    // The descriptor is given up before closing, so a failure never leads to a second close. On
    // Linux an interrupted close has already freed the number, hence EINTR counts as done.
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

void UniqueFd::close() {
    if (const int err = try_close()) throw_os_error(err);
}

int try_write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::write(fd, p, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        size -= static_cast<std::size_t>(w);
    }
    return 0;
}

void write_all(int fd, const void* data, std::size_t size) {
    if (const int err = try_write_all(fd, data, size)) throw_os_error(err);
}

std::size_t read_full(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t r = ::read(fd, p + got, size - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        // End of file ends the loop early, so a count below size is no error.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

int read_to_end(int fd, std::string& out, std::size_t limit) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, limit)));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
        // Tested after appending and counting what out held before: with limit 100000, an empty
        // out and a 150000-byte file, the second full read makes 131072 and EFBIG is answered with
        // those bytes still in out.
        if (out.size() > limit) return EFBIG;
    }
}

int try_open_regular_file(const std::string& path, UniqueFd& out, struct stat* st) noexcept {
    // A NUL byte would cut the path short in the system call.
    if (path.find('\0') != std::string::npos) return EINVAL;
    // Without O_NONBLOCK, opening a pipe that has no writer would hang before its type could be
    // checked.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.valid()) return errno;
    struct stat own;
    struct stat& info = st ? *st : own;
    if (::fstat(in.get(), &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return kNotRegularFile;
    if (const int flags = ::fcntl(in.get(), F_GETFL); flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    out = std::move(in);
    return 0;
}

std::string not_regular_file_text(const std::string& path) { return fmt::format("Not a regular file: '{}'", path); }

UniqueFd open_regular_file(const std::string& path, struct stat* st) {
    UniqueFd in;
    const int err = try_open_regular_file(path, in, st);
    if (err == kNotRegularFile) throw Error(not_regular_file_text(path));
    if (err != 0) throw_os_error(err);
    return in;
}

Listing list_dir(int dir) noexcept {
    const int listed = ::dup(dir);
    if (listed < 0) return Listing(nullptr, &::closedir);
    Listing listing(::fdopendir(listed), &::closedir);
    if (!listing) {
        const int err = errno;
        ::close(listed);
        errno = err;
        return listing;
    }
    // A duplicate shares the folder's read position with `dir`.
    ::rewinddir(listing.get());
    return listing;
}

}  // namespace dalvern::thelib::fd
