#include "thelib/atomic_file.h"

#include "thelib/error.h"
#include "thelib/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <string>

namespace dalvern::thelib::atomic_file {

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    std::string tmpl;
    fd::UniqueFd file;
    std::random_device rd;
    for (int attempt = 0; !file.valid(); ++attempt) {
        tmpl = fmt::format("{}.tmp-{:08x}", path.string(), rd());
        // A new file gets the usual 0666 less the umask, as any other file we write.
        file.reset(::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file.valid() && (errno != EEXIST || attempt > 100)) throw_os_error(errno);
    }
    try {
        // Keep the mode of the file being replaced.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && ::fchmod(file.get(), st.st_mode & 07777) != 0) throw_os_error(errno);
        fd::write_all(file.get(), content);
        if (::fsync(file.get()) != 0) throw_os_error(errno);
        file.close();
        if (::rename(tmpl.c_str(), path.c_str()) != 0) throw_os_error(errno);
    } catch (...) {
        file.reset();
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
