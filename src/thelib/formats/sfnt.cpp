/*
 * Reads the name records of one font face from a buffer holding the whole file. read_names finds
 * the face's table directory, through the collection header if there is one, picks out the head
 * and name tables and decodes the strings stored as UTF-16. Damage to the directory or to the
 * layout of the name table throws, while a single bad record is only dropped. The number readers
 * do no bounds checks, so each range must pass a size check first.
 */
#include "thelib/formats/sfnt.h"

#include "thelib/base/error.h"

#include <fmt/format.h>

#include <optional>

namespace dalvern::thelib::sfnt {

namespace {

// The casts keep bytes of 0x80 and above from being sign-extended into the upper bits.
std::uint16_t be16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}
std::uint32_t be32(std::string_view d, std::size_t at) { return (std::uint32_t{be16(d, at)} << 16) | be16(d, at + 2); }

// Subtracts rather than adds, so a huge offset and length can't wrap around and seem to fit.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

// Counted from the start of the whole data, even for a face inside a collection.
struct TableRange {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// Encodes without validating, so the caller must keep surrogates out. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string utf16be_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = be16(bytes, i * 2);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return {};
            const std::uint32_t low = be16(bytes, (i + 1) * 2);
            if (low < 0xDC00 || low > 0xDFFF) return {};
            // Each half supplies ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600.
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return {};
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

std::vector<NameRecord> read_names(std::string_view data, std::uint32_t face_index) {
    if (data.size() < 4) throw Error("Unknown font format");
    std::uint32_t face = 0;  // where the face's table directory starts
    const bool collection = data.substr(0, 4) == "ttcf";
    if (collection) {
        if (data.size() < 12) throw Error("Malformed font collection: truncated header");
        const std::uint32_t faces = be32(data, 8);
        if (face_index >= faces) throw Error(fmt::format("Face index {} out of range", face_index));
        // The face offsets follow the 12-byte header, four bytes each, so face 2 has its offset at
        // byte 20. The index is widened first so that the product can't wrap.
        const std::uint64_t at = 12 + std::uint64_t{face_index} * 4;
        if (!fits(at, 4, data.size())) throw Error("Malformed font collection: truncated header");
        face = be32(data, at);
    } else if (face_index != 0) {
        throw Error(fmt::format("Face index {} out of range", face_index));
    }

    // Covers the version and table count read next; the directory's full length is checked once
    // the count is known.
    if (!fits(face, 12, data.size())) throw Error("Malformed font: truncated table directory");
    const std::uint32_t version = be32(data, face);
    if (version != 0x00010000u && data.substr(face, 4) != "OTTO" && data.substr(face, 4) != "true")
        throw Error(collection ? "Malformed font collection: unknown face format" : "Unknown font format");
    const std::uint16_t tables = be16(data, face + 4);
    if (!fits(std::uint64_t{face} + 12, std::uint64_t{tables} * 16, data.size()))
        throw Error("Malformed font: truncated table directory");

    std::optional<TableRange> head, name;
    for (std::uint16_t i = 0; i < tables; ++i) {
        const std::size_t rec = face + 12 + std::size_t{i} * 16;
        const std::string_view tag = data.substr(rec, 4);
        TableRange range{be32(data, rec + 8), be32(data, rec + 12)};
        // Only these two tables have their range checked, so a bad range in another table doesn't
        // stop the names from being read. If a tag occurs twice, the later entry wins.
        if (tag != "head" && tag != "name") continue;
        if (!fits(range.offset, range.length, data.size()))
            throw Error(fmt::format("Malformed font: {} table lies past the end of the data", tag));
        (tag == "head" ? head : name) = range;
    }
    // The head table's contents are never read; its presence is merely required.
    if (!head) throw Error("Missing head table");
    if (!name) return {};

    const std::string_view table = data.substr(name->offset, name->length);
    if (table.size() < 6) throw Error("Malformed name table");
    const std::uint16_t count = be16(table, 2);
    const std::uint16_t storage = be16(table, 4);
    // Records start at byte 6 and take 12 bytes each: three of them need the table to reach byte
    // 42.
    if (!fits(6, std::uint64_t{count} * 12, table.size())) throw Error("Malformed name table");

    std::vector<NameRecord> out;
    out.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t rec = 6 + std::size_t{i} * 12;
        NameRecord r;
        r.platform_id = be16(table, rec);
        r.encoding_id = be16(table, rec + 2);
        r.language_id = be16(table, rec + 4);
        r.name_id = be16(table, rec + 6);
        const std::uint16_t length = be16(table, rec + 8);
        // A string's offset counts from the storage area, and that area's offset from the start of
        // the table. The 64-bit sum of the two 16-bit values can't wrap.
        const std::uint64_t start = std::uint64_t{storage} + be16(table, rec + 10);
        if (r.platform_id > 4 || !fits(start, length, table.size())) continue;
        const bool utf16 = r.platform_id == 0 || (r.platform_id == 3 && r.encoding_id <= 1);
        // Other encodings leave text empty, but the record is still added, so its IDs stay visible
        // to the caller.
        if (utf16) r.text = utf16be_to_utf8(table.substr(static_cast<std::size_t>(start), length));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace dalvern::thelib::sfnt
