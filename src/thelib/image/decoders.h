#pragma once
// One decoder per image format, each reading a whole file held in memory. Every
// decoder checks the decoded size against the limit before it allocates pixels
// and throws dalvern::Error with its own message on any fault.
#include "thelib/image.h"

#include <cstdint>
#include <span>
#include <string>

namespace dalvern::thelib::image::decoders {

using image::DecodedImage;
using Bytes = std::span<const std::uint8_t>;

DecodedImage decode_png(Bytes data);
DecodedImage decode_jpeg(Bytes data);
DecodedImage decode_tiff(Bytes data);
DecodedImage decode_webp(Bytes data);
DecodedImage decode_gif(Bytes data);
DecodedImage decode_exr(Bytes data);
DecodedImage decode_bmp(Bytes data);
DecodedImage decode_tga(Bytes data);
DecodedImage decode_hdr(Bytes data);
DecodedImage decode_qoi(Bytes data);
DecodedImage decode_ico(Bytes data);
DecodedImage decode_dds(Bytes data);

// "Failed to decode {format} image: {detail}"
[[noreturn]] void fail(const char* format, const std::string& detail);

}  // namespace dalvern::thelib::image::decoders
