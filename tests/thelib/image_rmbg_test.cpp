/*
 * Tests background removal from loading a model to the finished RGBA image. An image is resized to
 * 1024 x 1024, scored by the model, and its scores are stretched to a mask that is resized back
 * and becomes the alpha of the source's own colours. Small models with predictable scores, such as
 * one that returns the red channel, let the expected alpha be worked out by hand. The first tests
 * take the steps singly, the next run the pipeline on a given model, and the last use the holder
 * that finds, loads and keeps one model for the process.
 */
#include "thelib/image_rmbg.h"

#include "functions/tool/read.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image_rmbg/ort_api.h"
#include "thelib/rmbg_models.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rmbg = dalvern::thelib::image_rmbg;
namespace ort = dalvern::thelib::image_rmbg::ort_api;
using dalvern::Error;
using dalvern::thelib::image::DecodedImage;
using dalvern::thelib::image::PixelLayout;
using rmbg::BackgroundRemover;
using rmbgtest::model;
using rmbgtest::rgba_image;
using Px = std::array<std::uint8_t, 4>;

using mvtest::error_of;

// Models are loaded once per test run and kept until the process ends, as the
// program keeps its model: a session released while the process exits can wait
// forever for the runtime's threads.
const BackgroundRemover& loaded(const std::string& name) {
    // The map is allocated and not deleted, so no session is released by a destructor at exit.
    // There is no lock, so calls must not overlap. If a load throws, the slot stays empty and the
    // next call for that name tries again.
    static auto* cache = new std::map<std::string, std::unique_ptr<BackgroundRemover>>();
    auto& slot = (*cache)[name];
    if (!slot) slot = std::make_unique<BackgroundRemover>(BackgroundRemover::load(model(name)));
    return *slot;
}

// Rows follow each other without padding, four bytes a pixel: in an image 2 wide, pixel (1, 1)
// starts at byte (1 * 2 + 1) * 4 = 12. Nothing checks the range, so tests compare the size first
// where it could differ.
Px pixel(const rmbg::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// ---- loading ------------------------------------------------------------------

TEST(RmbgLoad, ReadsTheSessionsInputAndOutputNamesInOrder) {
    const auto& two = loaded("two_outputs");
    EXPECT_EQ(two.input_names(), std::vector<std::string>{"input"});
    // "aux" comes first on purpose: code that simply took the first output would read the wrong
    // one.
    EXPECT_EQ(two.output_names(), (std::vector<std::string>{"aux", "output"}));
    EXPECT_EQ(loaded("mean").output_names(), std::vector<std::string>{"output"});
}

TEST(RmbgLoad, FailuresGiveTheirOwnText) {
    mvtest::TempDir dir;
    const std::string missing = (dir.path() / "none.onnx").string();
    EXPECT_EQ(error_of([&] { BackgroundRemover::load(missing); }), "File at `" + missing + "` does not exist");

    // Not a model: the runtime's own message, without a prefix of ours.
    const fs::path junk = dir.write("junk.onnx", std::string(300, '\x07') + "not a protobuf");
    const std::string message = error_of([&] { BackgroundRemover::load(junk.string()); });
    EXPECT_NE(message.find("Load model from " + junk.string() + " failed"), std::string::npos) << message;

    // A folder does exist, so the error must come from a later step than the check for a missing
    // file. Its wording is left open here; only the "File at" text is ruled out.
    const std::string folder = dir.mkdir("model.onnx").string();
    const std::string folder_message = error_of([&] { BackgroundRemover::load(folder); });
    EXPECT_NE(folder_message, "<no error>");
    EXPECT_EQ(folder_message.find("File at"), std::string::npos) << folder_message;
}

// The runtime's table with the options calls recorded (and passed on to the
// runtime), so that a test sees what the session was created with.
struct OptionsSpy {
    // The hooks are plain C function pointers and carry no state, so what they need and record
    // sits in static members. table() sets `real` before it hands out the hooks that call through
    // it.
    static inline const ort::Api* real = nullptr;
    static inline std::vector<std::pair<ort::OrtSessionOptions*, int>> thread_counts;
    static inline std::vector<const ort::OrtSessionOptions*> session_options;

    static ort::OrtStatus* set_threads(ort::OrtSessionOptions* options, int n) {
        thread_counts.emplace_back(options, n);
        return real->SetIntraOpNumThreads(options, n);
    }
    static ort::OrtStatus* create_session(const ort::OrtEnv* env, const char* path,
                                          const ort::OrtSessionOptions* options, ort::OrtSession** out) {
        session_options.push_back(options);
        return real->CreateSession(env, path, options, out);
    }
    static const ort::Api& table() {
        static const ort::Api* spy = [] {
            real = &ort::api();
            // A full copy of the table with two entries replaced, so other calls go straight to
            // the runtime. It is made once and not freed, so it outlives the removers that the
            // test keeps.
            auto* api = new ort::Api(*real);
            api->SetIntraOpNumThreads = &set_threads;
            api->CreateSession = &create_session;
            return api;
        }();
        // Each call starts new records, so that a test can expect exactly one entry after one
        // load.
        thread_counts.clear();
        session_options.clear();
        return *spy;
    }
};

std::size_t thread_count_of_process() {
    // Linux lists one directory entry for each thread of the process here; a default-made iterator
    // marks the end.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Runs `f` on a fresh thread allowed onto `cpus` only, so the test's own thread
// keeps its mask.
template <class F>
void on_cpus(const std::vector<int>& cpus, F&& f) {
    // The join before returning keeps the captured references valid. Threads that `f` starts
    // inherit this thread's mask.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        // Pid 0 means the calling thread. A failed ASSERT returns from this lambda only: `f` is
        // then not run and the failure is still recorded.
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        f();
    }).join();
}

TEST(RmbgLoad, TheSessionGetsOneIntraOpThreadPerUsableCpu) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> allowed;
    // CPU numbers can have gaps, as in a mask of 2 and 5, so the numbers are collected rather than
    // counted up from 0.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) allowed.push_back(c);
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(rmbg::usable_cpu_count(), static_cast<int>(allowed.size()));

    // Fewer CPUs than the machine has: the count follows the mask, not the
    // machine. The runtime starts one pool thread fewer than the count (the
    // caller's thread works too), which reads the count back from the runtime.
    const std::vector<int> subsets[] = {{allowed.front()},
                                        {allowed.begin(), allowed.begin() + std::min<std::size_t>(3, allowed.size())}};
    // With eight usable CPUs this runs with one and then three of them; where only one is usable,
    // both rounds use that one.
    for (const auto& cpus : subsets) {
        SCOPED_TRACE(::testing::Message() << cpus.size() << " CPU(s)");
        const ort::Api& spy = OptionsSpy::table();
        on_cpus(cpus, [&] {
            EXPECT_EQ(rmbg::usable_cpu_count(), static_cast<int>(cpus.size()));
            // Counted on the new thread itself, so that this thread is in both numbers and cancels
            // out. For three CPUs the difference must be 2, for one CPU 0.
            const std::size_t before = thread_count_of_process();
            static std::vector<std::unique_ptr<BackgroundRemover>> kept;  // never released, as in the program
            kept.push_back(std::make_unique<BackgroundRemover>(BackgroundRemover::load(spy, model("mean"))));
            EXPECT_EQ(thread_count_of_process() - before, cpus.size() - 1);

            // Set once, on the options the session was then created with.
            ASSERT_EQ(OptionsSpy::thread_counts.size(), 1u);
            ASSERT_EQ(OptionsSpy::session_options.size(), 1u);
            EXPECT_EQ(OptionsSpy::thread_counts[0].second, static_cast<int>(cpus.size()));
            // The same pointer in both records shows that the count went to the options the
            // session was made from, not to some other set.
            EXPECT_EQ(OptionsSpy::thread_counts[0].first, OptionsSpy::session_options[0]);

            // The session so made runs the pipeline as any other.
            const auto out =
                rmbg::remove_background(*kept.back(), rgba_image(4, 2, [](auto, auto) { return Px{10, 20, 30, 255}; }));
            ASSERT_EQ(out.width, 4u);
            ASSERT_EQ(out.height, 2u);
            EXPECT_EQ(pixel(out, 3, 1), (Px{10, 20, 30, 0}));  // equal scores: fully transparent
        });
    }
}

// ---- the pipeline's parts ------------------------------------------------------------

TEST(RmbgParts, ScoresAreStretchedToBytesAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> scores;
        std::vector<std::uint8_t> mask;
    };
    const Case cases[] = {
        {{0.0f, 4.0f, 3.0f}, {0, 255, 191}},               // 3/4 of the way: 191.25
        {{-1.0f, 1.0f, 0.0f}, {0, 255, 127}},              // 127.5 truncated
        {{2.0f, 2.0f, 2.0f}, {0, 0, 0}},                   // all equal: 0/0 is NaN, read as 0
        {{-0.5f, 0.5f, 0.499f}, {0, 255, 254}},            // 254.745 truncated
        {{7.0f}, {0}},
    };
    // Each score becomes (score - smallest) / (largest - smallest) * 255 with the fraction cut
    // off. A single score is its own smallest and largest, so it ends as 0 like the row of equal
    // ones.
    for (const auto& c : cases) EXPECT_EQ(rmbg::scores_to_mask(c.scores), c.mask);
    EXPECT_EQ(error_of([] { rmbg::scores_to_mask({}); }), "Should be OK");
    // The NaN stands in the middle because a search by comparison would pass over it there:
    // comparing with NaN is false, and 0 and 1 would be found as if nothing were wrong.
    const std::vector<float> with_nan = {0.0f, nan, 1.0f};
    EXPECT_EQ(error_of([&] { rmbg::scores_to_mask(with_nan); }),
              "Output `output` holds NaN scores: their largest and smallest values cannot be found");
}

TEST(RmbgParts, ResizeRgbaRefusesEmptySizesInOrder) {
    const auto no_width = DecodedImage::allocate(0, 4, PixelLayout::Rgb8);
    const auto no_height = DecodedImage::allocate(4, 0, PixelLayout::Rgb8);
    const auto fine = rgba_image(2, 2, [](auto, auto) { return Px{1, 2, 3, 255}; });
    struct Case {
        const DecodedImage* image;
        std::uint32_t w, h;
        const char* message;
    };
    // Each row has several sizes wrong at once, so the message shows which check comes first:
    // source width or height before the target, and target width before target height.
    const Case cases[] = {
        {&no_width, 0, 0, "Incorrect image width"},
        {&no_height, 0, 0, "Incorrect image height"},
        {&fine, 0, 0, "Incorrect target image width"},
        {&fine, 5, 0, "Incorrect target image height"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { rmbg::resize_rgba(*c.image, c.w, c.h); }), c.message);
}

TEST(RmbgParts, ResizeRgbaChecksEveryCopyBeforeMakingIt) {
    // 256 MiB of grey, never touched: its RGBA copy would be 1 GiB.
    const auto huge = DecodedImage::allocate(16384, 16384, PixelLayout::L8);
    EXPECT_EQ(error_of([&] { rmbg::resize_rgba(huge, 1024, 1024); }),
              "Image of 16384 x 16384 pixels is too large for background removal: its 8-bit RGBA copy would take "
              "more than 536870912 bytes");
    const auto one = rgba_image(1, 1, [](auto, auto) { return Px{9, 9, 9, 255}; });
    // The source is one pixel, so it is the target size that fails here: 70000 * 70000 * 4 is 19.6
    // billion bytes. The pixel count alone no longer fits 32 bits.
    EXPECT_EQ(error_of([&] { rmbg::resize_rgba(one, 70000, 70000); }),
              "Image of 70000 x 70000 pixels is too large for background removal: its 8-bit RGBA copy would take "
              "more than 536870912 bytes");
}

TEST(RmbgParts, ResizeRgbaWeightsColourByAlphaOnce) {
    // Opaque red beside a faint blue (alpha 51), shrunk to one pixel: each
    // weighs half, and blue counts by its alpha once.
    const auto two = rgba_image(2, 1, [](std::uint32_t x, auto) { return x == 0 ? Px{255, 0, 0, 255} : Px{0, 0, 255, 51}; });
    const auto out = rmbg::resize_rgba(two, 1, 1);
    ASSERT_EQ(out.size(), 4u);
    // Alpha averages to 153. Red becomes 0.5 * 255 * 255 / 153 = 212.5 and blue 0.5 * 255 * 51 /
    // 153 = 42.5; a plain average that ignored alpha would give 127.5 for both.
    const double alpha = (255.0 + 51.0) / 2;
    EXPECT_NEAR(out[0], 0.5 * 255 * 255 / alpha, 1.0);
    EXPECT_NEAR(out[2], 0.5 * 255 * 51 / alpha, 1.0);
    EXPECT_NEAR(out[3], alpha, 1.0);
}

TEST(RmbgParts, ResizeRgbaBlackensHiddenColourAtEverySize) {
    const auto img = rgba_image(4, 2, [](std::uint32_t x, auto) { return x < 2 ? Px{200, 10, 10, 0} : Px{1, 2, 3, 255}; });
    // The first size is the image's own, the second doubles it. Colour under zero alpha must turn
    // black in both, so a shortcut for an unchanged size may not simply copy the pixels.
    for (const auto& [w, h] : {std::pair{4u, 2u}, std::pair{8u, 4u}}) {
        const auto out = rmbg::resize_rgba(img, w, h);
        ASSERT_EQ(out.size(), std::size_t{w} * h * 4);
        EXPECT_EQ((Px{out[0], out[1], out[2], out[3]}), (Px{0, 0, 0, 0})) << w;
        const std::size_t last = out.size() - 4;
        EXPECT_EQ((Px{out[last], out[last + 1], out[last + 2], out[last + 3]}), (Px{1, 2, 3, 255})) << w;
    }
    // An opaque image at its own size comes back byte for byte.
    const auto opaque = rgba_image(3, 2, [](std::uint32_t x, std::uint32_t y) {
        return Px{static_cast<std::uint8_t>(x * 50), static_cast<std::uint8_t>(y * 70), 7, 255};
    });
    const auto same = rmbg::resize_rgba(opaque, 3, 2);
    // Given both ends of both ranges, std::equal also fails when the lengths differ.
    EXPECT_TRUE(std::equal(same.begin(), same.end(), opaque.bytes().begin(), opaque.bytes().end()));
}

TEST(RmbgParts, ApplyMaskTakesColourFromSourceAndAlphaFromMaskRed) {
    const auto source = rgba_image(3, 2, [](std::uint32_t x, std::uint32_t y) {
        return Px{static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(20 + y), 30, 77};
    });
    const auto mask = rgba_image(2, 2, [](std::uint32_t x, std::uint32_t y) {
        return Px{static_cast<std::uint8_t>(100 + 10 * x + y), 1, 2, 3};
    });
    // The mask is narrower than the source, and the result takes the mask's size with colours from
    // the same coordinates, unscaled. At (1, 1) the source gives 10, 21, 30 and the mask's red 100
    // + 10 + 1 = 111; the source's alpha of 77 is dropped.
    const auto out = rmbg::apply_mask(source, mask);
    ASSERT_EQ(out.width, 2u);
    ASSERT_EQ(out.height, 2u);
    EXPECT_EQ(pixel(out, 0, 0), (Px{0, 20, 30, 100}));
    EXPECT_EQ(pixel(out, 1, 1), (Px{10, 21, 30, 111}));
    // Swapped round, the source is 2 wide and the mask 3, so there would be no colour for the last
    // column.
    EXPECT_EQ(error_of([&] { rmbg::apply_mask(mask, source); }), "Source image is smaller than the mask");
}

// ---- the whole pipeline with real models -----------------------------------------------

// Left half of the image one pixel, right half another.
DecodedImage halves(std::uint32_t w, std::uint32_t h, Px left, Px right) {
    // The half is rounded down: an odd width gives its extra column to the right, and a width of 1
    // is all `right`.
    return rgba_image(w, h, [&](std::uint32_t x, auto) { return x < w / 2 ? left : right; });
}

TEST(RmbgPipeline, MaskFollowsTheScoresWithRowsAndColumnsInPlace) {
    // The red model scores each pixel by its red value: only the top-left
    // quadrant is red, so only it is kept.
    const auto source = rgba_image(1024, 1024, [](std::uint32_t x, std::uint32_t y) {
        return x < 512 && y < 512 ? Px{255, 40, 50, 255} : Px{0, 60, 70, 255};
    });
    // At 1024 x 1024 the image already has the model's size, so no resizing blurs the border and
    // it can be checked to the pixel, between 511 and 512. Flipped rows or columns would move the
    // kept quadrant.
    const auto out = rmbg::remove_background(loaded("red"), source);
    ASSERT_EQ(out.width, 1024u);
    ASSERT_EQ(out.height, 1024u);
    EXPECT_EQ(pixel(out, 0, 0), (Px{255, 40, 50, 255}));
    EXPECT_EQ(pixel(out, 511, 511), (Px{255, 40, 50, 255}));
    EXPECT_EQ(pixel(out, 512, 0), (Px{0, 60, 70, 0}));
    EXPECT_EQ(pixel(out, 0, 512), (Px{0, 60, 70, 0}));
    EXPECT_EQ(pixel(out, 1023, 1023), (Px{0, 60, 70, 0}));
}

TEST(RmbgPipeline, IntermediateScoresScaleBetweenSmallestAndLargest) {
    // Red 0, 128 and 255 in three bands: the middle band lands near 128.
    const auto source = rgba_image(1024, 1024, [](std::uint32_t x, auto) {
        return Px{static_cast<std::uint8_t>(x < 300 ? 0 : x < 700 ? 128 : 255), 0, 0, 255};
    });
    const auto out = rmbg::remove_background(loaded("red"), source);
    EXPECT_EQ(pixel(out, 0, 5)[3], 0);
    // Smallest is 0 and largest 255, so the stretching leaves 128 where it was; the tolerance of 1
    // allows for rounding on the way through floats. Column 500 lies well inside the middle band.
    EXPECT_NEAR(pixel(out, 500, 5)[3], 128, 1);
    EXPECT_EQ(pixel(out, 1000, 5)[3], 255);
}

TEST(RmbgPipeline, OtherSizesAreStretchedForTheModelAndBack) {
    const auto wide = halves(3000, 1000, Px{250, 1, 2, 255}, Px{0, 3, 4, 255});
    const auto out = rmbg::remove_background(loaded("red"), wide);
    ASSERT_EQ(out.width, 3000u);
    ASSERT_EQ(out.height, 1000u);
    ASSERT_EQ(out.pixels.size(), 3000u * 1000 * 4);
    EXPECT_EQ(pixel(out, 0, 999), (Px{250, 1, 2, 255}));
    // The border is at column 1500 and one model column covers about 3000 / 1024 = 2.9 source
    // columns, so the alpha near the border is mixed. Columns 1400 and 1600 are far enough away to
    // be fully kept or removed. The colours are exact because they come from the source, not from
    // a resized copy.
    EXPECT_EQ(pixel(out, 1400, 500), (Px{250, 1, 2, 255}));
    EXPECT_EQ(pixel(out, 1600, 0), (Px{0, 3, 4, 0}));
    EXPECT_EQ(pixel(out, 2999, 999), (Px{0, 3, 4, 0}));

    // One pixel: the model sees one colour everywhere, all scores are equal.
    const auto dot = rgba_image(1, 1, [](auto, auto) { return Px{12, 34, 56, 255}; });
    const auto tiny = rmbg::remove_background(loaded("red"), dot);
    ASSERT_EQ(tiny.pixels.size(), 4u);
    EXPECT_EQ(pixel(tiny, 0, 0), (Px{12, 34, 56, 0}));
}

TEST(RmbgPipeline, OnlyTheOutputNamedOutputIsRead) {
    // "aux" is the channel mean (left high), "output" the green channel (right high).
    const auto source = halves(1024, 1024, Px{255, 0, 255, 255}, Px{0, 255, 0, 255});
    const auto out = rmbg::remove_background(loaded("two_outputs"), source);
    // Read from "aux" the result would be reversed: its mean is 170 on the left and 85 on the
    // right.
    EXPECT_EQ(pixel(out, 10, 10)[3], 0);
    EXPECT_EQ(pixel(out, 1000, 10)[3], 255);
}

TEST(RmbgPipeline, GreySourcesFeedThreeEqualPlanes) {
    auto grey = DecodedImage::allocate(640, 480, PixelLayout::L8);
    for (std::uint32_t y = 0; y < 480; ++y)
        for (std::uint32_t x = 0; x < 640; ++x) grey.row(y)[x] = static_cast<std::uint8_t>((x * 3 + y) % 256);
    // One model scores the red channel and the other the green, so equal results mean that both
    // channels received the same grey values.
    const auto by_red = rmbg::remove_background(loaded("red"), grey);
    const auto by_green = rmbg::remove_background(loaded("two_outputs"), grey);
    EXPECT_EQ(by_red.pixels, by_green.pixels);
    // The grey value at (10, 20) is 10 * 3 + 20 = 50. The alpha is compared with itself, as only
    // the colour matters here.
    EXPECT_EQ(pixel(by_red, 10, 20), (Px{50, 50, 50, pixel(by_red, 10, 20)[3]}));
}

TEST(RmbgPipeline, SourceAlphaOnlyDecidesWhatTheModelSees) {
    // 1024 goes to the model at its own size, 700 is resized on the way; alpha must be handled
    // alike in both.
    for (const std::uint32_t side : {1024u, 700u}) {
        SCOPED_TRACE(side);
        // Hidden red on the left enters the model as black, darker than the
        // grey on the right; the result shows the hidden colour again.
        const auto hidden = halves(side, side, Px{255, 10, 10, 0}, Px{100, 100, 100, 255});
        // Red scores are 0 on the left and 100 on the right, so the right is kept. Had the hidden
        // 255 reached the model, the left would have won.
        const auto out = rmbg::remove_background(loaded("red"), hidden);
        EXPECT_EQ(pixel(out, 0, 0), (Px{255, 10, 10, 0}));
        EXPECT_EQ(pixel(out, side - 1, side - 1), (Px{100, 100, 100, 255}));

        // Half-transparent everywhere: the result's alpha is the mask alone.
        const auto faint = halves(side, side, Px{255, 9, 9, 128}, Px{0, 9, 9, 128});
        const auto masked = rmbg::remove_background(loaded("red"), faint);
        // The source's alpha of 128 must not lower the result: 255 is what the mask holds for the
        // highest score.
        EXPECT_EQ(pixel(masked, 0, 0), (Px{255, 9, 9, 255}));
        EXPECT_EQ(pixel(masked, side - 1, 0), (Px{0, 9, 9, 0}));
    }
}

TEST(RmbgPipeline, DeepAndFloatSourcesAreReadAsEightBitRgba) {
    auto deep = DecodedImage::allocate(64, 32, PixelLayout::Rgb16);
    for (std::uint32_t y = 0; y < 32; ++y) {
        auto* row = reinterpret_cast<std::uint16_t*>(deep.row(y));
        for (std::uint32_t x = 0; x < 64; ++x) {
            // An 8-bit value v corresponds to v * 257 in 16 bits: 65535 is 255 * 257, 0x8080 is
            // 128 * 257, and 257 * 3 is 3. These values convert without any rounding, so the
            // colours below can be compared exactly.
            row[3 * x] = x < 32 ? 65535 : 0;
            row[3 * x + 1] = 0x8080;
            row[3 * x + 2] = 257 * 3;
        }
    }
    const auto out = rmbg::remove_background(loaded("red"), deep);
    EXPECT_EQ(pixel(out, 0, 0), (Px{255, 128, 3, 255}));
    EXPECT_EQ(pixel(out, 63, 31), (Px{0, 128, 3, 0}));
}

TEST(RmbgPipeline, EqualScoresGiveAFullyTransparentResult) {
    const auto source = halves(300, 200, Px{255, 0, 0, 255}, Px{0, 0, 255, 255});
    const auto out = rmbg::remove_background(loaded("constant"), source);
    // Alpha is the fourth byte of each pixel, hence the start at 3 and steps of 4. ASSERT stops at
    // the first wrong pixel instead of reporting thousands.
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) ASSERT_EQ(out.pixels[i], 0) << i;
    EXPECT_EQ(pixel(out, 0, 0), (Px{255, 0, 0, 0}));
}

TEST(RmbgPipeline, ModelsThatBreakTheContractEndWithAMessage) {
    struct Case {
        const char* model;
        const char* message;
        // False where the text is only part of a longer message from the runtime and is searched
        // for within it.
        bool exact;
    };
    const Case cases[] = {
        {"wrong_output_name", "The model has no output named `output`", true},
        {"three_dims", "Output `output` has 3 dimensions, not 4: shape [1, 1024, 1024]", true},
        {"plane_512", "Output `output` has a plane of 512 x 512 scores, not 1024 x 1024", true},
        {"plane_wide", "Output `output` has a plane of 1024 x 2048 scores, not 1024 x 1024", true},
        {"empty_rows", "Should be OK", true},
        {"empty_channel", "Output `output` has no plane at batch 0, channel 0: shape [1, 0, 1024, 1024]", true},
        {"nan", "Output `output` holds NaN scores: their largest and smallest values cannot be found", true},
        {"double", "Output `output` holds float64 elements, not the requested 32-bit float (float32)", true},
        {"sequence", "Output `output` is not a tensor but a sequence", true},
        // The runtime refuses the run itself; its text passes unchanged.
        {"wrong_input_name", "Invalid input name: input", false},
        {"input_512", "Got invalid dimensions for input: input", false},
    };
    const auto source = halves(200, 100, Px{255, 0, 0, 255}, Px{0, 0, 0, 255});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The model is loaded inside the lambda, so an error while loading would land in `message`
        // too and fail the comparison.
        const std::string message = error_of([&] { rmbg::remove_background(loaded(c.model), source); });
        if (c.exact)
            EXPECT_EQ(message, c.message);
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // A failed call leaves the model as it was.
    const auto good = rmbg::remove_background(loaded("red"), source);
    EXPECT_EQ(pixel(good, 0, 0)[3], 255);
}

TEST(RmbgPipeline, WorkingBuffersAreCheckedBeforeTheyAreMade) {
    struct Case {
        std::uint32_t w, h;
        const char* message;
    };
    const Case cases[] = {
        // Shrinking 200000 rows first fills 200000 x 1024 float pixels.
        {1, 200000,
         "Image of 1 x 200000 pixels is too large for background removal: resizing it would take more than 536870912 "
         "bytes"},
        // The mask's rows grow to 200000 floats each, 1024 rows of them.
        {200000, 1,
         "Image of 200000 x 1 pixels is too large for background removal: resizing its mask would take more than "
         "536870912 bytes"},
    };
    // Both sources hold only 200000 pixels, so an RGBA copy of 800000 bytes passes and the working
    // buffers are what fails. For the wide image the mask needs 200000 * 1024 * 4 = 819200000
    // bytes, above the limit of 536870912.
    for (const auto& c : cases) {
        auto img = DecodedImage::allocate(c.w, c.h, PixelLayout::L8);
        std::memset(img.data(), 100, img.size_bytes());
        img.data()[0] = 0;
        EXPECT_EQ(error_of([&] { rmbg::remove_background(loaded("mean"), img); }), c.message);
    }
    const auto empty = DecodedImage::allocate(0, 10, PixelLayout::Rgb8);
    EXPECT_EQ(error_of([&] { rmbg::remove_background(loaded("mean"), empty); }), "Incorrect image width");
}

// ---- the process-wide holder ---------------------------------------------------------------

class RmbgHolder : public ::testing::Test {
protected:
    // Drops a model that an earlier test left in the process, so that each test decides by its own
    // tool record what gets loaded.
    void SetUp() override { rmbg::reset_model_for_testing(); }
    void TearDown() override {
        // The observers capture locals of the test body by reference, and those are gone by now,
        // so the observer is taken out before anything else is done.
        rmbg::set_inference_observer_for_testing({});
        rmbg::reset_model_for_testing();
    }
    // With the red model the left 32 columns are kept and the right 32 become transparent.
    const DecodedImage source_ = halves(64, 48, Px{255, 1, 1, 255}, Px{0, 1, 1, 255});
};

TEST_F(RmbgHolder, MissingToolIsRefusedAndLogged) {
    rmbgtest::LogCapture log;
    const std::string expected = "Tool `tool.model.briaai_rmbg` not available, please install it first.";
    EXPECT_EQ(error_of([&] { rmbg::remove_background(source_); }), expected);
    EXPECT_EQ(log.count("ERROR", "dalvern::thelib::image_rmbg", expected), 1);

    // A record whose file is missing is not available either.
    mvtest::TempDir dir;
    // Here the tool has a record, but its path was never created, and the answer must be the same
    // as with no record at all.
    rmbgtest::ModelTool tool((dir.path() / "model.onnx").string());
    EXPECT_EQ(error_of([&] { rmbg::remove_background(source_); }), expected);
}

TEST_F(RmbgHolder, LoadsOnceAndLogsOnce) {
    rmbgtest::LogCapture log;
    mvtest::TempDir dir;
    const fs::path path = dir.path() / "model.onnx";
    // A copy in the temporary folder, because the test goes on to overwrite and remove the file.
    fs::copy_file(model("red"), path);
    rmbgtest::ModelTool tool(path.string());
    const auto first = rmbg::remove_background(source_);
    EXPECT_EQ(pixel(first, 0, 0), (Px{255, 1, 1, 255}));
    EXPECT_EQ(pixel(first, 63, 0), (Px{0, 1, 1, 0}));

    // Another model file in its place changes nothing: the loaded one stays.
    fs::copy_file(model("constant"), path, fs::copy_options::overwrite_existing);
    const auto second = rmbg::remove_background(source_);
    // A reload would show: the model now in the file gives equal scores, which would make every
    // alpha 0.
    EXPECT_EQ(second.pixels, first.pixels);
    EXPECT_EQ(log.count("INFO", "dalvern::thelib::image_rmbg", "AI Model loaded: tool.model.briaai_rmbg"), 1);

    // Pipeline failures carry the prefix and leave the model loaded.
    const auto empty = DecodedImage::allocate(5, 0, PixelLayout::Rgb8);
    // Height 0 is refused by the pipeline after the model was found, so this error has the prefix
    // that the errors about a missing tool lack.
    EXPECT_EQ(error_of([&] { rmbg::remove_background(empty); }), "Failed to remove background: Incorrect image height");
    EXPECT_EQ(rmbg::remove_background(source_).pixels, first.pixels);

    // The availability check still runs on every call.
    fs::remove(path);
    tool.set(path.string());
    EXPECT_EQ(error_of([&] { rmbg::remove_background(source_); }),
              "Tool `tool.model.briaai_rmbg` not available, please install it first.");
}

TEST_F(RmbgHolder, AFailedLoadIsTriedAgainOnTheNextCall) {
    rmbgtest::LogCapture log;
    mvtest::TempDir dir;
    const fs::path path = dir.write("model.onnx", "this is no model");
    rmbgtest::ModelTool tool(path.string());
    const std::string first = error_of([&] { rmbg::remove_background(source_); });
    EXPECT_NE(first.find("Load model from " + path.string() + " failed"), std::string::npos) << first;
    EXPECT_EQ(first.find("Failed to remove background"), std::string::npos) << first;
    // The second call meets the same broken file and must give the same text. Once the file is
    // replaced at the same path a call succeeds, so the failure was not remembered.
    EXPECT_EQ(error_of([&] { rmbg::remove_background(source_); }), first);

    fs::copy_file(model("red"), path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(pixel(rmbg::remove_background(source_), 0, 0), (Px{255, 1, 1, 255}));
    // Three calls tried to load, but only the one that succeeded may log it.
    EXPECT_EQ(log.count("INFO", "dalvern::thelib::image_rmbg", "AI Model loaded: tool.model.briaai_rmbg"), 1);
}

TEST_F(RmbgHolder, RemovalsNeverOverlap) {
    rmbgtest::ModelTool tool(model("red"));
    // `running` counts the inferences under way, `most` the highest count seen and `runs` those
    // started. They are atomic because the observer may be called from several threads, above all
    // if the rule under test is broken.
    std::atomic<int> running{0}, most{0}, runs{0};
    rmbg::set_inference_observer_for_testing([&](bool started) {
        if (!started) {
            --running;
            return;
        }
        const int now = ++running;
        int seen = most.load();
        // Raises `most` to `now` unless it is already as high. When another thread changes it
        // first, the failed exchange loads the new value into `seen` and the comparison is made
        // again. With now = 2 and most = 1 it stores 2.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++runs;
        // Long enough for the other calls to reach the model if they could.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    std::vector<std::future<std::vector<std::uint8_t>>> calls;
    // launch::async is needed: deferred calls would run one after another inside get() and could
    // not overlap even without a lock.
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return rmbg::remove_background(source_).pixels; }));
    std::vector<std::vector<std::uint8_t>> results;
    // get() also rethrows an error from the call, so a failed removal cannot pass for an empty
    // result.
    for (auto& c : calls) results.push_back(c.get());
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[1], results[2]);
}

TEST_F(RmbgHolder, TheCatalogueIsFreeWhileAModelRuns) {
    rmbgtest::ModelTool tool(model("red"));
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Holds the removal inside its inference until the test lets go. Waiting frees `m`, so the
    // test can look at `inside` and set `release`. The limit of 10 seconds lets a failed test end
    // instead of hanging.
    rmbg::set_inference_observer_for_testing([&](bool started) {
        if (!started) return;
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    });
    // Declared after the mutex, the condition variable and the flags, so it is destroyed before
    // them; destroying a future from std::async waits for the call, which still uses them.
    auto removal = std::async(std::launch::async, [&] { return rmbg::remove_background(source_); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    auto copy = std::async(std::launch::async, [] { return dalvern::functions::tool::read::copy_tool_functions(); });
    // Two seconds is well below the observer's 10, so a copy that has to wait for the model is
    // seen as blocked while the inference is still held.
    const bool free = copy.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // Checked only after the release, so that a failure here does not keep the removal waiting.
    EXPECT_TRUE(free);
    EXPECT_EQ(copy.get().count(rmbgtest::ModelTool::kId), 1u);
    EXPECT_EQ(removal.get().width, 64u);
}

}  // namespace
