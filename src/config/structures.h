#pragma once
// Process-wide records of the application core.
#include "thelib/json.h"

#include <filesystem>
#include <string>

namespace dalvern::config::structures {

struct AppStatus {
    std::string app_version = "unknown";
};

// One settings document, mirrored to settings/<group>/<name>.json in the data directory.
struct AppConfig {
    std::string config_group;
    std::string config_name;
    Json config_data = Json::object();
    // The file on disk could not be parsed: the next save moves it aside first.
    mutable bool keep_aside_on_save = false;

    AppConfig(std::string group, std::string name)
        : config_group(std::move(group)), config_name(std::move(name)) {}

    std::filesystem::path get_file() const;
    void load_from_file();
    Json get_all() const;
    Json get(const Json& params) const;
    Json set(const Json& params);
    Json set_all(const Json& params);
    void save_to_file() const;
};

}  // namespace dalvern::config::structures
