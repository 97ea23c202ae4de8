// Driver of bench/png_optimize_bench.sh: optimises each input file into the
// output folder, one after another in one process, exactly as the command does.
// Prints one line per file ("ok NAME IN_BYTES OUT_BYTES SECONDS" or
// "fail NAME MESSAGE") and a last line "total IN_BYTES OUT_BYTES SECONDS".
//
//   png_optimize_bench OUT_DIR FILE...
#include "thelib/png_optimize.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using clock = std::chrono::steady_clock;
    if (argc < 3) {
        std::fprintf(stderr, "usage: png_optimize_bench OUT_DIR FILE...\n");
        return 2;
    }
    const fs::path out_dir = argv[1];
    uintmax_t in_total = 0, out_total = 0;
    const auto start = clock::now();
    for (int i = 2; i < argc; ++i) {
        const fs::path in = argv[i];
        const fs::path out = out_dir / in.filename();
        const auto t0 = clock::now();
        try {
            dalvern::thelib::png_optimize::optimize_file(in.string(), out.string());
            const double secs = std::chrono::duration<double>(clock::now() - t0).count();
            in_total += fs::file_size(in);
            out_total += fs::file_size(out);
            std::printf("ok %s %ju %ju %.4f\n", in.filename().c_str(), fs::file_size(in), fs::file_size(out), secs);
        } catch (const std::exception& e) {
            std::printf("fail %s %s\n", in.filename().c_str(), e.what());
        }
    }
    const double secs = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("total %ju %ju %.3f\n", in_total, out_total, secs);
    return 0;
}
