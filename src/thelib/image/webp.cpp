// WebP decoding with libwebp: RGB8 or RGBA8 as the file declares alpha. An
// animated file gives its first frame, composed on its canvas.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

const char* status_text(VP8StatusCode code) {
    switch (code) {
        case VP8_STATUS_OK: return "ok";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "suspended";
        case VP8_STATUS_USER_ABORT: return "aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    }
    // Kept after the switch rather than in a default case, so a code with no case above still gets
    // a text.
    return "unknown error";
}

DecodedImage decode_animation(Bytes data) {
    WebPData wd{data.data(), data.size()};
    WebPAnimDecoderOptions opts;
    // Fills in the defaults, so it has to run before the fields below are set; it answers 0 when
    // the header and the linked library disagree on the ABI.
    if (!WebPAnimDecoderOptionsInit(&opts)) fail("WebP", "incompatible library version");
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    // Check the canvas size before the decoder allocates it.
    WebPDemuxer* demux = WebPDemux(&wd);
    if (!demux) fail("WebP", "invalid animation");
    const std::uint32_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    // Both sides are already copied out, and nothing guards the demuxer, so it goes before the
    // size check can throw.
    WebPDemuxDelete(demux);
    // 8 is two RGBA canvases at 4 bytes a pixel each.
    image::check_decoded_size(w, h, 8);  // the decoder keeps two canvases
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
    if (!dec) fail("WebP", "invalid animation");
    // Frees the decoder on each way out, including the throws below.
    struct Guard {
        WebPAnimDecoder* d;
        ~Guard() { WebPAnimDecoderDelete(d); }
    } guard{dec};
    WebPAnimInfo info;
    // The allocation and the copy below rely on w and h, so the decoder has to agree with the
    // sizes checked above.
    if (!WebPAnimDecoderGetInfo(dec, &info) || info.canvas_width != w || info.canvas_height != h)
        fail("WebP", "invalid animation");
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderHasMoreFrames(dec) || !WebPAnimDecoderGetNext(dec, &frame, &timestamp) || !frame)
        fail("WebP", "cannot decode the first frame");
    DecodedImage img = DecodedImage::allocate(w, h, PixelLayout::Rgba8);
    // The frame belongs to the decoder and is gone once the guard runs, hence the copy. Its rows
    // have no padding: a 100 by 50 canvas is 100 * 50 * 4 = 20000 bytes.
    std::memcpy(img.data(), frame, img.size_bytes());
    return img;
}

}  // namespace

DecodedImage decode_webp(Bytes data) {
    WebPBitstreamFeatures features;
    const VP8StatusCode st = WebPGetFeatures(data.data(), data.size(), &features);
    if (st != VP8_STATUS_OK) fail("WebP", status_text(st));
    // Branches off here because the one-shot decode calls below don't take animated files.
    if (features.has_animation) return decode_animation(data);
    if (features.width <= 0 || features.height <= 0) fail("WebP", "invalid image size");
    const auto w = static_cast<std::uint32_t>(features.width);
    const auto h = static_cast<std::uint32_t>(features.height);
    const bool alpha = features.has_alpha != 0;
    DecodedImage img = DecodedImage::allocate(w, h, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    // Writes straight into the image, using its own row stride. The call has to match the layout
    // chosen above, since RGBA writes 4 bytes a pixel and RGB 3.
    const std::uint8_t* ok =
        alpha ? WebPDecodeRGBAInto(data.data(), data.size(), img.data(), img.size_bytes(), static_cast<int>(img.row_bytes()))
              : WebPDecodeRGBInto(data.data(), data.size(), img.data(), img.size_bytes(), static_cast<int>(img.row_bytes()));
    if (!ok) fail("WebP", "bitstream error");
    return img;
}

}  // namespace dalvern::thelib::image::decoders
