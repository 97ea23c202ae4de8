#pragma once
// Helpers for the tests of the pack commands, downloads and the updater: a
// private data directory with the running version set, and a capture of the log.
#include "config/init.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "thelib/log/logger.h"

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


}  // namespace mvtest
