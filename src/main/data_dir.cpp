/*
 * Clears a data directory in two stages, split by an flock on one file. Stale write files go
 * first, whoever else is running; names that a live copy might still be using go only if the lock
 * can be had exclusively. Small name tests decide what may go, and remove_matching deletes it. The
 * lock's descriptor is a plain global without a mutex, so calls to prepare_data_dir must not
 * overlap.
 */
#include "main/data_dir.h"

#include "app/resource.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/io/atomic_file.h"
#include "thelib/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::startup {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "dalvern";

// The names an unfinished pack update leaves in `downloads`.
constexpr std::array<std::string_view, 2> kUnpackDirs = {"functions_new", "i18n_new"};
constexpr std::array<std::string_view, 4> kPackFiles = {"functions.zip", "functions.zip.minisig", "i18n.zip",
                                                        "i18n.zip.minisig"};
constexpr std::array<std::string_view, 2> kSettingsNames = {"ui.json", "file_function.json"};

// Upper-case digits are refused, so a name that spells its hex part with "A" to "F" is left on
// disk.
bool is_hex(std::string_view text, std::size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ".<name>.<12 hex digits>.part": a download that did not end.
bool is_partial_download(std::string_view name) {
    // The shortest match has 20 characters, such as ".a.0123456789ab.part". This check also keeps
    // the index arithmetic below in range: 15 characters remain without the suffix, so the second
    // dot is at index 2 or later and can't be the leading one.
    if (name.size() < 1 + 1 + 1 + 12 + 5 || name[0] != '.' || !name.ends_with(".part")) return false;
    name.remove_suffix(5);
    return name[name.size() - 13] == '.' && is_hex(name.substr(name.size() - 12), 12);
}

// "<folder>-XXXXXX" of mkdtemp, or the folder itself.
bool is_unpack_dir(std::string_view name) {
    for (const auto dir : kUnpackDirs) {
        if (name == dir) return true;
        // The 7 is the dash and six characters, as in "i18n_new-Ab12Cd" (8 + 7 = 15). The length
        // is compared first, which makes name[dir.size()] a valid index.
        if (name.size() == dir.size() + 7 && name.starts_with(dir) && name[dir.size()] == '-') return true;
    }
    return false;
}

// "<settings file>.tmp-<8 hex digits>", made by earlier versions.
bool is_old_settings_temp(std::string_view name) {
    for (const auto file : kSettingsNames)
        if (name.size() == file.size() + 5 + 8 && name.starts_with(file) &&
            name.substr(file.size(), 5) == ".tmp-" && is_hex(name.substr(file.size() + 5), 8))
            return true;
    return false;
}

// Removes the entries of `dir` whose names `matches` accepts (folders with
// their content; links themselves, never what they lead to).
template <typename Matches>
std::size_t remove_matching(const fs::path& dir, const Matches& matches) {
    // Names are gathered before anything is deleted, since changing a folder during readdir may
    // make it skip or repeat entries. The listing includes "." and "..", so `matches` must refuse
    // both.
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const struct dirent* e = ::readdir(listing))
            if (matches(std::string_view(e->d_name))) names.emplace_back(e->d_name);
        ::closedir(listing);
    }
    std::size_t removed = 0;
    for (const auto& name : names) {
        const fs::path path = dir / name;
        std::error_code ec;
        fs::remove_all(path, ec);
        // An entry that fails may already have lost part of its content; it is not counted, and
        // the rest are still tried.
        if (ec) {
            DV_WARN(kTarget, "Cannot remove the leftover {}: {}", path.string(), os_error_text(ec.value()));
            continue;
        }
        ++removed;
        DV_INFO(kTarget, "Removed the leftover of an interrupted run: {}", path.string());
    }
    return removed;
}

// The lock by which the running copies of the program know of each other.
int g_instance_lock = -1;

}  // namespace

std::size_t prepare_data_dir(const fs::path& data_dir) {
    struct stat st;
    if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(data_dir.c_str(), 0700) != 0)
        DV_WARN(kTarget, "Cannot make the data directory private: {}", os_error_text(errno));

    const fs::path settings = data_dir / "settings" / "user";
    const fs::path temp = data_dir / ".temp";
    const fs::path downloads = data_dir / "downloads";
    std::size_t removed = 0;
    for (const auto& dir : {settings, temp, downloads}) removed += thelib::atomic_file::remove_stale_temp_files(dir);

    // An flock belongs to the open file, not the process: on a second call, the shared lock still
    // held here would make our own exclusive attempt fail.
    if (g_instance_lock >= 0) ::close(g_instance_lock);
    // With O_CLOEXEC, programs started later don't inherit the descriptor, which would keep the
    // lock alive after this process ends.
    g_instance_lock = ::open((data_dir / ".instance.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (g_instance_lock < 0) {
        DV_WARN(kTarget, "Cannot open the instance lock: {}", os_error_text(errno));
        return removed;
    }
    // Fails at once if another copy holds the lock in either mode, and the clearing is skipped.
    if (::flock(g_instance_lock, LOCK_EX | LOCK_NB) == 0) {
        // No other copy runs: nothing in these folders is in use.
        removed += remove_matching(temp, [](std::string_view name) {
            return thelib::file_path::is_new_temp_file_name(name);
        });
        removed += remove_matching(downloads, [](std::string_view name) {
            if (is_partial_download(name) || is_unpack_dir(name)) return true;
            for (const auto file : kPackFiles)
                if (name == file) return true;
            return false;
        });
        removed += remove_matching(settings, is_old_settings_temp);
    }
    // Waits only while another copy that is starting clears the folders.
    while (::flock(g_instance_lock, LOCK_SH) != 0 && errno == EINTR) {
    }
    return removed;
}

void prepare_data_dir() {
    try {
        // Finding the directory is inside the try as well, so its failure also ends as a warning.
        prepare_data_dir(app::resource::ensure_app_data_dir());
    } catch (const std::exception& e) {
        DV_WARN(kTarget, "Cannot prepare the data directory: {}", e.what());
    }
}

}  // namespace dalvern::startup
