// TIFF decoding with libtiff, first image only. Grey and RGB files of 8 or 16
// bits and RGB files of 32-bit floats keep their samples, CMYK files of 8 or 16
// bits become RGB of the same depth; every other kind (palettes, 1 to 4 bits,
// YCbCr, separate planes, ...) goes through libtiff's RGBA reader and becomes
// 8-bit RGB or RGBA. Error and warning texts
// are caught per handle, so that parallel decodes never mix their messages.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"
#include "thelib/log/log.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

constexpr const char* kTarget = "dalvern::thelib::image_tiff";

// The in-memory file behind libtiff's callbacks, passed to them as the client handle. It also
// collects the error text, so one object serves one decode.
struct Source {
    Bytes data;
    // May lie beyond the end of the data after a seek; read_proc then returns 0 bytes.
    toff_t pos = 0;
    std::string error;
};

// A request that runs past the end gets the bytes that are left. The position is tested first,
// which keeps the subtraction below from wrapping.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
    auto* s = static_cast<Source*>(h);
    if (size <= 0 || s->pos >= s->data.size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<tmsize_t>(n);
}

// The file is opened for reading, so a write is reported as failed.
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<Source*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = s->pos;
    else if (whence == SEEK_END) base = s->data.size();
    // Rejects an offset whose sum with the base would wrap around to a small, seemingly valid
    // position.
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    s->pos = base + off;
    return s->pos;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }

// Gives libtiff the caller's bytes directly, so it can read them without copying through
// read_proc. The const_cast is needed for the callback's signature; the handle is opened
// read-only.
int map_proc(thandle_t h, void** base, toff_t* size) {
    auto* s = static_cast<Source*>(h);
    *base = const_cast<std::uint8_t*>(s->data.data());
    *size = s->data.size();
    return 1;
}

// Nothing to release: the mapped memory belongs to the caller of decode_tiff.
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* s = static_cast<Source*>(user);
    // The first message is kept and later ones are dropped. Text longer than the buffer is cut by
    // vsnprintf.
    if (s->error.empty()) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        s->error = module && *module ? std::string(module) + ": " + buf : std::string(buf);
    }
    return 1;  // handled: keep libtiff's global handler quiet
}

int on_warning(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
    // Checked first so that the message is not formatted when nobody will see it.
    if (log::enabled(log::Level::Debug, kTarget)) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        DV_DEBUG(kTarget, "libtiff warning: {}: {}", module ? module : "", buf);
    }
    return 1;
}

// Owns the open options. Allocation happens on construction and may leave a null pointer, which
// decode_tiff tests before use.
struct Options {
    TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
    ~Options() { TIFFOpenOptionsFree(o); }
};

// Closes the handle on each way out, including the exceptions thrown by a failing read.
struct Tiff {
    TIFF* t = nullptr;
    ~Tiff() {
        if (t) TIFFClose(t);
    }
};

struct TiffBuffer {
    void* p = nullptr;
    ~TiffBuffer() { _TIFFfree(p); }
};

// Prefers libtiff's own message, which names the actual problem, and uses the fallback when the
// handler has recorded none.
[[noreturn]] void fail_tiff(const Source& s, const char* fallback) {
    fail("TIFF", s.error.empty() ? std::string(fallback) : s.error);
}

// How the samples of a decoded row become the image's pixels.
enum class RowMode {
    Copy,        // as stored
    InvertGrey,  // min-is-white: the grey sample inverted, alpha kept
    FloatGrey,   // one float sample to three equal ones
    Cmyk,        // C, M, Y, K (and alpha) to R, G, B (and alpha)
};

// Each colour is (max - ink) * (max - K) / max, with kMax / 2 added to round to nearest. In 8
// bits, C 55 with K 155 gives (200 * 100 + 127) / 255 = 78 for red. Input advances by spp samples
// and output by 3 or 4.
template <typename T>
void cmyk_to_rgb(const T* s, T* d, std::size_t pixels, unsigned spp, bool alpha) {
    constexpr std::uint32_t kMax = sizeof(T) == 1 ? 255u : 65535u;
    const unsigned out = alpha ? 4 : 3;
    for (std::size_t i = 0; i < pixels; ++i, s += spp, d += out) {
        const std::uint64_t white = kMax - s[3];
        for (int c = 0; c < 3; ++c) d[c] = static_cast<T>(((kMax - s[c]) * white + kMax / 2) / kMax);
        // The fifth sample is copied unchanged; alpha is set when a pixel has five samples.
        if (alpha) d[3] = s[4];
    }
}

// Copies one decoded row of `pixels` pixels of `spp` samples into the image.
void store_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, unsigned spp, unsigned bps, RowMode mode,
               bool alpha) {
    switch (mode) {
        case RowMode::FloatGrey: {
            const auto* s = reinterpret_cast<const float*>(src);
            auto* d = reinterpret_cast<float*>(dst);
            // The output is three times as wide as the input: sample i fills floats 3i to 3i + 2.
            for (std::size_t i = 0; i < pixels; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
            return;
        }
        case RowMode::Cmyk:
            if (bps == 8) cmyk_to_rgb(src, dst, pixels, spp, alpha);
            else cmyk_to_rgb(reinterpret_cast<const std::uint16_t*>(src), reinterpret_cast<std::uint16_t*>(dst), pixels, spp, alpha);
            return;
        case RowMode::Copy:
        case RowMode::InvertGrey: break;
    }
    std::memcpy(dst, src, pixels * spp * (bps / 8));
    if (mode != RowMode::InvertGrey) return;
    if (bps == 8) {
        // Steps by whole pixels, so the grey sample changes and a following alpha does not: with
        // two samples, 30 and 200 become 225 and 200.
        for (std::size_t i = 0; i < pixels; ++i) dst[i * spp] = static_cast<std::uint8_t>(255 - dst[i * spp]);
    } else {
        auto* d = reinterpret_cast<std::uint16_t*>(dst);
        for (std::size_t i = 0; i < pixels; ++i) d[i * spp] = static_cast<std::uint16_t>(65535 - d[i * spp]);
    }
}

}  // namespace

// Opens the data as a TIFF, reads the tags that describe its samples and picks one of two paths.
// If a layout is found, tiles or scanlines are decoded and passed through store_row; otherwise
// libtiff converts the whole picture to RGBA words, which are then unpacked. Problems are reported
// by throwing, and the small owner structs release libtiff's resources.
DecodedImage decode_tiff(Bytes data) {
    // Declared before the handle so that it is destroyed after it: closing the TIFF may still call
    // back with this address.
    Source src{data, 0, {}};
    Options opts;
    if (!opts.o) throw Error(image::kOutOfMemoryMessage);
    TIFFOpenOptionsSetErrorHandlerExtR(opts.o, on_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.o, on_warning, &src);
    // Limits each single allocation inside libtiff, so sizes claimed by a damaged file cannot
    // request more than a decoded image may take.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.o, static_cast<tmsize_t>(image::kMaxDecodedBytes));
    Tiff tif;
    tif.t = TIFFClientOpenExt("image", "r", &src, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                              unmap_proc, opts.o);
    if (!tif.t) fail_tiff(src, "not a TIFF file");

    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif.t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.t, TIFFTAG_IMAGELENGTH, &h) || w == 0 ||
        h == 0)
        fail_tiff(src, "missing or invalid image size");
    // The reads below replace these with the file's values or with the defaults that the TIFF
    // format defines.
    std::uint16_t spp = 1, bps = 1, fmt = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(tif.t, TIFFTAG_PLANARCONFIG, &planar);
    // This tag has no default, so a file lacking it is judged by its sample count: three or more
    // means RGB, fewer means grey.
    if (!TIFFGetField(tif.t, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

    // Kinds whose samples are kept as they are.
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    // With one sample per pixel, separate planes and interleaved samples are stored alike.
    const bool contiguous = planar == PLANARCONFIG_CONTIG || spp == 1;
    const bool ints = fmt == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16);
    const bool floats = fmt == SAMPLEFORMAT_IEEEFP && bps == 32;
    std::uint16_t inkset = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif.t, TIFFTAG_INKSET, &inkset);
    // Separated files with another ink set are not CMYK, so they go to the RGBA reader.
    const bool cmyk = photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK;
    // Stays empty for kinds that the direct path does not handle, which selects the RGBA reader
    // further down.
    std::optional<PixelLayout> layout;
    // Inversion can take effect in the integer grey case alone, because the other branches require
    // a different photometric value. Min-is-white floats match no branch.
    RowMode mode = photometric == PHOTOMETRIC_MINISWHITE ? RowMode::InvertGrey : RowMode::Copy;
    // A second grey sample is taken as alpha.
    if (contiguous && grey && ints && (spp == 1 || spp == 2)) {
        layout = spp == 1 ? (bps == 8 ? PixelLayout::L8 : PixelLayout::L16) : (bps == 8 ? PixelLayout::La8 : PixelLayout::La16);
    } else if (contiguous && rgb && ints && (spp == 3 || spp == 4)) {
        layout = spp == 3 ? (bps == 8 ? PixelLayout::Rgb8 : PixelLayout::Rgb16)
                          : (bps == 8 ? PixelLayout::Rgba8 : PixelLayout::Rgba16);
    } else if (contiguous && rgb && floats && (spp == 3 || spp == 4)) {
        layout = spp == 3 ? PixelLayout::Rgb32F : PixelLayout::Rgba32F;
    } else if (contiguous && photometric == PHOTOMETRIC_MINISBLACK && floats && spp == 1) {
        layout = PixelLayout::Rgb32F;
        mode = RowMode::FloatGrey;
    } else if (contiguous && cmyk && ints && (spp == 4 || spp == 5)) {
        // libtiff's RGBA reader takes 8-bit CMYK only; this covers 16 bits too.
        layout = spp == 4 ? (bps == 8 ? PixelLayout::Rgb8 : PixelLayout::Rgb16)
                          : (bps == 8 ? PixelLayout::Rgba8 : PixelLayout::Rgba16);
        mode = RowMode::Cmyk;
    }

    if (layout) {
        DecodedImage img = DecodedImage::allocate(w, h, *layout);
        const bool alpha = image::has_alpha(*layout);
        if (TIFFIsTiled(tif.t)) {
            std::uint32_t tw = 0, th = 0;
            if (!TIFFGetField(tif.t, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif.t, TIFFTAG_TILELENGTH, &th) || tw == 0 ||
                th == 0)
                fail_tiff(src, "invalid tile size");
            const tmsize_t tile_size = TIFFTileSize(tif.t);
            const std::uint64_t src_px = static_cast<std::uint64_t>(spp) * (bps / 8);
            // The copy loop below steps through th rows of tw full pixels, so a smaller buffer
            // would be read past its end.
            if (tile_size <= 0 || static_cast<std::uint64_t>(tile_size) < static_cast<std::uint64_t>(tw) * th * src_px)
                fail_tiff(src, "invalid tile size");
            TiffBuffer buf{_TIFFmalloc(tile_size)};
            if (!buf.p) throw Error(image::kOutOfMemoryMessage);
            for (std::uint32_t ty = 0; ty < h; ty += th) {
                for (std::uint32_t tx = 0; tx < w; tx += tw) {
                    if (TIFFReadTile(tif.t, buf.p, tx, ty, 0, 0) < 0) fail_tiff(src, "cannot read tile");
                    // Tiles at the right and bottom edges are stored at full size with padding.
                    // For width 100 and tiles of 64, the second tile contributes 36 columns, while
                    // its rows are still 64 pixels apart in the buffer.
                    const std::uint32_t cols = std::min(tw, w - tx);
                    const std::uint32_t rows = std::min(th, h - ty);
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        const auto* s = static_cast<const std::uint8_t*>(buf.p) + static_cast<std::size_t>(r) * tw * src_px;
                        store_row(s, img.row(ty + r) + tx * img.pixel_bytes(), cols, spp, bps, mode, alpha);
                    }
                }
            }
        } else {
            const tmsize_t line = TIFFScanlineSize(tif.t);
            const std::uint64_t need = static_cast<std::uint64_t>(w) * spp * (bps / 8);
            // store_row reads `need` bytes from each line, so libtiff's line buffer must be at
            // least that long.
            if (line <= 0 || static_cast<std::uint64_t>(line) < need) fail_tiff(src, "invalid scanline size");
            TiffBuffer buf{_TIFFmalloc(line)};
            if (!buf.p) throw Error(image::kOutOfMemoryMessage);
            // Rows are requested in rising order because compressed strips are decoded forwards.
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif.t, buf.p, y, 0) < 0) fail_tiff(src, "cannot read scanline");
                store_row(static_cast<const std::uint8_t*>(buf.p), img.row(y), w, spp, bps, mode, alpha);
            }
        }
        return img;
    }

    // Everything else through the RGBA reader.
    char emsg[1024] = "";
    // Asks libtiff whether its RGBA reader can convert this kind of file before any pixel memory
    // is allocated; the reason for a refusal arrives in emsg.
    if (!TIFFRGBAImageOK(tif.t, emsg)) fail("TIFF", src.error.empty() ? std::string(emsg) : src.error);
    std::uint16_t extra = 0;
    std::uint16_t* extra_kinds = nullptr;
    TIFFGetFieldDefaulted(tif.t, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
    // Any extra sample makes the result RGBA, whatever kind the file declares for it.
    const bool alpha = extra > 0;
    // Checked at four bytes per pixel even for an RGB result, since the raster needs that much.
    image::check_decoded_size(w, h, 4);
    DecodedImage img = DecodedImage::allocate(w, h, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    image::Buffer raster;
    // An RGBA image has the raster's exact size, so libtiff can write straight into it. An RGB
    // image is smaller and needs the separate buffer below.
    std::uint8_t* rgba = img.data();
    if (!alpha) {
        raster = image::allocate_bytes(static_cast<std::size_t>(w) * h * 4);
        rgba = raster.get();
    }
    // Rows as stored, like the direct path above: asking for the file's own
    // orientation keeps libtiff from flipping them (the loader turns the picture
    // upright once, for every format alike).
    std::uint16_t stored = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.t, TIFFTAG_ORIENTATION, &stored);
    // Values outside the eight defined orientations are treated as top-left.
    if (stored < ORIENTATION_TOPLEFT || stored > ORIENTATION_LEFTBOT) stored = ORIENTATION_TOPLEFT;
    // The final 0 tells libtiff not to stop at the first read error.
    if (!TIFFReadRGBAImageOriented(tif.t, w, h, reinterpret_cast<std::uint32_t*>(rgba), stored, 0))
        fail_tiff(src, "cannot read image");
    // The raster holds one 32-bit word per pixel with R in the lowest byte.
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    const auto* words = reinterpret_cast<const std::uint32_t*>(rgba);
    if (alpha) {
        for (std::size_t i = 0; i < pixels; ++i) {
            // Read in full before the bytes are written, because source and destination are the
            // same four bytes here. The word 0x80030201 becomes 1, 2, 3, 128, whatever the
            // machine's byte order.
            const std::uint32_t v = words[i];
            std::uint8_t* d = img.data() + 4 * i;
            d[0] = static_cast<std::uint8_t>(TIFFGetR(v));
            d[1] = static_cast<std::uint8_t>(TIFFGetG(v));
            d[2] = static_cast<std::uint8_t>(TIFFGetB(v));
            d[3] = static_cast<std::uint8_t>(TIFFGetA(v));
        }
    } else {
        // Packs four-byte words into three-byte pixels, leaving out alpha. The words come from the
        // separate raster, so writing the image does not disturb them.
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint32_t v = words[i];
            std::uint8_t* d = img.data() + 3 * i;
            d[0] = static_cast<std::uint8_t>(TIFFGetR(v));
            d[1] = static_cast<std::uint8_t>(TIFFGetG(v));
            d[2] = static_cast<std::uint8_t>(TIFFGetB(v));
        }
    }
    return img;
}

}  // namespace dalvern::thelib::image::decoders
