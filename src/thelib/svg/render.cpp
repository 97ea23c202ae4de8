// SVG to PNG in this process, with librsvg and cairo. Linked into the decoding
// worker (and the tests); the program renders through svg_to_png, which runs
// this in the worker.
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/image/limits.h"
#include "thelib/log/log.h"
#include "thelib/svg.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

namespace dalvern::thelib::svg {

namespace {

constexpr const char* kTarget = "dalvern::thelib::svg";
constexpr double kDpi = 96.0;
// cairo refuses image surfaces larger than this on either side.
constexpr std::uint32_t kMaxTile = 32767;
// A side of 536,870,912 pixels or more would need a row of 2^31 bytes.
constexpr std::uint32_t kMaxCanvasWidth = 536870911;

struct GObjectDeleter {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GErrorPtr {
    GError* e = nullptr;
    ~GErrorPtr() {
        if (e) g_error_free(e);
    }
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A length of the root element in pixels; percentages apply to `reference`.
double to_pixels(const RsvgLength& len, double reference) {
    switch (len.unit) {
        case RSVG_UNIT_PERCENT: return len.length * reference;
        case RSVG_UNIT_PX: return len.length;
        case RSVG_UNIT_EM: return len.length * 12.0;  // the default font size
        case RSVG_UNIT_EX: return len.length * 6.0;
        case RSVG_UNIT_IN: return len.length * kDpi;
        case RSVG_UNIT_CM: return len.length * kDpi / 2.54;
        case RSVG_UNIT_MM: return len.length * kDpi / 25.4;
        case RSVG_UNIT_PT: return len.length * kDpi / 72.0;
        case RSVG_UNIT_PC: return len.length * kDpi / 6.0;
    }
    return len.length;
}

// A side of the output in whole pixels: a fractional size is rounded up, so that
// the drawing's last partial row or column is kept; saturating at the top of the
// 32-bit range. What lies within single precision of a whole number is that
// number: librsvg keeps a percentage as a float, and 10% of 100 must stay 10.
std::uint32_t whole_pixels(double side) {
    if (!(side > 0)) return 0;
    const double up = std::ceil(side - side * 1e-7);
    if (up >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(up);
}

// Converts cairo's premultiplied native-endian ARGB words into straight R, G,
// B, A bytes, in place.
void unpremultiply(std::uint8_t* buf, std::size_t pixels) {
    auto* words = reinterpret_cast<std::uint32_t*>(buf);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t px = words[i];
        const unsigned a = px >> 24;
        std::uint8_t* d = buf + 4 * i;
        if (a == 0) {
            std::memset(d, 0, 4);
            continue;
        }
        unsigned r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
        if (a != 255) {
            r = std::min(255u, (r * 255 + a / 2) / a);
            g = std::min(255u, (g * 255 + a / 2) / a);
            b = std::min(255u, (b * 255 + a / 2) / a);
        }
        d[0] = static_cast<std::uint8_t>(r);
        d[1] = static_cast<std::uint8_t>(g);
        d[2] = static_cast<std::uint8_t>(b);
        d[3] = static_cast<std::uint8_t>(a);
    }
}

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(std::min(at, text.size())).starts_with(prefix);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of the attribute `name` on the document's root element, as written
// (no entity is expanded), or nullopt. The text has been parsed as XML already,
// so this scan only needs to find its way past what may come before the root.
std::optional<std::string_view> root_attribute(std::string_view text, std::string_view name) {
    std::size_t i = starts_with_at(text, 0, "\xEF\xBB\xBF") ? 3 : 0;
    for (;;) {
        while (i < text.size() && is_xml_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '<') return std::nullopt;
        if (starts_with_at(text, i, "<?")) {
            i = text.find("?>", i);
            if (i == std::string_view::npos) return std::nullopt;
            i += 2;
        } else if (starts_with_at(text, i, "<!--")) {
            i = text.find("-->", i);
            if (i == std::string_view::npos) return std::nullopt;
            i += 3;
        } else if (starts_with_at(text, i, "<!")) {
            // A document type declaration, with an internal subset in brackets.
            int depth = 0;
            char quote = 0;
            for (++i; i < text.size(); ++i) {
                const char c = text[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            if (i >= text.size()) return std::nullopt;
            ++i;
        } else {
            break;
        }
    }
    // The root's start tag: its name, then name="value" pairs up to > or />.
    ++i;
    while (i < text.size() && !is_xml_space(text[i]) && text[i] != '>' && text[i] != '/') ++i;
    for (;;) {
        while (i < text.size() && is_xml_space(text[i])) ++i;
        if (i >= text.size() || text[i] == '>' || text[i] == '/') return std::nullopt;
        const std::size_t name_at = i;
        while (i < text.size() && !is_xml_space(text[i]) && text[i] != '=') ++i;
        const std::string_view attr = text.substr(name_at, i - name_at);
        while (i < text.size() && is_xml_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') return std::nullopt;
        ++i;
        while (i < text.size() && is_xml_space(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
        const char quote = text[i++];
        const std::size_t end = text.find(quote, i);
        if (end == std::string_view::npos) return std::nullopt;
        if (attr == name) return text.substr(i, end - i);
        i = end + 1;
    }
}

// A length that starts with a number of zero or less ("-10", "0", "-2in"). librsvg
// drops such a width or height as if it were absent; the document has no valid
// size then.
bool non_positive_length(std::string_view value) {
    while (!value.empty() && is_xml_space(value.front())) value.remove_prefix(1);
    if (value.starts_with("+")) value.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    return ec == std::errc() && end != value.data() && !(v > 0);
}

bool is_gzip(std::string_view data) { return data.size() >= 2 && data[0] == '\x1f' && data[1] == '\x8b'; }

// The text of gzip-compressed SVG (an .svgz file): its first gzip member, as
// rsvg-convert reads it. Damaged or cut-short data is refused. Its size is
// bounded by the worker's memory limit.
std::string gunzip(std::string_view data) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT_MAX));
    std::string text;
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) text.resize(std::max<std::size_t>(64 << 10, text.size() * 2));
        zs.next_out = reinterpret_cast<Bytef*>(text.data() + done);
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(text.size() - done, UINT_MAX));
        const std::size_t room = zs.avail_out;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        done += room - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_OK) continue;
        // Z_BUF_ERROR with room left: the input ended before the stream did.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zs.avail_out != 0)
            throw Error("The compressed SVG cannot be unpacked: the data ends too early");
        throw Error(fmt::format("The compressed SVG cannot be unpacked: {}", zs.msg ? zs.msg : "damaged data"));
    }
    text.resize(done);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        throw Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

RenderResult render_png(std::string_view data, std::uint32_t width, std::uint32_t height,
                        const std::optional<std::string>& base_file) {
    std::string unpacked;
    if (is_gzip(data)) unpacked = gunzip(data);
    const std::string_view svg = is_gzip(data) ? std::string_view(unpacked) : data;
    // 1. Parse. Without a base file librsvg resolves no reference but `data:` URLs.
    GPtr<RsvgHandle> handle(rsvg_handle_new_with_flags(RSVG_HANDLE_FLAGS_NONE));
    if (!handle) throw Error(image::kOutOfMemoryMessage);
    rsvg_handle_set_dpi(handle.get(), kDpi);
    if (base_file) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(*base_file, ec);
        GPtr<GFile> file(g_file_new_for_path(ec ? base_file->c_str() : abs.c_str()));
        rsvg_handle_set_base_gfile(handle.get(), file.get());
    }
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr));
    {
        GErrorPtr err;
        if (!rsvg_handle_read_stream_sync(handle.get(), stream.get(), nullptr, &err.e))
            throw Error(fmt::format("SVG data parsing failed cause {}", err.e ? err.e->message : "unknown error"));
    }

    // 2. Document size and viewBox.
    gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
    RsvgLength len_w{}, len_h{};
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_w, &len_w, &has_h, &len_h, &has_vb, &vb);
    const bool vb_ok = has_vb && vb.width > 0 && vb.height > 0;
    if (!has_w) len_w = RsvgLength{1.0, RSVG_UNIT_PERCENT};
    if (!has_h) len_h = RsvgLength{1.0, RSVG_UNIT_PERCENT};
    double doc_w = to_pixels(len_w, vb_ok ? vb.width : 100.0);
    double doc_h = to_pixels(len_h, vb_ok ? vb.height : 100.0);
    // librsvg knows the root's font size for em and ex lengths.
    double px_w = 0, px_h = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &px_w, &px_h)) {
        doc_w = px_w;
        doc_h = px_h;
    }
    for (const char* side : {"width", "height"}) {
        const auto value = root_attribute(svg, side);
        if (value && non_positive_length(*value)) throw Error("SVG has an invalid size");
    }
    if (!(doc_w > 0) || !(doc_h > 0)) throw Error("SVG has an invalid size");

    // 3-5. Output size and scale. The document's size in pixels is the picture;
    // its viewBox is mapped onto that by the renderer, as preserveAspectRatio
    // says. A requested size scales the whole picture: both sides, each axis on
    // its own; one side, both axes alike, the other side following the
    // document's aspect ratio.
    double sx = 1.0, sy = 1.0;
    std::uint32_t out_w = whole_pixels(doc_w), out_h = whole_pixels(doc_h);
    if (width != 0 && height != 0) {
        out_w = width;
        out_h = height;
        sx = width / doc_w;
        sy = height / doc_h;
    } else if (width != 0) {
        sx = sy = width / doc_w;
        out_w = width;
        out_h = whole_pixels(doc_h * width / doc_w);
    } else if (height != 0) {
        sx = sy = height / doc_h;
        out_h = height;
        out_w = whole_pixels(doc_w * height / doc_h);
    }

    // 6. Canvas: fully transparent, at most 4 GiB; the pixel limit is checked
    // first, so a huge document is refused by the setting that bounds it.
    if (const std::uint64_t limit = image::pixel_limit(); limit != 0) image::limits::check_pixels(out_w, out_h, limit);
    if (out_w == 0 || out_h == 0 || out_w > kMaxCanvasWidth ||
        static_cast<std::uint64_t>(out_w) * out_h * 4 > 0xFFFFFFFFull)
        throw Error(kCanvasMessage);
    const std::size_t stride = static_cast<std::size_t>(out_w) * 4;
    std::unique_ptr<std::uint8_t, FreeDeleter> canvas(static_cast<std::uint8_t*>(std::calloc(out_h, stride)));
    if (!canvas) throw Error(kCanvasMessage);

    // 7. Draw, in tiles that cairo accepts, all sharing the one canvas.
    const RsvgRectangle viewport{0.0, 0.0, doc_w, doc_h};
    for (std::uint32_t y0 = 0; y0 < out_h; y0 += kMaxTile) {
        for (std::uint32_t x0 = 0; x0 < out_w; x0 += kMaxTile) {
            const int tw = static_cast<int>(std::min(kMaxTile, out_w - x0));
            const int th = static_cast<int>(std::min(kMaxTile, out_h - y0));
            std::uint8_t* origin = canvas.get() + y0 * stride + static_cast<std::size_t>(x0) * 4;
            cairo_surface_t* surface =
                cairo_image_surface_create_for_data(origin, CAIRO_FORMAT_ARGB32, tw, th, static_cast<int>(stride));
            if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
                cairo_surface_destroy(surface);
                throw Error(kCanvasMessage);
            }
            cairo_t* cr = cairo_create(surface);
            cairo_translate(cr, -static_cast<double>(x0), -static_cast<double>(y0));
            cairo_scale(cr, sx, sy);
            GErrorPtr err;
            // Content that cannot be drawn is left out; the rest of the drawing stands.
            if (!rsvg_handle_render_document(handle.get(), cr, &viewport, &err.e))
                DV_WARN(kTarget, "SVG rendering stopped early: {}", err.e ? err.e->message : "unknown error");
            const cairo_status_t status = cairo_status(cr);
            cairo_destroy(cr);
            cairo_surface_flush(surface);
            cairo_surface_destroy(surface);
            if (status == CAIRO_STATUS_NO_MEMORY) throw Error(kCanvasMessage);
        }
    }

    // 8. Encode.
    unpremultiply(canvas.get(), static_cast<std::size_t>(out_w) * out_h);
    RenderResult result;
    result.width = out_w;
    result.height = out_h;
    result.png = image::encode_png_rgba8(out_w, out_h, {canvas.get(), stride * out_h});
    return result;
}

}  // namespace dalvern::thelib::svg
