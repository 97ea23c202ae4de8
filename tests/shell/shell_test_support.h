#pragma once
// Helpers of the shell's tests: tar.gz packages made in memory.
#include <string>
#include <vector>

namespace mvtest::shell {

struct TarEntry {
    enum Kind { File, Dir, Symlink, Hardlink } kind = File;
    std::string path;
    std::string content;  // File: the bytes; Symlink and Hardlink: the target
    unsigned mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// Standard base64 of `bytes`.
std::string base64(const std::string& bytes);

}  // namespace mvtest::shell
