#include "thelib/file_binary.h"

#include "thelib/error.h"
#include "thelib/fd.h"
#include "thelib/file_path.h"
#include "thelib/json.h"
#include "thelib/log.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace dalvern::thelib::file_binary {

namespace {

constexpr const char* kTarget = "dalvern::thelib::file_binary";

using fd::read_full;
using fd::UniqueFd;
using fd::write_all;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

Buffer make_buffer(std::size_t size) {
    Buffer b(static_cast<char*>(std::aligned_alloc(4096, size)));
    if (!b) throw_os_error(ENOMEM);
    return b;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens a part for writing and empties it, unless it is the input itself (a hard
// or symbolic link to it), whose bytes would be lost by the truncation.
int open_part(const std::string& path, const struct stat& input) {
    UniqueFd fd(open_or_throw(path, O_WRONLY | O_CREAT, 0666));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
    if (same_file(st, input)) throw Error(fmt::format("A part file is the input file: {}", path));
    if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) throw_os_error(errno);
    return fd.release();
}

std::string random_hex(std::size_t bytes) {
    unsigned char raw[16];
    bytes = std::min(bytes, sizeof raw);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t r = ::getrandom(raw + got, bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        got += static_cast<std::size_t>(r);
    }
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", raw[i]);
    return out;
}

std::string render_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += json::debug_str(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw_os_error(EINVAL);
}

int open_or_throw(const std::string& path, int flags, mode_t mode) {
    check_path(path);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno);
    return fd;
}

std::string part_suffix(std::uint64_t number) { return fmt::format(".{:03}", number); }

std::uint64_t copy_bytes(int in_fd, int out_fd, std::uint64_t limit) {
    std::uint64_t copied = 0;
    // Let the kernel move the bytes (no trip through user memory) while it can.
    bool kernel = true;
    while (kernel && copied < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, 1u << 30));
        const ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, want, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            // The end of the input, or a file system whose files report no bytes
            // to this call: a plain read tells which.
            char probe[4096];
            const std::size_t got = read_full(
                in_fd, probe, static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, sizeof probe)));
            if (got == 0) return copied;
            write_all(out_fd, probe, got);
            copied += got;
            kernel = false;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
            errno == ETXTBSY || errno == EPERM) {
            kernel = false;
            break;
        }
        throw_os_error(errno);
    }
    if (copied >= limit) return copied;

    Buffer buf = make_buffer(kCopyBufferSize);
    while (copied < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, kCopyBufferSize));
        const ssize_t n = ::read(in_fd, buf.get(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (n == 0) break;
        write_all(out_fd, buf.get(), static_cast<std::size_t>(n));
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

// ---------------------------------------------------------------------------

TempFile::TempFile(const std::string& target, mode_t mode) : target_(target) {
    check_path(target);
    const auto slash = target.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0;; ++attempt) {
        path_ = prefix + "." + name + "." + random_hex(4) + ".tmp";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ >= 0) return;
        int err = errno;
        if (err == ENAMETOOLONG) {
            path_ = prefix + ".mv-" + random_hex(8) + ".tmp";
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) return;
            err = errno;
        }
        if (err == EINTR) continue;
        if (err != EEXIST || attempt > 100) throw_os_error(err);
    }
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
}

void TempFile::commit() {
    if (::fsync(fd_) != 0) throw_os_error(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw_os_error(errno);
    committed_ = true;
    // Make the new name itself durable; a failure here loses nothing.
    const auto parent = file_path::parent_of(target_);
    const std::string dir = parent && !parent->empty() ? *parent : std::string(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// ---------------------------------------------------------------------------

std::vector<std::string> split_in_bytes(const std::string& input, std::uint64_t chunk_size,
                                         const std::string& output_dir) {
    check_path(input);
    check_path(output_dir);
    if (!file_path::is_file(input)) throw Error("Not a file");
    if (!file_path::path_exists(output_dir)) file_path::create_dir_all(output_dir);

    UniqueFd in(open_or_throw(input, O_RDONLY));
    struct stat in_st;
    if (::fstat(in.get(), &in_st) != 0) throw_os_error(errno);
    std::vector<std::string> parts;
    if (chunk_size == 0) return parts;
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::string name = file_path::file_name_of(input).value_or(std::string());
    auto part_path = [&](std::uint64_t number) { return file_path::join_path(output_dir, name + part_suffix(number)); };

    if (chunk_size >= kReaderBufferSize) {
        // Every part is filled to chunk_size bytes unless the input ends first.
        std::uint64_t offset = 0;
        for (;;) {
            char probe;
            ssize_t r;
            do {
                r = ::pread(in.get(), &probe, 1, static_cast<off_t>(offset));
            } while (r < 0 && errno == EINTR);
            if (r < 0) throw_os_error(errno);
            if (r == 0) break;
            std::string path = part_path(parts.size() + 1);
            UniqueFd out(open_part(path, in_st));
            offset += copy_bytes(in.get(), out.get(), chunk_size);
            out.close();
            parts.push_back(std::move(path));
        }
    } else {
        // Small parts take what is left of the current 8,192-byte refill.
        Buffer buf = make_buffer(kReaderBufferSize);
        std::size_t pos = 0, len = 0;
        for (;;) {
            if (pos == len) {
                len = read_full(in.get(), buf.get(), kReaderBufferSize);
                pos = 0;
                if (len == 0) break;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, len - pos));
            std::string path = part_path(parts.size() + 1);
            UniqueFd out(open_part(path, in_st));
            write_all(out.get(), buf.get() + pos, take);
            out.close();
            pos += take;
            parts.push_back(std::move(path));
        }
    }

    // Parts of an earlier split of the same name into more parts would be taken
    // in by a join after the new last part.
    for (std::uint64_t n = parts.size() + 1;; ++n) {
        const std::string stale = part_path(n);
        struct stat st;
        if (::stat(stale.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) break;
        if (::unlink(stale.c_str()) != 0) throw_os_error(errno);
    }
    return parts;
}

std::vector<std::string> discover_parts(const std::string& first_part) {
    const auto slash = first_part.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : first_part.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? first_part : first_part.substr(slash + 1);
    while (base.size() >= 4 && base.compare(base.size() - 4, 4, ".001") == 0) base.resize(base.size() - 4);

    std::vector<std::string> parts;
    if (first_part.find('\0') != std::string::npos) return parts;
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = prefix + base + part_suffix(n);
        struct stat st;
        if (::stat(candidate.c_str(), &st) != 0) break;
        parts.push_back(std::move(candidate));
    }
    return parts;
}

std::string join_in_bytes(const std::vector<std::string>& parts, const std::string& output) {
    DV_INFO(kTarget, "join_in_bytes - input_files: {}, output_file: {}", render_list(parts), output);
    check_path(output);
    for (const auto& p : parts) check_path(p);

    // The output must not be one of the parts: its bytes would be gone before
    // they were read.
    struct stat out_st;
    const bool out_exists = ::stat(output.c_str(), &out_st) == 0;
    for (const auto& p : parts) {
        struct stat st;
        if (p == output || (out_exists && ::stat(p.c_str(), &st) == 0 && same_file(st, out_st)))
            throw Error(fmt::format("Output file is one of the parts: {}", output));
    }

    file_path::make_parent_dirs(output);
    TempFile tmp(output, 0666);
    std::uint64_t offset = 0;
    for (const auto& p : parts) {
        UniqueFd in(open_or_throw(p, O_RDONLY));
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        const std::uint64_t copied = copy_bytes(in.get(), tmp.fd());
        // Start writing this part to disk now, so that the sync at the end has
        // little left to wait for (its errors are reported by that sync).
        if (copied > 0)
            ::sync_file_range(tmp.fd(), static_cast<off_t>(offset), static_cast<off_t>(copied), SYNC_FILE_RANGE_WRITE);
        offset += copied;
    }
    tmp.commit();
    return output;
}

}  // namespace dalvern::thelib::file_binary
