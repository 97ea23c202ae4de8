// Hostile input through the dispatcher, as a worker script sends it: image files
// that crash, spin or swell a decoder or the SVG renderer end as that command's
// error within seconds, and the next call is answered; sizes past the pixel
// limit are refused by it; a FIFO or a device never holds a command; a NUL byte
// inside a path is refused by every command that takes one. Fixtures:
// tests/fixtures/hostile/make_fixtures.py.
#include "main/ipc.h"
#include "support/test_support.h"
#include "thelib/image.h"
#include "thelib/image/limits.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

// One file_function_command_invoke call through the dispatcher, given up after `wait`.
Answer call(const std::string& command, const Json& params, std::chrono::seconds wait = std::chrono::seconds(60)) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = done->get_future();
    const auto start = Clock::now();
    const Json args{{"command", command}, {"params", dalvern::thelib::json::to_string(params)}};
    const bool taken = dalvern::handle_invoke("file_function_command_invoke", args,
                                              [done](bool ok, const std::string& text) { done->set_value({ok, text}); });
    if (!taken) return {false, "(not taken)", 0};
    if (future.wait_for(wait) != std::future_status::ready)
        return {false, "(no answer)", static_cast<double>(wait.count())};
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
        {"uncompressed EXR lines shorter than the data window is wide", "file.image_to_svg",
         {{"input_file", hostile("short-lines.exr").string()}},
         "Failed to decode EXR image: a line holds fewer bytes than the data window is wide", {}},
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

TEST(HostileImages, HugeSizesAreRefusedByThePixelLimitBeforeAnythingIsAllocated) {
    mvtest::TempDir tmp;
    const std::string huge = limits::pixel_message(100000, 100000, limits::kDefaultMaxPixels);
    const struct {
        const char* command;
        std::string input;
        std::string error;
    } cases[] = {
        {"file.svg_to_png", "huge-doc.svg", huge},
        {"file.image.png_optimize", "huge-header.png", huge},
        {"file.image.remove_background", "huge-header.png", huge},
        // Every raster decoder, through the tracer.
        {"file.image_to_svg", "huge-header.png", huge},
        {"file.image_to_svg", "huge-header.jpeg", limits::pixel_message(65500, 65500, limits::kDefaultMaxPixels)},
        {"file.image_to_svg", "huge-header.gif", limits::pixel_message(65535, 65535, limits::kDefaultMaxPixels)},
        {"file.image_to_svg", "huge-header.bmp", huge},
        {"file.image_to_svg", "huge-header.tga", limits::pixel_message(65535, 65535, limits::kDefaultMaxPixels)},
        {"file.image_to_svg", "huge-header.hdr", huge},
        {"file.image_to_svg", "huge-header.qoi", huge},
        {"file.image_to_svg", "huge-header.dds", huge},
        {"file.image_to_svg", "huge-header.ico", huge},
        {"file.image_to_svg", "huge-header.webp", limits::pixel_message(16383, 16383, limits::kDefaultMaxPixels)},
        {"file.image_to_svg", "huge-header.tiff", huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.input);
        const fs::path out = tmp.path() / (std::string(c.command) == "file.image_to_svg" ? "out.svg" : "out.png");
        const Answer a = call(c.command, {{"input_file", hostile(c.input).string()}, {"output_file", out.string()}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.error);
        EXPECT_LT(a.seconds, 10.0);
        EXPECT_FALSE(fs::exists(out));
    }
    // The drawing's text, and a small drawing asked for at that size.
    const Answer text = call("image.svg_to_png", {{"svg", read_text(hostile("huge-doc.svg"))}});
    EXPECT_EQ(text.text, huge);
    const Answer asked = call("image.svg_to_png", {{"svg", read_text(hostile("fetile-abort.svg"))},
                                                  {"width", 100000}, {"height", 100000}});
    EXPECT_EQ(asked.text, huge);
}

// The peak memory of this process so far, in MiB.
long peak_mib() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss / 1024;
}

TEST(FifosAndDevices, EveryCommandThatReadsAFileAnswersAtOnce) {
    // A FIFO that nobody writes to and a link to /dev/zero, under each name a
    // command takes: each is refused in a moment, without reading a byte.
    mvtest::TempDir tmp;
    const fs::path fonts = tmp.mkdir("data/fonts");
    mvtest::ScopedEnv data_home("XDG_DATA_HOME", (tmp.path() / "data").string());
    std::vector<std::string> fifos, zeros;
    for (const char* ext : {"png", "svg", "jpeg"}) {
        fifos.push_back((tmp.path() / (std::string("pipe.") + ext)).string());
        zeros.push_back((tmp.path() / (std::string("zero.") + ext)).string());
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", zeros.back());
    }
    ASSERT_EQ(::mkfifo((fonts / "pipe.ttf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", fonts / "zero.ttf");
    // A drawing beside a FIFO that it names as its image.
    const fs::path drawing = tmp.write(
        "drawing.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='4' height='4'>"
        "<rect width='4' height='4' fill='#f00'/><image width='4' height='4' xlink:href='pipe.png'/></svg>");
    const std::string out = (tmp.path() / "out.png").string();
    const auto not_regular = [](const std::string& p) { return "Not a regular file: '" + p + "'"; };
    const auto not_a_file = [](const std::string& p) { return "Path is not a file: " + p; };

    struct Case {
        const char* command;
        Json params;
        bool ok;
        std::string error;
    };
    std::vector<Case> cases;
    for (const auto* paths : {&fifos, &zeros}) {
        const std::string& png = (*paths)[0];
        const std::string& svg = (*paths)[1];
        const std::string& jpeg = (*paths)[2];
        cases.push_back({"file.exif.get", {{"input_file", jpeg}, {"tags", Json::array({"DateTimeOriginal"})}}, false,
                         not_regular(jpeg)});
        cases.push_back({"file.info.metadata", {{"input_file", jpeg}}, false, not_regular(jpeg)});
        cases.push_back({"file.svg_to_png", {{"input_file", svg}, {"output_file", out}}, false, not_regular(svg)});
        cases.push_back({"file.image.png_optimize", {{"input_file", png}, {"output_file", out}}, false, not_regular(png)});
        cases.push_back({"file.image_to_svg", {{"input_file", png}, {"output_file", out + ".svg"}}, false, not_a_file(png)});
        cases.push_back({"file.image.remove_background", {{"input_file", png}, {"output_file", out}}, false,
                         not_a_file(png)});
    }
    cases.push_back({"file.svg_to_png", {{"input_file", drawing.string()}, {"output_file", out}}, true, ""});
    cases.push_back({"font.list_system_fonts", Json::object(), true, ""});

    const long peak_before = peak_mib();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.params.dump());
        const Answer a = call(c.command, c.params, std::chrono::seconds(20));
        EXPECT_EQ(a.ok, c.ok) << a.text;
        if (!c.ok) {
            EXPECT_EQ(a.text, c.error);
        }
        EXPECT_LT(a.seconds, 5.0);
    }
    EXPECT_LT(peak_mib() - peak_before, 256) << "MiB more at the peak";
    // The drawing came out without the image it could not load; no font was listed.
    const std::string drawn = read_text(out);
    const auto img = dalvern::thelib::image::decode_image(
        dalvern::thelib::image::ImageFormat::Png, {reinterpret_cast<const std::uint8_t*>(drawn.data()), drawn.size()});
    EXPECT_EQ(img.width(), 4u);
    EXPECT_EQ(img.row(2)[0], 255);
    const Answer listed = call("font.list_system_fonts", Json::object());
    EXPECT_EQ(dalvern::thelib::json::parse(listed.text)["content"]["fonts"], Json::array());
}

// 200 KB of nested entity references that stand for 2.8 GB of text are refused
// while the document is read, at once and without the renderer; a drawing that
// declares a few entities, as drawing programs write them, still renders.
TEST(HostileImages, EntityExpansionIsRefusedWhileParsing) {
    mvtest::TempDir tmp;
    const fs::path laughs = hostile("entity-laughs.svg");
    const Answer refused = call("file.svg_to_png", {{"input_file", laughs.string()}, {"output_file", (tmp.path() / "out.png").string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "SVG data parsing failed cause its entities expand to more than " +
                                std::to_string(fs::file_size(laughs) * 10) + " bytes, the limit for a document of " +
                                std::to_string(fs::file_size(laughs)) + " bytes");
    EXPECT_LT(refused.seconds, 1.0);
    EXPECT_FALSE(fs::exists(tmp.path() / "out.png"));

    const Answer drawn = call("file.svg_to_png",
                              {{"input_file", (fs::path(MV_TEST_SOURCE_DIR) / "fixtures/svg/illustrator-entities.svg").string()},
                               {"output_file", (tmp.path() / "drawn.png").string()}});
    EXPECT_TRUE(drawn.ok) << drawn.text;
    EXPECT_TRUE(fs::exists(tmp.path() / "drawn.png"));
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
