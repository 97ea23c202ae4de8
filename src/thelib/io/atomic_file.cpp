/*
 * Replaces files so that readers see the old contents or the new, wherever the target allows it. A
 * TempFile is created beside the target under a name holding the process id and a counter, is
 * written, closed, and then renamed over the target. Replacement chooses between that and writing
 * straight into the existing file, when a rename would lose something or is not permitted. The
 * order is construct, write to fd(), then commit(), or finish() followed by place(). Temporary
 * files left by dead processes are recognised by their names and removed when this process first
 * works in a folder.
 */
#include "thelib/io/atomic_file.h"

#include "thelib/base/error.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

namespace dalvern::thelib::atomic_file {

namespace {

constexpr const char* kTarget = "dalvern::thelib::atomic_file";

// temp_name_beside() writes these marks and temp_name_owner() looks for them; after a change,
// files left under the old marks would no longer be recognised as stale.
constexpr std::string_view kTempMark = ".merrowvane-";
constexpr std::string_view kTempEnd = ".tmp";
// The limit counts bytes, not characters, and applies to a single path component.
constexpr std::size_t kMaxNameBytes = 255;

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A path is handed to the system as a C string, which would end at an embedded NUL and name a
// different file.
void check_no_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw_os_error(EINVAL);
}

// The folder of `path` ("." for a bare name) and its last component.
std::pair<std::string, std::string> split_dir(const std::string& path) {
    // "a/b" gives "a" and "b", "/b" gives "/" and "b", and "b" gives "." and "b". A path that ends
    // in a slash gives an empty last component.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// ---- who may still write a temporary file ----------------------------------------

// Seconds since the epoch at which the system started, from /proc/stat.
std::optional<long long> boot_time() {
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word)
        if (word == "btime") {
            long long t = 0;
            if (in >> t) return t;
            break;
        }
    return std::nullopt;
}

// Seconds since the epoch at which process `pid` started, from /proc.
std::optional<long long> process_start_time(long pid) {
    // Answers nullopt when the process is gone or the text is too short. std::stoll() may throw on
    // a field that is not a number, which writer_may_run() catches.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The name in parentheses may hold anything; the fields follow the last ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 22 (start time in clock ticks since boot) is the 20th after the name.
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return std::nullopt;
    const auto boot = boot_time();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticks <= 0) return std::nullopt;
    // Ticks are turned into whole seconds: booted at 1000000, with 12345 ticks at 100 per second,
    // gives 1000000 + 123 = 1000123.
    return *boot + std::stoll(field) / ticks;
}

// Whether process `pid` may still be writing a file last written at `mtime`.
bool writer_may_run(long pid, const struct timespec& mtime) {
    // An id that cannot belong to a process has no writer, so the file counts as abandoned.
    if (pid <= 0 || pid > INT_MAX) return false;
    // Signal 0 sends nothing and only tests for existence. A failure other than ESRCH, such as
    // EPERM for another user's process, means that the process is there.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // A process that started after the file was last written reuses the id of
    // the one that wrote it (the clock of boot times may be a second off).
    try {
        const auto started = process_start_time(pid);
        // For a file last written at second 1000, a process started at 1003 cannot be its writer,
        // while one started at 1002 still may be. An unknown start time counts as a possible
        // writer, so the file is kept.
        if (started && *started > static_cast<long long>(mtime.tv_sec) + 2) return false;
    } catch (const std::exception&) {
    }
    return true;
}

// The folders already cleaned by this process: each is looked at once. A
// folder is known by its device, inode and birth time (an inode number is
// used again once a folder is gone).
std::mutex g_cleaned_mutex;
// Guarded by g_cleaned_mutex.
std::set<std::tuple<dev_t, ino_t, long long, long long>> g_cleaned;

// Shared by all threads of the process; together with the process id it gives each temporary name
// its own number.
std::atomic<std::uint64_t> g_temp_counter{0};

// Gives the new file the user attributes ("user.*") of the file it replaces.
void copy_user_xattrs(const std::string& from, int to_fd) {
    // The copy is best effort: an attribute that cannot be read or set does not stop the
    // replacement. Both buffers grow fourfold on ERANGE, from 4096 bytes up to 1 MiB.
    std::vector<char> names(4096);
    ssize_t len;
    while ((len = ::listxattr(from.c_str(), names.data(), names.size())) < 0 && errno == ERANGE &&
           names.size() < (1u << 20))
        names.resize(names.size() * 4);
    if (len <= 0) return;
    std::vector<char> value(4096);
    // listxattr() returns the names one after another, each ended by a NUL, so the step is the
    // length of the name plus one.
    for (std::size_t at = 0; at < static_cast<std::size_t>(len); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t n;
        while ((n = ::getxattr(from.c_str(), name, value.data(), value.size())) < 0 && errno == ERANGE &&
               value.size() < (1u << 20))
            value.resize(value.size() * 4);
        if (n >= 0 && ::fsetxattr(to_fd, name, value.data(), static_cast<std::size_t>(n), 0) != 0)
            DV_DEBUG(kTarget, "Cannot copy the attribute {} of {}: {}", name, from, os_error_text(errno));
    }
}

// The bytes of `from` (from its start) written over the start of `to`.
void copy_all(int from, int to) {
    // pread() takes its own offset and ignores the file position of `from`. The writes go on from
    // the current position of `to`, which therefore has to be at the start.
    std::vector<char> buf(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error(errno);
        if (n == 0) return;
        // Only the n bytes just read are valid; a short read is normal, and the copy ends when a
        // read gives 0.
        fd::write_all(to, buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
}

// O_NOFOLLOW makes the open fail on a symbolic link, so a removal does not descend into a folder
// somewhere else.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// readdir() lists both entries, and following ".." would take remove_tree_at() up into the parent.
// A name such as "..a" is not matched, because its third character is not the end.
bool dot_or_dot_dot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

// A folder that cannot be examined is skipped silently, since the clean-up is only a side task of
// creating a temporary file.
void remove_stale_temp_files_once(const std::string& dir) {
    struct statx stx;
    if (::statx(AT_FDCWD, dir.empty() ? "." : dir.c_str(), 0, STATX_INO | STATX_BTIME, &stx) != 0) return;
    const auto key = std::make_tuple(makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino),
                                     static_cast<long long>(stx.stx_btime.tv_sec),
                                     static_cast<long long>(stx.stx_btime.tv_nsec));
    {
        std::lock_guard lock(g_cleaned_mutex);
        // Keeps the set bounded. Forgetting the entries costs no more than another look at folders
        // that were already cleaned.
        if (g_cleaned.size() >= 4096) g_cleaned.clear();
        // The folder is marked before it is scanned and the lock is dropped first, so a slow scan
        // does not hold up other threads. A second caller for the same folder returns at once,
        // perhaps while the scan is still running.
        if (!g_cleaned.insert(key).second) return;
    }
    remove_stale_temp_files(dir);
}

// Only finds a free name and creates nothing, so the caller has to create it in a way that fails
// if the name has been taken since. Process 1234 may get "a/.b.merrowvane-1234-1.tmp" for "a/b/".
std::string temp_path_beside(const std::string& target) {
    check_no_nul(target);
    std::string path = target;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto [dir, name] = split_dir(path);
    // "/" leaves an empty name here. None of these names an entry that could be replaced by a
    // rename within its folder.
    if (name.empty() || name == "." || name == ".." || name == "/") throw_os_error(EINVAL);
    remove_stale_temp_files_once(dir);
    // A bare name gets no prefix, so the result stays a bare name too instead of starting with
    // "./".
    const std::string prefix = path.find('/') == std::string::npos ? std::string() : (dir == "/" ? dir : dir + "/");
    for (int attempt = 0;; ++attempt) {
        std::string temp = prefix + temp_name_beside(name, ::getpid(), ++g_temp_counter);
        struct stat st;
        // lstat() also sees a dangling link as taken. Errors other than ENOENT count as taken as
        // well, and after 101 names the call gives up.
        if (::lstat(temp.c_str(), &st) != 0 && errno == ENOENT) return temp;
        if (attempt == 100) throw_os_error(EEXIST);
    }
}

// Works relative to an open folder and reports no errors; a caller that needs the outcome has to
// look whether the name is gone.
void remove_tree_at(int dir, const char* name) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        fd::UniqueFd fd(::openat(dir, name, kDirFlags));
        if (fd.valid()) {
            (void)::fchmod(fd.get(), 0700);
            std::vector<std::string> names;
            // closedir() closes the descriptor it was given, so the listing gets a duplicate and
            // `fd` stays open for the recursive calls.
            const int listed = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
            if (DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr) {
                while (const dirent* entry = ::readdir(listing))
                    if (!dot_or_dot_dot(entry->d_name)) names.emplace_back(entry->d_name);
                ::closedir(listing);
            } else if (listed >= 0) {
                ::close(listed);
            }
            // The names were collected and the listing closed beforehand, so entries are not
            // removed from a folder while it is being read.
            for (const auto& n : names) remove_tree_at(fd.get(), n.c_str());
        }
        ::unlinkat(dir, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(dir, name, 0);
    }
}

// Builds ".{name}.merrowvane-{pid}-{n}.tmp" and shortens only the name part, because
// temp_name_owner() needs the tail intact.
std::string temp_name_beside(std::string_view file_name, long pid, std::uint64_t n) {
    const std::string tail = fmt::format("{}{}-{}{}", kTempMark, pid, n, kTempEnd);
    // The 1 is for the leading dot. With pid 1234 and n 7 the tail has 22 bytes, so 232 bytes of a
    // 240-byte name are kept and the result is exactly 255 long.
    std::size_t keep = std::min(file_name.size(), kMaxNameBytes - 1 - tail.size());
    // Never cut a character in two: step back over continuation bytes.
    if (keep < file_name.size())
        while (keep > 0 && (static_cast<unsigned char>(file_name[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format(".{}{}", file_name.substr(0, keep), tail);
}

// Reads the process id back out of a name made by temp_name_beside(), and answers nullopt for
// names of any other shape, which the clean-up then leaves alone.
std::optional<long> temp_name_owner(std::string_view name) {
    // The 3 stands for the shortest numbers part, such as "1-2".
    if (name.size() < 1 + kTempMark.size() + 3 + kTempEnd.size() || name[0] != '.' || !name.ends_with(kTempEnd))
        return std::nullopt;
    name.remove_suffix(kTempEnd.size());
    // The last mark counts, since the file's own name may contain the same text. A mark at
    // position 0 means that the extra leading dot is absent.
    const std::size_t mark = name.rfind(kTempMark);
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    const std::string_view numbers = name.substr(mark + kTempMark.size());
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid = numbers.substr(0, dash), n = numbers.substr(dash + 1);
    // Ten digits at most keep std::stol() within a 64-bit long. A value above INT_MAX gets through
    // and is judged by writer_may_run().
    if (!all_digits(pid) || !all_digits(n) || pid.size() > 10) return std::nullopt;
    return std::stol(std::string(pid));
}

// ---- TempFile ----------------------------------------------------------------------

TempFile::TempFile(const std::string& target, mode_t, NoThrow) : target_(target) {}

// When this throws, the destructor does not run, so no name that belongs to someone else is
// unlinked.
TempFile::TempFile(const std::string& target, mode_t mode) : target_(target) {
    if (const int err = create(mode)) throw_os_error(err);
}

// Reports the error number in `err` instead of throwing, which lets Replacement fall back to a
// direct write. The result is null exactly when `err` is not 0.
std::unique_ptr<TempFile> TempFile::try_create(const std::string& target, mode_t mode, int& err) {
    std::unique_ptr<TempFile> file(new TempFile(target, mode, NoThrow{}));
    err = file->create(mode);
    if (err) {
        // path_ still holds the last name tried, which after EEXIST is a file of someone else; the
        // destructor would unlink it.
        file->placed_ = true;  // nothing to remove
        file.reset();
    }
    return file;
}

int TempFile::create(mode_t mode) {
    if (target_.find('\0') != std::string::npos) return EINVAL;
    const auto [dir, name] = split_dir(target_);
    remove_stale_temp_files_once(dir);
    const std::string prefix = target_.find('/') == std::string::npos ? std::string() : (dir == "/" ? dir : dir + "/");
    for (int attempt = 0;; ++attempt) {
        path_ = prefix + temp_name_beside(name, ::getpid(), ++g_temp_counter);
        // O_EXCL makes the system refuse a name that exists, so two writers cannot share one file.
        // The umask applies to `mode` here.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) break;
        const int err = errno;
        if (err == EINTR || (err == EEXIST && attempt < 100)) continue;
        return err;
    }
    // The lock tells a clean-up in another process that the file is in use.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    return 0;
}

// A file that was not renamed is removed, so an exception between creation and place() leaves
// nothing behind.
TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
}

void TempFile::finish(bool sync) {
    if (fd_ < 0) return;
    if (sync && ::fsync(fd_) != 0) throw_os_error(errno);
    // The descriptor is given up before the close, so the destructor cannot close the same number
    // again after a failure. On Linux it is already released when close() reports EINTR.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno);
}

void TempFile::place() {
    // rename() swaps the name in one step. If it fails, placed_ stays false and the destructor
    // removes the temporary file.
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw_os_error(errno);
    placed_ = true;
}

// The folder is synced last because the rename is a change to the folder, not to the file.
void TempFile::commit() {
    finish();
    place();
    sync_dir(split_dir(target_).first);
}

// ---- Replacement -------------------------------------------------------------------

Replacement::Replacement(const std::string& path, const ReplaceOptions& options) {
    check_no_nul(path);
    // Links are followed first, so the file behind a link is replaced and the link itself stays.
    file_ = resolve_links(path);
    struct stat st;
    const bool exists = ::stat(file_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) throw_os_error(errno);
    existed_ = exists;

    bool in_place = false;
    if (exists) {
        if (options.check_existing) options.check_existing(st);
        const uid_t me = ::geteuid();
        // A rename would put a regular file in the place of a device or FIFO, leave the other
        // names of a hard-linked file with the old contents, or change the owner. With st_nlink of
        // 2 the file is therefore written directly.
        in_place = !S_ISREG(st.st_mode) || st.st_nlink > 1 || (me != 0 && st.st_uid != me);
    }
    if (!in_place) {
        int err = 0;
        // 0600 keeps the file private until the final mode is set below. Only a new file without
        // an explicit mode is created with new_file_mode, from which the umask takes its bits.
        temp_ = TempFile::try_create(file_, exists || options.mode ? 0600 : options.new_file_mode, err);
        // A folder we may not write to can still hold a file we may write.
        if (!temp_ && err != EACCES && err != EPERM) throw_os_error(err);
    }
    if (temp_) {
        const int fd = temp_->fd();
        if (exists) {
            // The new file keeps the owner, group and user attributes of the old one,
            // or the old one is written in place.
            const bool chown_needed = st.st_gid != ::getegid() || st.st_uid != ::geteuid();
            if (chown_needed && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
                // Dropping the temporary file leads into the direct write further down.
                temp_.reset();
            } else {
                copy_user_xattrs(file_, fd);
                // An explicit mode wins over the bits of the old file.
                final_mode_ = options.mode.value_or(st.st_mode & 07777);
            }
        } else {
            final_mode_ = options.mode;
        }
        // The mode is set after the ownership, because changing the owner can clear the
        // set-user-id and set-group-id bits. Unlike the mode given to open(), it is not reduced by
        // the umask.
        if (temp_ && final_mode_ && ::fchmod(fd, *final_mode_) != 0) throw_os_error(errno);
    }
    if (!temp_) {
        fd::UniqueFd fd;
        // Opened without blocking: a FIFO that no one reads fails at once
        // ("No such device or address") instead of holding the call.
        do {
            fd.reset(::open(file_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
                            options.new_file_mode));
        } while (!fd.valid() && errno == EINTR);
        if (!fd.valid()) throw_os_error(errno);
        // Blocking is switched on again, otherwise a write to a full pipe would fail with EAGAIN
        // instead of waiting.
        if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        struct stat opened;
        if (::fstat(fd.get(), &opened) != 0) throw_os_error(errno);
        // The check is repeated on the opened file, which may not be the one seen by stat() above,
        // and it comes before the truncation so that a refusal leaves the contents as they were.
        if (options.check_existing) options.check_existing(opened);
        direct_regular_ = S_ISREG(opened.st_mode);
        // Only regular files can be truncated; a FIFO or terminal would answer with an error.
        if (direct_regular_ && ::ftruncate(fd.get(), 0) != 0) throw_os_error(errno);
        final_mode_ = options.mode;
        direct_fd_ = fd.release();
    }
}

Replacement::~Replacement() {
    if (direct_fd_ >= 0) ::close(direct_fd_);
}

// In a direct write this is -1 once finish() has closed the descriptor.
int Replacement::fd() const { return temp_ ? temp_->fd() : direct_fd_; }

void Replacement::finish(bool sync) {
    if (temp_) return temp_->finish(sync);
    if (direct_fd_ < 0) return;
    if (direct_regular_) {
        // A direct write gets its mode only here, after the contents, while a temporary file
        // already has it from the constructor.
        if (final_mode_ && ::fchmod(direct_fd_, *final_mode_) != 0) throw_os_error(errno);
        if (sync && ::fsync(direct_fd_) != 0) throw_os_error(errno);
    }
    const int fd = std::exchange(direct_fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno);
}

void Replacement::place() {
    // A direct write is in its final place from the start, so there is nothing to rename.
    if (temp_) temp_->place();
}

void Replacement::commit() {
    if (temp_) return temp_->commit();
    finish();
}

// ---- helpers ------------------------------------------------------------------------

void write_file_atomic(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode) {
    // Without a mode, an existing file keeps its permission bits and a new one gets the default of
    // ReplaceOptions. If the write throws, commit() is not reached and a temporary file is removed
    // by its owner.
    ReplaceOptions options;
    options.mode = mode;
    Replacement out(path.string(), options);
    fd::write_all(out.fd(), content);
    out.commit();
}

// Follows links in the last component only. A dangling link gives the path it points to, so a new
// file is created there and the link is kept.
std::string resolve_links(const std::string& path) {
    std::string p = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // Forty links are followed; meeting a forty-first is treated as a loop.
        if (hops == 40) throw_os_error(ELOOP);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        for (;;) {
            const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
            if (n < 0) throw_os_error(errno);
            // A full buffer may mean a cut-off target. A target of 11 bytes fills the first buffer
            // of 11, which grows to 22, and the second read is then trimmed back to 11.
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (!target.empty() && target[0] == '/') {
            p = std::move(target);
        } else {
            const auto slash = p.rfind('/');
            // A relative target counts from the folder of the link: "/etc/app/conf" pointing to
            // "../x" becomes "/etc/app/../x".
            p = slash == std::string::npos ? std::move(target) : p.substr(0, slash + 1) + target;
        }
    }
}

// Best effort: by the time this is called the rename is done, so a folder that cannot be opened or
// synced is no reason to fail.
void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::size_t remove_stale_temp_files(const std::string& dir) {
    const fd::UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd.valid()) return 0;
    return remove_stale_temp_files_at(dfd.get(), dir);
}

std::size_t remove_stale_temp_files_at(int dir_fd, const std::string& shown) {
    // The listing takes over this duplicate and closes it, so the caller's dir_fd stays open.
    const int listed = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return 0;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return 0;
    }
    // Candidates are only collected while the folder is read; they are removed after the listing
    // is closed.
    std::vector<std::string> stale;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        const auto pid = temp_name_owner(name);
        if (!pid) continue;
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISCHR(st.st_mode) ||
            S_ISBLK(st.st_mode))
            continue;
        if (writer_may_run(*pid, st.st_mtim)) continue;
        stale.emplace_back(name);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& name : stale) {
        struct stat now;
        // Looked at again because the entry may have gone or changed since the listing.
        if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(now.st_mode) || S_ISDIR(now.st_mode)) {
            // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the look
            // above.
            fd::UniqueFd f(::openat(dir_fd, name.c_str(),
                                    (S_ISDIR(now.st_mode) ? kDirFlags : O_RDONLY | O_NOFOLLOW | O_CLOEXEC) | O_NONBLOCK));
            if (!f.valid()) continue;
            // Still locked: in use by a writer we cannot see (another machine,
            // another process id space).
            if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
            struct stat opened;
            // Makes sure that the lock was tested on the same file that was looked at, not on one
            // that took its name in between.
            if (::fstat(f.get(), &opened) != 0 || opened.st_ino != now.st_ino || opened.st_dev != now.st_dev) continue;
        }
        remove_tree_at(dir_fd, name.c_str());
        struct stat gone;
        // remove_tree_at() reports nothing, so an entry is counted and logged only when its name
        // is really gone.
        if (::fstatat(dir_fd, name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            ++removed;
            DV_INFO(kTarget, "Removed the temporary {} of an interrupted write: {}",
                    S_ISDIR(now.st_mode) ? "folder" : "file", (shown == "/" ? "" : shown) + "/" + name);
        }
    }
    return removed;
}

// Moves an already written file over an existing target. The target has to exist, and for the
// rename both have to be on the same file system.
void replace_with(const std::string& target, const std::string& finished) {
    check_no_nul(target);
    check_no_nul(finished);
    const std::string file = resolve_links(target);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) throw_os_error(errno);
    // The file is opened without following a link, and the owner, attributes, mode and sync below
    // all go through this descriptor.
    fd::UniqueFd in(::open(finished.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) throw_os_error(errno);
    struct stat fst;
    if (::fstat(in.get(), &fst) != 0) throw_os_error(errno);
    if (!S_ISREG(fst.st_mode)) throw_os_error(EINVAL);

    // As a Replacement decides: a file it would write in place gets the bytes.
    const uid_t me = ::geteuid();
    bool in_place = !S_ISREG(st.st_mode) || st.st_nlink > 1 || (me != 0 && st.st_uid != me);
    // Ownership is changed only if it differs; when that is not permitted, the bytes are copied so
    // that the target keeps its owner.
    if (!in_place && (st.st_uid != fst.st_uid || st.st_gid != fst.st_gid) &&
        ::fchown(in.get(), st.st_uid, st.st_gid) != 0)
        in_place = true;
    if (!in_place) {
        copy_user_xattrs(file, in.get());
        if (::fchmod(in.get(), st.st_mode & 07777) != 0) throw_os_error(errno);
        // The contents are on disk before the rename makes them visible under the target's name.
        if (::fsync(in.get()) != 0) throw_os_error(errno);
        in.close();
        if (::rename(finished.c_str(), file.c_str()) != 0) throw_os_error(errno);
        sync_dir(split_dir(file).first);
        return;
    }
    fd::UniqueFd out;
    do {
        // There is no O_CREAT: if the target has disappeared since stat(), the call fails and
        // `finished` stays.
        out.reset(::open(file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    } while (!out.valid() && errno == EINTR);
    if (!out.valid()) throw_os_error(errno);
    if (const int flags = ::fcntl(out.get(), F_GETFL); flags >= 0) ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK);
    struct stat opened;
    if (::fstat(out.get(), &opened) != 0) throw_os_error(errno);
    const bool regular = S_ISREG(opened.st_mode);
    if (regular && ::ftruncate(out.get(), 0) != 0) throw_os_error(errno);
    copy_all(in.get(), out.get());
    // The copy is synced before `finished` is unlinked. An error on the way throws first, so the
    // complete source is still there for another try.
    if (regular && ::fsync(out.get()) != 0) throw_os_error(errno);
    out.close();
    ::unlink(finished.c_str());
}

}  // namespace dalvern::thelib::atomic_file
