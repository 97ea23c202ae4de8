// JPEG decoding with the TurboJPEG API. Grey files decode to L8, everything else
// to RGB8; CMYK and YCCK files are converted to RGB (their channels stored
// inverted, as Adobe's writers do). Warnings about damaged data do not stop the
// decoder: the readable part is kept, as the usual command-line tools do.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <turbojpeg.h>

#include <climits>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
        if (h) tjDestroy(h);
    }
};

}  // namespace

DecodedImage decode_jpeg(Bytes data) {
    Handle t;
    if (!t.h) fail("JPEG", tjGetErrorStr2(nullptr));
    if (data.size() > ULONG_MAX) throw Error("Memory limit exceeded");
    const auto size = static_cast<unsigned long>(data.size());
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(t.h, data.data(), size, &width, &height, &subsamp, &colorspace) != 0)
        fail("JPEG", tjGetErrorStr2(t.h));
    if (width <= 0 || height <= 0) fail("JPEG", "invalid image size");

    const int flags = TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS;
    auto decompress = [&](std::uint8_t* dst, int pitch, int pixel_format) {
        if (tjDecompress2(t.h, data.data(), size, dst, width, pitch, height, pixel_format, flags) != 0 &&
            tjGetErrorCode(t.h) != TJERR_WARNING)
            fail("JPEG", tjGetErrorStr2(t.h));
    };

    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    if (colorspace == TJCS_GRAY) {
        DecodedImage img = DecodedImage::allocate(w, h, PixelLayout::L8);
        decompress(img.data(), width, TJPF_GRAY);
        return img;
    }
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        image::check_decoded_size(w, h, 4);
        DecodedImage img = DecodedImage::allocate(w, h, PixelLayout::Rgb8);
        auto cmyk = image::allocate_bytes(static_cast<std::size_t>(w) * h * 4);
        decompress(cmyk.get(), width * 4, TJPF_CMYK);
        const std::size_t pixels = static_cast<std::size_t>(w) * h;
        const std::uint8_t* s = cmyk.get();
        std::uint8_t* d = img.data();
        for (std::size_t i = 0; i < pixels; ++i, s += 4, d += 3) {
            const unsigned k = s[3];
            d[0] = static_cast<std::uint8_t>((s[0] * k + 127) / 255);
            d[1] = static_cast<std::uint8_t>((s[1] * k + 127) / 255);
            d[2] = static_cast<std::uint8_t>((s[2] * k + 127) / 255);
        }
        return img;
    }
    DecodedImage img = DecodedImage::allocate(w, h, PixelLayout::Rgb8);
    decompress(img.data(), width * 3, TJPF_RGB);
    return img;
}

}  // namespace dalvern::thelib::image::decoders
