#include "thelib/image/orientation.h"

#include "thelib/base/error.h"
#include "thelib/formats/exif.h"
#include "thelib/formats/exif_bytes.h"
#include "thelib/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace dalvern::thelib::image {

namespace {

constexpr const char* kTarget = "dalvern::thelib::image";
constexpr std::uint16_t kOrientationTag = 0x0112;

// One pixel of N bytes, copied as a whole.
template <std::size_t N>
struct Pixel {
    std::uint8_t bytes[N];
};

// Mirrors every row left-right, in place.
template <std::size_t N>
void mirror_rows(DecodedImage& img) {
    const std::uint32_t w = img.width();
    for (std::uint32_t y = 0; y < img.height(); ++y) {
        auto* row = reinterpret_cast<Pixel<N>*>(img.row(y));
        std::reverse(row, row + w);
    }
}

// Swaps the rows top to bottom, in place.
void flip_rows(DecodedImage& img) {
    const std::size_t bytes = img.row_bytes();
    for (std::uint32_t top = 0, bottom = img.height(); top + 1 < bottom; ++top) {
        --bottom;
        std::swap_ranges(img.row(top), img.row(top) + bytes, img.row(bottom));
    }
}

// Orientations 5 to 8: out is src.height() wide and src.width() tall. Walked
// in tiles, so that both images are read and written a cache line at a time.
template <std::size_t N>
void transpose_into(const DecodedImage& src, DecodedImage& out, unsigned orientation) {
    constexpr std::uint32_t kTile = 64;
    const std::uint32_t w = src.width(), h = src.height();
    // out(x, y) takes src(sx, sy): x runs along the source's columns, y along its rows.
    const bool x_from_top = orientation == 5 || orientation == 8;   // sy = x, else h - 1 - x
    const bool y_from_left = orientation == 5 || orientation == 6;  // sx = y, else w - 1 - y
    for (std::uint32_t y0 = 0; y0 < w; y0 += kTile) {
        const std::uint32_t y1 = std::min(w, y0 + kTile);
        for (std::uint32_t x0 = 0; x0 < h; x0 += kTile) {
            const std::uint32_t x1 = std::min(h, x0 + kTile);
            for (std::uint32_t y = y0; y < y1; ++y) {
                auto* dst = reinterpret_cast<Pixel<N>*>(out.row(y));
                const std::uint32_t sx = y_from_left ? y : w - 1 - y;
                for (std::uint32_t x = x0; x < x1; ++x) {
                    const std::uint32_t sy = x_from_top ? x : h - 1 - x;
                    dst[x] = reinterpret_cast<const Pixel<N>*>(src.row(sy))[sx];
                }
            }
        }
    }
}

template <std::size_t N>
DecodedImage orient(DecodedImage img, unsigned orientation) {
    switch (orientation) {
        case 2: mirror_rows<N>(img); return img;
        case 3:
            mirror_rows<N>(img);
            flip_rows(img);
            return img;
        case 4: flip_rows(img); return img;
        default: break;
    }
    DecodedImage out = DecodedImage::allocate(img.height(), img.width(), img.layout());
    transpose_into<N>(img, out, orientation);
    return out;
}

// The first element of an integer value.
std::optional<unsigned> first_integer(const exif::Value& v) {
    const char* p = v.raw.data();
    if (v.count == 0) return std::nullopt;
    switch (v.type) {
        case exif::kByte:
            if (v.raw.size() < 1) return std::nullopt;
            return static_cast<unsigned char>(p[0]);
        case exif::kShort:
            if (v.raw.size() < 2) return std::nullopt;
            return v.little_endian ? exif::bytes::le16(p) : exif::bytes::be16(p);
        case exif::kLong:
            if (v.raw.size() < 4) return std::nullopt;
            return v.little_endian ? exif::bytes::le32(p) : exif::bytes::be32(p);
        default: return std::nullopt;
    }
}

}  // namespace

unsigned read_orientation(int fd, ImageFormat format) {
    if (format != ImageFormat::Jpeg && format != ImageFormat::Tiff && format != ImageFormat::Webp &&
        format != ImageFormat::Png)
        return 1;
    try {
        const exif::Exif data = exif::read_from_container(exif::FileSource::from_fd(fd));
        const exif::Field* field = data.get_field(exif::Dir::Main, exif::In::Primary, kOrientationTag);
        if (!field) return 1;
        const std::optional<unsigned> value = first_integer(data.value(*field));
        if (!value || *value < 1 || *value > 8) {
            DV_DEBUG(kTarget, "Orientation {} ignored", value ? static_cast<long long>(*value) : -1LL);
            return 1;
        }
        return *value;
    } catch (const Error& e) {
        // No EXIF, or EXIF that cannot be read: the picture is shown as stored.
        DV_DEBUG(kTarget, "No orientation read: {}", e.what());
        return 1;
    }
}

DecodedImage apply_orientation(DecodedImage img, unsigned orientation) {
    if (orientation < 2 || orientation > 8 || img.width() == 0 || img.height() == 0) return img;
    switch (img.pixel_bytes()) {
        case 1: return orient<1>(std::move(img), orientation);
        case 2: return orient<2>(std::move(img), orientation);
        case 3: return orient<3>(std::move(img), orientation);
        case 4: return orient<4>(std::move(img), orientation);
        case 6: return orient<6>(std::move(img), orientation);
        case 8: return orient<8>(std::move(img), orientation);
        case 12: return orient<12>(std::move(img), orientation);
        case 16: return orient<16>(std::move(img), orientation);
        default: break;
    }
    throw Error(fmt::format("Cannot turn an image of {} bytes per pixel", img.pixel_bytes()));
}

}  // namespace dalvern::thelib::image
