#include "thelib/compress/output_files.h"

#include "thelib/file_path.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"

#include <fcntl.h>
#include <dirent.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <utility>

namespace dalvern::thelib::compress::output_files {

int mkdir_all(const std::string& dir, std::vector<std::string>* made) {
    if (dir.empty()) return 0;
    if (dir.find('\0') != std::string::npos) return EINVAL;
    const auto made_here = [&] {
        if (made) made->push_back(dir);
        return 0;
    };
    struct stat st;
    if (::mkdir(dir.c_str(), 0777) == 0) return made_here();
    int err = errno;
    if (err == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
    if (err != ENOENT) return err;
    const auto parent = file_path::parent_of(dir);
    if (!parent || parent->empty() || *parent == dir) return err;
    if (const int perr = mkdir_all(*parent, made)) return perr;
    if (::mkdir(dir.c_str(), 0777) == 0) return made_here();
    err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

void remove_created(const Created& created, int root) {
    for (auto it = created.inside.rbegin(); root >= 0 && it != created.inside.rend(); ++it) {
        const std::vector<std::string_view> parts = split_components(it->path);
        if (parts.empty()) continue;
        int parent = root;
        UniqueFd owned;
        for (size_t i = 0; i + 1 < parts.size() && parent >= 0; ++i) {
            owned = UniqueFd(::openat(parent, std::string(parts[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            parent = owned.get();
        }
        if (parent >= 0) ::unlinkat(parent, std::string(parts.back()).c_str(), it->dir ? AT_REMOVEDIR : 0);
    }
    for (auto it = created.out_dirs.rbegin(); it != created.out_dirs.rend(); ++it) ::rmdir(it->c_str());
}

std::vector<std::string_view> split_components(std::string_view rel) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= rel.size()) {
        const size_t slash = rel.find('/', start);
        const size_t end = slash == std::string_view::npos ? rel.size() : slash;
        if (end > start) out.push_back(rel.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Temporary files. A worker writes into a file without a name (O_TMPFILE), so
// that a killed run leaves nothing behind; where the file system has no such
// files, into a named one in the output folder, which the next run into that
// folder removes. Replacing a file links the finished one under a temporary
// name beside the old one first, then renames it over the old one. The names
// are those of every temporary file of ours, with the process id
// (atomic_file::temp_name_beside).
std::string new_temp_name() {
    static std::atomic<uint64_t> counter{0};
    return atomic_file::temp_name_beside("unzip", ::getpid(), ++counter);
}

// The names an earlier version gave its temporary files (without the process id).
constexpr std::string_view kTempPrefix = ".merrowvane-unzip-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempDigits = 12;

bool is_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size()) return false;
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
    for (const char c : name.substr(kTempPrefix.size(), kTempDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int link_unnamed(LinkWay way, int fd, int dir, const char* name) {
    if (way == LinkWay::EmptyPath) return ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Whether files without a name can be made in `dir` and linked, and how.
LinkWay probe_unnamed(int dir) {
    UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) return LinkWay::None;
    for (const LinkWay way : {LinkWay::EmptyPath, LinkWay::ProcFd}) {
        const std::string name = new_temp_name();
        if (link_unnamed(way, fd.get(), dir, name.c_str()) == 0) {
            ::unlinkat(dir, name.c_str(), 0);
            return way;
        }
    }
    return LinkWay::None;
}

// Removes the named temporary files an interrupted run left in `dir`, unless
// another run is unpacking into it right now.
void remove_leftovers(int dir) {
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir);
    char shown[PATH_MAX];
    const ssize_t len = ::readlink(proc, shown, sizeof shown);
    atomic_file::remove_stale_temp_files_at(dir, len > 0 ? std::string(shown, static_cast<size_t>(len)) : std::string());
    if (::flock(dir, LOCK_EX | LOCK_NB) != 0) return;
    const int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return;
    }
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d))
        if (is_temp_name(e->d_name)) found.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : found) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dir, name.c_str(), 0);
    }
}

// Opens a new temporary file for reading and writing in `dir`; answers errno.
int create_temp(int dir, LinkWay way, TempFile& out) {
    if (way != LinkWay::None) {
        const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        out = TempFile();
        out.fd.reset(fd);
        out.dir = dir;
        return 0;
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = new_temp_name();
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out = TempFile();
            out.fd.reset(fd);
            out.dir = dir;
            out.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST || attempt >= 16) return errno;
    }
}

int pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

// Copies all of `from` (from its start) to the end of `to`; answers errno.
int copy_contents(int from, int to) {
    off_t in = 0;
    bool fallback = false;
    for (;;) {
        if (!fallback) {
            const ssize_t n = ::copy_file_range(from, &in, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
            fallback = true;
        }
        uint8_t buf[64 * 1024];
        const ssize_t n = ::pread(from, buf, sizeof buf, in);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (const int err = fd::try_write_all(to, buf, static_cast<size_t>(n))) return err;
        in += n;
    }
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Whether a rename over an existing file is, by itself, enough for the new
// content to survive a crash of the system: ext4 in its default modes
// (data=ordered with auto_da_alloc) writes a file's data before it commits a
// rename that replaces another file. Elsewhere the data is synced first.
bool rename_orders_data(int dir) {
    struct statfs fs;
    struct stat st;
    if (::fstatfs(dir, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC || ::fstat(dir, &st) != 0) return false;
    const std::string dev = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    UniqueFd info(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!info.valid() || fd::read_to_end(info.get(), text, 4u << 20) != 0) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext4 /dev/root rw,errors=continue"
        const std::vector<std::string_view> f = split_fields(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (f.size() < 3 || f[2] != dev) continue;
        const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        if (f.end() - dash < 4 || dash[1] != "ext4") return false;
        const std::string options = "," + std::string(dash[3]) + ",";
        return options.find(",noauto_da_alloc,") == std::string::npos &&
               options.find(",data=writeback,") == std::string::npos;
    }
    return false;
}

bool replacements_need_sync(int dir, const UnpackTestSettings& settings) {
    if (settings.sync_before_replace) return *settings.sync_before_replace;
    return !rename_orders_data(dir);
}

}  // namespace dalvern::thelib::compress::output_files
