// Driver of bench/rmbg_bench.sh: background removal of one large photo through
// the command router, with the time of each step and the memory peak.
//
//   rmbg_bench MODEL.onnx WORK_DIR [ROUNDS] [WIDTH HEIGHT | PHOTO]
//
// Takes PHOTO, or writes WORK_DIR/photo-WxH.jpg (a photo-like JPEG of WIDTH x
// HEIGHT, 4000 x 3000 by default, quality 90) once; enters MODEL as the model
// tool, loads it with one
// call that is not counted, and then per round:
//   - runs "file.image.remove_background" through the router (the whole command),
//     with the peak resident memory of that call;
//   - runs the command's steps one by one with their own clocks: decoding, the
//     pipeline (split at the inference into preprocessing, inference and
//     postprocessing), PNG encoding and the atomic write.
// Prints the median of every figure and the share of pre- and postprocessing.
#include "commands/command_router.h"
#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image_rmbg.h"
#include "thelib/io/atomic_file.h"
#include "thelib/json.h"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace dalvern::thelib;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Smooth light, a few soft-edged shapes and sensor-like noise: compresses and
// decodes like a photo, unlike a flat test card.
void write_photo(const fs::path& path, int w, int h) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    struct Blob {
        float cx, cy, rx, ry, r, g, b;
    };
    const Blob blobs[] = {{0.5f, 0.55f, 0.22f, 0.35f, 190, 120, 90},
                          {0.25f, 0.4f, 0.12f, 0.12f, 60, 110, 180},
                          {0.78f, 0.7f, 0.15f, 0.2f, 230, 210, 60}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float u = static_cast<float>(x) / w, v = static_cast<float>(y) / h;
            float c[3] = {90 + 100 * v, 140 + 60 * u, 200 - 80 * v};
            for (const auto& b : blobs) {
                const float d = std::hypot((u - b.cx) / b.rx, (v - b.cy) / b.ry);
                const float k = std::clamp((1.1f - d) * 8.0f, 0.0f, 1.0f);
                c[0] += k * (b.r - c[0]);
                c[1] += k * (b.g - c[1]);
                c[2] += k * (b.b - c[2]);
            }
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            for (int i = 0; i < 3; ++i) p[i] = static_cast<unsigned char>(std::clamp(c[i] + noise(rng), 0.0f, 255.0f));
        }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (!tj || tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0) != 0)
        throw dalvern::Error("JPEG encoding failed");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
    tjFree(jpeg);
    tjDestroy(tj);
}

// Peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
double current_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: rmbg_bench MODEL.onnx WORK_DIR [ROUNDS] [WIDTH HEIGHT | PHOTO]\n";
        return 2;
    }
    try {
        const std::string model = argv[1];
        const fs::path work = argv[2];
        const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
        const bool given = argc == 5;
        int w = argc > 5 ? std::atoi(argv[4]) : 4000, h = argc > 5 ? std::atoi(argv[5]) : 3000;
        fs::create_directories(work);
        const fs::path photo =
            given ? fs::path(argv[4]) : work / ("photo-" + std::to_string(w) + "x" + std::to_string(h) + ".jpg");
        if (!given && !fs::exists(photo)) write_photo(photo, w, h);
        if (given) {
            const auto img = image::load_image(photo.string());
            w = static_cast<int>(img.width());
            h = static_cast<int>(img.height());
        }

        dalvern::functions::tool::structures::ToolFunction tool;
        tool.name = image_rmbg::kModelToolId;
        tool.func_type = "tool.model";
        tool.bin_path = model;
        dalvern::functions::tool::read::TOOL_FUNCTIONS().lock()->insert_or_assign(tool.name, tool);

        const dalvern::Json params = {{"input_file", photo.string()}, {"output_file", (work / "out.jpg").string()}};
        const double rss_before = current_mib();
        auto t0 = Clock::now();
        dalvern::commands::command_router::route("file.image.remove_background", params);
        const double first_call = seconds_since(t0);

        Clock::time_point infer_start, infer_end;
        image_rmbg::set_inference_observer_for_testing([&](bool started) {
            (started ? infer_start : infer_end) = Clock::now();
        });

        std::vector<double> command, peak, decode, pre, infer, post, encode, write;
        for (int r = 0; r < rounds; ++r) {
            reset_peak();
            const double base = current_mib();
            t0 = Clock::now();
            dalvern::commands::command_router::route("file.image.remove_background", params);
            command.push_back(seconds_since(t0));
            peak.push_back(peak_mib() - base);

            t0 = Clock::now();
            const auto img = image::load_image(photo.string());
            decode.push_back(seconds_since(t0));
            t0 = Clock::now();
            const auto out = image_rmbg::remove_background(img);
            const auto t1 = Clock::now();
            pre.push_back(std::chrono::duration<double>(infer_start - t0).count());
            infer.push_back(std::chrono::duration<double>(infer_end - infer_start).count());
            post.push_back(std::chrono::duration<double>(t1 - infer_end).count());
            t0 = Clock::now();
            const std::string png = image::encode_png_rgba8(out.width, out.height, out.pixels);
            encode.push_back(seconds_since(t0));
            t0 = Clock::now();
            atomic_file::write_file_atomic(work / "steps.png", png);
            write.push_back(seconds_since(t0));
        }

        const double c = median(command), p = median(pre), i = median(infer), q = median(post);
        const double steps = median(decode) + p + i + q + median(encode) + median(write);
        std::printf("image            %s, %d x %d (%.2f MiB file)\n", photo.filename().c_str(), w, h,
                    static_cast<double>(fs::file_size(photo)) / 1048576.0);
        std::printf("model            %s\n", model.c_str());
        std::printf("first call       %8.1f ms (loads the model)\n", first_call * 1e3);
        std::printf("rounds           %d (medians below)\n", rounds);
        std::printf("command total    %8.1f ms   peak memory +%.0f MiB over %.0f MiB resident before it\n", c * 1e3,
                    median(peak), rss_before);
        std::printf("  decode         %8.1f ms\n", median(decode) * 1e3);
        std::printf("  preprocessing  %8.1f ms\n", p * 1e3);
        std::printf("  inference      %8.1f ms\n", i * 1e3);
        std::printf("  postprocessing %8.1f ms\n", q * 1e3);
        std::printf("  PNG encode     %8.1f ms\n", median(encode) * 1e3);
        std::printf("  write          %8.1f ms\n", median(write) * 1e3);
        std::printf("pre+post         %8.1f ms = %.1f%% of the command (%.1f%% of the steps' sum %.1f ms)\n",
                    (p + q) * 1e3, 100 * (p + q) / c, 100 * (p + q) / steps, steps * 1e3);
        std::printf("pipeline only    pre+post = %.1f%% of pre+inference+post\n", 100 * (p + q) / (p + i + q));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "rmbg_bench: " << e.what() << "\n";
        return 1;
    }
}
