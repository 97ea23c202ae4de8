/*
 * Builds TIFF blocks and JPEG, PNG, WebP and HEIF files byte by byte in memory, runs the exif
 * reader over them and compares the rendered text. The usual path is dated for a small TIFF with a
 * date, a container builder around it, mem to make a source, and date_of or error_of to reduce the
 * outcome to one string. Offsets inside a TIFF are chosen by hand, and many failure cases patch
 * single bytes of a valid block, so a change to its layout moves the places they patch. The last
 * tests read through exif::FileSource from real files.
 */
#include "thelib/formats/exif.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace exif = dalvern::thelib::exif;
using dalvern::Error;
using exif::Dir;
using exif::In;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Builders for TIFF structures and the containers around them

// One directory entry: the 4-byte value field holds `value` (an offset or a
// number) or, when `inline_bytes` is set, those bytes.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    // Counts values of the type, not bytes: three RATIONAL values take 24 bytes.
    std::uint32_t count;
    std::uint32_t value = 0;
    std::optional<std::string> inline_bytes = std::nullopt;
};

// A TIFF block whose pieces are placed at offsets the test chooses.
class Tiff {
public:
    // Writes the 8-byte header: byte order mark, the number 42 and the offset of IFD0. The default
    // of 8 puts IFD0 right behind the header; another value writes just the pointer, which lets a
    // test aim it at nothing. The s suffix keeps the NUL inside the literals.
    explicit Tiff(bool le = false, std::uint32_t ifd0 = 8) : le_(le) {
        put(0, le ? "II*\0"s : "MM\0*"s);
        put32(4, ifd0);
    }
    // Lays out a directory as a 2-byte count, 12 bytes per entry and the 4-byte offset of the next
    // directory, so n entries take 6 + 12n bytes. Nothing checks for overlaps, so the caller must
    // space the offsets; a later write replaces earlier bytes.
    Tiff& ifd(std::uint32_t at, const std::vector<Entry>& entries, std::uint32_t next = 0) {
        put16(at, static_cast<std::uint16_t>(entries.size()));
        std::uint32_t pos = at + 2;
        for (const auto& e : entries) {
            put16(pos, e.tag);
            put16(pos + 2, e.type);
            put32(pos + 4, e.count);
            // Inline bytes go in as they stand, in either byte order, and are cut or zero-filled
            // to the 4 bytes of the field: "N" with its NUL gets two more zeros.
            if (e.inline_bytes)
                put(pos + 8, e.inline_bytes->substr(0, 4) +
                                 std::string(4 - std::min<std::size_t>(4, e.inline_bytes->size()), '\0'));
            else
                put32(pos + 8, e.value);
            pos += 12;
        }
        put32(pos, next);
        return *this;
    }
    Tiff& put(std::uint32_t at, const std::string& bytes) {
        // The block grows on demand and gaps are filled with zeros. It never shrinks here, so
        // patching bytes in the middle leaves its length alone.
        if (data_.size() < at + bytes.size()) data_.resize(at + bytes.size());
        data_.replace(at, bytes.size(), bytes);
        return *this;
    }
    Tiff& put16(std::uint32_t at, std::uint16_t v) {
        return put(at, le_ ? std::string{char(v & 0xFF), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xFF)});
    }
    Tiff& put32(std::uint32_t at, std::uint32_t v) {
        std::string b(4, '\0');
        // The byte with weight 256^i lands at index i in little-endian order and at 3 - i in
        // big-endian order.
        for (int i = 0; i < 4; ++i) b[le_ ? i : 3 - i] = char((v >> (8 * i)) & 0xFF);
        return put(at, b);
    }
    Tiff& truncate(std::size_t size) {
        data_.resize(size);
        return *this;
    }
    const std::string& bytes() const { return data_; }

private:
    bool le_;
    std::string data_;
};

constexpr std::uint16_t kDate = 0x9003;
// 19 characters and the terminating NUL make the 20 bytes that the entries give as their count;
// without the s suffix the NUL would be lost.
const std::string kDateValue = "2024:05:04 13:02:01\0"s;

// IFD0 at 8 pointing at an Exif IFD at 26 that holds the date (at 44).
Tiff dated(bool le = false) {
    Tiff t(le);
    // IFD0 takes 18 bytes from 8 to 26, the Exif directory 18 more up to 44, and the date ends the
    // block at 64. Tests patch this layout by number: offset 22 is the next-directory field of
    // IFD0, 26 the entry count of the Exif directory, and 36 the value offset of the date.
    t.ifd(8, {{0x8769, exif::kLong, 1, 26}}).ifd(26, {{kDate, exif::kAscii, 20, 44}}).put(44, kDateValue);
    return t;
}

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }

std::string jpeg_segment(unsigned char marker, const std::string& payload) {
    // The length counts its own two bytes but not the marker, so the payload "scan" is stored with
    // length 6.
    return "\xFF"s + char(marker) + be16(static_cast<std::uint16_t>(payload.size() + 2)) + payload;
}
std::string jpeg(const std::string& tiff) {
    // The JFIF segment in front makes the reader step over a segment before it meets the Exif one.
    // The s suffixes matter, as both payloads contain NUL bytes.
    return "\xFF\xD8"s + jpeg_segment(0xE0, "JFIF\0\1\1\0\0\1\0\1\0\0"s) + jpeg_segment(0xE1, "Exif\0\0"s + tiff) +
           jpeg_segment(0xDA, "scan") + "\xFF\xD9"s;
}
std::string png_chunk(const std::string& type, const std::string& data) {
    // The length counts the data alone, not the type or the trailing four bytes. Those are fixed
    // text, not a computed checksum, so the PNG cases hold only while the reader does not verify
    // it.
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + "CRC!";
}
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";
std::string webp(const std::vector<std::pair<std::string, std::string>>& chunks) {
    std::string body = "WEBP";
    for (const auto& [type, data] : chunks) {
        body += type + le32(static_cast<std::uint32_t>(data.size())) + data;
        // Chunks start at even offsets. The padding byte is not part of the chunk's own length but
        // does count in the RIFF size: "odd" is stored with length 3 and takes 4 bytes.
        if (data.size() % 2) body += '\0';
    }
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string box(const std::string& type, const std::string& body) {
    // The size includes the 8 bytes of size and type, so a body of one byte gives 9.
    return be32(static_cast<std::uint32_t>(body.size() + 8)) + type + body;
}
std::string full_box(const std::string& type, unsigned version, const std::string& body) {
    // The version byte is followed by three flag bytes, all zero.
    return box(type, std::string{char(version), 0, 0, 0} + body);
}
std::string infe(std::uint16_t id, const std::string& type) {
    // A version 2 entry: item id, protection index 0, the four-character type and an empty name.
    return full_box("infe", 2, be16(id) + be16(0) + type + "\0"s);
}
// An ISO base media file: ftyp, meta (hdlr, iinf, iloc v1 for the given items,
// optional idat) and an mdat holding `mdat`. Items: id, type, construction method,
// extents as (offset, length) with offsets relative to the mdat payload for
// method 0 (fixed up here) or to idat for method 1.
struct Item {
    std::uint16_t id;
    std::string type;
    unsigned method;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
    // When false, the item is still listed in iinf but gets no entry in iloc, which leads to the
    // "no location" error.
    bool in_iloc = true;
};
std::string heif(const std::vector<Item>& items, const std::string& mdat, const std::string& idat = "",
                 const std::string& brand = "heic") {
    const std::string ftyp = box("ftyp", brand + be32(0) + "mif1" + brand);
    std::string infes;
    for (const auto& it : items) infes += infe(it.id, it.type);
    const std::string iinf = full_box("iinf", 0, be16(static_cast<std::uint16_t>(items.size())) + infes);
    // The extents hold offsets from the start of the file, which depend on the size of the meta
    // box that contains them. The box is therefore built twice: once with 0 to measure it, then
    // with the real position. This works because offsets are written with a fixed width of 4
    // bytes, so both builds have the same length.
    auto meta_for = [&](std::uint32_t mdat_payload_at) {
        std::string locs;
        std::uint16_t located = 0;
        for (const auto& it : items) {
            if (!it.in_iloc) continue;
            // Counts the items really written, since iloc states its own number and that can be
            // lower than the one in iinf.
            ++located;
            // The order is item id, construction method, data reference index 0 and number of
            // extents. There is no base offset field, because the size given for it below is 0.
            locs += be16(it.id) + be16(static_cast<std::uint16_t>(it.method)) + be16(0) +
                    be16(static_cast<std::uint16_t>(it.extents.size()));
            for (const auto& [off, len] : it.extents)
                locs += be32(it.method == 0 ? off + mdat_payload_at : off) + be32(len);
        }
        // The first byte holds two 4-bit sizes: 4 bytes for each extent offset and 4 for each
        // length, matching the be32 calls above. The second says that base offset and index are
        // absent.
        const std::string iloc = full_box("iloc", 1, "\x44\x00"s + be16(located) + locs);
        std::string children = full_box("hdlr", 0, be32(0) + "pict" + std::string(12, '\0') + "\0"s) + iinf + iloc;
        if (!idat.empty()) children += box("idat", idat);
        return full_box("meta", 0, children);
    };
    const std::uint32_t meta_size = static_cast<std::uint32_t>(meta_for(0).size());
    // The 8 added bytes are the header of the mdat box, so the offsets start at its payload.
    const std::uint32_t mdat_payload_at = static_cast<std::uint32_t>(ftyp.size()) + meta_size + 8;
    return ftyp + meta_for(mdat_payload_at) + box("mdat", mdat);
}
// The Exif item's payload: the offset of the TIFF header, then the TIFF data.
std::string exif_item(const std::string& tiff, std::uint32_t skip = 0) {
    // With skip 6 the item starts with the number 6 and six filler bytes, so a reader that ignored
    // the offset would look for the TIFF header in the filler.
    return be32(skip) + std::string(skip, 'x') + tiff;
}

std::shared_ptr<const exif::Source> mem(const std::string& bytes) {
    return std::make_shared<exif::MemorySource>(bytes);
}

std::string error_of(const std::string& bytes) {
    // The parsed data is thrown away, as just the failure matters. Input that is accepted gives
    // the no-error text and so fails a comparison with a message.
    try {
        exif::read_from_container(mem(bytes));
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The primary image's DateTimeOriginal as displayed, or the error text.
std::string date_of(const std::string& bytes) {
    try {
        const auto data = exif::read_from_container(mem(bytes));
        // Looks in the Exif directory of the primary image alone. A date stored elsewhere gives
        // the no-field text, which keeps a missing field apart from a reader error.
        const auto* f = data.get_field(Dir::Exif, In::Primary, kDate);
        return f ? exif::display_datetime(data.value(*f)) : "<no field>";
    } catch (const Error& e) {
        return e.what();
    }
}

// The count is the full byte length, with any NUL characters the caller puts in. The false means
// big-endian, which has no effect on text.
exif::Value ascii(const std::string& raw) { return {exif::kAscii, static_cast<std::uint32_t>(raw.size()), false, raw}; }

// ---------------------------------------------------------------------------
// Display

TEST(ExifDisplay, DateRule) {
    struct Case {
        exif::Value value;
        const char* expected;
    };
    // Just the string before the first NUL is examined. If its first 19 bytes have digits and
    // separators in the right places, it is shown as a date, and later bytes are ignored. A blank
    // value must be exactly 19 bytes long to become "unknown"; with 20 spaces it is quoted. What
    // fits neither rule is shown plainly, string by string, so a leading NUL gives an empty first
    // string. In that row the octal escape ends after three digits, so 2023 stays text.
    const Case cases[] = {
        {ascii("2023:12:31 23:59:59\0"s), "2023-12-31 23:59:59"},
        {ascii("2023:12:31 23:59:59"), "2023-12-31 23:59:59"},           // no terminating NUL
        {ascii("0000:00:00 00:00:00\0"s), "0000-00-00 00:00:00"},        // digits only, no range test
        {ascii("2023:12:31 23:59:59+02:00\0"s), "2023-12-31 23:59:59"},  // bytes after the 19th ignored
        {ascii("2023:12:31 23:59:59\0junk\0"s), "2023-12-31 23:59:59"},  // only the first string counts
        {ascii(std::string(19, ' ') + "\0"s), "unknown"},
        {ascii("    :  :     :  :  \0"s), "unknown"},
        {ascii(std::string(20, ' ') + "\0"s), "\"                    \""},  // not exactly 19
        {ascii("    :  :             \0"s), "\"    :  :             \""},   // some colons only
        {ascii("2023:12:31\0"s), "\"2023:12:31\""},
        {ascii("2023-12-31 23:59:59\0"s), "\"2023-12-31 23:59:59\""},
        {ascii("2023:12:31T23:59:59\0"s), "\"2023:12:31T23:59:59\""},
        {ascii("2023:1a:31 23:59:59\0"s), "\"2023:1a:31 23:59:59\""},
        {ascii("\0002023:12:31 23:59:59\0"s), "\"\", \"2023:12:31 23:59:59\""},
        {ascii(""), ""},
        {ascii("\0"s), "\"\""},
        {ascii("a\"b\\c\x01\x7f\xff\0second\0"s), R"("a\"b\\c\x01\x7f\xff", "second")"},
        {{exif::kShort, 2, false, "\x00\x01\x01\x00"s}, "1, 256"},
    };
    for (const auto& c : cases) EXPECT_EQ(exif::display_datetime(c.value), c.expected) << c.value.raw;
}

TEST(ExifDisplay, PlainRenderingOfEachType) {
    struct Case {
        exif::Value value;
        const char* expected;
    };
    // The third member is the little-endian flag: the bytes 01 02 read with it give 0x0201, which
    // is 513, and without it they would give 258. The float bytes 3F C0 00 00 are 1.5 in
    // big-endian order. A type the reader does not know shows its number and count, since the
    // bytes cannot be interpreted.
    const Case cases[] = {
        {{exif::kByte, 3, false, "\x00\x7f\xff"s}, "0, 127, 255"},
        {{exif::kSByte, 2, false, "\x7f\xff"s}, "127, -1"},
        {{exif::kUndefined, 2, false, "0\xff"s}, "0x30, 0xff"},
        {{exif::kShort, 1, true, "\x01\x02"s}, "513"},
        {{exif::kSShort, 1, false, "\xff\xfe"s}, "-2"},
        {{exif::kLong, 1, false, "\x00\x01\x00\x00"s}, "65536"},
        {{exif::kSLong, 1, true, "\xff\xff\xff\xff"s}, "-1"},
        {{exif::kRational, 1, false, "\x00\x00\x00\x01\x00\x00\x00\x03"s}, "1/3"},
        {{exif::kSRational, 1, false, "\xff\xff\xff\xff\x00\x00\x00\x03"s}, "-1/3"},
        {{exif::kFloat, 1, false, "\x3f\xc0\x00\x00"s}, "1.5"},
        {{exif::kDouble, 1, true, "\x00\x00\x00\x00\x00\x00\xd0\x3f"s}, "0.25"},
        {{99, 7, false, ""}, "unknown value (type 99, count 7)"},
    };
    for (const auto& c : cases) EXPECT_EQ(exif::display_plain(c.value), c.expected) << c.value.type;
}

// ---------------------------------------------------------------------------
// TIFF structure

TEST(ExifTiff, FindsTheDateInTheExifDirectoryOfThePrimaryImage) {
    for (bool le : {false, true}) {
        const auto data = exif::parse_tiff(mem(dated(le).bytes()));
        EXPECT_EQ(data.little_endian(), le);
        const auto* f = data.get_field(Dir::Exif, In::Primary, kDate);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(exif::display_datetime(data.value(*f)), "2024-05-04 13:02:01");
        const auto* pointer = data.get_field(Dir::Main, In::Primary, 0x8769);
        ASSERT_NE(pointer, nullptr);
        // Following the pointer does not consume it: the entry remains a field of IFD0, and its
        // value is the offset of the Exif directory.
        EXPECT_EQ(exif::display_plain(data.value(*pointer)), "26");
    }
}

TEST(ExifTiff, DirectoriesAreKeptApart) {
    // The date in IFD0 itself, in IFD1 and in IFD1's Exif directory, and the
    // interoperability directory under the primary Exif directory.
    Tiff t;
    // The spacing leaves room for each directory: two entries take 30 bytes, so IFD0 ends at 38,
    // before 40, and the one at 92 ends at 122, before 124. The same tag has a different year in
    // each place, so the year in the result shows which directory it came from. The second Exif
    // pointer has type kIfd, which must work as well as kLong.
    t.ifd(8, {{kDate, exif::kAscii, 20, 200}, {0x8769, exif::kLong, 1, 40}}, 92)
        .ifd(40, {{0xA005, exif::kLong, 1, 72}, {0x9004, exif::kAscii, 20, 220}})
        .ifd(72, {{0x0001, exif::kAscii, 4, 0, "R98\0"s}})
        .ifd(92, {{kDate, exif::kAscii, 20, 240}, {0x8769, exif::kIfd, 1, 124}})
        .ifd(124, {{kDate, exif::kAscii, 20, 260}})
        .put(200, "2001:01:01 01:01:01\0"s)
        .put(220, "2002:02:02 02:02:02\0"s)
        .put(240, "2003:03:03 03:03:03\0"s)
        .put(260, "2004:04:04 04:04:04\0"s);
    const auto data = exif::parse_tiff(mem(t.bytes()));
    auto text = [&](Dir d, In in, std::uint16_t tag) {
        const auto* f = data.get_field(d, in, tag);
        return f ? exif::display_datetime(data.value(*f)) : "<none>";
    };
    // The date exists in IFD0, but a lookup in the Exif directory must not fall back to it.
    EXPECT_EQ(text(Dir::Exif, In::Primary, kDate), "<none>");
    EXPECT_EQ(text(Dir::Main, In::Primary, kDate), "2001-01-01 01:01:01");
    EXPECT_EQ(text(Dir::Exif, In::Primary, 0x9004), "2002-02-02 02:02:02");
    EXPECT_EQ(text(Dir::Main, In::Thumbnail, kDate), "2003-03-03 03:03:03");
    EXPECT_EQ(text(Dir::Exif, In::Thumbnail, kDate), "2004-04-04 04:04:04");
    EXPECT_EQ(text(Dir::Interop, In::Primary, 0x0001), "\"R98\"");
}

TEST(ExifTiff, MalformedStructuresAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Several rows guard the bounds arithmetic. A value offset of 60 with 20 bytes ends at 80,
    // past the 64 of the block. Offset 0xFFFFFFFF plus 20 would wrap to 19 in 32 bits and look
    // valid. 0x20000000 values of 8 bytes make 2^32, which would wrap to 0. Loops are found by
    // remembering offsets already read, so a directory reached by two routes is refused as well.
    const Case cases[] = {
        {"short header", "MM\0*\0\0"s, "Invalid TIFF data: truncated header"},
        {"unknown byte order", "XX\0*\0\0\0\x08"s, "Invalid TIFF data: bad header"},
        {"BigTIFF", "MM\0+\0\0\0\x08"s, "Invalid TIFF data: bad header"},
        {"IFD0 past the end", Tiff(false, 4000).bytes(),
         "Invalid TIFF data: IFD at offset 4000 lies past the end of the data"},
        {"IFD0 count cut off", Tiff(false, 8).put(8, "\0"s).bytes(),
         "Invalid TIFF data: IFD at offset 8 lies past the end of the data"},
        {"entries cut short", dated().put16(26, 40).bytes(), "Invalid TIFF data: IFD at offset 26 is truncated"},
        {"IFD0 next is IFD0", dated().put32(22, 8).bytes(),
         "Invalid TIFF data: IFD at offset 8 is reached twice (loop)"},
        {"Exif pointer to IFD0", Tiff().ifd(8, {{0x8769, exif::kLong, 1, 8}}).bytes(),
         "Invalid TIFF data: IFD at offset 8 is reached twice (loop)"},
        {"IFD1 is the Exif IFD", dated().put32(22, 26).bytes(),
         "Invalid TIFF data: IFD at offset 26 is reached twice (loop)"},
        {"Exif pointer past the end", Tiff().ifd(8, {{0x8769, exif::kLong, 1, 0xFFFFFFF0u}}).bytes(),
         "Invalid TIFF data: IFD at offset 4294967280 lies past the end of the data"},
        {"value past the end", dated().put32(36, 60).bytes(),
         "Invalid TIFF data: value of tag 0x9003 lies past the end of the data"},
        {"value offset wraps", dated().put32(36, 0xFFFFFFFFu).bytes(),
         "Invalid TIFF data: value of tag 0x9003 lies past the end of the data"},
        {"huge count", Tiff().ifd(8, {{0x0111, exif::kDouble, 0x20000000u, 8}}).bytes(),
         "Invalid TIFF data: value of tag 0x0111 lies past the end of the data"},
        {"pointer of type SHORT", Tiff().ifd(8, {{0x8769, exif::kShort, 1, 0}}).bytes(),
         "Invalid TIFF data: bad directory pointer in tag 0x8769"},
        {"pointer with two values", Tiff().ifd(8, {{0x8769, exif::kLong, 2, 8}}).bytes(),
         "Invalid TIFF data: bad directory pointer in tag 0x8769"},
    };
    for (const auto& c : cases) {
        std::string error = "<no error>";
        try {
            // Calls the TIFF parser directly. Through read_from_container the rows with a wrong
            // byte order mark or number would end as an unknown format before reaching it.
            exif::parse_tiff(mem(c.bytes));
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(ExifTiff, BrokenGpsAndInteropDirectoriesAreLeftOut) {
    // IFD0 at 8 points at the Exif IFD at 40 (date at 58, the data ends at 78)
    // and at a GPS directory; the Exif IFD may point at an interop directory.
    const auto build = [](const Entry& gps, const std::vector<Entry>& interop = {}) {
        std::vector<Entry> exif_entries = {{kDate, exif::kAscii, 20, 58}};
        exif_entries.insert(exif_entries.end(), interop.begin(), interop.end());
        Tiff t;
        // The first entry is the date, whose value follows the directory. With one entry it lands
        // at 40 + 2 + 12 + 4 = 58 and the data ends at 78; with an interop pointer as well it
        // lands at 70 and the data ends at 90. The cases below use 78 and 90 as the first free
        // offset.
        const std::uint32_t date_at = 40 + 2 + 12 * static_cast<std::uint32_t>(exif_entries.size()) + 4;
        exif_entries[0].value = date_at;
        t.ifd(8, {{0x8769, exif::kLong, 1, 40}, gps}).ifd(40, exif_entries).put(date_at, kDateValue);
        return t;
    };
    // An ordinary entry in place of the GPS pointer, which keeps IFD0 at two entries and the
    // layout unchanged.
    const Entry no_gps{0x0100, exif::kShort, 1, 0};
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The same kinds of damage make the parser fail when they occur in the Exif directory. Here
    // the date must still be readable, because neither of these directories is needed for it.
    const Case cases[] = {
        {"GPS pointer past the end", build({0x8825, exif::kLong, 1, 4000}).bytes()},
        {"empty GPS directory at the very end", build({0x8825, exif::kLong, 1, 78}).bytes()},
        {"GPS pointer back to IFD0", build({0x8825, exif::kLong, 1, 8}).bytes()},
        {"GPS pointer into the Exif IFD", build({0x8825, exif::kLong, 1, 40}).bytes()},
        {"GPS pointer of type SHORT", build({0x8825, exif::kShort, 1, 78}).bytes()},
        {"GPS pointer with two values", build({0x8825, exif::kLong, 2, 8}).bytes()},
        {"GPS pointer values past the end", build({0x8825, exif::kLong, 3, 5000}).bytes()},
        {"GPS entries cut short", build({0x8825, exif::kLong, 1, 78}).put16(78, 40).bytes()},
        {"GPS value past the end",
         build({0x8825, exif::kLong, 1, 78}).ifd(78, {{0x0002, exif::kRational, 3, 5000}}).bytes()},
        {"interop pointer to its parent", build(no_gps, {{0xA005, exif::kLong, 1, 40}}).bytes()},
        {"interop pointer past the end", build(no_gps, {{0xA005, exif::kLong, 1, 9000}}).bytes()},
        {"interop entries cut short", build(no_gps, {{0xA005, exif::kLong, 1, 90}}).put16(90, 9).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the try block so that the checks below can use it. A case that throws
        // is reported and skipped, and the remaining cases still run.
        std::optional<exif::Exif> data;
        try {
            data = exif::parse_tiff(mem(c.bytes));
        } catch (const Error& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        const auto* date = data->get_field(Dir::Exif, In::Primary, kDate);
        ASSERT_NE(date, nullptr);
        EXPECT_EQ(exif::display_datetime(data->value(*date)), "2024-05-04 13:02:01");
        // A damaged directory must vanish as a whole. The one whose value lies past the end has a
        // readable entry, and that must not appear either.
        for (const auto& f : data->fields()) {
            EXPECT_NE(f.dir, Dir::Gps) << "tag " << f.tag;
            EXPECT_NE(f.dir, Dir::Interop) << "tag " << f.tag;
        }
    }
    // A sound GPS directory beside them is still read.
    const auto good = exif::parse_tiff(
        mem(build({0x8825, exif::kLong, 1, 78}).ifd(78, {{0x0001, exif::kAscii, 2, 0, "N\0"s}}).bytes()));
    EXPECT_NE(good.get_field(Dir::Gps, In::Primary, 0x0001), nullptr);
}

TEST(ExifTiff, LenientWhereNothingIsAtStake) {
    // No IFD0 at all: no fields.
    EXPECT_TRUE(exif::parse_tiff(mem(Tiff(false, 0).bytes())).fields().empty());
    // An IFD0 that ends the data without its next-IFD offset, and an Exif pointer of 0.
    const auto a = exif::parse_tiff(mem(Tiff().ifd(8, {{0x8769, exif::kLong, 1, 0}}).truncate(22).bytes()));
    EXPECT_EQ(a.fields().size(), 1u);
    // A type the reader does not know: no bounds to check, shown as such.
    const auto b = exif::parse_tiff(mem(Tiff().ifd(8, {{0x1234, 99, 1000000, 0xFFFFFFFFu}}).bytes()));
    ASSERT_EQ(b.fields().size(), 1u);
    EXPECT_EQ(exif::display_plain(b.value(b.fields()[0])), "unknown value (type 99, count 1000000)");
    // The chain is not followed past IFD1, so a bad offset there harms nothing.
    const auto c = exif::parse_tiff(mem(Tiff().ifd(8, {}, 30).ifd(30, {}, 0xFFFF0000u).bytes()));
    EXPECT_TRUE(c.fields().empty());
}

// ---------------------------------------------------------------------------
// Containers

TEST(ExifContainers, DetectionOrderAndKinds) {
    using exif::Container;
    struct Case {
        std::string head;
        std::optional<Container> kind;
    };
    // Detection must cope with heads that are too short, down to no bytes at all. RIFF alone is
    // not enough, as the WAVE row shows; the form type after the size decides. For ftyp a known
    // brand among the compatible ones is sufficient, even when the major brand is another.
    const Case cases[] = {
        {"II*\0"s, Container::Tiff},
        {"MM\0*"s, Container::Tiff},
        {"\xFF\xD8\xFF"s, Container::Jpeg},
        {kPngSignature, Container::Png},
        {box("ftyp", "heic" + be32(0) + "mif1"), Container::Heif},
        {box("ftyp", "isom" + be32(0) + "isom" + "avif"), Container::Heif},  // a compatible brand
        {box("ftyp", "isom" + be32(0) + "isom" + "mp42"), std::nullopt},
        {"RIFF\0\0\0\0WEBPVP8 "s, Container::WebP},
        {"RIFF\0\0\0\0WAVEfmt "s, std::nullopt},
        {"GIF89a", std::nullopt},
        {"", std::nullopt},
        {"\xFF", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exif::detect_container(c.head), c.kind) << c.head;
}

TEST(ExifContainers, FindTheExifBlock) {
    const std::string tiff = dated().bytes();
    const std::string tiff_le = dated(true).bytes();
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    // Three bytes of padding put the item at offset 3 of idat, and the item has a 6-byte gap
    // before its TIFF header. Both offsets must be honoured to find the date.
    const std::string idat = "pad" + exif_item(tiff, 6);
    // Every row holds the same date, so a difference comes from the container alone. The WebP
    // chunk "odd" has 3 bytes, so its padding must be skipped to reach EXIF. In the HEIF row with
    // two extents the first 10 bytes are the offset field and the 6 filler bytes, so the extents
    // must be joined before the TIFF header is read. In the plain HEIF row the item starts after
    // the 4 bytes of "IMG!", and its length includes its own 4-byte offset field.
    const Case cases[] = {
        {"tiff", tiff, "2024-05-04 13:02:01"},
        {"jpeg", jpeg(tiff), "2024-05-04 13:02:01"},
        {"jpeg, little-endian", jpeg(tiff_le), "2024-05-04 13:02:01"},
        {"jpeg, fill bytes and an XMP APP1 first",
         "\xFF\xD8\xFF\xFF"s + jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"s) +
             jpeg_segment(0xE1, "Exif\0\0"s + tiff),
         "2024-05-04 13:02:01"},
        {"png, eXIf after IDAT",
         kPngSignature + png_chunk("IHDR", std::string(13, '\0')) + png_chunk("IDAT", "xx") + png_chunk("eXIf", tiff) +
             png_chunk("IEND", ""),
         "2024-05-04 13:02:01"},
        {"webp", webp({{"VP8X", std::string(10, '\0')}, {"VP8 ", "odd"}, {"EXIF", tiff}}), "2024-05-04 13:02:01"},
        {"webp, with the JPEG prefix", webp({{"EXIF", "Exif\0\0"s + tiff}}), "2024-05-04 13:02:01"},
        {"heif",
         heif({{1, "hvc1", 0, {{0, 4}}}, {2, "Exif", 0, {{4, static_cast<std::uint32_t>(tiff.size() + 4)}}}},
              "IMG!" + exif_item(tiff)),
         "2024-05-04 13:02:01"},
        {"heif, header offset and two extents",
         heif({{7, "Exif", 0, {{0, 10}, {10, static_cast<std::uint32_t>(tiff.size())}}}}, exif_item(tiff, 6)),
         "2024-05-04 13:02:01"},
        {"heif, item in idat", heif({{3, "Exif", 1, {{3, static_cast<std::uint32_t>(idat.size() - 3)}}}}, "", idat),
         "2024-05-04 13:02:01"},
        {"avif",
         heif({{1, "Exif", 0, {{0, static_cast<std::uint32_t>(tiff.size() + 4)}}}}, exif_item(tiff), "", "avif"),
         "2024-05-04 13:02:01"},
        {"heif, extent length 0 runs to the end", heif({{1, "Exif", 0, {{0, 0}}}}, exif_item(tiff)),
         "2024-05-04 13:02:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(date_of(c.bytes), c.expected) << c.name;
}

TEST(ExifContainers, FailuresNameTheContainer) {
    const std::string tiff = dated().bytes();
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // A well-formed container without Exif data and a damaged one give different messages. Two
    // WebP rows show the border: a chunk appended behind the RIFF size is outside the data and is
    // not looked at, while one inside it that claims 90 bytes with 5 present is an error. For
    // HEIF, a TIFF offset of 100 in an item with 4 bytes left is refused, as is an item of 3
    // bytes, which cannot hold the offset field. Damage in the TIFF block keeps the TIFF message.
    const Case cases[] = {
        {"empty file", "", "Unknown image format"},
        {"gif", "GIF89a\1\0\1\0", "Unknown image format"},
        {"jpeg without APP1", "\xFF\xD8"s + jpeg_segment(0xDB, "q") + jpeg_segment(0xDA, "s") + "\xFF\xD9"s,
         "No Exif data found in JPEG"},
        {"jpeg: Exif after the scan is not looked for",
         "\xFF\xD8"s + jpeg_segment(0xDA, "s") + jpeg_segment(0xE1, "Exif\0\0"s + tiff), "No Exif data found in JPEG"},
        {"jpeg: only SOI", "\xFF\xD8"s, "No Exif data found in JPEG"},
        {"jpeg: XMP only", "\xFF\xD8"s + jpeg_segment(0xE1, "http://ns.adobe.com/xap/1.0/\0"s),
         "No Exif data found in JPEG"},
        {"jpeg: APP1 longer than the file", ("\xFF\xD8"s + jpeg_segment(0xE1, "Exif\0\0"s + tiff)).substr(0, 30),
         "Invalid JPEG data: truncated segment"},
        {"jpeg: length cut off", "\xFF\xD8\xFF\xE1\x00"s, "Invalid JPEG data: truncated segment"},
        {"jpeg: length below 2", "\xFF\xD8\xFF\xE1\x00\x01"s, "Invalid JPEG data: bad segment length"},
        {"jpeg: garbage between segments", "\xFF\xD8"s + jpeg_segment(0xE0, "JFIF") + "garbage",
         "Invalid JPEG data: marker expected"},
        {"jpeg: bad TIFF inside", jpeg("MM\0*\0\0\0\x40"s),
         "Invalid TIFF data: IFD at offset 64 lies past the end of the data"},
        {"png without eXIf", kPngSignature + png_chunk("IHDR", std::string(13, '\0')) + png_chunk("IEND", ""),
         "No Exif data found in PNG"},
        {"png ending without IEND", kPngSignature + png_chunk("IHDR", std::string(13, '\0')),
         "No Exif data found in PNG"},
        {"png: chunk longer than the file", kPngSignature + be32(100) + "eXIf" + tiff,
         "Invalid PNG data: truncated chunk"},
        {"png: chunk header cut off", kPngSignature + "\0\0\0"s, "Invalid PNG data: truncated chunk"},
        {"png: chunk length above 2^31-1", kPngSignature + be32(0x80000000u) + "IDAT",
         "Invalid PNG data: bad chunk length"},
        {"webp without EXIF", webp({{"VP8 ", "data"}}), "No Exif data found in WebP"},
        {"webp: chunk longer than the RIFF data", webp({{"VP8 ", "data"}}) + "EXIF" + le32(1000) + tiff,
         "No Exif data found in WebP"},
        {"webp: chunk past the end", "RIFF"s + le32(100) + "WEBPEXIF" + le32(90) + "short",
         "Invalid WebP data: truncated chunk"},
        {"heif without Exif item", heif({{1, "hvc1", 0, {{0, 4}}}}, "IMG!"), "No Exif data found in HEIF"},
        {"heif without meta", box("ftyp", "heic" + be32(0)) + box("mdat", "x"), "No Exif data found in HEIF"},
        {"heif: Exif item past the end", heif({{1, "Exif", 0, {{0, 5000}}}}, exif_item(tiff)),
         "Invalid HEIF data: Exif item lies past the end of the data"},
        {"heif: TIFF offset past the item", heif({{1, "Exif", 0, {{0, 8}}}}, be32(100) + "abcd"),
         "Invalid HEIF data: bad Exif item header"},
        {"heif: item shorter than its header", heif({{1, "Exif", 0, {{0, 3}}}}, "abc"),
         "Invalid HEIF data: bad Exif item header"},
        {"heif: Exif item missing from iloc", heif({{1, "Exif", 0, {{0, 4}}, false}}, "abcd"),
         "Invalid HEIF data: no location for the Exif item"},
        {"heif: item by reference", heif({{1, "Exif", 2, {{0, 4}}}}, "abcd"),
         "Invalid HEIF data: unsupported construction method 2"},
        {"heif: idat missing", heif({{1, "Exif", 1, {{0, 4}}}}, "abcd"), "Invalid HEIF data: missing idat box"},
        {"heif: box size below its header", box("ftyp", "heic" + be32(0)) + be32(4) + "meta",
         "Invalid HEIF data: bad box size"},
        {"heif: box past the end", box("ftyp", "heic" + be32(0)) + be32(400) + "meta" + be32(0),
         "Invalid HEIF data: truncated box"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

// ---------------------------------------------------------------------------
// The buffered file

TEST(ExifFile, BufferedReadsMatchTheFile) {
    mvtest::TempDir tmp;
    std::string content;
    // The factor 7 alone would repeat every 256 bytes; adding i / 256 shifts each block by one, so
    // byte 0 is 0 and byte 256 is 1. A read from a wrong block therefore gives wrong bytes.
    for (int i = 0; i < 30000; ++i) content += static_cast<char>((i * 7 + i / 256) & 0xFF);
    const auto path = tmp.write("data.bin", content);
    const auto file = exif::FileSource::open(path.string());
    EXPECT_EQ(file->size(), content.size());
    // The order matters, as the reads share one source. They go forward, jump back to 100,
    // straddle offset 8192, ask for more than 8192 bytes at once, and end with an empty read
    // exactly at the end of the file, which is allowed.
    const std::pair<std::uint64_t, std::size_t> reads[] = {
        {0, 4096}, {8000, 400}, {100, 10}, {8191, 2}, {20000, 9000}, {0, 30000}, {29999, 1}, {12000, 8192}, {30000, 0},
    };
    for (const auto& [off, n] : reads) EXPECT_EQ(file->read_string(off, n), content.substr(off, n)) << off << "+" << n;
    EXPECT_THROW(file->read_string(29999, 2), Error);
    try {
        // An offset past the end fails even when no bytes are asked for, unlike the empty read at
        // 30000 above.
        file->read_string(30001, 0);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of file");
    }
}

TEST(ExifFile, ExifBlockBeyondTheFirstBuffer) {
    mvtest::TempDir tmp;
    // With the 2 bytes of SOI and 4 of marker and length, the 20000 bytes of payload put the Exif
    // segment at offset 20006, so the reader has to move far into the file to find it.
    const std::string big_app2 = jpeg_segment(0xE2, std::string(20000, 'p'));
    const std::string file = "\xFF\xD8"s + big_app2 + jpeg_segment(0xE1, "Exif\0\0"s + dated().bytes()) +
                             jpeg_segment(0xDA, "s") + "\xFF\xD9"s;
    const auto path = tmp.write("late.jpg", file);
    const auto data = exif::read_from_container(exif::FileSource::open(path.string()));
    const auto* f = data.get_field(Dir::Exif, In::Primary, kDate);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(exif::display_datetime(data.value(*f)), "2024-05-04 13:02:01");
}

TEST(ExifFile, OpenAndReadFailuresCarryTheSystemText) {
    mvtest::TempDir tmp;
    try {
        exif::FileSource::open((tmp.path() / "missing.jpg").string());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    try {
        // Linux lets a directory be opened for reading and fails the read itself, so opening and
        // reading share one try block.
        exif::read_from_container(exif::FileSource::open(tmp.str()));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Is a directory (os error 21)");
    }
}

}  // namespace
