/*
 * Answers two questions about one path: its basic facts, from statx and readlink, and its extended
 * attributes merged with what ExifTool reports. Both public queries begin with a statx that
 * follows links, so a missing path or a dangling link throws before anything else is read. Later
 * steps read the path anew by name and share no open descriptor, so the file may change or vanish
 * between them; the helpers report that as an absent value, and the answer then lacks that entry.
 */
#include "thelib/file_attribute.h"

#include "thelib/base/error.h"
#include "thelib/exiftool.h"
#include "thelib/file_path.h"
#include "thelib/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace dalvern::thelib::file_attribute {

namespace {

constexpr const char* kTarget = "dalvern::thelib::file_attribute";

// A system call sees a path only up to its first NUL, so "a\0b" would silently describe "a"; the
// callers treat such a path as unreadable.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// With `follow` false a link is described itself, not its target. Success does not mean that every
// field is filled: stx_mask says which ones are, so check it before using a time.
std::optional<struct statx> statx_of(const std::string& path, bool follow) {
    if (has_nul(path)) return std::nullopt;
    struct statx stx;
    const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return std::nullopt;
    return stx;
}

std::optional<std::string> read_link(const std::string& path) {
    if (has_nul(path)) return std::nullopt;
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target without an error, so a completely filled buffer may hold
        // only part of it. A target of exactly 256 bytes is therefore read again with 512.
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// The names of the path's own extended attributes (a link's, not its target's).
std::vector<std::string> list_xattr_names(const std::string& path) {
    std::vector<std::string> names;
    std::vector<char> buf;
    // The size is asked first and the list read second; when it grows in between, ERANGE starts a
    // new round, eight at most.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size <= 0) return names;
        buf.resize(static_cast<std::size_t>(size));
        const ssize_t n = ::llistxattr(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == ERANGE) continue;  // grew meanwhile
            return names;
        }
        // The buffer holds names one after another, each ended by a NUL: "user.a\0user.b\0" gives
        // names at 0 and 7.
        for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
            const std::string name(buf.data() + i);
            i += name.size() + 1;
            if (!name.empty()) names.push_back(name);
        }
        return names;
    }
    return names;
}

// An attribute with an empty value gives an empty string; nullopt means that it could not be read.
std::optional<std::string> read_xattr(const std::string& path, const std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (n < 0) {
            if (errno == ERANGE) continue;
            return std::nullopt;
        }
        value.resize(static_cast<std::size_t>(n));
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::string format_local_time(std::time_t seconds) {
    struct tm tm {};
    if (!::localtime_r(&seconds, &tm)) return std::string();
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    const long offset = tm.tm_gmtoff;
    // The sign is split off before dividing, or an offset under an hour would lose it: -1800
    // seconds must give "-00:30", though -1800 / 3600 is 0.
    const long abs_offset = offset < 0 ? -offset : offset;
    return fmt::format("{} {}{:02}:{:02}", std::string(text, n), offset < 0 ? '-' : '+', abs_offset / 3600,
                       (abs_offset % 3600) / 60);
}

Json get_basic(const std::string& path) {
    const auto followed = statx_of(path, true);
    if (!followed) throw Error("File not found");

    Json info = Json::object();
    const auto name = file_path::file_name_of(path);
    info["PathName"] = name ? *name : std::string();

    // Only the type looks at the link itself; size and dates below are those of the target.
    const auto own = statx_of(path, false);
    const mode_t mode = followed->stx_mode;
    if (own && S_ISLNK(own->stx_mode))
        info["PathType"] = "SYMLINK";
    else if (S_ISREG(mode))
        info["PathType"] = "FILE";
    else if (S_ISDIR(mode))
        info["PathType"] = "DIR";
    else
        info["PathType"] = "UNKNOWN";

    // readlink fails on anything but a link, which keeps this key out for other paths.
    if (auto target = read_link(path))
        info["LinkTarget"] = *target;

    // If the path has vanished since the first look, the answer goes out without size and dates.
    const auto again = statx_of(path, true);
    if (!again) return info;
    info["FileSize"] = std::to_string(again->stx_size);
    if (again->stx_mask & STATX_MTIME) info["FileModifyDate"] = format_local_time(again->stx_mtime.tv_sec);
    if (again->stx_mask & STATX_BTIME) info["FileCreateDate"] = format_local_time(again->stx_btime.tv_sec);
    if (again->stx_mask & STATX_ATIME) info["FileAccessDate"] = format_local_time(again->stx_atime.tv_sec);
    return info;
}

Json get_metadata(const std::string& path) {
    const auto st = statx_of(path, true);
    if (!st) throw Error("Path not exist");
    // ExifTool would wait on a FIFO for ever and read a device without end.
    if (!S_ISREG(st->stx_mode) && !S_ISDIR(st->stx_mode)) throw Error(fmt::format("Not a regular file: '{}'", path));

    Json attributes = Json::object();
    // For a link these are the link's own attributes, whereas the checks above and the directory
    // test below judge its target.
    for (const auto& name : list_xattr_names(path)) {
        auto value = read_xattr(path, name);
        if (!value) continue;  // gone meanwhile, or unreadable
        attributes[file_path::to_utf8_lossy(name)] = file_path::to_utf8_lossy(*value);
    }
    Json answer = Json::object();
    if (!attributes.empty()) answer["Extended file attributes"] = std::move(attributes);

    // ExifTool has nothing to say about a directory; it would read every file in it.
    if (S_ISDIR(st->stx_mode)) return answer;

    Json metadata = Json::object();
    try {
        metadata = exiftool::get_file_metadata(path);
    } catch (const std::exception& e) {
        DV_ERROR(kTarget, "Failed to get metadata by exiftool: {}", json::debug_str(e.what()));
        metadata = Json::object();
    }
    Json merged = answer;
    json::merge_json_value(merged, metadata);
    return merged;
}

}  // namespace dalvern::thelib::file_attribute
