// load_image decodes in the worker process: the pixels that come back, by
// either way of copying them, are the ones the decoder makes in this process,
// for every sample type, also with several calls at once.
#include "thelib/image.h"
#include "thelib/image/worker.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace image = dalvern::thelib::image;
namespace worker = dalvern::thelib::image::worker;

fs::path fixture(const std::string& name) { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "images" / name; }

image::DecodedImage decode_here(const std::string& name, image::ImageFormat format) {
    const std::string bytes = mvtest::read_file(fixture(name));
    return image::decode_image(format, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

bool same_image(const image::DecodedImage& a, const image::DecodedImage& b) {
    return a.width() == b.width() && a.height() == b.height() && a.layout() == b.layout() &&
           std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

struct CopyMode {
    bool through_memory_file;
    ~CopyMode() { worker::copy_through_memory_file_for_testing(false); }
};

TEST(ImageWorker, PixelsComeBackAsTheDecoderMadeThem) {
    const std::pair<const char*, image::ImageFormat> files[] = {
        {"pattern-rgba8.png", image::ImageFormat::Png},   {"pattern-rgb16.png", image::ImageFormat::Png},
        {"pattern.jpeg", image::ImageFormat::Jpeg},       {"pattern.hdr", image::ImageFormat::Hdr},
        {"pattern.exr", image::ImageFormat::Exr},         {"pattern-grey8.tiff", image::ImageFormat::Tiff},
        {"pattern-rgba.webp", image::ImageFormat::Webp},
    };
    for (const bool through_file : {false, true}) {
        const CopyMode mode{through_file};
        worker::copy_through_memory_file_for_testing(through_file);
        for (const auto& [name, format] : files) {
            const image::DecodedImage here = decode_here(name, format);
            const image::DecodedImage there = image::load_image(fixture(name).string());
            EXPECT_TRUE(same_image(here, there)) << name << (through_file ? " through a memory file" : "");
        }
    }
}

TEST(ImageWorker, CallsAtOnceEachGetTheirOwnImage) {
    const image::DecodedImage rgba = decode_here("pattern-rgba8.png", image::ImageFormat::Png);
    const image::DecodedImage grey = decode_here("pattern-grey16.png", image::ImageFormat::Png);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const bool even = (t + i) % 2 == 0;
                const auto img = image::load_image(fixture(even ? "pattern-rgba8.png" : "pattern-grey16.png").string());
                if (!same_image(img, even ? rgba : grey)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
