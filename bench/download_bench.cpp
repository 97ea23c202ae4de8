// Driver of bench/download_bench.sh: serves one large file from a loopback HTTP
// server inside this process, then fetches it in turns with the back end's
// downloader and with `curl -o`, and prints both throughputs and their ratio.
//
//   download_bench WORK_DIR SIZE_MIB ROUNDS
#include "support/http_server.h"
#include "thelib/base/error.h"
#include "thelib/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reuses the file already there when its length is exactly right; the content is not compared. A
// run with another SIZE_MIB, or a file cut short, leads to a rewrite.
void make_source(const fs::path& path, uint64_t size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path.string());
    std::vector<unsigned char> block(1 << 20);
    // Fixed, nonzero start for a xorshift generator: the bytes are the same on every run, and a
    // start of zero would yield nothing but zeros.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (uint64_t done = 0; done < size;) {
        for (auto& b : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<unsigned char>(x);
        }
        // The cap keeps the last write from passing size; main asks for whole MiB, so there each
        // block is written in full.
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        std::fwrite(block.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
}

// A missing or unreadable file counts as 0 bytes, so main reports a size mismatch instead of a
// filesystem exception.
uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The time covers starting curl, the transfer and its exit. With -f an HTTP error status gives a
// nonzero exit code, and a curl that cannot be executed gives 127; both throw here.
double run_curl(const std::string& url, const fs::path& out) {
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-S", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return secs;
}

double run_ours(const std::string& url, const fs::path& out) {
    auto start = Clock::now();
    dalvern::thelib::download::download_file({}, url, out.string(), false, std::nullopt);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the
// middle two: 1, 2, 4, 9 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: download_bench WORK_DIR SIZE_MIB ROUNDS\n");
        return 2;
    }
    const fs::path work = argv[1];
    // MiB to bytes: 64 becomes 67108864.
    const uint64_t size = std::stoull(argv[2]) << 20;
    const int rounds = std::stoi(argv[3]);
    fs::create_directories(work);
    const fs::path source = work / "source.bin";
    make_source(source, size);

    mvtest::HttpServer server;
    mvtest::HttpResponse response;
    response.body_file = source.string();
    server.set("/source.bin", response);
    const std::string url = server.url("/source.bin");

    std::vector<double> ours, curl;
    try {
        for (int i = 0; i < rounds; ++i) {
            const fs::path a = work / "out-ours.bin", b = work / "out-curl.bin";
            // Removing both outputs makes each round create its files anew, and keeps a leftover
            // from an earlier round from passing the size check below.
            fs::remove(a);
            fs::remove(b);
            // Alternate which one goes first, so that neither always meets a warm cache.
            if (i % 2 == 0) {
                ours.push_back(run_ours(url, a));
                curl.push_back(run_curl(url, b));
            } else {
                curl.push_back(run_curl(url, b));
                ours.push_back(run_ours(url, a));
            }
            // Compares lengths only, outside both timings.
            if (size_of(a) != size || size_of(b) != size) throw std::runtime_error("size mismatch");
            std::printf("round %d: ours %.3f s, curl %.3f s\n", i + 1, ours.back(), curl.back());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    // source.bin stays, so that the next run of the same size can skip make_source.
    fs::remove(work / "out-ours.bin");
    fs::remove(work / "out-curl.bin");
    const double mib = static_cast<double>(size) / (1 << 20);
    const double t_ours = median(ours), t_curl = median(curl);
    std::printf("size: %.0f MiB, rounds: %d (medians)\n", mib, rounds);
    std::printf("download_file: %.3f s, %.1f MiB/s\n", t_ours, mib / t_ours);
    std::printf("curl -o:       %.3f s, %.1f MiB/s\n", t_curl, mib / t_curl);
    // The size cancels out, leaving the times inverted: curl at 2 s against ours at 1 s prints
    // 2.00x.
    std::printf("ratio (download_file throughput / curl throughput): %.2fx\n", t_curl / t_ours);
    return 0;
}
