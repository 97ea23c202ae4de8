#include "thelib/file_move.h"

#include "thelib/base/error.h"
#include "thelib/file_binary.h"
#include "thelib/file_path.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dalvern::thelib::file_move {

namespace {

using fd::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

std::atomic<std::uint64_t> g_counter{0};

[[noreturn]] void fail() { throw_os_error(errno); }

UniqueFd open_at(int dir, const char* name, int flags, mode_t mode = 0) {
    UniqueFd fd;
    do {
        fd.reset(::openat(dir, name, flags | O_CLOEXEC, mode));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) fail();
    return fd;
}

// Owner (when we may set it) and times of a copied entry. The times of a
// folder are set once its contents are in place.
void finish_entry(int dir, const char* name, int own_fd, const struct stat& st) {
    if (::geteuid() == 0) {
        // Only the superuser can give a file away; a failure leaves it ours.
        if (own_fd >= 0)
            (void)::fchown(own_fd, st.st_uid, st.st_gid);
        else
            (void)::fchownat(dir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const int rc = own_fd >= 0 ? ::futimens(own_fd, times) : ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) fail();
}

void copy_tree(int from_dir, const char* from_name, const struct stat& st, int to_dir, const char* to_name,
               const std::string& shown);

// The contents of the folder `from` (open) into the new folder `to` (open).
void copy_contents(int from, int to, const std::string& shown) {
    const fd::Listing listing = fd::list_dir(from);
    if (!listing) fail();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) fail();
            return;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct stat st;
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail();
        copy_tree(from, name, st, to, name, file_path::join_path(shown, name));
    }
}

// Copies the entry `from_name` of `from_dir` (whose own status is `st`) to the
// new entry `to_name` of `to_dir`; a folder with everything in it.
void copy_tree(int from_dir, const char* from_name, const struct stat& st, int to_dir, const char* to_name,
               const std::string& shown) {
    const mode_t bits = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        const UniqueFd from = open_at(from_dir, from_name, kDirFlags);
        // Writable by us while it fills; its own bits once it is full.
        if (::mkdirat(to_dir, to_name, 0700) != 0) fail();
        const UniqueFd to = open_at(to_dir, to_name, kDirFlags);
        copy_contents(from.get(), to.get(), shown);
        if (::fchmod(to.get(), bits) != 0) fail();
        finish_entry(to_dir, to_name, to.get(), st);
    } else if (S_ISREG(st.st_mode)) {
        // Not waiting on it should it have become a FIFO since it was listed.
        const UniqueFd in = open_at(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        struct stat opened;
        if (::fstat(in.get(), &opened) != 0) fail();
        if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
            throw Error(fmt::format("File changed while it was being moved: {}", shown));
        if (const int flags = ::fcntl(in.get(), F_GETFL); flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        UniqueFd out = open_at(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        const auto size = static_cast<std::uint64_t>(opened.st_size);
        if (file_binary::copy_bytes(in.get(), out.get(), size) != size)
            throw Error(fmt::format("File changed while it was being moved: {}", shown));
        if (::fchmod(out.get(), bits) != 0) fail();
        finish_entry(to_dir, to_name, out.get(), st);
        out.close();
    } else if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
        for (;;) {
            const ssize_t n = ::readlinkat(from_dir, from_name, target.data(), target.size());
            if (n < 0) fail();
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.c_str(), to_dir, to_name) != 0) fail();
        finish_entry(to_dir, to_name, -1, st);
    } else {
        // A FIFO or a socket is made anew (a device file only by the superuser).
        if (::mknodat(to_dir, to_name, (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) fail();
        if (::fchmodat(to_dir, to_name, bits, 0) != 0) fail();
        finish_entry(to_dir, to_name, -1, st);
    }
}

// True when `inner` is `outer` or lies inside it, both resolved.
bool inside(const std::string& inner, const std::string& outer) {
    std::unique_ptr<char, decltype(&std::free)> a(::realpath(inner.c_str(), nullptr), &std::free);
    std::unique_ptr<char, decltype(&std::free)> b(::realpath(outer.c_str(), nullptr), &std::free);
    if (!a || !b) return false;
    const std::string_view in(a.get()), out(b.get());
    return in == out || (in.starts_with(out) && (out.back() == '/' || in[out.size()] == '/'));
}

// Why the entry `name` of the open folder `dir` could not be removed after the
// copy, walking into a folder: "<path>: <the system's reason>", or nothing.
// What removal needs: a folder whose entries go must be writable (not on a
// read-only file system), and no entry and no such folder may be immutable or
// append-only.
std::optional<std::string> not_removable(int dir, const char* name, const std::string& shown) {
    struct statx stx;
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return shown + ": " + os_error_text(errno);
    constexpr std::uint64_t kFixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (stx.stx_attributes & stx.stx_attributes_mask & kFixed) return shown + ": " + os_error_text(EPERM);
    if (!S_ISDIR(stx.stx_mode)) return std::nullopt;
    // Root may write to any folder, but not to a read-only file system or an
    // immutable folder, which this asks too.
    if (::faccessat(dir, name, W_OK | X_OK, AT_EACCESS) != 0) return shown + ": " + os_error_text(errno);
    const UniqueFd fd(::openat(dir, name, kDirFlags));
    if (!fd.valid()) return shown + ": " + os_error_text(errno);
    const fd::Listing listing = fd::list_dir(fd.get());
    if (!listing) return shown + ": " + os_error_text(errno);
    while (const dirent* entry = ::readdir(listing.get())) {
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        if (auto why = not_removable(fd.get(), n, file_path::join_path(shown, n))) return why;
    }
    return std::nullopt;
}

// As not_removable, for the path `from`: its folder must let it go too.
std::optional<std::string> source_not_removable(const std::string& from) {
    const auto parent = file_path::parent_of(from);
    const std::string dir = parent && !parent->empty() ? *parent : std::string(".");
    const auto name = file_path::file_name_of(from);
    if (!name) return std::nullopt;
    const UniqueFd parent_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return dir + ": " + os_error_text(errno);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return dir + ": " + os_error_text(errno);
    struct statx stx;
    if (::statx(parent_fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID, &stx) == 0) {
        if (stx.stx_attributes & stx.stx_attributes_mask & STATX_ATTR_APPEND) return dir + ": " + os_error_text(EPERM);
        // In a sticky folder (such as /tmp) only the owner of an entry or of the
        // folder may remove the entry.
        struct stat own;
        const uid_t me = ::geteuid();
        if ((stx.stx_mode & S_ISVTX) && me != 0 && stx.stx_uid != me &&
            ::fstatat(parent_fd.get(), name->c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && own.st_uid != me)
            return from + ": " + os_error_text(EPERM);
    }
    return not_removable(parent_fd.get(), name->c_str(), from);
}

}  // namespace

void move_by_copy(const std::string& from, const std::string& to) {
    file_binary::check_path(from);
    file_binary::check_path(to);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) fail();
    const auto name = file_path::file_name_of(to);
    if (!name) throw_os_error(EINVAL);
    const auto parent = file_path::parent_of(to);
    const std::string dir = parent && !parent->empty() ? *parent : std::string(".");
    const UniqueFd target_dir = open_at(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY);

    // What is at the target decides as it does for a rename.
    struct stat there;
    if (::fstatat(target_dir.get(), name->c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode) && !S_ISDIR(there.st_mode)) throw_os_error(ENOTDIR);
        if (!S_ISDIR(st.st_mode) && S_ISDIR(there.st_mode)) throw_os_error(EISDIR);
        std::error_code ec;
        if (S_ISDIR(there.st_mode) && !std::filesystem::is_empty(file_path::join_path(dir, *name), ec))
            throw_os_error(ec ? ec.value() : ENOTEMPTY);
    } else if (errno != ENOENT) {
        fail();
    }
    // A folder cannot go into itself (through a file system mounted inside it).
    if (S_ISDIR(st.st_mode) && inside(dir, from)) throw_os_error(EINVAL);
    // Nothing is copied that could not be removed from where it is afterwards.
    if (const auto why = source_not_removable(from))
        throw Error(fmt::format("Not moved: the original cannot be removed ({})", *why));

    // The copy, under a name of its own beside the target; what interrupted
    // moves left in that folder goes first.
    atomic_file::remove_stale_temp_files_once(dir);
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = atomic_file::temp_name_beside(*name, ::getpid(), ++g_counter);
        if (::fstatat(target_dir.get(), temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
        if (attempt == 100) throw_os_error(EEXIST);
    }
    try {
        copy_tree(AT_FDCWD, from.c_str(), st, target_dir.get(), temp.c_str(), from);
        // On the disk before the source goes.
        if (::syncfs(target_dir.get()) != 0) fail();
        if (::renameat(target_dir.get(), temp.c_str(), target_dir.get(), name->c_str()) != 0) fail();
    } catch (...) {
        atomic_file::remove_tree_at(target_dir.get(), temp.c_str());
        throw;
    }
    ::fsync(target_dir.get());

    // Only now that the whole copy is in place: the source, links as links.
    std::error_code ec;
    std::filesystem::remove_all(from, ec);
    if (ec)
        throw Error(fmt::format("Copied to {}, but the original could not be removed: {}: {}", to, from,
                                os_error_text(ec.value())));
}

}  // namespace dalvern::thelib::file_move
