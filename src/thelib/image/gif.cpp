// GIF decoding with giflib: the first frame, placed on the logical screen, which
// is transparent where the frame does not cover it. Always RGBA8.
#include "thelib/base/error.h"
#include "thelib/image/decoders.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dalvern::thelib::image::decoders {

using image::PixelLayout;

namespace {

// Read cursor over the file in memory, handed to giflib as its user data. read_func alone moves
// pos and never takes it past data.size(), so the subtraction there cannot wrap.
struct Reader {
    Bytes data;
    std::size_t pos = 0;
};

// giflib calls this for its input, already while DGifOpen runs. Near the end it copies what is
// left and returns the smaller count, then 0, which is how giflib learns that the data ran out.
int read_func(GifFileType* gif, GifByteType* buf, int len) {
    auto* r = static_cast<Reader*>(gif->UserData);
    if (len <= 0) return 0;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), r->data.size() - r->pos);
    std::memcpy(buf, r->data.data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

// Closes the giflib handle on every way out of decode_gif, including the exceptions thrown by
// fail_gif.
struct Gif {
    GifFileType* g = nullptr;
    ~Gif() {
        int err = 0;
        if (g) DGifCloseFile(g, &err);
    }
};

// GifErrorString returns null for a code it does not know, hence the fallback text.
[[noreturn]] void fail_gif(int code) {
    const char* text = GifErrorString(code);
    fail("GIF", text ? text : "unknown error");
}

}  // namespace

DecodedImage decode_gif(Bytes data) {
    Reader reader{data, 0};
    int err = 0;
    Gif gif;
    gif.g = DGifOpen(&reader, read_func, &err);
    if (!gif.g) fail_gif(err);

    // Kept outside the loop because the graphics control extension comes as a record of its own,
    // ahead of the frame it applies to.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.g, &type) == GIF_ERROR) fail_gif(gif.g->Error);
        if (type == TERMINATE_RECORD_TYPE) fail("GIF", "the file holds no image");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.g, &code, &ext) == GIF_ERROR) fail_gif(gif.g->Error);
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // An extension may span several sub-blocks. All must be consumed, up to the null that
            // ends them, before the next record type can be read.
            while (ext) {
                if (DGifGetExtensionNext(gif.g, &ext) == GIF_ERROR) fail_gif(gif.g->Error);
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif.g) == GIF_ERROR) fail_gif(gif.g->Error);
        const GifImageDesc& desc = gif.g->Image;
        // A frame's own colour table takes precedence over the global one.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif.g->SColorMap;
        if (!map || !map->Colors || map->ColorCount <= 0) fail("GIF", "no color map");
        if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0) fail("GIF", "invalid frame size");
        const auto fx = static_cast<std::uint32_t>(desc.Left), fy = static_cast<std::uint32_t>(desc.Top);
        const auto fw = static_cast<std::uint32_t>(desc.Width), fh = static_cast<std::uint32_t>(desc.Height);
        // The canvas grows when the frame reaches past the logical screen: a screen 10 wide with a
        // frame 5 wide at left 8 gives 13. Every row write below therefore stays inside the image.
        const std::uint32_t cw = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::max(gif.g->SWidth, 0)), fx + fw);
        const std::uint32_t ch = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::max(gif.g->SHeight, 0)), fy + fh);
        DecodedImage img = DecodedImage::allocate(cw, ch, PixelLayout::Rgba8);
        std::memset(img.data(), 0, img.size_bytes());
        std::vector<GifPixelType> line(fw);

        // Interlaced frames deliver their rows in four passes.
        std::vector<std::uint32_t> order;
        order.reserve(fh);
        if (desc.Interlace) {
            // For a frame of 10 rows the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
            static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (std::uint32_t y = kStart[pass]; y < fh; y += kStep[pass]) order.push_back(y);
        } else {
            for (std::uint32_t y = 0; y < fh; ++y) order.push_back(y);
        }
        for (std::uint32_t y : order) {
            if (DGifGetLine(gif.g, line.data(), static_cast<int>(fw)) == GIF_ERROR) fail_gif(gif.g->Error);
            std::uint8_t* d = img.row(fy + y) + static_cast<std::size_t>(fx) * 4;
            for (std::uint32_t x = 0; x < fw; ++x, d += 4) {
                const int idx = line[x];
                // With no transparent colour set, transparent is negative and matches no index. An
                // index beyond the colour table is skipped too, which keeps the lookup in bounds.
                if (idx == transparent || idx >= map->ColorCount) continue;  // stays transparent
                const GifColorType& c = map->Colors[idx];
                d[0] = c.Red, d[1] = c.Green, d[2] = c.Blue, d[3] = 255;
            }
        }
        // Returns after the first frame, so later frames are never read.
        return img;
    }
}

}  // namespace dalvern::thelib::image::decoders
