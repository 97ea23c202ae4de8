// OpenEXR decoding (first part, its data window) into 32-bit float RGB or RGBA.
// Half, float and unsigned channels are all read as floats; a file with only a
// luminance channel gives equal R, G and B.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfRgbaFile.h>
#include <ImfVersion.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

// The file's bytes, copied out on every read. It does not offer itself as
// mapped memory: the library would then read an uncompressed line straight
// from it, and a line shorter than the data window is wide was read past the
// end of the file. Copied, the line lands in a buffer of the library's own,
// sized for the widest line.
class MemoryStream : public Imf::IStream {
public:
    explicit MemoryStream(Bytes data) : Imf::IStream("image"), data_(data) {}

    bool read(char c[], int n) override {
        check(n);
        std::memcpy(c, data_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::uint64_t>(n);
        return pos_ < data_.size();
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = pos; }
    void clear() override {}

private:
    void check(int n) const {
        if (n < 0 || pos_ > data_.size() || static_cast<std::uint64_t>(n) > data_.size() - pos_)
            throw IEX_NAMESPACE::InputExc("Unexpected end of file.");
    }

    Bytes data_;
    std::uint64_t pos_ = 0;
};

struct Window {
    std::uint32_t w, h;
};

Window window_of(const Imath::Box2i& dw) {
    const std::int64_t w = static_cast<std::int64_t>(dw.max.x) - dw.min.x + 1;
    const std::int64_t h = static_cast<std::int64_t>(dw.max.y) - dw.min.y + 1;
    if (w <= 0 || h <= 0) fail("EXR", "invalid data window");
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// Floor division and the matching remainder, as the format counts samples.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The bytes of line `y` of an uncompressed scanline image: every channel
// sampled on that line, with all its samples across the data window.
std::int64_t line_bytes(const Imf::Header& header, std::int64_t y) {
    const Imath::Box2i dw = header.dataWindow();
    std::int64_t bytes = 0;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
        const Imf::Channel& ch = c.channel();
        if (ch.xSampling < 1 || ch.ySampling < 1) return 0;  // the library refuses the header
        if (y - floor_div(y, ch.ySampling) * ch.ySampling != 0) continue;
        const std::int64_t samples = floor_div(dw.max.x, ch.xSampling) - floor_div(std::int64_t{dw.min.x} - 1, ch.xSampling);
        bytes += samples * (ch.type == Imf::HALF ? 2 : 4);
    }
    return bytes;
}

// An uncompressed line must hold the whole line: the library reads a short one
// to its full width all the same, from whatever follows it. Lines the offset
// table does not find are left to the library, which reports them.
void check_uncompressed_lines(Bytes data, std::uint64_t table, const Imf::Header& header) {
    const auto le = [&](std::uint64_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = bytes; i-- > 0;) v = v << 8 | data[at + static_cast<std::uint64_t>(i)];
        return v;
    };
    const Imath::Box2i dw = header.dataWindow();
    const std::int64_t lines = std::int64_t{dw.max.y} - dw.min.y + 1;
    for (std::int64_t i = 0; i < lines; ++i) {
        const std::uint64_t at = table + 8 * static_cast<std::uint64_t>(i);
        if (at > data.size() || data.size() - at < 8) return;
        const std::uint64_t offset = le(at, 8);
        if (offset > data.size() || data.size() - offset < 8) continue;
        const auto y = static_cast<std::int32_t>(le(offset, 4));
        const auto size = static_cast<std::int32_t>(le(offset + 4, 4));
        if (size < line_bytes(header, y)) fail("EXR", "a line holds fewer bytes than the data window is wide");
    }
}

// Luminance-chroma files need the library's RGBA conversion.
DecodedImage decode_luminance_chroma(MemoryStream& stream) {
    Imf::RgbaInputFile file(stream);
    const Imath::Box2i dw = file.dataWindow();
    const Window win = window_of(dw);
    const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
    image::check_decoded_size(win.w, win.h, sizeof(Imf::Rgba));
    DecodedImage img = DecodedImage::allocate(win.w, win.h, alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
    const std::size_t pixels = static_cast<std::size_t>(win.w) * win.h;
    std::unique_ptr<Imf::Rgba[]> halfs(new Imf::Rgba[pixels]);
    Imf::Rgba* origin = halfs.get() - dw.min.x - static_cast<std::ptrdiff_t>(dw.min.y) * win.w;
    file.setFrameBuffer(origin, 1, win.w);
    file.readPixels(dw.min.y, dw.max.y);
    auto* out = reinterpret_cast<float*>(img.data());
    const unsigned ch = alpha ? 4 : 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i * ch] = halfs[i].r;
        out[i * ch + 1] = halfs[i].g;
        out[i * ch + 2] = halfs[i].b;
        if (alpha) out[i * ch + 3] = halfs[i].a;
    }
    return img;
}

DecodedImage decode(Bytes data) {
    MemoryStream stream(data);
    if (data.size() >= 8) {
        // The size comes from the header alone, before the library sets up its
        // tables and buffers for the whole data window. (A bad magic number is
        // left for the library to report.)
        auto le32 = [&](std::size_t at) {
            return static_cast<int>(static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
                                    static_cast<std::uint32_t>(data[at + 2]) << 16 |
                                    static_cast<std::uint32_t>(data[at + 3]) << 24);
        };
        if (le32(0) == Imf::MAGIC) {
            int version = le32(4);
            stream.seekg(8);
            Imf::Header first;
            first.readFrom(stream, version);
            const Window win = window_of(first.dataWindow());
            image::check_decoded_size(win.w, win.h, 4 * sizeof(float));
            if (!Imf::isTiled(version) && !Imf::isMultiPart(version) && !Imf::isNonImage(version) &&
                first.compression() == Imf::NO_COMPRESSION)
                check_uncompressed_lines(data, stream.tellg(), first);
        }
        stream.seekg(0);
    }
    Imf::InputFile file(stream);
    const Imf::Header& header = file.header();
    const Imf::ChannelList& channels = header.channels();
    const bool has_r = channels.findChannel("R"), has_g = channels.findChannel("G"), has_b = channels.findChannel("B");
    const bool has_a = channels.findChannel("A") != nullptr;
    const bool has_y = channels.findChannel("Y") != nullptr;
    const bool chroma = channels.findChannel("RY") || channels.findChannel("BY");
    if (!has_r && !has_g && !has_b && !has_y) fail("EXR", "the file has no colour channels");
    if (!has_r && !has_g && !has_b && chroma) {
        stream.seekg(0);
        return decode_luminance_chroma(stream);
    }

    const Imath::Box2i dw = header.dataWindow();
    const Window win = window_of(dw);
    const PixelLayout layout = has_a ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
    DecodedImage img = DecodedImage::allocate(win.w, win.h, layout);
    const unsigned ch = has_a ? 4 : 3;
    const std::size_t xs = ch * sizeof(float), ys = xs * win.w;
    auto* base = reinterpret_cast<float*>(img.data());
    Imf::FrameBuffer fb;
    const bool grey = !has_r && !has_g && !has_b;
    if (grey) {
        fb.insert("Y", Imf::Slice::Make(Imf::FLOAT, base, dw, xs, ys));
    } else {
        fb.insert("R", Imf::Slice::Make(Imf::FLOAT, base, dw, xs, ys));
        fb.insert("G", Imf::Slice::Make(Imf::FLOAT, base + 1, dw, xs, ys));
        fb.insert("B", Imf::Slice::Make(Imf::FLOAT, base + 2, dw, xs, ys));
    }
    if (has_a) fb.insert("A", Imf::Slice::Make(Imf::FLOAT, base + 3, dw, xs, ys, 1, 1, 1.0));
    file.setFrameBuffer(fb);
    file.readPixels(dw.min.y, dw.max.y);
    if (grey) {
        const std::size_t pixels = static_cast<std::size_t>(win.w) * win.h;
        for (std::size_t i = 0; i < pixels; ++i) base[i * ch + 1] = base[i * ch + 2] = base[i * ch];
    }
    return img;
}

}  // namespace

DecodedImage decode_exr(Bytes data) {
    try {
        return decode(data);
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(image::kOutOfMemoryMessage);
    } catch (const std::exception& e) {
        fail("EXR", e.what());
    }
}

}  // namespace dalvern::thelib::image::decoders
