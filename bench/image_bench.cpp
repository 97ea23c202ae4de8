// Driver of bench/image_bench.sh: runs the back end's own image code from the
// command line, one job per process, as the reference tools do. Built twice:
// image_bench runs the program's path, through the decoding worker and its
// bounds, and links no codec, as the program does; image_bench_direct
// (IMAGE_BENCH_DIRECT) runs the same code in its own process, unbounded, for the
// worker's overhead.
//
//   image_bench svg IN.svg OUT.png W H       what "file.svg_to_png" does
//   image_bench svg-all LIST OUTDIR          the same for every "path W H" line of LIST, in one process
//   image_bench decode FILE                  load_image; prints "WIDTHxHEIGHT LAYOUT SUM" of the pixels
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/image.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"
#include "thelib/svg.h"

#include <fcntl.h>

#include <cctype>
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
#ifdef IMAGE_BENCH_DIRECT
    const auto rendered = svg::render_png(text, width, height, in);
#else
    const auto rendered = svg::svg_to_png(text, width, height, in);
#endif
    atomic_file::write_file_atomic(out, rendered.png);
}

// load_image, or its decoding in this process.
image::DecodedImage load(const std::string& path) {
#ifndef IMAGE_BENCH_DIRECT
    return image::load_image(path);
#else
    std::string ext = file_path::split_file_path(path).ext;
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto format = image::format_from_extension(ext);
    if (!format) throw dalvern::Error("unsupported extension: " + path);
    const fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) throw dalvern::Error("cannot read " + path);
    return image::decode_file(f.get(), *format);
#endif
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
            const image::DecodedImage img = load(argv[2]);
            // Touch the pixels so that nothing can be skipped.
            unsigned sum = 0;
            const std::uint8_t* p = img.data();
            for (std::size_t i = 0; i < img.size_bytes(); i += 4096) sum += p[i];
            std::printf("%ux%u %s %u\n", img.width(), img.height(), image::layout_name(img.layout()), sum);
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "image_bench: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: image_bench svg IN OUT W H | svg-all LIST OUTDIR | decode FILE\n";
    return 2;
}
