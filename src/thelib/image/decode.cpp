// The decoder dispatch: bytes or an open file to a decoded image, in this
// process. Linked into the decoding worker, the tests and the fuzz targets; the
// program itself decodes through load_image, which runs this in the worker.
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image/decoders.h"
#include "thelib/io/fd.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace dalvern::thelib::image {

namespace {

// Image files larger than this are not read at all: no supported format needs
// that much input for at most kMaxDecodedBytes of pixels.
constexpr std::uint64_t kMaxFileBytes = 4 * kMaxDecodedBytes;

// The file's bytes up to its size at this moment: a file that grows meanwhile
// is read as it was, and one that shrinks gives what is left.
Buffer read_whole_file(int fd, std::size_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error(errno);
    const auto expected = static_cast<std::uint64_t>(st.st_size);
    if (expected > kMaxFileBytes) throw Error("Memory limit exceeded");
    auto buf = allocate_bytes(std::max<std::size_t>(static_cast<std::size_t>(expected), 1));
    size = fd::read_full(fd, buf.get(), static_cast<std::size_t>(expected));
    return buf;
}

}  // namespace

DecodedImage decode_image(ImageFormat format, std::span<const std::uint8_t> bytes) {
    namespace d = decoders;
    try {
        switch (format) {
            case ImageFormat::Jpeg: return d::decode_jpeg(bytes);
            case ImageFormat::Tiff: return d::decode_tiff(bytes);
            case ImageFormat::Webp: return d::decode_webp(bytes);
            case ImageFormat::Bmp: return d::decode_bmp(bytes);
            case ImageFormat::Dds: return d::decode_dds(bytes);
            case ImageFormat::Gif: return d::decode_gif(bytes);
            case ImageFormat::Hdr: return d::decode_hdr(bytes);
            case ImageFormat::Ico: return d::decode_ico(bytes);
            case ImageFormat::Exr: return d::decode_exr(bytes);
            case ImageFormat::Png: return d::decode_png(bytes);
            case ImageFormat::Qoi: return d::decode_qoi(bytes);
            case ImageFormat::Tga: return d::decode_tga(bytes);
            case ImageFormat::Farbfeld:
            case ImageFormat::Pnm: break;
        }
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemoryMessage);
    }
    // Listed as image extensions, but no decoder is wired for them.
    throw Error("The image format could not be determined");
}

DecodedImage decode_file(int fd, ImageFormat format) {
    std::size_t size = 0;
    auto bytes = read_whole_file(fd, size);
    return decode_image(format, {bytes.get(), size});
}

}  // namespace dalvern::thelib::image

namespace dalvern::thelib::image::decoders {

void fail(const char* format, const std::string& detail) {
    throw Error(fmt::format("Failed to decode {} image: {}", format, detail));
}

}  // namespace dalvern::thelib::image::decoders
