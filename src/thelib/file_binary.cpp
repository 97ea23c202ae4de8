#include "thelib/file_binary.h"

#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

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

// The parts of one split, written under temporary names and waiting to take
// their own.
struct PendingParts {
    std::vector<std::unique_ptr<atomic_file::Replacement>> parts;
    // A folder of each file system written to, for one sync of each, and the
    // folders whose names change.
    std::map<dev_t, std::string> file_systems;
    std::set<std::string> dirs;

    // Closes a written part; its data is synced later, with all the others.
    void finish(atomic_file::Replacement& part, std::uint64_t length) {
        const std::string dir = file_path::parent_of(part.file()).value_or(".");
        struct stat st;
        if (::fstat(part.fd(), &st) == 0 && !file_systems.count(st.st_dev)) file_systems.emplace(st.st_dev, dir);
        dirs.insert(dir);
        // Start writing the part to disk now; the sync before the renames waits for it.
        if (length > 0) ::sync_file_range(part.fd(), 0, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
        part.finish(/*sync=*/false);
    }

    // Syncs every part, then gives them their names: the old first part goes
    // first and the new one comes last, so that while the names change no
    // first part stands for a mix of old and new parts (a join then finds no
    // first part instead of a wrong file). Parts numbered beyond the new last
    // one, left by an earlier split into more parts, are removed before the
    // first part is placed, lowest number first.
    template <typename PartPath>
    void place(const PartPath& part_path) {
        for (const auto& [dev, dir] : file_systems) {
            UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!d.valid() || ::syncfs(d.get()) != 0) throw_os_error(errno);
        }
        if (!parts.empty() && !parts.front()->in_place() && ::unlink(parts.front()->file().c_str()) != 0 &&
            errno != ENOENT)
            throw_os_error(errno);
        for (std::size_t i = parts.size(); i-- > 1;) parts[i]->place();
        for (std::uint64_t n = parts.size() + 1;; ++n) {
            const std::string stale = part_path(n);
            struct stat st;
            if (::stat(stale.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) break;
            if (::unlink(stale.c_str()) != 0) throw_os_error(errno);
        }
        if (!parts.empty()) parts.front()->place();
        for (const auto& dir : dirs) atomic_file::sync_dir(dir);
    }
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

    // Every part is written whole under a temporary name first; the parts take
    // their names only once all of them are on disk (see place_parts), so an
    // interrupted split leaves the parts that were there before as they were.
    PendingParts pending;
    // The input was cut short while it was being read: the parts would not add
    // up to it (those written so far are dropped).
    auto changed = [&] { throw Error(fmt::format("File changed while it was being split: {}", input)); };
    atomic_file::ReplaceOptions options;
    std::string current;
    options.check_existing = [&](const struct stat& st) {
        // A part that is the input itself (a hard or symbolic link to it) would
        // lose the input's bytes.
        if (same_file(st, in_st)) throw Error(fmt::format("A part file is the input file: {}", current));
    };
    auto begin_part = [&]() -> atomic_file::Replacement& {
        current = part_path(parts.size() + 1);
        pending.parts.push_back(std::make_unique<atomic_file::Replacement>(current, options));
        parts.push_back(current);
        return *pending.parts.back();
    };

    if (chunk_size >= kReaderBufferSize) {
        // Every part is filled to chunk_size bytes unless the input ends first.
        std::uint64_t offset = 0;
        while (offset < input_size) {
            auto& out = begin_part();
            const std::uint64_t want = std::min(chunk_size, input_size - offset);
            const std::uint64_t copied = copy_bytes(in.get(), out.fd(), want);
            if (copied != want) changed();
            offset += copied;
            pending.finish(out, copied);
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
            auto& out = begin_part();
            write_all(out.fd(), buf.get() + pos, take);
            pending.finish(out, take);
            pos += take;
        }
    }
    pending.place(part_path);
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
    return output;
}

}  // namespace dalvern::thelib::file_binary
