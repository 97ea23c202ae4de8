#include "thelib/file_binary.h"

#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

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

std::string render_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += json::debug_str(items[i]);
    }
    out += "]";
    return out;
}

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The file of a set of new parts that says how many there are and whose they are.
constexpr const char* kCountFile = ".count";
constexpr std::string_view kPlacingMark = ".merrowvane-parts";

std::atomic<std::uint64_t> g_staging_counter{0};

[[noreturn]] void fail() { throw_os_error(errno); }

// The name of `name` cut at a character boundary to `keep` bytes at most.
std::string_view cut_name(std::string_view name, std::size_t keep) {
    if (name.size() <= keep) return name;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep);
}

// ".<base>.merrowvane-parts": the folder of a complete new set of parts of
// `base` while they take their names. Its existence decides which set is the
// true one: while it is there the new set is, and whoever finds it first
// (the split that made it, or the next split or join of that set after an
// interruption) finishes putting its parts in place.
std::string placing_name(std::string_view base) {
    return "." + std::string(cut_name(base, 254 - kPlacingMark.size())) + std::string(kPlacingMark);
}

// The part names of one folder: every regular file but the count.
std::vector<std::string> names_in(int dir) {
    const fd::Listing listing = fd::list_dir(dir);
    if (!listing) fail();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) fail();
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == kCountFile) continue;
        names.emplace_back(name);
    }
}

// The number in a part name base.NNN, or 0.
std::uint64_t part_number(std::string_view name, std::string_view base) {
    if (name.size() < base.size() + 4 || !name.starts_with(base) || name[base.size()] != '.') return 0;
    const std::string_view digits = name.substr(base.size() + 1);
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return std::stoull(std::string(digits));
}

// Removes, highest number first, the parts base.<count+1> onward that an
// earlier split into more parts left in `dir` (up to the first number that is
// missing or a folder), so that an interruption leaves them numbered without
// a gap, to be removed by whoever finishes the set.
void remove_surplus_parts(int dir, const std::string& base, std::uint64_t count) {
    std::vector<std::string> surplus;
    for (std::uint64_t n = count + 1;; ++n) {
        const std::string name = base + part_suffix(n);
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) break;
        surplus.push_back(name);
    }
    for (auto it = surplus.rbegin(); it != surplus.rend(); ++it)
        if (::unlinkat(dir, it->c_str(), 0) != 0 && errno != ENOENT) fail();
}

// Puts the parts of the placing folder `placing` (open and locked by us,
// named `name` in `dir`) in place: each part over the part of its name, lowest
// number first, then the surplus parts of the earlier set removed, then the
// folder. Any step may be done again after an interruption.
void place_parts(int dir, int placing, const std::string& name) {
    const UniqueFd count_fd(::openat(placing, kCountFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<std::uint64_t> count;
    std::string base;
    if (count_fd.valid()) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(count_fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        // "<count>\n<base>"
        const auto newline = text.find('\n');
        if (newline != std::string::npos && newline > 0 && newline <= 18 &&
            text.find_first_not_of("0123456789") == newline) {
            count = std::stoull(text.substr(0, newline));
            base = text.substr(newline + 1);
        }
    }
    auto names = names_in(placing);
    if (count) {
        std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            return part_number(a, base) < part_number(b, base);
        });
    }
    for (const auto& part : names)
        if (::renameat(placing, part.c_str(), dir, part.c_str()) != 0 && errno != ENOENT) fail();
    if (count) remove_surplus_parts(dir, base, *count);
    if (::unlinkat(placing, kCountFile, 0) != 0 && errno != ENOENT) fail();
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail();
    if (::fsync(dir) != 0) fail();
}

// Removes a folder of parts being written whose writer is gone, with the
// files in it. Answers false (and leaves it) while a writer holds its lock.
bool remove_abandoned(int dir, const std::string& name) {
    const UniqueFd folder(::openat(dir, name.c_str(), kDirOpenFlags));
    if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
    std::vector<std::string> names;
    try {
        names = names_in(folder.get());
    } catch (const Error&) {
        return false;
    }
    names.push_back(kCountFile);
    for (const auto& n : names) ::unlinkat(folder.get(), n.c_str(), 0);
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

// Finishes what an interrupted split of `base` into `dir` (open) left: a
// complete new set is put in place (waiting for a split that is doing so
// itself), and the folders of parts whose writing was cut short are removed.
void finish_interrupted(int dir, const std::string& base) {
    const std::string placing = placing_name(base);
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd folder(::openat(dir, placing.c_str(), kDirOpenFlags));
        if (!folder.valid()) {
            if (errno == ENOENT) break;
            fail();
        }
        int rc;
        do {
            rc = ::flock(folder.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        // Still the folder of that name, and not finished meanwhile?
        struct stat held, named;
        if (::fstat(folder.get(), &held) != 0) fail();
        if (::fstatat(dir, placing.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) break;
            fail();
        }
        if (!same_file(held, named)) continue;
        place_parts(dir, folder.get(), placing);
        break;
    }

    // Folders of parts being written: ".<base>.merrowvane-<pid>-<n>.tmp", the
    // base cut short in a long name.
    auto of_base = [&](std::string_view name) {
        if (!atomic_file::temp_name_owner(name)) return false;
        const std::string_view cut = name.substr(1, name.rfind(".merrowvane-") - 1);
        return cut == base || (cut.size() >= 200 && std::string_view(base).starts_with(cut));
    };
    std::vector<std::string> abandoned;
    {
        const fd::Listing listing = fd::list_dir(dir);
        if (!listing) return;
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (entry->d_type == DT_DIR && of_base(name)) abandoned.emplace_back(name);
        }
    }
    for (const auto& name : abandoned)
        if (remove_abandoned(dir, name)) DV_INFO(kTarget, "Removed the parts of an interrupted split: {}", name);
}

// The parts of one split, written into a hidden folder of their own beside
// the parts they replace (".<name>.merrowvane-<pid>-<n>.tmp", locked while it
// is written), then put in place through the placing folder.
class NewParts {
public:
    NewParts(const std::string& output_dir, std::string base) : base_(std::move(base)) {
        dir_.reset(::open(output_dir.empty() ? "." : output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_.valid()) fail();
        finish_interrupted(dir_.get(), base_);
        for (int attempt = 0;; ++attempt) {
            staging_ = atomic_file::temp_name_beside(base_, ::getpid(), ++g_staging_counter);
            if (::mkdirat(dir_.get(), staging_.c_str(), 0700) == 0) break;
            if (errno != EEXIST || attempt == 100) fail();
        }
        folder_.reset(::openat(dir_.get(), staging_.c_str(), kDirOpenFlags));
        if (!folder_.valid() || ::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::unlinkat(dir_.get(), staging_.c_str(), AT_REMOVEDIR);
            throw_os_error(err);
        }
    }

    ~NewParts() {
        if (placed_) return;
        // Not in place: whatever was written goes.
        for (std::uint64_t n = 1; n <= count_; ++n) ::unlinkat(folder_.get(), (base_ + part_suffix(n)).c_str(), 0);
        ::unlinkat(folder_.get(), kCountFile, 0);
        ::unlinkat(dir_.get(), staging_.c_str(), AT_REMOVEDIR);
    }

    NewParts(const NewParts&) = delete;
    NewParts& operator=(const NewParts&) = delete;

    int dir() const { return dir_.get(); }

    // A new part, number count() + 1, open for writing.
    UniqueFd begin() {
        const std::string name = base_ + part_suffix(++count_);
        UniqueFd out(::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid()) fail();
        return out;
    }

    // Closes a part written whole; its data is synced with all the others.
    static void end(UniqueFd& part, std::uint64_t length) {
        // Start writing it to disk now; the sync before the parts are placed waits for it.
        if (length > 0) ::sync_file_range(part.get(), 0, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
        if (::close(part.release()) != 0 && errno != EINTR) fail();
    }

    // Syncs the new set, makes it the true one, and puts it in place.
    void place() {
        const std::string text = std::to_string(count_) + "\n" + base_;
        {
            const UniqueFd f(::openat(folder_.get(), kCountFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!f.valid()) fail();
            fd::write_all(f.get(), text);
        }
        if (::syncfs(folder_.get()) != 0 || ::fsync(folder_.get()) != 0) fail();
        const std::string placing = placing_name(base_);
        for (int attempt = 0; ::renameat(dir_.get(), staging_.c_str(), dir_.get(), placing.c_str()) != 0; ++attempt) {
            // Another split of the same name has just put its set there.
            if ((errno != EEXIST && errno != ENOTEMPTY) || attempt == 100) fail();
            finish_interrupted(dir_.get(), base_);
        }
        placed_ = true;
        if (::fsync(dir_.get()) != 0) fail();
        place_parts(dir_.get(), folder_.get(), placing);
    }

private:
    std::string base_;
    UniqueFd dir_;
    std::string staging_;
    UniqueFd folder_;
    std::uint64_t count_ = 0;
    bool placed_ = false;
};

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

std::optional<std::string> full_disk_text(const Error& e, const std::string& path) {
    for (const int err : {ENOSPC, EDQUOT}) {
        if (e.what() != os_error_text(err)) continue;
        const std::string text = os_error_text(err);
        const auto number = text.rfind(" (os error ");
        return fmt::format("{} while writing '{}'{}", text.substr(0, number), path, text.substr(number));
    }
    return std::nullopt;
}

void finish_interrupted_split(const std::string& first_part) {
    check_path(first_part);
    const auto slash = first_part.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : first_part.substr(0, slash);
    std::string base = slash == std::string::npos ? first_part : first_part.substr(slash + 1);
    while (base.size() >= 4 && base.compare(base.size() - 4, 4, ".001") == 0) base.resize(base.size() - 4);
    if (base.empty()) return;
    const UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened holds no set to finish; the join says why.
    if (!d.valid()) return;
    finish_interrupted(d.get(), base);
}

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

namespace {

// How many parts split_in_bytes makes of `size` bytes.
std::uint64_t part_count(std::uint64_t size, std::uint64_t chunk_size) {
    const auto up = [](std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); };
    if (chunk_size >= kReaderBufferSize) return up(size, chunk_size);
    return size / kReaderBufferSize * up(kReaderBufferSize, chunk_size) + up(size % kReaderBufferSize, chunk_size);
}

// The name the parts of `name` share, with room for a part number of
// `number_bytes`: a name too long for that gives up the end of its stem, the
// extension kept ("<shortened stem>.mp4.001").
std::string part_base_name(const std::string& name, std::size_t number_bytes) {
    if (name.size() + number_bytes <= file_path::kMaxNameBytes) return name;
    const std::string stem = file_path::split_file_path(name).stem;
    if (stem.empty() || name.compare(0, stem.size(), stem) != 0)
        return file_path::stem_within_name_limit(name, number_bytes);
    const std::string rest = name.substr(stem.size());
    return file_path::stem_within_name_limit(stem, rest.size() + number_bytes) + rest;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> split_in_bytes(const std::string& input, std::uint64_t chunk_size,
                                         const std::string& output_dir) {
    check_path(input);
    check_path(output_dir);
    if (!file_path::path_exists(input) || file_path::is_dir(input)) throw Error("Not a file");
    // A FIFO or a device is refused without waiting on it; of a regular file,
    // the bytes it has when it is opened are split.
    struct stat in_st;
    UniqueFd in = fd::open_regular_file(input, &in_st);
    const auto input_size = static_cast<std::uint64_t>(in_st.st_size);
    if (!file_path::path_exists(output_dir)) file_path::create_dir_all(output_dir);

    std::vector<std::string> parts;
    if (chunk_size == 0) return parts;
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::string name = part_base_name(file_path::file_name_of(input).value_or(std::string()),
                                            part_suffix(part_count(input_size, chunk_size)).size());
    auto part_path = [&](std::uint64_t number) { return file_path::join_path(output_dir, name + part_suffix(number)); };

    // Every part is written whole into a folder of its own first; the parts
    // take their names only once all of them are on disk (NewParts), so an
    // interrupted split leaves the set that was there before whole.
    std::string current = part_path(1);
    try {
        NewParts fresh(output_dir, name);
        // The input was cut short while it was being read: the parts would not
        // add up to it (those written so far are dropped).
        auto changed = [&] { throw Error(fmt::format("File changed while it was being split: {}", input)); };
        auto begin_part = [&]() {
            current = part_path(parts.size() + 1);
            struct stat st;
            if (::stat(current.c_str(), &st) == 0) {
                // A part that is the input itself (a hard or symbolic link to
                // it) would lose the input's bytes; a folder is never replaced.
                if (same_file(st, in_st)) throw Error(fmt::format("A part file is the input file: {}", current));
                if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR);
            }
            parts.push_back(current);
            return fresh.begin();
        };

        if (chunk_size >= kReaderBufferSize) {
            // Every part is filled to chunk_size bytes unless the input ends first.
            std::uint64_t offset = 0;
            while (offset < input_size) {
                UniqueFd out = begin_part();
                const std::uint64_t want = std::min(chunk_size, input_size - offset);
                const std::uint64_t copied = copy_bytes(in.get(), out.get(), want);
                if (copied != want) changed();
                offset += copied;
                NewParts::end(out, copied);
            }
        } else {
            // Small parts take what is left of the current 8,192-byte refill.
            Buffer buf = make_buffer(kReaderBufferSize);
            std::size_t pos = 0, len = 0;
            std::uint64_t left = input_size;
            for (;;) {
                if (pos == len) {
                    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReaderBufferSize));
                    len = read_full(in.get(), buf.get(), want);
                    if (len != want) changed();
                    left -= len;
                    pos = 0;
                    if (len == 0) break;
                }
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, len - pos));
                UniqueFd out = begin_part();
                write_all(out.get(), buf.get() + pos, take);
                NewParts::end(out, take);
                pos += take;
            }
        }
        fresh.place();
    } catch (const Error& e) {
        if (auto text = full_disk_text(e, current)) throw Error(*text);
        throw;
    }
    return parts;
}

namespace {

// The folder part of a first part's path ("" or ending in "/") and the base
// name of its group: the file name without every trailing ".001".
std::pair<std::string, std::string> group_of(const std::string& first_part) {
    const auto slash = first_part.rfind('/');
    std::string prefix = slash == std::string::npos ? std::string() : first_part.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? first_part : first_part.substr(slash + 1);
    while (base.size() >= 4 && base.compare(base.size() - 4, 4, ".001") == 0) base.resize(base.size() - 4);
    return {std::move(prefix), std::move(base)};
}

}  // namespace

std::vector<std::string> discover_parts(const std::string& first_part) {
    const auto [prefix, base] = group_of(first_part);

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

void check_no_missing_part(const std::string& first_part, std::size_t found) {
    check_path(first_part);
    const auto [prefix, base] = group_of(first_part);
    const std::uint64_t first_missing = found + 1;
    const std::string dir = prefix.empty() ? "." : prefix;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) throw_os_error(errno);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) throw_os_error(errno);
            return;
        }
        const std::string_view name = entry->d_name;
        if (name.size() < base.size() + 4 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
            continue;
        const std::string_view digits = name.substr(base.size() + 1);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        // Too many digits for a number: a part far beyond the missing one.
        std::uint64_t number = UINT64_MAX;
        if (digits.size() <= 19) number = std::stoull(std::string(digits));
        // The first missing number itself can be listed: a link whose target is gone.
        if (number >= first_missing)
            throw Error(fmt::format("Missing part: '{}'", prefix + base + part_suffix(first_missing)));
    }
}

void check_part_sizes(const std::vector<std::string>& parts, const std::vector<std::optional<std::uint64_t>>& sizes) {
    if (parts.size() < 2) return;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (sizes[i] == 0u) throw Error(fmt::format("Incomplete part: {} is empty", parts[i]));
    if (!sizes[0]) return;
    const std::uint64_t first = *sizes[0];
    // Below the reader's buffer size a split cuts every refill short: with a
    // chunk of 3,000 bytes each third part holds the 2,192 bytes left of 8,192.
    const bool refills = first < kReaderBufferSize && kReaderBufferSize % first != 0;
    const std::uint64_t per_refill = kReaderBufferSize / first + 1;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!sizes[i]) continue;
        if (*sizes[i] > first)
            throw Error(fmt::format("Incomplete part: {} has {} bytes, fewer than the {} bytes of {}", parts[0], first,
                                    *sizes[i], parts[i]));
        if (i + 1 == parts.size()) break;  // the last part may be shorter
        const std::uint64_t expected = refills && (i + 1) % per_refill == 0 ? kReaderBufferSize % first : first;
        if (*sizes[i] < expected)
            throw Error(fmt::format("Incomplete part: {} has {} bytes, {} expected", parts[i], *sizes[i], expected));
    }
}

namespace {
void write_joined(const std::vector<std::string>& parts, const std::vector<std::optional<std::uint64_t>>& sizes,
                  const std::string& output);
}  // namespace

std::string join_in_bytes(const std::vector<std::string>& parts, const std::string& output) {
    DV_INFO(kTarget, "join_in_bytes - input_files: {}, output_file: {}", render_list(parts), output);
    check_path(output);
    for (const auto& p : parts) check_path(p);

    // Every part must be a regular file (a FIFO or a device, or a link to one,
    // is refused without waiting on it), and a group with a part cut short is
    // refused: both before anything is written.
    std::vector<std::optional<std::uint64_t>> sizes;
    for (const auto& p : parts) {
        struct stat st;
        fd::open_regular_file(p, &st);
        sizes.push_back(static_cast<std::uint64_t>(st.st_size));
    }
    check_part_sizes(parts, sizes);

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
    try {
        write_joined(parts, sizes, output);
    } catch (const Error& e) {
        if (auto text = full_disk_text(e, output)) throw Error(*text);
        throw;
    }
    return output;
}

namespace {

void write_joined(const std::vector<std::string>& parts, const std::vector<std::optional<std::uint64_t>>& sizes,
                  const std::string& output) {
    atomic_file::Replacement out(output);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        struct stat st;
        const UniqueFd in = fd::open_regular_file(parts[i], &st);
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        // No more than the part's size: a part that grows meanwhile cannot make
        // the output grow without end.
        const std::uint64_t copied = copy_bytes(in.get(), out.fd(), *sizes[i]);
        if (copied != *sizes[i] || static_cast<std::uint64_t>(st.st_size) != *sizes[i])
            throw Error(fmt::format("Part file changed while it was being joined: {}", parts[i]));
        // Start writing this part to disk now, so that the sync at the end has
        // little left to wait for (its errors are reported by that sync).
        if (copied > 0)
            ::sync_file_range(out.fd(), static_cast<off_t>(offset), static_cast<off_t>(copied), SYNC_FILE_RANGE_WRITE);
        offset += copied;
    }
    out.commit();
}

}  // namespace

}  // namespace dalvern::thelib::file_binary
