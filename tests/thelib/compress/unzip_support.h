#pragma once
// What the zip tests share: fixtures, archives written into a temporary
// folder, the folder tree an unpacking leaves and the error it throws.
#include "thelib/compress.h"

#include "fixtures/zip/zip_builder.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ziptest {

namespace fs = std::filesystem;
using dalvern::thelib::compress::unzip_to;
using dalvern::thelib::compress::UnzipLimits;
using dalvern::thelib::json::debug_str;
using mvtest::read_file;
using mvtest::TempDir;

inline fs::path fixture(const std::string& name) { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "zip" / name; }

inline std::string unzip_error(const std::string& zip, const std::string& out,
                               const UnzipLimits& limits = {}) {
    try {
        unzip_to(zip, out, limits);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Everything below `root`: "dir/" for folders, "name -> target" for links, else
// "name=content".
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            out.push_back(rel + "/");
        else
            out.push_back(rel + "=" + read_file(it->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A FIFO at `path` for as long as this lives. Whoever opens it for reading
// and waits for a writer gets one after a moment, which closes at once: code
// that blocks on the FIFO then reads an empty file and fails the test instead
// of hanging it.
class Fifo {
public:
    explicit Fifo(const fs::path& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
        writer_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        });
    }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
    std::jthread writer_;
};

inline std::string write_zip(const TempDir& tmp, const Builder& b, const std::string& name = "in.zip") {
    return tmp.write(name, b.build()).string();
}

}  // namespace ziptest
