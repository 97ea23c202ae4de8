#include "config/structures.h"

#include "app/resource.h"
#include "thelib/base/error.h"
#include "thelib/io/atomic_file.h"
#include "thelib/log/log.h"

#include "thelib/io/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

namespace dalvern::config::structures {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "dalvern::config::structures";

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(os_error_text(ec.value()));
}

// Settings are the user's alone.
constexpr mode_t kSettingsMode = 0600;

std::string read_whole(const fs::path& path) {
    thelib::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw_os_error(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR);
    std::string text;
    if (const int err = thelib::fd::read_to_end(fd.get(), text)) throw_os_error(err);
    return text;
}

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

}  // namespace

DocumentLock::DocumentLock(const fs::path& document, std::chrono::milliseconds timeout) {
    const fs::path lock = document.parent_path() / ("." + document.filename().string() + ".lock");
    do {
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kSettingsMode);
    } while (fd_ < 0 && errno == EINTR);
    // Without a lock file the write goes on unguarded; it reports its own error
    // if the folder cannot be written to either.
    if (fd_ < 0) {
        DV_WARN(kTarget, "Cannot open the lock file {}: {}", lock.string(), os_error_text(errno));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            DV_WARN(kTarget, "Cannot lock {}: {}", lock.string(), os_error_text(err));
            return;  // a file system without locks
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(std::exchange(fd_, -1));
            throw Error(fmt::format("Timed out waiting for the lock on {}", document.string()));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

DocumentLock::~DocumentLock() {
    if (fd_ >= 0) ::close(fd_);
}

fs::path AppConfig::get_file() const {
    return app::resource::get_app_data_dir() / "settings" / config_group / (config_name + ".json");
}

namespace {

// The document's path with its folder made, ready to be locked; nullopt when
// that fails (the write that follows reports why).
std::optional<fs::path> lockable_file(const AppConfig& config) {
    try {
        fs::path path = config.get_file();
        if (!path.has_parent_path()) return std::nullopt;
        app::resource::ensure_app_data_dir();
        create_dirs(path.parent_path());
        return path;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

void AppConfig::load_from_file() {
    fs::path path = get_file();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (!path.has_parent_path()) throw Error("Invalid file path, can't get parent");
        app::resource::ensure_app_data_dir();
        create_dirs(path.parent_path());
        // Another copy of the program may be creating it at the same moment.
        DocumentLock lock(path);
        if (::stat(path.c_str(), &st) != 0) {
            thelib::atomic_file::write_file_atomic(path, "{}", kSettingsMode);
            config_data = Json::object();
            return;
        }
    }
    std::string text = read_whole(path);
    try {
        config_data = thelib::json::parse(text);
    } catch (const Error&) {
        // The file stays as it is until the next write, which keeps it aside first.
        keep_aside_on_save = true;
        throw;
    }
}

void AppConfig::refresh_from_file() {
    std::string text;
    try {
        text = read_whole(get_file());
    } catch (const Error&) {
        return;  // missing or unreadable: the document in memory stands
    }
    try {
        config_data = thelib::json::parse(text);
        keep_aside_on_save = false;
    } catch (const Error&) {
        keep_aside_on_save = true;
    }
}

Json AppConfig::get_all() const { return config_data; }

Json AppConfig::get(const Json& params) const {
    if (!params.is_array()) throw Error("Invalid args, require an array");
    Json out = Json::object();
    for (const auto& key : params) {
        if (!key.is_string()) continue;
        const auto& name = key.get_ref<const std::string&>();
        if (config_data.is_object()) {
            auto it = config_data.find(name);
            out[name] = it != config_data.end() ? *it : Json(nullptr);
        } else {
            out[name] = nullptr;
        }
    }
    return out;
}

Json AppConfig::set(const Json& params) {
    if (!params.is_object()) throw Error("Invalid args, require an object");
    std::optional<DocumentLock> lock;
    if (const auto path = lockable_file(*this)) {
        lock.emplace(*path);
        // Another window may have written other members since this one last
        // read or wrote the file: only the members given here change.
        refresh_from_file();
    }
    if (!config_data.is_object()) throw Error("The settings document is not an object, replace it with set_all");
    for (const auto& [key, value] : params.items()) config_data[key] = value;
    save_to_file();
    return params;
}

Json AppConfig::set_all(const Json& params) {
    std::optional<DocumentLock> lock;
    if (const auto path = lockable_file(*this)) lock.emplace(*path);
    config_data = params;
    save_to_file();
    return Json{{"all", "ok"}};
}

void AppConfig::save_to_file() const {
    std::string text = thelib::json::to_string_pretty(config_data);
    fs::path path = get_file();
    if (!path.has_parent_path()) throw Error("Invalid file path");
    app::resource::ensure_app_data_dir();
    create_dirs(path.parent_path());
    if (keep_aside_on_save) {
        // A file that could not be read is kept, not overwritten (the file
        // itself when the settings path is a link to it).
        const std::string file = thelib::atomic_file::resolve_links(path.string());
        const std::string aside = file + ".broken-" + local_stamp();
        if (::rename(file.c_str(), aside.c_str()) != 0 && errno != ENOENT) throw_os_error(errno);
        keep_aside_on_save = false;
    }
    thelib::atomic_file::write_file_atomic(path, text, kSettingsMode);
    DV_INFO(kTarget, "Saved {} config to file: {}", config_name, thelib::json::debug_str(path.string()));
}

}  // namespace dalvern::config::structures
