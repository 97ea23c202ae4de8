#pragma once
// The photos of tests/fixtures/photos/make_photos.sh (ImageMagick and exiftool
// at work on a real photograph), written once per test process and group.
#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace mvtest {

// The folder holding the photos of `groups` ("orientation", "camera", "dates",
// "svgz", space-separated). Throws with the script's output when it fails.
inline const std::filesystem::path& photos(const std::string& groups) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<TempDir>> made;
    const std::lock_guard lock(mutex);
    auto& dir = made[groups];
    if (!dir) {
        auto fresh = std::make_unique<TempDir>();
        const auto script = std::filesystem::path(MV_TEST_SOURCE_DIR) / "fixtures" / "photos" / "make_photos.sh";
        const auto log = fresh->path() / "make_photos.log";
        const std::string command =
            "'" + script.string() + "' '" + fresh->str() + "' " + groups + " >'" + log.string() + "' 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("make_photos.sh failed (needs imagemagick and exiftool): " + read_file(log));
        dir = std::move(fresh);
    }
    return dir->path();
}

}  // namespace mvtest
