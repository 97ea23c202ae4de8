#pragma once
// Raster images: the decoded-image type shared by the image commands, the
// loader that picks a decoder from a file's extension, and a PNG writer for
// 8-bit RGBA pixels.
//
//   auto img = image::load_image("/photos/cat.jpeg");   // throws dalvern::Error
//   std::vector<uint8_t> rgba = img.to_rgba8();
//   std::string png = image::encode_png_rgba8(img.width(), img.height(), rgba);
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::image {

// The decoded data of one image may take at most this many bytes.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// Pixel layouts as decoders produce them. 16-bit and float samples are stored in
// the machine's own byte order.
enum class PixelLayout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

unsigned channel_count(PixelLayout layout);      // 1 to 4
unsigned bytes_per_sample(PixelLayout layout);   // 1, 2 or 4
bool has_alpha(PixelLayout layout);
bool is_float(PixelLayout layout);
const char* layout_name(PixelLayout layout);     // "L8", "Rgba16", ...

// Throws the pixel limit's refusal (image/limits.h) when width x height is over
// pixel_limit(), then "Memory limit exceeded" unless width x height x
// bytes_per_pixel fits in kMaxDecodedBytes. Computed in 64 bits, so any header
// values are safe to pass.
void check_decoded_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

// The pixel limit of check_decoded_size and the SVG canvas, 0 for none: the
// decoding worker sets each job's limit from the setting. Elsewhere there is
// none: every image this process gets from a file came through the worker.
std::uint64_t pixel_limit();
void set_pixel_limit(std::uint64_t max_pixels);

// An owned byte buffer from allocate_bytes.
struct BufferDeleter {
    void operator()(std::uint8_t* p) const noexcept;
};
using Buffer = std::unique_ptr<std::uint8_t[], BufferDeleter>;

// Allocates `bytes` without zero-filling them; throws Error with the
// out-of-memory text rather than std::bad_alloc. Large buffers are backed by
// huge pages where the system offers them, which makes filling them cheaper.
// With `prefault`, the memory is also made present at once, in one system call,
// instead of page by page as it is first written.
Buffer allocate_bytes(std::size_t bytes, bool prefault = false);
extern const char* const kOutOfMemoryMessage;

// Called by DecodedImage::allocate with the size it is about to allocate, once
// the size limits have passed: the decoding worker tells the program early how
// much memory the pixels will need. Null (the default) for none.
using AllocationHook = void (*)(std::uint32_t width, std::uint32_t height, PixelLayout layout);
void set_allocation_hook(AllocationHook hook);

// A raster image: rows from top to bottom, pixels interleaved, no row padding.
class DecodedImage {
public:
    DecodedImage() = default;

    // An image whose pixels are not yet initialised. Checks the size limit first.
    static DecodedImage allocate(std::uint32_t width, std::uint32_t height, PixelLayout layout);
    // Takes a copy of `bytes`, which must hold exactly width x height pixels.
    static DecodedImage from_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                   std::span<const std::uint8_t> bytes);
    // Takes `data` (from allocate_bytes), which must hold exactly width x height pixels.
    static DecodedImage from_buffer(std::uint32_t width, std::uint32_t height, PixelLayout layout, Buffer data);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    PixelLayout layout() const { return layout_; }
    unsigned channels() const { return channel_count(layout_); }
    std::size_t pixel_bytes() const { return channel_count(layout_) * bytes_per_sample(layout_); }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width_) * pixel_bytes(); }
    std::size_t size_bytes() const { return row_bytes() * height_; }

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_bytes()}; }
    std::uint8_t* row(std::uint32_t y) { return data_.get() + row_bytes() * y; }
    const std::uint8_t* row(std::uint32_t y) const { return data_.get() + row_bytes() * y; }

    // The pixels as R, G, B, A. Grey gives equal R, G and B; a missing alpha is
    // opaque; 16-bit samples are rounded to 8 bits; float samples are clamped to
    // [0, 1] and scaled (NaN reads as 0). Colour values are used as stored.
    std::vector<std::uint8_t> to_rgba8() const;
    // The same at 16 bits per channel (8-bit samples are scaled by 257).
    std::vector<std::uint16_t> to_rgba16() const;
    // The same as floats: integer samples scaled to [0, 1], float samples unchanged.
    std::vector<float> to_rgba32f() const;
    // to_rgba8() as a new image.
    DecodedImage to_rgba8_image() const;

    DecodedImage clone() const;

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    PixelLayout layout_ = PixelLayout::Rgba8;
    Buffer data_;
};

// The formats `load_image` knows, chosen from a file's extension.
enum class ImageFormat : std::uint8_t { Jpeg, Tiff, Webp, Bmp, Dds, Gif, Hdr, Ico, Exr, Png, Qoi, Tga, Farbfeld, Pnm };

// The format of a lower-cased extension ("jpeg", "jpg", "png", ...), or nullopt
// when the loader refuses it.
std::optional<ImageFormat> format_from_extension(std::string_view lower_ext);

// Decodes `bytes` as `format`, whatever they hold. Throws Error with the decoder's
// message ("The image format could not be determined" for farbfeld and PNM,
// "Memory limit exceeded" past kMaxDecodedBytes).
// The decoders are linked into the decoding worker (mv-image-worker), the tests
// and the fuzz targets, not into the program: it decodes through load_image.
DecodedImage decode_image(ImageFormat format, std::span<const std::uint8_t> bytes);
// Reads the whole open file `fd` (at most 4 x kMaxDecodedBytes, else "Memory
// limit exceeded") and decodes it as `format`. Linked like decode_image.
DecodedImage decode_file(int fd, ImageFormat format);

// Opens an image file. The extension (any letter case) picks the decoder, never
// the content. The pixels come upright: the EXIF orientation of a JPEG, TIFF,
// WebP or PNG file is applied (image/orientation.h), colour profiles are not.
// Throws "File does not exist: {path}", "Path is not a file: {path}",
// "Unsupported image format: {ext}", the system's message when it cannot be
// opened ("Invalid argument (os error 22)" for a path holding a NUL byte) or the
// decoder's message. The decoding runs in a worker process under the limits of
// image/limits.h, so a decoder that crashes, spins or swells fails this call
// with the limit's message and nothing else.
DecodedImage load_image(const std::string& path);

// A PNG file (8-bit RGBA, not interlaced, straight alpha) of `rgba`, which holds
// width x height x 4 bytes; `compression_level` runs from 1 (fast) to 12 (small).
// Throws "Failed to encode png data" (or the out-of-memory text).
std::string encode_png_rgba8(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                             int compression_level = 6);
// The same through libspng and zlib, row by row on one thread (levels 0 to 9).
std::string encode_png_rgba8_streaming(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                       int compression_level = 6);
// From half a megapixel on, encode_png_rgba8 writes segments of about this many
// filtered bytes, compressed in parallel with zlib into one stream (the same
// levels, to about the same size); encode_png_rgba8_segmented does so for an
// image of any size. The output does not depend on the number of threads.
inline constexpr std::size_t kPngSegmentBytes = 256u << 10;
std::string encode_png_rgba8_segmented(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                       int compression_level = 6, std::size_t segment_bytes = kPngSegmentBytes);

}  // namespace dalvern::thelib::image
