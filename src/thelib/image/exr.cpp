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

#include <cstring>
#include <exception>
#include <new>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

class MemoryStream : public Imf::IStream {
public:
    explicit MemoryStream(Bytes data) : Imf::IStream("image"), data_(data) {}

    bool read(char c[], int n) override {
        check(n);
        std::memcpy(c, data_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::uint64_t>(n);
        return pos_ < data_.size();
    }
    bool isMemoryMapped() const override { return true; }
    char* readMemoryMapped(int n) override {
        check(n);
        char* p = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data_.data())) + pos_;
        pos_ += static_cast<std::uint64_t>(n);
        return p;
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
