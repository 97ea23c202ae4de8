#pragma once
// Shared body of the image-reader fuzz targets.
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image/decoders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace image_fuzz {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "image fuzz: %s\n", what);
        std::abort();
    }
}

// A few bytes of header can declare tens of megapixels that a decoder then
// fills in; under the sanitizers one such input takes many seconds and reads as
// a hang. The product's own limit is far higher; the decoders' paths are the
// same below this one.
inline constexpr std::uint64_t kFuzzPixelLimit = 4'000'000;

template <typename Decode>
void run(Decode decode, const std::uint8_t* data, std::size_t size) {
    namespace image = dalvern::thelib::image;
    static const bool limited = (image::set_pixel_limit(kFuzzPixelLimit), true);
    (void)limited;
    try {
        const image::DecodedImage img = decode({data, size});
        check(img.width() > 0 && img.height() > 0, "empty image decoded");
        check(img.size_bytes() <= image::kMaxDecodedBytes, "decoded data beyond the limit");
        check(img.size_bytes() == static_cast<std::size_t>(img.width()) * img.height() * img.pixel_bytes(),
              "inconsistent size");
        const auto rgba = img.to_rgba8();
        check(rgba.size() == static_cast<std::size_t>(img.width()) * img.height() * 4, "bad RGBA size");
    } catch (const dalvern::Error&) {
        // Refused input: the expected outcome for most of them.
    }
}

}  // namespace image_fuzz
