// Photos come upright out of load_image, as a viewer shows them: every EXIF
// orientation of a JPEG, a TIFF (read row by row and through libtiff's RGBA
// reader), a WebP and a PNG (eXIf), against ImageMagick's own picture of the
// same file.
#include "thelib/image.h"
#include "thelib/image/orientation.h"

#include "support/photos.h"
#include "support/test_support.h"
#include "thelib/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace image = dalvern::thelib::image;

image::DecodedImage decode_png(const fs::path& path) {
    const std::string bytes = mvtest::read_file(path);
    return image::decode_image(image::ImageFormat::Png, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// ImageMagick's turn for each orientation, for the kinds whose tag its
// -auto-orient does not read (PNG and WebP): made on the same pixels stored
// with Orientation 1.
const char* const kTurn[] = {nullptr, nullptr, "-flop", "-rotate", "-flip", "-transpose", "-rotate", "-transverse", "-rotate"};
const char* const kDegrees[] = {nullptr, nullptr, nullptr, "180", nullptr, nullptr, "90", nullptr, "270"};

struct Kind {
    const char* ext;
    int tolerance;  // levels by which two decoders of the file may differ
    bool auto_orient;
};
const Kind kKinds[] = {
    // A palette TIFF goes through libtiff's RGBA reader (which takes the top 8
    // bits of its 16-bit colours, where ImageMagick rounds), the others are read
    // row by row.
    {"jpg", 4, true}, {"tif", 0, true}, {"palette.tif", 1, true}, {"png", 0, false}, {"webp", 0, false},
};

// The largest difference of any channel, and how many pixels differ by more than 2 levels.
struct Apart {
    int worst = 0;
    std::size_t pixels = 0;
};
Apart apart(const image::DecodedImage& a, const image::DecodedImage& b) {
    const auto x = a.to_rgba8();
    const auto y = b.to_rgba8();
    Apart r;
    for (std::size_t i = 0; i < x.size(); i += 4) {
        int worst = 0;
        for (std::size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int{x[i + c]} - int{y[i + c]}));
        r.worst = std::max(r.worst, worst);
        r.pixels += worst > 2;
    }
    return r;
}

TEST(Orientation, EveryOrientationComesUprightAsImageMagickShowsIt) {
    const fs::path& dir = mvtest::photos("orientation");
    mvtest::TempDir tmp;
    struct Job {
        fs::path photo;
        Kind kind;
        unsigned orientation;
        fs::path reference;
        std::string error;
    };
    std::vector<Job> jobs;
    for (const Kind& kind : kKinds)
        for (unsigned o = 1; o <= 8; ++o)
            jobs.push_back({dir / ("o" + std::to_string(o) + "." + kind.ext), kind, o,
                            tmp.path() / ("magick-" + std::to_string(jobs.size()) + ".png"), {}});
    // ImageMagick's pictures first, a few at a time: each start takes a while.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t)
        runners.emplace_back([&] {
            for (std::size_t j; (j = next++) < jobs.size();) {
                Job& job = jobs[j];
                std::vector<std::string> args;
                if (job.kind.auto_orient) {
                    args = {job.photo.string(), "-auto-orient"};
                } else {
                    args = {(dir / (std::string("o1.") + job.kind.ext)).string()};
                }
                if (!job.kind.auto_orient && kTurn[job.orientation]) {
                    args.push_back(kTurn[job.orientation]);
                    if (kDegrees[job.orientation]) args.push_back(kDegrees[job.orientation]);
                }
                args.insert(args.end(), {"-depth", "8", "png:" + job.reference.string()});
                try {
                    const auto run = dalvern::thelib::shell::run_program("convert", args, std::chrono::seconds(120));
                    if (!run.success()) job.error = run.stderr_text;
                } catch (const dalvern::Error& e) {
                    job.error = e.what();
                }
            }
        });
    for (auto& r : runners) r.join();

    for (const Job& job : jobs) {
        SCOPED_TRACE(job.photo.filename().string());
        ASSERT_EQ(job.error, "") << "convert failed";
        const image::DecodedImage expected = decode_png(job.reference);
        const image::DecodedImage ours = image::load_image(job.photo.string());
        // Stored as 451 x 300; 5 to 8 stand it on its side.
        const bool turned = job.orientation >= 5;
        EXPECT_EQ(ours.width(), turned ? 300u : 451u);
        EXPECT_EQ(ours.height(), turned ? 451u : 300u);
        ASSERT_EQ(ours.width(), expected.width());
        ASSERT_EQ(ours.height(), expected.height());
        const Apart d = apart(ours, expected);
        // Two decoders of the same file may differ by a level here and there,
        // never by a moved picture.
        EXPECT_LE(d.worst, job.kind.tolerance);
        EXPECT_LE(d.pixels, ours.width() * ours.height() / 100);
    }
}

// A 3 x 2 picture whose pixels are numbered 0 to 5 in reading order, in each
// layout: every sample of pixel i is 10 x (i + 1), scaled to the sample type.
image::DecodedImage numbered(image::PixelLayout layout) {
    image::DecodedImage img = image::DecodedImage::allocate(3, 2, layout);
    const unsigned samples = img.channels();
    for (unsigned i = 0; i < 6; ++i) {
        const unsigned v = 10 * (i + 1);
        for (unsigned c = 0; c < samples; ++c) {
            std::uint8_t* p = img.data() + i * img.pixel_bytes() + c * image::bytes_per_sample(layout);
            if (image::is_float(layout)) {
                const float f = static_cast<float>(v) / 255.0f;
                std::memcpy(p, &f, 4);
            } else if (image::bytes_per_sample(layout) == 2) {
                const auto s = static_cast<std::uint16_t>(v * 257);
                std::memcpy(p, &s, 2);
            } else {
                *p = static_cast<std::uint8_t>(v);
            }
        }
    }
    return img;
}

// The numbers of the pixels in reading order, read back from the red channel.
std::vector<int> numbers(const image::DecodedImage& img) {
    const auto rgba = img.to_rgba8();
    std::vector<int> out;
    for (std::size_t i = 0; i < rgba.size(); i += 4) out.push_back(rgba[i] / 10 - 1);
    return out;
}

TEST(Orientation, EveryLayoutTurnsAsTheTagSays) {
    // The 3 x 2 picture    0 1 2     seen after each orientation.
    //                      3 4 5
    struct Case {
        unsigned orientation;
        std::uint32_t width;
        std::vector<int> seen;
    };
    const Case cases[] = {
        {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
        {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
        {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}},
        // Not an orientation: left as stored.
        {0, 3, {0, 1, 2, 3, 4, 5}}, {9, 3, {0, 1, 2, 3, 4, 5}},
    };
    using L = image::PixelLayout;
    for (const L layout : {L::L8, L::La8, L::Rgb8, L::Rgba8, L::L16, L::La16, L::Rgb16, L::Rgba16, L::Rgb32F, L::Rgba32F}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(image::layout_name(layout)) + " orientation " + std::to_string(c.orientation));
            const image::DecodedImage img = image::apply_orientation(numbered(layout), c.orientation);
            EXPECT_EQ(img.layout(), layout);
            EXPECT_EQ(img.width(), c.width);
            EXPECT_EQ(img.height(), 6 / c.width);
            EXPECT_EQ(numbers(img), c.seen);
        }
    }
}

TEST(Orientation, TagsThatSayNothingLeaveThePictureAsStored) {
    const fs::path& dir = mvtest::photos("orientation");
    mvtest::TempDir tmp;
    const std::string o6 = mvtest::read_file(dir / "o6.jpg");
    // Where the tag's value sits in the EXIF block of o6.jpg: the only 6 after the tag number.
    const std::string tag = std::string("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06", 10);
    const std::size_t at = o6.find(tag);
    ASSERT_NE(at, std::string::npos);
    auto with_value = [&](std::uint8_t hi, std::uint8_t lo) {
        std::string bytes = o6;
        bytes[at + 8] = static_cast<char>(hi);
        bytes[at + 9] = static_cast<char>(lo);
        return bytes;
    };
    auto with_type = [&](std::uint8_t type) {
        std::string bytes = o6;
        bytes[at + 3] = static_cast<char>(type);
        return bytes;
    };
    const image::DecodedImage as_stored = image::load_image((dir / "o1.jpg").string());
    const std::pair<const char*, std::string> cases[] = {
        {"zero.jpg", with_value(0, 0)},
        {"nine.jpg", with_value(0, 9)},
        {"large.jpg", with_value(1, 6)},
        // A text where a number belongs.
        {"ascii.jpg", with_type(2)},
        // The EXIF block's TIFF header broken: no tag can be read.
        {"no-exif-header.jpg", [&] {
             std::string bytes = o6;
             const std::size_t tiff = bytes.find("Exif\0\0MM", 0, 8);
             bytes[tiff + 6] = 'X';
             return bytes;
         }()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const image::DecodedImage img = image::load_image(tmp.write(name, bytes).string());
        ASSERT_EQ(img.width(), 451u);
        EXPECT_EQ(apart(img, as_stored).worst, 0);
    }
    // EXIF blocks damaged in other ways: the photo still loads, as stored.
    for (const char* name : {"ifd-truncated.jpg", "ifd-past-end.jpg", "loop-next.jpg", "loop-exif.jpg", "value-past-end.jpg"}) {
        const fs::path photo = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "exif" / name;
        EXPECT_EQ(image::load_image(photo.string()).width(), 16u) << name;
    }
}

TEST(Orientation, ReadFromTheOpenFileWithoutMovingIt) {
    const fs::path& dir = mvtest::photos("orientation");
    for (const Kind& kind : kKinds) {
        for (unsigned o = 1; o <= 8; ++o) {
            const fs::path photo = dir / ("o" + std::to_string(o) + "." + kind.ext);
            const int fd = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const image::ImageFormat format = std::string(kind.ext) == "jpg" ? image::ImageFormat::Jpeg
                                              : std::string(kind.ext).ends_with("tif") ? image::ImageFormat::Tiff
                                              : std::string(kind.ext) == "png"         ? image::ImageFormat::Png
                                                                                       : image::ImageFormat::Webp;
            EXPECT_EQ(image::read_orientation(fd, format), o) << photo;
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
            // Formats that carry no EXIF are not looked into.
            EXPECT_EQ(image::read_orientation(fd, image::ImageFormat::Bmp), 1u);
            ::close(fd);
        }
    }
}

}  // namespace
