#pragma once
// Helpers for the tests of the pack commands, downloads and the updater: a
// private data directory with the running version set, and a capture of the log.
#include "config/init.h"
#include "support/test_support.h"
#include "thelib/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace mvtest {

// XDG_DATA_HOME points into a fresh folder and the application version is
// 0.7.3 (version folder v0.7) for the life of the object.
class DataHome {
public:
    DataHome() : env_("XDG_DATA_HOME", home_.str()) {
        auto guard = dalvern::config::init::APP_STATUS().lock();
        old_version_ = guard->app_version;
        guard->app_version = "0.7.3";
    }
    ~DataHome() { dalvern::config::init::APP_STATUS().lock()->app_version = old_version_; }
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;

    fs::path data_dir() const { return home_.path() / "Merrowvane"; }
    fs::path downloads() const { return data_dir() / "downloads"; }
    // <data dir>/<pack>/v0.7
    fs::path pack_dir(const std::string& pack) const { return data_dir() / pack / "v0.7"; }
    const TempDir& home() const { return home_; }

    // Copies tests/fixtures/packs/<pack> in as the downloaded pack; answers its folder.
    fs::path install_fixture_pack(const std::string& pack) const {
        fs::create_directories(pack_dir(pack));
        fs::copy(fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "packs" / pack, pack_dir(pack),
                 fs::copy_options::recursive);
        return pack_dir(pack);
    }

private:
    TempDir home_;
    ScopedEnv env_;
    std::string old_version_;
};

// Installs the process's logger at debug level into a private folder, with the
// copy to standard error thrown away.
class LogCapture {
public:
    explicit LogCapture(const std::string& spec = "debug") {
        null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        dalvern::thelib::logger::LoggerConfig config;
        config.dir = dir_.path() / "logs";
        config.stderr_fd = null_fd_;
        dalvern::thelib::logger::setup_logger(config, spec);
    }
    ~LogCapture() {
        dalvern::thelib::logger::reset_for_testing();
        if (null_fd_ >= 0) ::close(null_fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        auto file = dalvern::thelib::logger::current_log_file();
        return file ? read_file(*file) : std::string();
    }
    // True when some line ends with "LEVEL target: message".
    bool has(const std::string& level, const std::string& target, const std::string& message) const {
        return text().find(" " + level + " " + target + ": " + message + "\n") != std::string::npos;
    }
    // True when some line of that level and target holds `part`.
    bool has_part(const std::string& level, const std::string& target, const std::string& part) const {
        const std::string all = text();
        const std::string head = " " + level + " " + target + ": ";
        size_t pos = 0;
        while ((pos = all.find(head, pos)) != std::string::npos) {
            size_t end = all.find('\n', pos);
            if (all.substr(pos, end - pos).find(part) != std::string::npos) return true;
            pos = end;
        }
        return false;
    }

private:
    TempDir dir_;
    int null_fd_ = -1;
};

}  // namespace mvtest
