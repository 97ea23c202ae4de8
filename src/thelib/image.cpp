/*
 * Checks, allocates and converts decoded images. The limits on pixel count and byte size are
 * tested before allocate takes any memory, so a header with absurd dimensions costs nothing. The
 * conversions share one template that reads samples as 8-bit, 16-bit or float according to the
 * layout and widens them to four channels. The pixel limit and the allocation hook are
 * process-wide atomics, read each time an image is sized or allocated. A failed pixel allocation
 * surfaces as Error with one shared text.
 */
#include "thelib/image.h"

#include "thelib/base/error.h"
#include "thelib/image/limits.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dalvern::thelib::image {

namespace {

// 65535 is 255 x 257, so dividing by 257 maps full scale to full scale, and adding 128 first
// rounds to nearest: 128 gives 0, 129 gives 1, 65535 gives 255. The sum is an unsigned int, so it
// cannot wrap at 16 bits.
inline std::uint8_t u16_to_u8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

// Clamps before the cast, because converting an out-of-range float to an integer is undefined. The
// first test is negated so that NaN, which fails every ordered comparison, takes the zero branch.
// In between, adding 0.5 rounds: 0.5 becomes 128.
inline std::uint8_t f32_to_u8(float v) {
    if (!(v > 0.0f)) return 0;  // NaN and negatives
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

inline std::uint16_t f32_to_u16(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return static_cast<std::uint16_t>(v * 65535.0f + 0.5f);
}

// Expands `pixels` pixels of `ch` interleaved samples to R, G, B, A, converting
// each sample with `conv`; a missing alpha becomes `opaque`.
template <typename Out, typename In, typename Conv>
void expand_to_rgba(const In* src, std::size_t pixels, unsigned ch, Out opaque, Out* dst, Conv conv) {
    // Branches once per image rather than once per pixel. `src` must hold pixels x ch samples and
    // `dst` pixels x 4.
    switch (ch) {
        case 1:
            for (std::size_t i = 0; i < pixels; ++i, dst += 4) {
                Out g = conv(src[i]);
                dst[0] = g, dst[1] = g, dst[2] = g, dst[3] = opaque;
            }
            break;
        case 2:
            for (std::size_t i = 0; i < pixels; ++i, dst += 4, src += 2) {
                Out g = conv(src[0]);
                // Alpha goes through the same conversion as grey, so a full-scale stored alpha
                // lands on the same value as `opaque`.
                dst[0] = g, dst[1] = g, dst[2] = g, dst[3] = conv(src[1]);
            }
            break;
        case 3:
            for (std::size_t i = 0; i < pixels; ++i, dst += 4, src += 3) {
                dst[0] = conv(src[0]), dst[1] = conv(src[1]), dst[2] = conv(src[2]), dst[3] = opaque;
            }
            break;
        default:
            for (std::size_t i = 0; i < pixels; ++i, dst += 4, src += 4) {
                dst[0] = conv(src[0]), dst[1] = conv(src[1]), dst[2] = conv(src[2]), dst[3] = conv(src[3]);
            }
            break;
    }
}

// Callers give one converter per sample type; the layout's sample size decides which one runs.
template <typename Out, typename Conv8, typename Conv16, typename Conv32>
std::vector<Out> convert_all(const DecodedImage& img, Out opaque, Conv8 c8, Conv16 c16, Conv32 c32) {
    // Widened before multiplying, since the product of two 32-bit sizes could wrap.
    const std::size_t pixels = static_cast<std::size_t>(img.width()) * img.height();
    std::vector<Out> out;
    try {
        out.resize(pixels * 4);
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemoryMessage);
    } catch (const std::length_error&) {
        throw Error(kOutOfMemoryMessage);
    }
    if (pixels == 0) return out;
    const unsigned ch = img.channels();
    switch (bytes_per_sample(img.layout())) {
        case 1:
            expand_to_rgba(img.data(), pixels, ch, opaque, out.data(), c8);
            break;
        case 2:
            // The cast needs a buffer aligned for its sample type. malloc and aligned_alloc give
            // that; a pointer into the middle of a block might not.
            expand_to_rgba(reinterpret_cast<const std::uint16_t*>(img.data()), pixels, ch, opaque, out.data(), c16);
            break;
        default:
            expand_to_rgba(reinterpret_cast<const float*>(img.data()), pixels, ch, opaque, out.data(), c32);
            break;
    }
    return out;
}

// Relaxed access suffices because the number stands alone and publishes no other data.
std::atomic<std::uint64_t> g_pixel_limit{0};
std::atomic<AllocationHook> g_allocation_hook{nullptr};

}  // namespace

const char* const kOutOfMemoryMessage = "Not enough memory for the image";

unsigned channel_count(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::L16: return 1;
        case PixelLayout::La8:
        case PixelLayout::La16: return 2;
        case PixelLayout::Rgb8:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgb32F: return 3;
        case PixelLayout::Rgba8:
        case PixelLayout::Rgba16:
        case PixelLayout::Rgba32F: return 4;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new layout is not handled.
    return 4;
}

unsigned bytes_per_sample(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::La8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8: return 1;
        case PixelLayout::L16:
        case PixelLayout::La16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgba16: return 2;
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F: return 4;
    }
    return 1;
}

// Works because the layouts with 2 or 4 channels are exactly those with alpha; a two-colour layout
// would break it.
bool has_alpha(PixelLayout layout) { return channel_count(layout) % 2 == 0; }

bool is_float(PixelLayout layout) { return layout == PixelLayout::Rgb32F || layout == PixelLayout::Rgba32F; }

const char* layout_name(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8: return "L8";
        case PixelLayout::La8: return "La8";
        case PixelLayout::Rgb8: return "Rgb8";
        case PixelLayout::Rgba8: return "Rgba8";
        case PixelLayout::L16: return "L16";
        case PixelLayout::La16: return "La16";
        case PixelLayout::Rgb16: return "Rgb16";
        case PixelLayout::Rgba16: return "Rgba16";
        case PixelLayout::Rgb32F: return "Rgb32F";
        case PixelLayout::Rgba32F: return "Rgba32F";
    }
    return "?";
}

void check_decoded_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    // The pixel limit first: a huge header is refused by the setting that bounds
    // it, not by the memory it would take.
    if (const std::uint64_t limit = pixel_limit(); limit != 0) limits::check_pixels(width, height, limit);
    // Each factor of a real header fits in 32 bits; larger ones fail at once.
    if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull || bytes_per_pixel > 64) throw Error("Memory limit exceeded");
    const std::uint64_t pixels = width * height;  // < 2^64
    // Dividing the limit avoids a product that could wrap past 64 bits and pass. At 4 bytes per
    // pixel the quotient is 134217728, so 16384 x 8192 just fits and one more row is refused. A
    // zero size per pixel skips the division.
    if (bytes_per_pixel != 0 && pixels > kMaxDecodedBytes / bytes_per_pixel) throw Error("Memory limit exceeded");
}

std::uint64_t pixel_limit() { return g_pixel_limit.load(std::memory_order_relaxed); }

void set_pixel_limit(std::uint64_t max_pixels) { g_pixel_limit.store(max_pixels, std::memory_order_relaxed); }

// Matches malloc and aligned_alloc, so a Buffer must never hold memory from new[].
void BufferDeleter::operator()(std::uint8_t* p) const noexcept { std::free(p); }

Buffer allocate_bytes(std::size_t bytes, bool prefault) {
    constexpr std::size_t kHugePage = 2u << 20;
    void* p = nullptr;
    // Huge pages are tried from 8 MiB up; `prefault` has no effect below that. The upper bound
    // keeps the rounding from wrapping.
    if (bytes >= 4 * kHugePage && bytes <= SIZE_MAX - kHugePage) {
        // Rounds up to a multiple of the alignment, so 9 MiB becomes 10 MiB. The mask works
        // because the page size is a power of two.
        const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        p = std::aligned_alloc(kHugePage, rounded);
        if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint only: failure is fine
        // Also a hint: pages that are not made present now are when first written.
        if (p && prefault) ::madvise(p, rounded, MADV_POPULATE_WRITE);
    } else {
        // malloc(0) may return null, which would be mistaken for exhausted memory.
        p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (!p) throw Error(kOutOfMemoryMessage);
    return Buffer(static_cast<std::uint8_t*>(p));
}

void set_allocation_hook(AllocationHook hook) { g_allocation_hook.store(hook); }

DecodedImage DecodedImage::allocate(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    const std::uint64_t px_bytes = channel_count(layout) * bytes_per_sample(layout);
    check_decoded_size(width, height, px_bytes);
    // Loaded once, so another thread clearing the hook cannot slip in between the test and the
    // call. The hook runs before the memory is taken, so the allocation may still fail after it.
    if (const AllocationHook hook = g_allocation_hook.load()) hook(width, height, layout);
    DecodedImage img;
    img.width_ = width;
    img.height_ = height;
    img.layout_ = layout;
    img.data_ = allocate_bytes(static_cast<std::size_t>(width) * height * px_bytes);
    return img;
}

// A Buffer carries no length, so a wrong size cannot be detected here. If the limit check throws,
// `data` is still freed, as the parameter owns it.
DecodedImage DecodedImage::from_buffer(std::uint32_t width, std::uint32_t height, PixelLayout layout, Buffer data) {
    check_decoded_size(width, height, channel_count(layout) * bytes_per_sample(layout));
    DecodedImage img;
    img.width_ = width;
    img.height_ = height;
    img.layout_ = layout;
    img.data_ = std::move(data);
    return img;
}

DecodedImage DecodedImage::from_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                      std::span<const std::uint8_t> bytes) {
    // Allocating first means an oversized image reports the limit, not the length mismatch.
    DecodedImage img = allocate(width, height, layout);
    if (bytes.size() != img.size_bytes())
        throw Error(fmt::format("Pixel data of {} bytes does not match a {}x{} {} image", bytes.size(), width, height,
                                layout_name(layout)));
    if (!bytes.empty()) std::memcpy(img.data(), bytes.data(), bytes.size());
    return img;
}

// Repeats neither the size check nor the hook. A moved-from image keeps its dimensions but loses
// its buffer, so it must not be cloned.
DecodedImage DecodedImage::clone() const {
    DecodedImage img;
    img.width_ = width_;
    img.height_ = height_;
    img.layout_ = layout_;
    img.data_ = allocate_bytes(size_bytes());
    // An empty image may have a null buffer, which memcpy must not be given even for zero bytes.
    if (size_bytes() != 0) std::memcpy(img.data_.get(), data_.get(), size_bytes());
    return img;
}

std::vector<std::uint8_t> DecodedImage::to_rgba8() const {
    return convert_all<std::uint8_t>(
        *this, 255, [](std::uint8_t v) { return v; }, [](std::uint16_t v) { return u16_to_u8(v); },
        [](float v) { return f32_to_u8(v); });
}

std::vector<std::uint16_t> DecodedImage::to_rgba16() const {
    // Scaling by 257 repeats the byte in both halves: 128 becomes 32896, which u16_to_u8 turns
    // back into 128.
    return convert_all<std::uint16_t>(
        *this, 65535, [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 257u); },
        [](std::uint16_t v) { return v; }, [](float v) { return f32_to_u16(v); });
}

std::vector<float> DecodedImage::to_rgba32f() const {
    return convert_all<float>(
        *this, 1.0f, [](std::uint8_t v) { return static_cast<float>(v) / 255.0f; },
        [](std::uint16_t v) { return static_cast<float>(v) / 65535.0f; }, [](float v) { return v; });
}

DecodedImage DecodedImage::to_rgba8_image() const {
    if (layout_ == PixelLayout::Rgba8) return clone();
    // Checked before converting because the result can be larger than the source: 300 million L8
    // pixels fit the limit, but four times as many bytes do not.
    check_decoded_size(width_, height_, 4);
    std::vector<std::uint8_t> rgba = to_rgba8();
    return from_bytes(width_, height_, PixelLayout::Rgba8, rgba);
}

// The match is exact, so "PNG" and ".png" both give nullopt.
std::optional<ImageFormat> format_from_extension(std::string_view ext) {
    static constexpr std::pair<std::string_view, ImageFormat> kTable[] = {
        {"jpeg", ImageFormat::Jpeg}, {"jpg", ImageFormat::Jpeg},      {"tiff", ImageFormat::Tiff},
        {"tif", ImageFormat::Tiff},  {"webp", ImageFormat::Webp},     {"bmp", ImageFormat::Bmp},
        {"dds", ImageFormat::Dds},   {"gif", ImageFormat::Gif},       {"hdr", ImageFormat::Hdr},
        {"ico", ImageFormat::Ico},   {"exr", ImageFormat::Exr},       {"png", ImageFormat::Png},
        {"qoi", ImageFormat::Qoi},   {"tga", ImageFormat::Tga},       {"farbfeld", ImageFormat::Farbfeld},
        {"pnm", ImageFormat::Pnm},
    };
    for (const auto& [name, format] : kTable)
        if (name == ext) return format;
    return std::nullopt;
}

}  // namespace dalvern::thelib::image
