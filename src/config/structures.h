#pragma once
// Process-wide records of the application core.
#include "thelib/json.h"

#include <chrono>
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
    // Under the document's lock (below): re-reads the file, so that what other
    // processes wrote meanwhile is kept, and writes it back with only the
    // members of `params` changed.
    Json set(const Json& params);
    Json set_all(const Json& params);
    void save_to_file() const;

private:
    // The document as the file holds it now, when it can be read and parsed;
    // a file that cannot be parsed is kept aside by the next save.
    void refresh_from_file();
};

// The advisory lock that serialises the writers of one settings document
// across processes (two windows, mv-invoke): a lock on ".<name>.json.lock"
// beside the file, waited for at most `timeout`. Throws "Timed out waiting for
// the lock on {}" or the system's error text.
class DocumentLock {
public:
    explicit DocumentLock(const std::filesystem::path& document,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~DocumentLock();
    DocumentLock(const DocumentLock&) = delete;
    DocumentLock& operator=(const DocumentLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace dalvern::config::structures
