// Driver of bench/trace_bench.sh.
//
//   trace_bench trace IN.png OUT.svg color|bw ROUNDS
//       decodes IN.png to RGBA, traces it ROUNDS times with the fixed settings and
//       prints the best time of one trace in milliseconds; writes the SVG.
//   trace_bench compare IN.png color|bw A.svg [B.svg ...]
//       renders each SVG at the image's size with our SVG renderer and prints,
//       per SVG, "agreement mae": the share of pixels whose colour (over white)
//       is within 32 of the source on every channel, and the mean absolute
//       difference per channel. In bw mode the source is first thresholded as
//       the tracer reads it (red below 128 is black, the rest white).
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/svg.h"
#include "thelib/trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace dalvern::thelib;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw dalvern::Error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Over white, as straight 8-bit RGB.
void over_white(const std::uint8_t* px, int out[3]) {
    for (int c = 0; c < 3; ++c) out[c] = (px[c] * px[3] + 255 * (255 - px[3]) + 127) / 255;
}

int run_trace(const std::string& in, const std::string& out, bool color, int rounds) {
    const image::DecodedImage img = image::load_image(in);
    const std::vector<std::uint8_t> rgba = img.to_rgba8();
    trace::TraceSettings settings;
    settings.color_mode = color ? trace::ColorMode::Color : trace::ColorMode::Binary;
    double best = 1e300;
    std::string svg;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        svg = trace::image_to_svg(rgba, img.width(), img.height(), settings);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::ofstream(out, std::ios::binary) << svg;
    std::printf("%.3f\n", best);
    return 0;
}

int compare(const std::string& in, bool color, const std::vector<std::string>& svgs) {
    const image::DecodedImage img = image::load_image(in);
    const std::vector<std::uint8_t> src = img.to_rgba8();
    const std::size_t n = static_cast<std::size_t>(img.width()) * img.height();
    for (const std::string& path : svgs) {
        const svg::RenderResult r = svg::svg_to_png(read_file(path), img.width(), img.height());
        // Read back as the program reads an image: from a file, through the decoding worker.
        const std::string rendered_png = path + ".png";
        std::ofstream(rendered_png, std::ios::binary) << r.png;
        const image::DecodedImage rendered = image::load_image(rendered_png);
        const std::vector<std::uint8_t> got = rendered.to_rgba8();
        if (got.size() != src.size()) throw dalvern::Error("rendered size differs from the source");
        std::size_t agree = 0;
        double abs_sum = 0;
        for (std::size_t p = 0; p < n; ++p) {
            int a[3], b[3];
            if (color) {
                over_white(&src[p * 4], a);
            } else {
                const int v = src[p * 4] < 128 ? 0 : 255;
                a[0] = a[1] = a[2] = v;
            }
            over_white(&got[p * 4], b);
            int worst = 0;
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(a[c] - b[c]);
                worst = std::max(worst, d);
                abs_sum += d;
            }
            if (worst <= 32) ++agree;
        }
        std::printf("%.5f %.3f\n", n ? static_cast<double>(agree) / n : 1.0, n ? abs_sum / (3.0 * n) : 0.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "trace" && argc == 6)
            return run_trace(argv[2], argv[3], std::string(argv[4]) == "color", std::max(1, std::atoi(argv[5])));
        if (mode == "compare" && argc >= 5)
            return compare(argv[2], std::string(argv[3]) == "color", std::vector<std::string>(argv + 4, argv + argc));
        std::cerr << "usage: trace_bench trace IN.png OUT.svg color|bw ROUNDS\n"
                     "       trace_bench compare IN.png color|bw A.svg [B.svg ...]\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "trace_bench: " << e.what() << "\n";
        return 1;
    }
}
