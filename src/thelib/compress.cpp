/*
 * Turns raw zip entry names into UTF-8 relative paths, builds the error texts for archive and
 * system failures, and unpacks a whole archive into a folder. The errors carry two texts, a short
 * one for what() and a detailed one that adds the system error number or a kind. unzip_to prepares
 * the output folder, opens the archive, checks the limits and only then hands over to
 * unpacker::unpack. Whatever it makes on the way goes into one Created record or the temporary
 * folder name, and a single catch block undoes both before passing the failure on.
 */
#include "thelib/compress.h"

#include "thelib/compress/code_page.h"
#include "thelib/compress/output_files.h"
#include "thelib/compress/unpacker.h"
#include "thelib/compress/zip_format.h"
#include "thelib/file_path.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <utility>

namespace dalvern::thelib::compress {

namespace {

constexpr const char* kTarget = "dalvern::thelib::compress";

using fd::UniqueFd;
using output_files::mkdir_all;
using output_files::split_components;
using unpacker::fail_on;
using unpacker::quote_path;

// Several codes may share one text, as EACCES and EPERM do, so the number printed beside it in
// detailed_os_error is what tells them apart. Codes not listed answer "other".
const char* os_error_kind(int err) {
    switch (err) {
        case ENOENT: return "not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EEXIST: return "already exists";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENOTEMPTY: return "directory not empty";
        case EROFS: return "read-only file system";
        case ENOSPC: return "storage full";
        case EDQUOT: return "quota exceeded";
        case ELOOP: return "symbolic link loop or link not followed";
        case ENAMETOOLONG: return "invalid file name";
        case EINVAL: return "invalid input";
        case EINTR: return "interrupted";
        case EBUSY: return "resource busy";
        case EFBIG: return "file too large";
        case ENOMEM: return "out of memory";
        case EAGAIN: return "would block";
        case EIO: return "input/output";
        default: return "other";
    }
}

// ---- names -----------------------------------------------------------------------

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Takes one UTF-16 unit, so three bytes are the most it writes. Surrogates are not joined; the
// table above holds none. U+00E9 becomes C3 A9, and U+2502 becomes E2 94 82.
void append_utf8(std::string& out, char16_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// ---- errors -------------------------------------------------------------------------

std::string detailed_os_error(int err) {
    char buf[256];
    // This is the GNU strerror_r, which may answer a fixed string and leave buf untouched, so the
    // returned pointer has to be used and not buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {}, kind: {})", msg, err, os_error_kind(err));
}

// FileNotFound and InvalidPassword have fixed texts and drop the description.
static std::string zip_error_text(ZipError::Kind kind, const std::string& description) {
    switch (kind) {
        case ZipError::Kind::Io: return "i/o error: " + description;
        case ZipError::Kind::InvalidArchive: return "invalid Zip archive: " + description;
        case ZipError::Kind::UnsupportedArchive: return "unsupported Zip archive: " + description;
        case ZipError::Kind::FileNotFound: return "specified file not found in archive";
        case ZipError::Kind::InvalidPassword: return "The password provided is incorrect";
    }
    return description;
}

// The base Error is built before the members, so what() already holds the prefixed text when
// detailed_ copies it. The two texts stay equal unless a factory such as io() replaces the
// detailed one.
ZipError::ZipError(Kind kind, std::string description)
    : Error(zip_error_text(kind, description)), kind_(kind), detailed_(what()) {}

ZipError ZipError::io(int err) {
    ZipError e(Kind::Io, os_error_text(err));
    // The constructor added its prefix to the short text, so the replacement has to bring the same
    // prefix itself.
    e.detailed_ = "i/o error: " + detailed_os_error(err);
    return e;
}

// The kind shows only in the second, detailed text; the first stays as the caller gave it.
ZipDataError ZipDataError::invalid_data(const std::string& text) {
    return ZipDataError(text, text + " (kind: invalid data)");
}

ZipDataError ZipDataError::unexpected_eof(const std::string& text) {
    return ZipDataError(text, text + " (kind: unexpected end of file)");
}

ZipDataError ZipDataError::os(int err) { return ZipDataError(os_error_text(err), detailed_os_error(err)); }

// ---- names ---------------------------------------------------------------------------

std::string cp437_to_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed and would
        // index before the table. Byte 0x82 takes entry 2, U+00E9.
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? char16_t{b} : kCp437High[b - 0x80]);
    }
    return out;
}

namespace {

// The name in a version-1 Unicode Path extra field that belongs to `raw`.
std::optional<std::string> unicode_path_field(std::string_view raw, std::string_view extra) {
    using zip_format::le16;
    using zip_format::le32;
    const auto* x = reinterpret_cast<const uint8_t*>(extra.data());
    size_t left = extra.size();
    // Each record is a two-byte id, a two-byte length and that many bytes of data, so fewer than
    // four bytes left cannot start another one.
    while (left >= 4) {
        const uint16_t id = le16(x);
        const size_t len = le16(x + 2);
        // A length that runs past the field ends the walk. This also keeps the subtraction from
        // left below zero.
        if (len > left - 4) break;
        // The data is a version byte, the CRC-32 of the raw name in four bytes, then the UTF-8
        // name. The test for five bytes must come first, as it covers the reads after it. The CRC
        // ties the field to this name: if a tool renamed the entry and left the old field, the
        // field is passed over. A length of 9 leaves a name of 4 bytes.
        if (id == 0x7075 && len >= 5 && x[4] == 1 &&
            le32(x + 5) == libdeflate_crc32(0, raw.data(), raw.size()))
            return file_path::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(x + 9), len - 5));
        x += 4 + len;
        left -= 4 + len;
    }
    return std::nullopt;
}

}  // namespace

// The sources are tried from the most to the least explicit: the Unicode field, the UTF-8 flag,
// bytes that happen to be valid UTF-8, the given code page, then CP437. Pure ASCII names skip the
// guesses and come out of the CP437 step unchanged.
std::string decode_entry_name(std::string_view raw, uint16_t flags, std::string_view extra, std::string_view code_page) {
    if (auto unicode = unicode_path_field(raw, extra)) return std::move(*unicode);
    // Bit 11 of the flags declares the name to be UTF-8.
    if (flags & 0x0800) return file_path::to_utf8_lossy(raw);
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && file_path::is_valid_utf8(raw)) return std::string(raw);
    // A code page that cannot decode the name is no error; the name falls through to CP437.
    if (!ascii && !code_page.empty())
        if (auto text = code_page::decode(code_page, raw)) return std::move(*text);
    return cp437_to_utf8(raw);
}

// True exactly for the names that decode_entry_name would offer to a code page, so the tests here
// must change together with the ones there.
bool takes_archive_code_page(std::string_view raw, uint16_t flags, std::string_view extra) {
    if ((flags & 0x0800) || unicode_path_field(raw, extra)) return false;
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && !file_path::is_valid_utf8(raw);
}

std::string safe_relative_path(std::string_view name) {
    // System calls stop at a NUL, so the name is cut where they would cut it.
    if (const size_t nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string out;
    for (const std::string_view part : split_components(slashed)) {
        // Dot parts are dropped, not resolved: "a\..\b" becomes "a/b", not "b". A name made only
        // of such parts gives an empty string, which callers must expect.
        if (part == "." || part == "..") continue;
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

void unzip_to(const std::string& zip_path, const std::string& out_dir, const UnzipLimits& limits) {
    DV_DEBUG(kTarget, "Unzipping {} to {}", quote_path(zip_path), quote_path(out_dir));

    // A path that cannot name a file fails before anything is created.
    if (zip_path.find('\0') != std::string::npos) fail_on("open file", zip_path, detailed_os_error(EINVAL));

    // A run that fails takes away what it made (never what was there before).
    output_files::Created created;
    // Declared outside the try block so that the catch block can still clean up through it.
    UniqueFd root;
    // A new output folder is filled under a hidden temporary name beside it and
    // takes its name only when complete: a run that is killed leaves no folder
    // that looks whole, only the temporary one, which the next run beside it
    // removes.
    std::string temp_dir;
    try {
        struct stat st;
        // lstat does not follow links, so a dangling link at out_dir counts as existing and goes
        // to mkdir_all. So do a path with a NUL, which c_str() would cut short, and lstat errors
        // other than ENOENT.
        if (out_dir.find('\0') == std::string::npos && ::lstat(out_dir.c_str(), &st) != 0 && errno == ENOENT) {
            const auto parent = file_path::parent_of(out_dir);
            if (parent && !parent->empty())
                if (const int err = mkdir_all(*parent, &created.out_dirs))
                    fail_on("create directory", out_dir, detailed_os_error(err));
            try {
                temp_dir = atomic_file::temp_path_beside(out_dir);
            } catch (const Error&) {
                fail_on("create directory", out_dir, detailed_os_error(EINVAL));
            }
            if (::mkdir(temp_dir.c_str(), 0777) != 0) {
                const int err = errno;
                // The name is cleared because this run did not make that folder; otherwise the
                // catch block would remove a tree belonging to someone else.
                temp_dir.clear();
                fail_on("create directory", out_dir, detailed_os_error(err));
            }
        } else if (const int err = mkdir_all(out_dir, &created.out_dirs)) {
            fail_on("create directory", out_dir, detailed_os_error(err));
        }

        // Only a regular file is read, and no further than its size at open: a
        // FIFO or a device would block or never end.
        UniqueFd archive_fd;
        if (const int err = fd::try_open_regular_file(zip_path, archive_fd)) {
            fail_on("open file", zip_path,
                    err == fd::kNotRegularFile ? fd::not_regular_file_text(zip_path) : detailed_os_error(err));
        }

        // An optional lets the archive be built inside the inner try and used after it. It is
        // given the descriptor without ownership, and archive_fd, declared earlier, outlives it.
        std::optional<ZipArchive> archive;
        try {
            archive.emplace(archive_fd.get());
            // Both limits are inclusive, and both are checked before anything is unpacked.
            // Throwing ZipError here sends the refusal through the same catch as a damaged
            // archive, so it gets the same message form.
            if (archive->size() > limits.max_entries)
                throw ZipError(ZipError::Kind::UnsupportedArchive,
                               fmt::format("The archive holds {} entries, more than the limit of {}", archive->size(),
                                           limits.max_entries));
            if (archive->total_size() > limits.max_total_bytes)
                throw ZipError(ZipError::Kind::UnsupportedArchive,
                               fmt::format("The entries unpack to {} bytes, more than the limit of {}",
                                           archive->total_size(), limits.max_total_bytes));
        } catch (const ZipError& e) {
            fail_on("read zip archive", zip_path, e.detailed());
        }

        const std::string& into = temp_dir.empty() ? out_dir : temp_dir;
        root = UniqueFd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) fail_on("create directory", out_dir, detailed_os_error(errno));

        // While a temporary folder is in use, out_dir and root name different places: the path is
        // the final one, the descriptor the folder really being filled.
        unpacker::unpack(*archive, out_dir, root.get(), created);

        if (!temp_dir.empty()) {
            // Never over a folder that appeared meanwhile.
            int err = 0;
            // A plain rename would silently replace an empty folder.
            if (::renameat2(AT_FDCWD, temp_dir.c_str(), AT_FDCWD, out_dir.c_str(), RENAME_NOREPLACE) != 0) {
                err = errno;
                // A file system without that flag: look, then rename.
                struct stat there;
                if (err == EINVAL)
                    err = ::lstat(out_dir.c_str(), &there) == 0                     ? EEXIST
                          : ::rename(temp_dir.c_str(), out_dir.c_str()) == 0 ? 0
                                                                               : errno;
            }
            if (err) fail_on("create directory", out_dir, detailed_os_error(err));
            // From here the temporary name no longer exists, so cleanup must not look for it.
            temp_dir.clear();
        }
    } catch (...) {
        if (!temp_dir.empty()) {
            root.reset();
            const auto parent = file_path::parent_of(temp_dir);
            // A bare relative name has no parent part, so its parent is the current folder.
            const UniqueFd parent_fd(::open(parent && !parent->empty() ? parent->c_str() : ".",
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const auto name = file_path::file_name_of(temp_dir);
            // Cleanup is best effort: if the parent cannot be opened the tree stays, and the first
            // failure is still the one reported.
            if (parent_fd.valid() && name) atomic_file::remove_tree_at(parent_fd.get(), name->c_str());
        }
        // Runs after the temporary tree is gone, because parent folders made for it cannot be
        // removed while it is still inside them.
        output_files::remove_created(created, root.get());
        throw;
    }
}

}  // namespace dalvern::thelib::compress
