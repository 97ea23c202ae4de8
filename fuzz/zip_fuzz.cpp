// libFuzzer target for the zip reader and the unpacker.
//
// Each input is read as a zip archive twice:
// 1. through ZipArchive directly: every entry opened and read to its end;
// 2. through unzip_to into a sandbox folder whose output folder already holds
//    symbolic links pointing out of it. Afterwards nothing may exist in the
//    sandbox except the output folder and the untouched "outside" folder.
// Errors of type dalvern::Error are expected; a crash, a sanitizer report, any
// other exception or a write outside the output folder is a finding.
#include "thelib/compress.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace compress = dalvern::thelib::compress;

constexpr uint64_t kMaxOutput = 32ull << 20;  // per input, keeps each run short

fs::path g_sandbox;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "zip_fuzz: %s\n", what);
        std::abort();
    }
}

void reset_sandbox() {
    fs::remove_all(g_sandbox / "out");
    fs::create_directories(g_sandbox / "out");
    fs::create_directories(g_sandbox / "outside");
    fs::create_directory_symlink("../outside", g_sandbox / "out" / "escape");
    fs::create_symlink("../outside/target.txt", g_sandbox / "out" / "file.txt");
}

void check_sandbox() {
    for (const auto& e : fs::directory_iterator(g_sandbox)) {
        const std::string name = e.path().filename().string();
        check(name == "out" || name == "outside", "a file appeared beside the output folder");
    }
    check(fs::is_empty(g_sandbox / "outside"), "a file appeared through a symbolic link");
    check(fs::is_symlink(g_sandbox / "out" / "escape"), "an existing link was replaced");
}

// Only ordinary components: none empty (so no root and no "//"), none "." or "..".
void check_safe(const std::string& rel) {
    if (rel.empty()) return;
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        check(!part.empty() && part != "." && part != ".." && part.find('\\') == std::string::npos &&
                  part.find('\0') == std::string::npos,
              "unsafe relative path");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

void read_all(int fd) {
    try {
        compress::ZipArchive archive(fd);
        std::vector<uint8_t> buf(1 << 16);
        uint64_t total = 0;
        for (size_t i = 0; i < archive.size(); ++i) {
            const compress::ZipEntry& e = archive.entry(i);
            check_safe(e.safe_path);
            try {
                auto reader = archive.open(i);
                uint64_t n = 0;
                while (size_t got = reader->read(buf.data(), buf.size())) {
                    n += got;
                    total += got;
                    check(n <= e.size, "read past the declared size");
                    if (total > kMaxOutput) return;
                }
                check(n == e.size, "entry ended before its declared size without an error");
            } catch (const dalvern::Error&) {
            }
        }
    } catch (const dalvern::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/zip_fuzz.XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "mkdtemp failed");
    g_sandbox = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_sandbox, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("zip_fuzz", MFD_CLOEXEC);
    check(fd >= 0, "memfd_create failed");
    for (size_t done = 0; done < size;) {
        const ssize_t w = write(fd, data + done, size - done);
        check(w > 0, "write to memfd failed");
        done += static_cast<size_t>(w);
    }

    read_all(fd);

    reset_sandbox();
    compress::UnzipLimits limits;
    limits.max_total_bytes = kMaxOutput;
    try {
        compress::unzip_to("/proc/self/fd/" + std::to_string(fd), (g_sandbox / "out").string(), limits);
    } catch (const dalvern::Error&) {
    }
    check_sandbox();
    close(fd);
    return 0;
}
