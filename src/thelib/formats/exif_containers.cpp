/*
 * Walks the segments, chunks or boxes of an image until the EXIF block turns up, and returns the
 * range holding its TIFF data as a Source of its own. The four finders don't depend on one another
 * and keep no state between calls. JPEG, PNG and WebP need one forward pass. HEIF takes two
 * lookups in the meta box, from item type to item ID in iinf and from ID to extents in iloc,
 * before the item's bytes can be gathered. A container without EXIF and a container with a broken
 * structure give different error messages.
 */
#include "thelib/formats/exif_containers.h"

#include "thelib/base/error.h"
#include "thelib/formats/exif_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace dalvern::thelib::exif::containers {

using namespace bytes;

namespace {

// Largest EXIF block copied into memory (HEIF items in several pieces, or the
// meta box); real ones are a few tens of kilobytes.
constexpr std::uint64_t kMaxInMemory = 64ull << 20;

// Goes through std::uint8_t because plain char may be signed: a 0xFF byte would then be -1 and
// never equal 0xFF in the marker tests. The caller checks that pos is below the size.
std::uint8_t byte_at(const Source& src, std::uint64_t pos) {
    char b;
    src.read_at(pos, &b, 1);
    return static_cast<std::uint8_t>(b);
}

// For a structure that was readable but holds no EXIF; damaged data throws an "Invalid ..."
// message instead. Being noreturn, it lets callers use an optional right after the test that calls
// it.
[[noreturn]] void no_exif(const char* container) { throw Error(fmt::format("No Exif data found in {}", container)); }

std::shared_ptr<const Source> slice(const std::shared_ptr<const Source>& src, std::uint64_t start,
                                    std::uint64_t length) {
    return std::make_shared<SliceSource>(src, start, length);
}

}  // namespace

// Steps from marker to marker using the segment lengths. The two SOI bytes are skipped unread, so
// the format must be settled before the call.
std::shared_ptr<const Source> find_in_jpeg(const std::shared_ptr<const Source>& src) {
    const std::uint64_t size = src->size();
    std::uint64_t pos = 2;  // after SOI
    for (;;) {
        if (pos >= size) no_exif("JPEG");
        // A segment's length must lead exactly to the next 0xFF. Any number of further 0xFF bytes
        // may follow it as padding, and the first other byte is the marker code.
        if (byte_at(*src, pos) != 0xFF) throw Error("Invalid JPEG data: marker expected");
        while (pos < size && byte_at(*src, pos) == 0xFF) ++pos;  // fill bytes
        if (pos >= size) no_exif("JPEG");
        // The increment leaves pos on the length field, which the checks and offsets below count
        // from.
        const std::uint8_t marker = byte_at(*src, pos++);
        // Entropy-coded data after the scan header has no segment lengths to follow, so the search
        // has to end here.
        if (marker == 0xD9 || marker == 0xDA) no_exif("JPEG");               // EOI, or the scan begins
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0x00) throw Error("Invalid JPEG data: marker expected");
        if (!fits(pos, 2, size)) throw Error("Invalid JPEG data: truncated segment");
        char len_bytes[2];
        src->read_at(pos, len_bytes, 2);
        const std::uint16_t len = be16(len_bytes);
        // The length counts its own two bytes, so 0 or 1 is impossible, and a 0 would leave pos
        // where it is.
        if (len < 2) throw Error("Invalid JPEG data: bad segment length");
        if (!fits(pos, len, size)) throw Error("Invalid JPEG data: truncated segment");
        // Other data, such as XMP, also travels in APP1, so the six-byte identifier decides and a
        // segment without it is stepped over. With len 258, two length bytes and six identifier
        // bytes come off, leaving 250 bytes of TIFF data at pos + 8. A len of exactly 8 gives an
        // empty slice.
        if (marker == 0xE1 && len >= 8 && src->read_string(pos + 2, 6) == std::string_view("Exif\0\0", 6))
            return slice(src, pos + 8, len - 8u);
        pos += len;
    }
}

// Steps over chunks laid out as length, type, data and CRC. The CRC has to be present but is not
// verified, and the eight signature bytes are skipped unread.
std::shared_ptr<const Source> find_in_png(const std::shared_ptr<const Source>& src) {
    const std::uint64_t size = src->size();
    std::uint64_t pos = 8;  // after the signature
    for (;;) {
        if (pos >= size) no_exif("PNG");
        if (!fits(pos, 8, size)) throw Error("Invalid PNG data: truncated chunk");
        const std::string head = src->read_string(pos, 8);
        const std::uint32_t len = be32(head.data());
        // PNG limits chunk lengths to 31 bits.
        if (len > 0x7FFFFFFFu) throw Error("Invalid PNG data: bad chunk length");
        if (!fits(pos + 8, std::uint64_t{len} + 4, size)) throw Error("Invalid PNG data: truncated chunk");
        const std::string_view type(head.data() + 4, 4);
        if (type == "eXIf") return slice(src, pos + 8, len);
        if (type == "IEND") no_exif("PNG");
        // The 12 is length, type and CRC together: an IHDR chunk at 8 with 13 data bytes puts the
        // next chunk at 8 + 12 + 13 = 33.
        pos += 12 + std::uint64_t{len};
    }
}

// RIFF chunks have a little-endian length after the type, the reverse of PNG's order. The size in
// the RIFF header leaves out its own first eight bytes, hence the 8 added to it below; a header
// claiming more than the source holds is cut to the real size.
std::shared_ptr<const Source> find_in_webp(const std::shared_ptr<const Source>& src) {
    const std::uint64_t size = src->size();
    const std::string riff = src->read_string(0, 12);
    // Chunks end with the RIFF data; bytes after it are not looked at.
    const std::uint64_t end = std::min<std::uint64_t>(size, 8 + std::uint64_t{le32(riff.data() + 4)});
    std::uint64_t pos = 12;
    for (;;) {
        if (pos >= end) no_exif("WebP");
        if (!fits(pos, 8, end)) throw Error("Invalid WebP data: truncated chunk");
        const std::string head = src->read_string(pos, 8);
        const std::uint32_t len = le32(head.data() + 4);
        if (!fits(pos + 8, len, end)) throw Error("Invalid WebP data: truncated chunk");
        if (std::string_view(head.data(), 4) == "EXIF") {
            // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF data.
            if (len >= 6 && src->read_string(pos + 8, 6) == std::string_view("Exif\0\0", 6))
                return slice(src, pos + 14, len - 6u);
            return slice(src, pos + 8, len);
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk with len 5
        // takes 8 + 5 + 1 = 14 bytes. If the final pad byte is absent, pos ends up one past end,
        // which the >= test at the top still catches.
        pos += 8 + std::uint64_t{len} + (len & 1u);
    }
}

// One ISO base media box inside a buffer: [body, end) relative to the buffer.
struct Box {
    // A view into the buffer given to box_at, so a Box must not outlive that buffer.
    std::string_view type;
    std::uint64_t body = 0;
    std::uint64_t end = 0;
};

// Reads the box header at `pos` of a memory buffer ending at `limit`.
Box box_at(std::string_view data, std::uint64_t pos, std::uint64_t limit) {
    // Accepts the three ISO size forms: a plain 32-bit size, 1 for a 64-bit size after the type,
    // and 0 for a box running to limit. The returned end is at least eight bytes past pos, so
    // loops that continue from it always advance.
    if (!fits(pos, 8, limit)) throw Error("Invalid HEIF data: truncated box");
    Box box;
    const std::uint64_t size32 = be32(data.data() + pos);
    box.type = data.substr(pos + 4, 4);
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    if (size32 == 1) {
        if (!fits(pos, 16, limit)) throw Error("Invalid HEIF data: truncated box");
        size = be64(data.data() + pos + 8);
        header = 16;
    } else if (size32 == 0) {
        size = limit - pos;
    }
    // The size includes the header. Without this test a size of 0 to 7 in the 64-bit form, for
    // example, would put end before body.
    if (size < header) throw Error("Invalid HEIF data: bad box size");
    if (!fits(pos, size, limit)) throw Error("Invalid HEIF data: truncated box");
    box.body = pos + header;
    box.end = pos + size;
    return box;
}

// A cursor over a box body that refuses to read past its end.
class BoxReader {
public:
    // The range [pos, end) must already lie inside data, as box_at ensures; later reads are
    // checked only against end. The what text is kept as a pointer, so it must outlive the reader;
    // string literals do.
    BoxReader(std::string_view data, std::uint64_t pos, std::uint64_t end, const char* what)
        : data_(data), pos_(pos), end_(end), what_(what) {}
    std::uint64_t pos() const { return pos_; }
    // Reads a big-endian number of up to eight bytes. Asking for 0 bytes gives 0 and does not
    // move, which lets locate_item read absent iloc fields without special cases.
    std::uint64_t uint(unsigned bytes) {
        if (!fits(pos_, bytes, end_)) throw Error(fmt::format("Invalid HEIF data: truncated {} box", what_));
        std::uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
        pos_ += bytes;
        return v;
    }
    std::string_view bytes(unsigned n) {
        if (!fits(pos_, n, end_)) throw Error(fmt::format("Invalid HEIF data: truncated {} box", what_));
        auto v = data_.substr(pos_, n);
        pos_ += n;
        return v;
    }

private:
    std::string_view data_;
    std::uint64_t pos_;
    std::uint64_t end_;
    const char* what_;
};

// Returns the ID of the first item of type "Exif", or nothing if there is none. Child boxes other
// than infe are passed over.
std::optional<std::uint32_t> exif_item_id(std::string_view meta, const Box& iinf) {
    BoxReader r(meta, iinf.body, iinf.end, "iinf");
    const auto version = r.uint(1);
    r.uint(3);
    r.uint(version == 0 ? 2 : 4);  // entry count: the boxes that follow are walked instead
    for (std::uint64_t pos = r.pos(); pos < iinf.end;) {
        const Box infe = box_at(meta, pos, iinf.end);
        pos = infe.end;
        if (infe.type != "infe") continue;
        BoxReader e(meta, infe.body, infe.end, "infe");
        const auto v = e.uint(1);
        e.uint(3);
        if (v < 2) continue;  // no item type before version 2
        // Version 2 entries have a 16-bit item ID and later ones a 32-bit ID. A wrong width would
        // shift the type field that is read after it.
        const auto id = static_cast<std::uint32_t>(e.uint(v == 2 ? 2 : 4));
        e.uint(2);  // protection index
        if (e.bytes(4) == "Exif") return id;
    }
    return std::nullopt;
}

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct ItemLocation {
    unsigned construction_method = 0;
    std::vector<Extent> extents;
};

// Finds the first iloc entry for the item. Entries carry no length of their own, so the fields of
// entries for other items must also be read to reach the next one.
std::optional<ItemLocation> locate_item(std::string_view meta, const Box& iloc, std::uint32_t item) {
    BoxReader r(meta, iloc.body, iloc.end, "iloc");
    const auto version = r.uint(1);
    r.uint(3);
    if (version > 2) throw Error(fmt::format("Invalid HEIF data: unsupported iloc version {}", version));
    const auto sizes = r.uint(1);
    const auto sizes2 = r.uint(1);
    // Two field widths share a byte: 0x48 means 4-byte offsets and 8-byte lengths. A width of 0
    // means the field is absent and counts as 0.
    const unsigned offset_size = static_cast<unsigned>(sizes >> 4);
    const unsigned length_size = static_cast<unsigned>(sizes & 15);
    const unsigned base_offset_size = static_cast<unsigned>(sizes2 >> 4);
    // Version 0 has no extent index, so its low four bits are ignored and not taken as a width.
    const unsigned index_size = version == 0 ? 0 : static_cast<unsigned>(sizes2 & 15);
    for (unsigned s : {offset_size, length_size, base_offset_size, index_size})
        if (s != 0 && s != 4 && s != 8) throw Error("Invalid HEIF data: bad field size in iloc box");
    const auto count = r.uint(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        ItemLocation loc;
        const auto id = r.uint(version < 2 ? 2 : 4);
        if (version >= 1) loc.construction_method = static_cast<unsigned>(r.uint(2) & 15);
        r.uint(2);  // data reference index
        const auto base = r.uint(base_offset_size);
        const auto extents = r.uint(2);
        for (std::uint64_t k = 0; k < extents; ++k) {
            r.uint(index_size);
            Extent x;
            const auto off = r.uint(offset_size);
            // Both values can be 64 bits wide. A wrapped sum would be a small offset that passes
            // the later bounds check and points at the wrong bytes.
            if (off > std::numeric_limits<std::uint64_t>::max() - base)
                throw Error("Invalid HEIF data: bad extent in iloc box");
            x.offset = base + off;
            x.length = r.uint(length_size);
            if (id == item) loc.extents.push_back(x);
        }
        if (id == item) return loc;
    }
    return std::nullopt;
}

std::shared_ptr<const Source> find_in_heif(const std::shared_ptr<const Source>& src) {
    const std::uint64_t size = src->size();
    // The top-level boxes, up to meta.
    std::string meta;
    for (std::uint64_t pos = 0;;) {
        if (pos >= size) no_exif("HEIF");
        if (!fits(pos, 8, size)) throw Error("Invalid HEIF data: truncated box");
        // Sixteen bytes cover the long header form too; a short box at the very end of the file
        // may have fewer, so the read is cut to what is left.
        const std::string head = src->read_string(pos, std::min<std::uint64_t>(16, size - pos));
        std::uint64_t box_size = be32(head.data());
        std::uint64_t header = 8;
        if (box_size == 1) {
            if (head.size() < 16) throw Error("Invalid HEIF data: truncated box");
            box_size = be64(head.data() + 8);
            header = 16;
        } else if (box_size == 0) {
            box_size = size - pos;
        }
        if (box_size < header) throw Error("Invalid HEIF data: bad box size");
        if (!fits(pos, box_size, size)) throw Error("Invalid HEIF data: truncated box");
        if (std::string_view(head.data() + 4, 4) == "meta") {
            // The size comes from the file, so it is limited before that much memory is allocated.
            if (box_size - header > kMaxInMemory) throw Error("Invalid HEIF data: meta box too large");
            meta = src->read_string(pos + header, static_cast<std::size_t>(box_size - header));
            break;
        }
        pos += box_size;
    }

    // meta is a full box: version and flags, then its children.
    if (meta.size() < 4) throw Error("Invalid HEIF data: truncated meta box");
    // The children may come in any order, so they are collected first and used afterwards. Of
    // several boxes of one type the first counts.
    std::optional<Box> iinf, iloc, idat;
    for (std::uint64_t pos = 4; pos < meta.size();) {
        const Box b = box_at(meta, pos, meta.size());
        pos = b.end;
        if (b.type == "iinf" && !iinf)
            iinf = b;
        else if (b.type == "iloc" && !iloc)
            iloc = b;
        else if (b.type == "idat" && !idat)
            idat = b;
    }
    if (!iinf) no_exif("HEIF");
    const auto item = exif_item_id(meta, *iinf);
    if (!item) no_exif("HEIF");
    if (!iloc) throw Error("Invalid HEIF data: no location for the Exif item");
    const auto loc = locate_item(meta, *iloc, *item);
    if (!loc || loc->extents.empty()) throw Error("Invalid HEIF data: no location for the Exif item");

    // Where the extents point: the file (method 0) or the idat box (method 1).
    std::shared_ptr<const Source> base;
    if (loc->construction_method == 0) {
        base = src;
    } else if (loc->construction_method == 1) {
        if (!idat) throw Error("Invalid HEIF data: missing idat box");
        // Offsets of method 1 count from the start of the idat body, so a source holding just that
        // body lets the code below treat both methods alike.
        base = std::make_shared<MemorySource>(meta.substr(idat->body, idat->end - idat->body));
    } else {
        throw Error(fmt::format("Invalid HEIF data: unsupported construction method {}", loc->construction_method));
    }
    const std::uint64_t base_size = base->size();
    std::shared_ptr<const Source> item_data;
    if (loc->extents.size() == 1) {
        const Extent& x = loc->extents.front();
        // A single extent of length 0 stands for everything from its offset to the end of the
        // base. An offset past the end keeps length 0 and is rejected by the check that follows.
        const std::uint64_t len = x.length == 0 && x.offset <= base_size ? base_size - x.offset : x.length;
        if (!fits(x.offset, len, base_size)) throw Error("Invalid HEIF data: Exif item lies past the end of the data");
        item_data = slice(base, x.offset, len);
    } else {
        std::string joined;
        for (const Extent& x : loc->extents) {
            if (!fits(x.offset, x.length, base_size))
                throw Error("Invalid HEIF data: Exif item lies past the end of the data");
            // joined never exceeds the limit, so the subtraction can't go below zero, and
            // comparing this way avoids a sum that could overflow.
            if (x.length > kMaxInMemory - joined.size()) throw Error("Invalid HEIF data: Exif item too large");
            joined += base->read_string(x.offset, static_cast<std::size_t>(x.length));
        }
        item_data = std::make_shared<MemorySource>(std::move(joined));
    }
    // The item begins with the offset of the TIFF header after these four bytes.
    if (item_data->size() < 4) throw Error("Invalid HEIF data: bad Exif item header");
    char off_bytes[4];
    item_data->read_at(0, off_bytes, 4);
    // An offset of 0 puts the TIFF header at 4; an offset of 6, leaving room for "Exif\0\0", puts
    // it at 10. The sum is 64 bits wide, so even the largest offset doesn't wrap before the check.
    const std::uint64_t tiff_at = 4 + std::uint64_t{be32(off_bytes)};
    if (tiff_at > item_data->size()) throw Error("Invalid HEIF data: bad Exif item header");
    return slice(item_data, tiff_at, item_data->size() - tiff_at);
}

// Brands are compared whole and case-sensitively. The list covers the AVIF brands as well, since
// those files use the same box layout.
bool is_heif_brand(std::string_view brand) {
    static constexpr std::string_view kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                   "mif1", "mif2", "msf1", "avif", "avis"};
    return std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands);
}

}  // namespace dalvern::thelib::exif::containers
