// SVG to PNG against rsvg-convert, side by side: drawings sized in pt, cm, mm,
// in, pc, em and ex, with and without a viewBox, every preserveAspectRatio
// alignment, nested documents and style sheets (tests/fixtures/svg, made by its
// make_fixtures.py), librsvg's own sizing test files and icons the system ships
// where they are installed. Each is rendered at its own size, at a width alone,
// at a height alone and at both (the files of others at their own size and a
// width alone), by both commands, and must come out at rsvg-convert's size and
// within a few pixels of its picture.
#include "commands/command_router.h"
#include "support/photos.h"
#include "support/test_support.h"
#include "thelib/image.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::commands::command_router::route;
using dalvern::thelib::image::DecodedImage;
using dalvern::thelib::image::ImageFormat;

const fs::path kFixtures = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "svg";
const fs::path kLibrsvgTests = "/usr/libexec/installed-tests/RSVG/fixtures";

DecodedImage decode(const std::string& png) {
    return dalvern::thelib::image::decode_image(
        ImageFormat::Png, {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
}

struct Size {
    std::uint32_t width, height;
};
// The drawing's own size, a width alone, a height alone, both.
const Size kRequests[] = {{0, 0}, {512, 0}, {0, 64}, {300, 120}};

// rsvg-convert's PNG of `svg` at `size` into `out`; false with the reason in `error`.
bool rsvg_convert(const fs::path& svg, Size size, const fs::path& out, std::string& error) {
    std::vector<std::string> args = {svg.string(), "-o", out.string()};
    if (size.width) args.insert(args.end(), {"-w", std::to_string(size.width)});
    if (size.height) args.insert(args.end(), {"-h", std::to_string(size.height)});
    try {
        const auto run = dalvern::thelib::shell::run_program("rsvg-convert", args, std::chrono::seconds(60));
        error = run.stderr_text;
        return run.success();
    } catch (const dalvern::Error& e) {
        error = e.what();
        return false;
    }
}

// How far `ours` is from `theirs`: the share of pixels whose channels differ by
// more than 2 levels (both as straight RGBA; a grey or RGB file is widened).
double share_apart(const DecodedImage& ours, const DecodedImage& theirs) {
    const auto a = ours.to_rgba8();
    const auto b = theirs.to_rgba8();
    std::size_t apart = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        int worst = 0;
        for (std::size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int{a[i + c]} - int{b[i + c]}));
        apart += worst > 2;
    }
    return static_cast<double>(apart) / static_cast<double>(a.size() / 4);
}

std::vector<fs::path> existing(const fs::path& dir, const std::vector<std::string>& names) {
    std::vector<fs::path> out;
    for (const auto& n : names)
        if (fs::exists(dir / n)) out.push_back(dir / n);
    return out;
}

TEST(SvgToPngBesideRsvgConvert, SameSizeAndPicture) {
    mvtest::TempDir tmp;
    if (std::string error; !rsvg_convert(kFixtures / "icon-pt.svg", {0, 0}, tmp.path() / "probe.png", error))
        GTEST_SKIP() << "rsvg-convert cannot run: " << error;

    // Our fixtures, every one but the drawing without any size: there the
    // document's 100 x 100 counts, where rsvg-convert takes the drawing's extent.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kFixtures))
        if (e.path().extension() == ".svg" && e.path().filename() != "no-size.svg") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 30u);
    const std::size_t own = files.size();
    // librsvg's sizing tests, where its test package is installed.
    for (const auto& f :
         existing(kLibrsvgTests, {"dimensions/347-bamboo-16fg-s-pt.svg", "dimensions/521-with-viewbox.svg",
                                  "dimensions/823-position-sub.svg", "dimensions/bug564527.svg",
                                  "dimensions/bug608102.svg", "dimensions/bug614018.svg",
                                  "dimensions/bug760112-wilber.svg", "dimensions/sub-rect-no-unit.svg",
                                  "reftests/svg1.1/coords-viewattr-01-b.svg", "reftests/svg1.1/coords-viewattr-02-b.svg",
                                  "reftests/svg1.1/coords-viewattr-03-b.svg", "reftests/svg1.1/struct-svg-03-f.svg",
                                  "api/dpi.svg", "api/size.svg", "cmdline/dimensions-in.svg",
                                  "cmdline/677-partial-pixel.svg"}))
        files.push_back(f);
    // Icons as the desktop ships them: a 282pt one with a 282-unit viewBox, and
    // symbolic icons with fractional sizes.
    for (const auto& f : existing("/usr/share/icons", {"hicolor/scalable/apps/gvim.svg",
                                                       "Adwaita/scalable/status/rotation-locked-symbolic.svg",
                                                       "Adwaita/scalable/legacy/preferences-system-parental-controls-symbolic.svg",
                                                       "Adwaita/scalable/places/folder-symbolic.svg"}))
        files.push_back(f);

    // rsvg-convert's pictures first, a few at a time: its start takes a tenth of a second.
    struct Job {
        fs::path svg;
        Size size;
        bool own;
        fs::path reference;
        std::string error;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The files of others at their own size and at a width alone.
        const std::size_t sizes = i < own ? std::size(kRequests) : 2;
        for (std::size_t k = 0; k < sizes; ++k)
            jobs.push_back(
                {files[i], kRequests[k], i < own, tmp.path() / ("theirs-" + std::to_string(jobs.size()) + ".png"), {}});
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t)
        runners.emplace_back([&] {
            for (std::size_t j; (j = next++) < jobs.size();) rsvg_convert(jobs[j].svg, jobs[j].size, jobs[j].reference, jobs[j].error);
        });
    for (auto& r : runners) r.join();

    const fs::path out = tmp.path() / "ours.png";
    for (const Job& job : jobs) {
        const Size size = job.size;
        SCOPED_TRACE(job.svg.string() + " at " + std::to_string(size.width) + " x " + std::to_string(size.height));
        if (!fs::exists(job.reference)) {
            ADD_FAILURE() << "rsvg-convert failed: " << job.error;
            continue;
        }
        const DecodedImage expected = decode(mvtest::read_file(job.reference));

        Json params{{"input_file", job.svg.string()}, {"output_file", out.string()}};
        if (size.width) params["width"] = size.width;
        if (size.height) params["height"] = size.height;
        route("file.svg_to_png", params);
        std::vector<DecodedImage> rendered;
        rendered.push_back(decode(mvtest::read_file(out)));
        // The text command too, for our own drawings (they refer to no other file).
        if (job.own) {
            Json text_params{{"svg", mvtest::read_file(job.svg)}};
            if (size.width) text_params["width"] = size.width;
            if (size.height) text_params["height"] = size.height;
            const auto answer = route("image.svg_to_png", text_params);
            std::string png;
            for (const Json& b : answer.content.at("data")) png.push_back(static_cast<char>(b.get<unsigned>()));
            rendered.push_back(decode(png));
            EXPECT_EQ(answer.content.at("width"), expected.width());
            EXPECT_EQ(answer.content.at("height"), expected.height());
        }
        for (const DecodedImage& img : rendered) {
            EXPECT_EQ(img.width(), expected.width());
            EXPECT_EQ(img.height(), expected.height());
            if (img.width() == expected.width() && img.height() == expected.height())
                EXPECT_LE(share_apart(img, expected), 0.005);
        }
    }
}

// Compressed drawings (.svgz, as icon themes ship them): our own made by gzip,
// and the ones the system has, at their own size and at a width alone.
TEST(SvgToPngBesideRsvgConvert, CompressedDrawings) {
    mvtest::TempDir tmp;
    if (std::string error; !rsvg_convert(kFixtures / "icon-pt.svg", {0, 0}, tmp.path() / "probe.png", error))
        GTEST_SKIP() << "rsvg-convert cannot run: " << error;
    std::vector<fs::path> files = {mvtest::photos("svgz") / "icon.svgz"};
    for (const auto& f : existing("/", {"usr/share/icons/hicolor/scalable/apps/display-im6.q16.svgz",
                                        "usr/libexec/installed-tests/RSVG/fixtures/loading/gnome-cool.svgz"}))
        files.push_back(f);
    const fs::path out = tmp.path() / "ours.png";
    const fs::path theirs = tmp.path() / "theirs.png";
    for (const fs::path& svgz : files) {
        for (const Size size : {Size{0, 0}, Size{512, 0}}) {
            SCOPED_TRACE(svgz.string() + " at " + std::to_string(size.width));
            std::string error;
            ASSERT_TRUE(rsvg_convert(svgz, size, theirs, error)) << error;
            Json params{{"input_file", svgz.string()}, {"output_file", out.string()}};
            if (size.width) params["width"] = size.width;
            route("file.svg_to_png", params);
            const DecodedImage expected = decode(mvtest::read_file(theirs));
            const DecodedImage ours = decode(mvtest::read_file(out));
            ASSERT_EQ(ours.width(), expected.width());
            ASSERT_EQ(ours.height(), expected.height());
            EXPECT_LE(share_apart(ours, expected), 0.005);
        }
    }
}

}  // namespace
