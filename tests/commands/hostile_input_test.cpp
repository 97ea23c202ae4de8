// Hostile input through the dispatcher, as a worker script sends it: image files
// that crash, spin or swell a decoder or the SVG renderer end as that command's
// error within seconds, and the next call is answered; a NUL byte inside a path
// is refused by every command that takes one. Fixtures:
// tests/fixtures/hostile/make_fixtures.py.
#include "main/ipc.h"
#include "support/test_support.h"
#include "thelib/image.h"
#include "thelib/image/limits.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using Clock = std::chrono::steady_clock;
namespace limits = dalvern::thelib::image::limits;

fs::path hostile(const std::string& name) { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "hostile" / name; }
fs::path image_fixture(const std::string& name) {
    return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "images" / name;
}

struct Answer {
    bool ok = false;
    std::string text;
    double seconds = 0;
};

// One file_function_command_invoke call through the dispatcher.
Answer call(const std::string& command, const Json& params) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = done->get_future();
    const auto start = Clock::now();
    const Json args{{"command", command}, {"params", dalvern::thelib::json::to_string(params)}};
    const bool taken = dalvern::handle_invoke("file_function_command_invoke", args,
                                              [done](bool ok, const std::string& text) { done->set_value({ok, text}); });
    if (!taken) return {false, "(not taken)", 0};
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "(no answer)", 60};
    auto [ok, text] = future.get();
    return {ok, text, std::chrono::duration<double>(Clock::now() - start).count()};
}

// A small drawing that must render after every failure.
void expect_next_call_answered() {
    const Answer next =
        call("image.svg_to_png", {{"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='3'/>"}});
    ASSERT_TRUE(next.ok) << next.text;
    const Json content = dalvern::thelib::json::parse(next.text)["content"];
    EXPECT_EQ(content["width"], Json(4));
    EXPECT_EQ(content["height"], Json(3));
}

struct HostileCase {
    const char* what;
    const char* command;
    Json params;  // "{out}" stands for the output file
    std::string error;
    // Settings for this call (name, value).
    std::vector<std::pair<const char*, const char*>> env;
};

std::string read_text(const fs::path& p) { return mvtest::read_file(p); }

TEST(HostileImages, EachEndsAsItsCommandsErrorAndTheNextCallIsAnswered) {
    mvtest::TempDir tmp;
    // A plain image that needs more memory than a 16 MiB limit allows.
    const std::vector<std::uint8_t> pixels(3000u * 3000u * 4u, 0);
    tmp.write("big.png", dalvern::thelib::image::encode_png_rgba8(3000, 3000, pixels));
    const std::string big_svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='3000' height='3000'><rect width='10' height='10'/></svg>";

    const std::vector<HostileCase> cases = {
        {"librsvg aborts on feTile over an empty region", "file.svg_to_png",
         {{"input_file", hostile("fetile-abort.svg").string()}},
         "The SVG renderer crashed (signal 6, Aborted)", {}},
        {"a truncated run-length HDR scanline", "file.image_to_svg",
         {{"input_file", hostile("truncated.hdr").string()}},
         "Failed to decode HDR image: bad RLE data in HDR", {}},
        {"an SVG canvas of 32767 x 32767", "file.svg_to_png", {{"input_file", hostile("huge-rect.svg").string()}},
         limits::pixel_message(32767, 32767, limits::kDefaultMaxPixels), {}},
        {"a 16000 x 16000 PNG to trace", "file.image_to_svg", {{"input_file", hostile("huge-grey.png").string()}},
         limits::pixel_message(16000, 16000, limits::kDefaultMaxPixels), {}},
        {"a 16000 x 16000 PNG to optimise", "file.image.png_optimize",
         {{"input_file", hostile("huge-grey.png").string()}},
         limits::pixel_message(16000, 16000, limits::kDefaultMaxPixels), {}},
        {"a 7 x 5 PNG under a limit of 10 pixels", "file.image_to_svg",
         {{"input_file", image_fixture("pattern-rgba8.png").string()}}, limits::pixel_message(7, 5, 10),
         {{limits::kMaxPixelsVar, "10"}}},
        {"minutes of turbulence under a 1 s limit", "file.svg_to_png",
         {{"input_file", hostile("slow-turbulence.svg").string()}}, limits::time_message(1),
         {{limits::kTimeLimitVar, "1"}}},
        {"pixels beyond the memory limit", "file.image_to_svg", {{"input_file", (tmp.path() / "big.png").string()}},
         limits::memory_message(16), {{limits::kMaxMemoryVar, "16"}}},
        {"a canvas beyond the memory limit", "image.svg_to_png", {{"svg", big_svg}}, limits::memory_message(16),
         {{limits::kMaxMemoryVar, "16"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<mvtest::ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<mvtest::ScopedEnv>(name, value));
        const fs::path out = tmp.path() / (std::string(c.command) == "file.image_to_svg" ? "out.svg" : "out.png");
        Json params = c.params;
        if (!params.contains("svg")) params["output_file"] = out.string();

        const Answer a = call(c.command, params);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.error);
        EXPECT_LT(a.seconds, 10.0);
        EXPECT_FALSE(fs::exists(out));
        env.clear();
        expect_next_call_answered();
    }
}

TEST(HostileImages, TheHarnessReportsACrashAndGoesOn) {
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    mvtest::TempDir tmp;
    mvtest::ScopedEnv data("XDG_DATA_HOME", tmp.str());
    const auto svg_call = [&](const fs::path& input) {
        const Json params{{"input_file", input.string()}, {"output_file", (tmp.path() / "out.png").string()}};
        return dalvern::thelib::shell::run_program(
            harness.string(), {"file_function_command_invoke", "file.svg_to_png", dalvern::thelib::json::to_string(params)},
            std::chrono::seconds(30));
    };
    const auto crashed = svg_call(hostile("fetile-abort.svg"));
    EXPECT_EQ(crashed.term_signal, 0);
    EXPECT_EQ(crashed.exit_code, 1);
    EXPECT_EQ(crashed.stderr_text, "The SVG renderer crashed (signal 6, Aborted)\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "out.png"));

    tmp.write("fine.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='5' height='5'/>");
    const auto fine = svg_call(tmp.path() / "fine.svg");
    EXPECT_EQ(fine.exit_code, 0) << fine.stderr_text;
    EXPECT_TRUE(fs::exists(tmp.path() / "out.png"));
}

TEST(NulInPaths, EveryCommandRefusesThePathInsteadOfCuttingIt) {
    mvtest::TempDir tmp;
    const std::string victim = tmp.write("victim.txt", "keep me").string();
    const std::string svg = tmp.write("in.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='2' height='2'/>").string();
    const std::string png = image_fixture("pattern-rgba8.png").string();
    const std::string jpeg = (fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "exif" / "date.jpg").string();
    const std::string out = (tmp.path() / "out").string();
    const std::string nul(1, '\0');
    // The name before the NUL is the victim, or an input that exists.
    const struct {
        const char* command;
        Json params;
    } cases[] = {
        {"http.download_file", {{"url", "http://127.0.0.1:9/x"}, {"output_file", victim + nul + ".junk"}}},
        {"file.svg_to_png", {{"input_file", svg + nul + ".x"}, {"output_file", out + ".png"}}},
        {"file.svg_to_png", {{"input_file", svg}, {"output_file", victim + nul + ".png"}}},
        {"file.image_to_svg", {{"input_file", png + nul + ".x"}, {"output_file", out + ".svg"}}},
        {"file.image_to_svg", {{"input_file", png}, {"output_file", victim + nul + ".svg"}}},
        {"file.image.png_optimize", {{"input_file", png + nul + ".x"}, {"output_file", out + ".png"}}},
        {"file.image.png_optimize", {{"input_file", png}, {"output_file", victim + nul + ".png"}}},
        {"file.image.remove_background", {{"input_file", png}, {"output_file", victim + nul + ".png"}}},
        {"file.exif.get", {{"input_file", jpeg + nul + ".x"}, {"tags", Json::array({"DateTimeOriginal"})}}},
    };
    for (const auto& c : cases) {
        const Answer a = call(c.command, c.params);
        EXPECT_FALSE(a.ok) << c.command << " " << a.text;
        EXPECT_EQ(a.text, "Invalid argument (os error 22)") << c.command << " " << dalvern::thelib::json::to_string(c.params);
        EXPECT_EQ(read_text(victim), "keep me") << c.command;
        for (const char* ext : {".png", ".svg"}) EXPECT_FALSE(fs::exists(out + ext)) << c.command;
    }
}

}  // namespace
