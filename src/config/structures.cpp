#include "config/structures.h"

#include "app/resource.h"
#include "thelib/atomic_file.h"
#include "thelib/error.h"
#include "thelib/log.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

namespace dalvern::config::structures {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "dalvern::config::structures";

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(os_error_text(ec.value()));
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os_error(errno ? errno : EIO);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw_os_error(errno ? errno : EIO);
    return ss.str();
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

fs::path AppConfig::get_file() const {
    return app::resource::get_app_data_dir() / "settings" / config_group / (config_name + ".json");
}

void AppConfig::load_from_file() {
    fs::path path = get_file();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (!path.has_parent_path()) throw Error("Invalid file path, can't get parent");
        app::resource::ensure_app_data_dir();
        create_dirs(path.parent_path());
        thelib::atomic_file::write_file_atomic(path, "{}");
        config_data = Json::object();
        return;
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
    if (!config_data.is_object()) throw Error("The settings document is not an object, replace it with set_all");
    for (const auto& [key, value] : params.items()) config_data[key] = value;
    save_to_file();
    return params;
}

Json AppConfig::set_all(const Json& params) {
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
        // A file that could not be read at start is kept, not overwritten.
        fs::path aside = path;
        aside += ".broken-" + local_stamp();
        if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) throw_os_error(errno);
        keep_aside_on_save = false;
    }
    thelib::atomic_file::write_file_atomic(path, text);
    DV_INFO(kTarget, "Saved {} config to file: {}", config_name, thelib::json::debug_str(path.string()));
}

}  // namespace dalvern::config::structures
