#pragma once
// Shared helpers for the back-end tests: a fresh temporary folder per test and
// environment variables set for the length of a scope.
#include "thelib/base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mvtest {

namespace fs = std::filesystem;

// A fresh, empty folder under the system temp dir, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes `content` to path()/rel, creating folders on the way; answers the full path.
    fs::path write(const std::string& rel, const std::string& content) const;
    fs::path mkdir(const std::string& rel) const;

private:
    fs::path path_;
};

// Sets (or unsets, with nullopt) one environment variable until destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const fs::path& p);

// The names in a folder, sorted: for checking that nothing else is left behind.
std::vector<std::string> names_in(const fs::path& dir);

// The id of a process that has just ended (a child that exits at once).
int ended_pid();

// The text of the dalvern::Error that `f` throws, or "<no error>".
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace mvtest
