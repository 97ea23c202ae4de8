#include "thelib/atomic_file.h"

#include "thelib/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <string>

namespace dalvern::thelib::atomic_file {

namespace {

void write_all(int fd, std::string_view content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    std::string tmpl;
    int fd = -1;
    std::random_device rd;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmpl = fmt::format("{}.tmp-{:08x}", path.string(), rd());
        // A new file gets the usual 0666 less the umask, as any other file we write.
        fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) throw_os_error(errno);
    }
    try {
        // Keep the mode of the file being replaced.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) throw_os_error(errno);
        write_all(fd, content);
        if (::fsync(fd) != 0) throw_os_error(errno);
        if (::close(fd) != 0) {
            fd = -1;
            throw_os_error(errno);
        }
        fd = -1;
        if (::rename(tmpl.c_str(), path.c_str()) != 0) throw_os_error(errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmpl.c_str());
        throw;
    }
    // Make the rename itself durable.
    int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace dalvern::thelib::atomic_file
