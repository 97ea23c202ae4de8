// QOI decoding with the reference qoi.h: RGB8 or RGBA8 as the header says.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <qoi.h>
#pragma GCC diagnostic pop

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

DecodedImage decode_qoi(Bytes data) {
    if (data.size() < 14 || std::memcmp(data.data(), "qoif", 4) != 0) fail("QOI", "invalid header");
    auto be32 = [&](std::size_t at) {
        const std::uint8_t* p = data.data() + at;
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    };
    const std::uint32_t w = be32(4), h = be32(8);
    const unsigned channels = data[12];
    if (channels != 3 && channels != 4) fail("QOI", "invalid channel count");
    image::check_decoded_size(w, h, channels);
    // Each chunk byte gives at most 62 pixels (a run), and 8 bytes end the file:
    // shorter data cannot hold the image, however it continues.
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(w) * h;
    if (data.size() - 14 < 8 || (data.size() - 22) * 62 < pixel_count) fail("QOI", "truncated image data");
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw Error("Memory limit exceeded");

    qoi_desc desc{};
    void* pixels = qoi_decode(data.data(), static_cast<int>(data.size()), &desc, 0);
    if (!pixels) fail("QOI", "invalid image data");
    struct Free {
        void* p;
        ~Free() { std::free(p); }
    } guard{pixels};
    DecodedImage img =
        DecodedImage::allocate(desc.width, desc.height, desc.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    std::memcpy(img.data(), pixels, img.size_bytes());
    return img;
}

}  // namespace dalvern::thelib::image::decoders
