/*
 * Lists a directory in one pass of readdir, putting each entry through the dot check, the type
 * filters and then the name pattern. Failing to open the directory or to read a needed type
 * throws, while a read error midway is logged and the names gathered so far are returned.
 * Revealing a path is handed on to the desktop layer.
 */
#include "thelib/file_find.h"

#include "thelib/base/error.h"
#include "thelib/base/regex.h"
#include "thelib/file_path.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/platform/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace dalvern::thelib::file_find {

namespace {

constexpr const char* kTarget = "dalvern::thelib::file_find";

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

enum class EntryType { File, Dir, Other };

// The entry's own type, a symbolic link not followed. Throws the system's error.
EntryType entry_type(DIR* dir, const dirent* entry) {
    switch (entry->d_type) {
        case DT_REG:
            return EntryType::File;
        case DT_DIR:
            return EntryType::Dir;
        // Some file systems do not report a type here, so only this case pays for the fstatat
        // below.
        case DT_UNKNOWN:
            break;
        default:
            return EntryType::Other;
    }
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(errno);
    if (S_ISREG(st.st_mode)) return EntryType::File;
    if (S_ISDIR(st.st_mode)) return EntryType::Dir;
    return EntryType::Other;
}

// The tests stop at the terminator, so n[2] is read only after two dots; "..a" is an ordinary
// name.
bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

std::vector<std::string> dir_list(const std::string& dir, const std::string& pattern, bool is_full_path,
                                  bool ignore_file, bool ignore_dir) {
    std::vector<std::string> listing;
    if (!file_path::is_dir(dir)) return listing;

    const regex::Regex re = regex::compile(pattern);

    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) {
        // Saved first, since building the message could change errno.
        const int err = errno;
        throw Error("Error reading directory:" + dir + ". " + os_error_text(err));
    }

    const std::string prefix = (dir.empty() || dir.back() == '/') ? dir : dir + "/";
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (!entry) {
            // After a failed read the listing cannot be trusted to go on.
            if (const int err = errno; err != 0)
                DV_ERROR(kTarget, "Error reading path:{}. {}", json::debug_str(file_path::to_utf8_lossy(dir)),
                         os_error_text(err));
            break;
        }
        if (is_dot_or_dotdot(entry->d_name)) continue;

        // Names keep their bytes, UTF-8 or not: the listing leads to the files.
        std::string name = entry->d_name;
        // The type is asked for only when a filter is on, and before the pattern, so an unreadable
        // type throws even for a name that would not match.
        if (ignore_file && entry_type(handle.get(), entry) == EntryType::File) continue;
        if (ignore_dir && entry_type(handle.get(), entry) == EntryType::Dir) continue;
        if (!re.is_match(name)) continue;
        listing.push_back(is_full_path ? prefix + name : std::move(name));
    }
    return listing;
}

void reveal_path(const std::string& path) noexcept { desktop::reveal_path(path); }

}  // namespace dalvern::thelib::file_find
