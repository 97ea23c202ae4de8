#pragma once
// Helpers for the catalogue tests: a private data directory holding a copy of
// the fixture function pack, the application version, and a capture of the log.
#include "config/init.h"
#include "functions/file/read.h"
#include "functions/tool/read.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "thelib/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace cattest {

namespace fs = std::filesystem;

inline void set_app_version(const std::string& version) {
    auto guard = dalvern::config::init::APP_STATUS().lock();
    guard->app_version = version;
}

inline fs::path fixture_pack() { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "packs" / "functions"; }

inline void clear_catalogues() {
    dalvern::functions::file::read::FILE_FUNCTIONS().lock()->clear();
    dalvern::functions::tool::read::TOOL_FUNCTIONS().lock()->clear();
}

// XDG_DATA_HOME points into a fresh folder for the life of the object, and the
// application version is 0.7.3, so the downloaded pack folder is
// <data dir>/functions/v0.7.
class DataHome {
public:
    DataHome() : env_("XDG_DATA_HOME", home_.str()) { set_app_version("0.7.3"); }

    fs::path data_dir() const { return home_.path() / "Merrowvane"; }
    fs::path downloaded_pack() const { return data_dir() / "functions" / "v0.7"; }

    // Copies the fixture pack in as the downloaded pack; answers its folder.
    fs::path install_fixture_pack() const {
        fs::create_directories(downloaded_pack());
        fs::copy(fixture_pack(), downloaded_pack(), fs::copy_options::recursive);
        return downloaded_pack();
    }

private:
    mvtest::TempDir home_;
    mvtest::ScopedEnv env_;
};

// The catalogue modules' records at debug level, the rest from warn up.
struct LogCapture : mvtest::LogCapture {
    LogCapture() : mvtest::LogCapture("warn,dalvern::functions=debug") {}
};

}  // namespace cattest
