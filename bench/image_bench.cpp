// Driver of bench/image_bench.sh: runs the back end's own image code from the
// command line, one job per process, as the reference tools do.
//
//   image_bench svg IN.svg OUT.png W H       what "file.svg_to_png" does
//   image_bench svg-all LIST OUTDIR          the same for every "path W H" line of LIST, in one process
//   image_bench decode FILE                  load_image; prints its time in seconds (process
//                                            start-up, about 12 ms for this driver, excluded)
#include "thelib/atomic_file.h"
#include "thelib/error.h"
#include "thelib/image.h"
#include "thelib/svg.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace dalvern::thelib;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw dalvern::Error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void svg_file(const std::string& in, const std::string& out, std::uint32_t width, std::uint32_t height) {
    const std::string text = read_file(in);
    const auto rendered = svg::svg_to_png(text, width, height, in);
    atomic_file::write_file_atomic(out, rendered.png);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "svg" && argc == 6) {
            svg_file(argv[2], argv[3], static_cast<std::uint32_t>(std::stoul(argv[4])),
                     static_cast<std::uint32_t>(std::stoul(argv[5])));
            return 0;
        }
        if (mode == "svg-all" && argc == 4) {
            std::ifstream list(argv[2]);
            std::string path;
            std::uint32_t w = 0, h = 0;
            while (list >> path >> w >> h) {
                const auto out = fs::path(argv[3]) / (fs::path(path).stem().string() + ".png");
                svg_file(path, out.string(), w, h);
            }
            return 0;
        }
        if (mode == "decode" && argc == 3) {
            const auto start = std::chrono::steady_clock::now();
            const image::DecodedImage img = image::load_image(argv[2]);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Touch the pixels so that nothing can be skipped.
            unsigned sum = 0;
            const std::uint8_t* p = img.data();
            for (std::size_t i = 0; i < img.size_bytes(); i += 4096) sum += p[i];
            std::printf("%.6f\n", seconds);
            std::fprintf(stderr, "%ux%u %s %u\n", img.width(), img.height(), image::layout_name(img.layout()), sum);
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "image_bench: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: image_bench svg IN OUT W H | svg-all LIST OUTDIR | decode FILE\n";
    return 2;
}
