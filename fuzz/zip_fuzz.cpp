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
#include <utility>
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

// Entry i's bytes (at most kMaxOutput) and whether it ended without an error.
std::pair<std::string, bool> read_entry(const compress::ZipArchive& archive, size_t i, unsigned threads) {
    std::string out;
    try {
        auto reader = archive.open(i, threads);
        std::vector<uint8_t> buf(1 << 16);
        while (size_t got = reader->read(buf.data(), buf.size())) {
            out.append(reinterpret_cast<const char*>(buf.data()), got);
            check(out.size() <= archive.entry(i).size, "read past the declared size");
            if (out.size() > kMaxOutput) return {out, false};
        }
        check(out.size() == archive.entry(i).size, "entry ended before its declared size without an error");
        return {out, true};
    } catch (const dalvern::Error&) {
        return {out, false};
    }
}

void read_all(int fd) {
    try {
        compress::ZipArchive archive(fd);
        uint64_t total = 0;
        for (size_t i = 0; i < archive.size() && total <= kMaxOutput; ++i) {
            check_safe(archive.entry(i).safe_path);
            const auto [bytes, complete] = read_entry(archive, i, 1);
            total += bytes.size();
            if (archive.entry(i).method != compress::kBzip2) continue;
            // Block by block on several threads: the same bytes, the same outcome.
            const auto [parallel, parallel_complete] = read_entry(archive, i, 3);
            check(parallel_complete == complete, "the bzip2 decoders disagree on the outcome");
            if (complete) check(parallel == bytes, "the bzip2 decoders disagree on the bytes");
            const size_t common = std::min(parallel.size(), bytes.size());
            check(parallel.compare(0, common, bytes, 0, common) == 0, "the bzip2 decoders disagree before an error");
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
