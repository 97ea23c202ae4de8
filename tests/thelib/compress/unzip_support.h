#pragma once
// What the zip tests share: fixtures, archives written into a temporary
// folder, the folder tree an unpacking leaves and the error it throws.
#include "thelib/compress.h"

#include "fixtures/zip/zip_builder.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <algorithm>
#include <filesystem>
#include <string>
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

inline std::string write_zip(const TempDir& tmp, const Builder& b, const std::string& name = "in.zip") {
    return tmp.write(name, b.build()).string();
}

}  // namespace ziptest
