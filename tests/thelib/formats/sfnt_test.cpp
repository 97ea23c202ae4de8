/*
 * Checks reading of font name tables by building small fonts as byte strings and comparing what
 * the reader returns or throws. Big-endian helpers feed a name table builder, whose output goes
 * into a font builder that writes the table directory and padded bodies; collections are glued
 * together from such fonts. Successful reads are flattened into one string per record, and
 * failures are reduced to their message, so a test can compare plain text. The last test runs the
 * same checks on font files from disk.
 */
#include "thelib/formats/sfnt.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sfnt = dalvern::thelib::sfnt;
using dalvern::Error;
using namespace std::string_literals;

// The shifts put the high byte first whatever the host's byte order, so 0x0102 becomes 01 02.
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Works on code units, not characters: a character outside the basic plane arrives as two
// surrogates and comes out as four bytes.
std::string utf16(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += be16(static_cast<std::uint16_t>(c));
    return out;
}

// One name record; `at` places its string elsewhere than where the builder would.
struct Rec {
    // Tests fill this by position, in the order the fields are written to the table.
    std::uint16_t platform, encoding, language, name_id;
    std::string text;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> at = std::nullopt;  // offset, length
};

// Returns a 6-byte header, 12 bytes per record, then the string storage. String offsets count from
// the start of the storage, not of the table. Passing storage_offset changes only the header
// field; the storage itself stays right after the records.
std::string name_table(const std::vector<Rec>& recs, std::optional<std::uint16_t> storage_offset = std::nullopt) {
    std::string heads, storage;
    for (const auto& r : recs) {
        // Taken before the text is appended, so it is where this string will start. With `at` set
        // both values are replaced and the text is not stored, which lets a record point outside
        // the storage or into another record's string.
        std::uint16_t offset = static_cast<std::uint16_t>(storage.size());
        std::uint16_t length = static_cast<std::uint16_t>(r.text.size());
        if (r.at)
            std::tie(offset, length) = *r.at;
        else
            storage += r.text;
        // Length goes before offset here, the reverse of the pair in `at`.
        heads += be16(r.platform) + be16(r.encoding) + be16(r.language) + be16(r.name_id) + be16(length) + be16(offset);
    }
    const auto offset = storage_offset.value_or(static_cast<std::uint16_t>(6 + heads.size()));
    return be16(0) + be16(static_cast<std::uint16_t>(recs.size())) + be16(offset) + heads + storage;
}

// An sfnt whose directory starts at `base` of the final file (table offsets
// count from the start of the file, as in a collection).
std::string font(const std::vector<std::pair<std::string, std::string>>& tables, const std::string& magic = "\0\1\0\0"s,
                 std::uint32_t base = 0) {
    // The six zero bytes complete the 12-byte header. Each directory entry adds 16 bytes: tag,
    // checksum (left zero), offset and length, so a tag must be exactly four characters.
    std::string dir = magic + be16(static_cast<std::uint16_t>(tables.size())) + std::string(6, '\0');
    std::string data;
    // Two tables and base 0 give 12 + 32 = 44 for the first body. The base is only added to
    // offsets; the caller must really place the result there.
    const std::uint32_t data_at = base + 12 + 16 * static_cast<std::uint32_t>(tables.size());
    for (const auto& [tag, body] : tables) {
        // The length is recorded without padding, while the next offset includes it: a 54-byte
        // table is listed as 54 and the next one starts 56 bytes further on.
        dir += tag + be32(0) + be32(data_at + static_cast<std::uint32_t>(data.size())) +
               be32(static_cast<std::uint32_t>(body.size()));
        data += body;
        while (data.size() % 4) data += '\0';
    }
    return dir + data;
}

// A missing head table is an error, so fonts meant to parse carry this one; zero bytes are enough
// for that.
const std::string kHead(54, '\0');

std::string named(const std::vector<Rec>& recs) { return font({{"head", kHead}, {"name", name_table(recs)}}); }

// Catches only Error; another exception type escapes and fails the calling test. The marker
// returned when nothing is thrown matches no expected message.
std::string error_of(const std::string& data, std::uint32_t face = 0) {
    try {
        sfnt::read_names(data, face);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// "platform/encoding/language/name_id:text" for each record kept.
std::vector<std::string> summary(const std::vector<sfnt::NameRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(std::to_string(r.platform_id) + "/" + std::to_string(r.encoding_id) + "/" +
                      std::to_string(r.language_id) + "/" + std::to_string(r.name_id) + ":" + r.text);
    return out;
}

TEST(SfntUtf16, Decoding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Malformed surrogates empty the whole result, not just the bad part: the "A" before a
    // dangling high surrogate is lost too. The s suffix keeps embedded zero bytes, where a plain
    // literal would stop at the first one.
    const Case cases[] = {
        {utf16(u"Alpha"), "Alpha"},
        {utf16(u"Alpha") + "!", "Alpha"},  // odd trailing byte ignored
        {utf16(u"\u963F\u5C14\u6CD5"), "\u963F\u5C14\u6CD5"},
        {"\xD8\x3D\xDE\x00"s, "\U0001F600"},  // surrogate pair
        {"\x00\x41\xD8\x3D"s, ""},            // high surrogate at the end
        {"\xD8\x3D\x00\x41"s, ""},            // high surrogate without a low one
        {"\xDE\x00\x00\x41"s, ""},            // lone low surrogate
        {"", ""},
        {"\x00"s, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sfnt::utf16be_to_utf8(c.bytes), c.text);
}

TEST(SfntNames, RecordsKeptAndDecoded) {
    const auto records = sfnt::read_names(named({
        {3, 1, 1033, 4, utf16(u"Full")},
        {3, 0, 1033, 1, utf16(u"Symbol enc")},
        {0, 3, 0, 1, utf16(u"Unicode")},
        {1, 0, 0, 1, "Mac Roman"},                                                  // Macintosh: no text
        {2, 1, 0, 1, "ISO"},                                                        // ISO: no text
        {3, 10, 1033, 1, utf16(u"UCS4")},                                           // Windows, encoding 10: no text
        {4, 0, 0, 1, "Custom"},                                                     // platform 4 is still a record
        {5, 0, 0, 1, "Platform five"},                                              // left out
        {3, 1, 1033, 6, "", std::make_pair(std::uint16_t{500}, std::uint16_t{4})},  // outside the storage: left out
        {3, 1, 1033, 7, "", std::make_pair(std::uint16_t{0}, std::uint16_t{0})},    // empty string: kept
        {3, 1, 2052, 1, "\xD8\x00"s},                                               // invalid UTF-16: empty text
    }));
    // Nine of the eleven records remain, in table order. A record whose text cannot be decoded
    // stays with empty text; one is dropped for its platform or for a string outside the storage.
    EXPECT_EQ(summary(records), (std::vector<std::string>{
                                    "3/1/1033/4:Full", "3/0/1033/1:Symbol enc", "0/3/0/1:Unicode",
                                    "1/0/0/1:", "2/1/0/1:", "3/10/1033/1:", "4/0/0/1:", "3/1/1033/7:", "3/1/2052/1:"}));
}

TEST(SfntNames, StringStorageBounds) {
    // A string ending exactly at the end of the table is inside; one byte more is not.
    const std::string text = utf16(u"Edge");
    // "Edge" takes 8 bytes, so the second record's range, 1 + 8 = 9, ends one byte too far. That
    // byte exists in the file as padding, so the check has to use the table's recorded length.
    std::string table =
        name_table({{3, 1, 1033, 1, text}, {3, 1, 1033, 2, "", std::make_pair(std::uint16_t{1}, std::uint16_t{8})}});
    EXPECT_EQ(summary(sfnt::read_names(font({{"head", kHead}, {"name", table}}))),
              (std::vector<std::string>{"3/1/1033/1:Edge"}));
    // Storage offset past the end of the table: no record has a string inside it.
    EXPECT_TRUE(sfnt::read_names(font({{"head", kHead}, {"name", name_table({{3, 1, 1033, 1, text}}, 900)}})).empty());
}

TEST(SfntNames, FontsWithoutNamesAndOtherFlavours) {
    EXPECT_TRUE(sfnt::read_names(font({{"head", kHead}})).empty());
    // The name table comes before head here, so the lookup cannot depend on directory order.
    for (const std::string& magic : {"\0\1\0\0"s, "OTTO"s, "true"s}) {
        const auto recs =
            sfnt::read_names(font({{"name", name_table({{3, 1, 1033, 1, utf16(u"F")}})}, {"head", kHead}}, magic));
        EXPECT_EQ(summary(recs), (std::vector<std::string>{"3/1/1033/1:F"})) << magic;
    }
}

TEST(SfntNames, CollectionFaces) {
    // Header (12) + two offsets (8) = 20: the first face there, the second after it.
    const std::string first =
        font({{"head", kHead}, {"name", name_table({{3, 1, 1033, 4, utf16(u"One")}})}}, "\0\1\0\0"s, 20);
    // The first font is 12 + 32 + 56 + 24 = 124 bytes, which puts the second at 144. Its base must
    // equal this value or its table offsets would point into the wrong face.
    const std::uint32_t second_at = 20 + static_cast<std::uint32_t>(first.size());
    const std::string second =
        font({{"head", kHead}, {"name", name_table({{3, 1, 1033, 4, utf16(u"Two")}})}}, "\0\1\0\0"s, second_at);
    const std::string ttc = "ttcf"s + be32(0x00010000) + be32(2) + be32(20) + be32(second_at) + first + second;
    EXPECT_EQ(summary(sfnt::read_names(ttc)), (std::vector<std::string>{"3/1/1033/4:One"}));
    EXPECT_EQ(summary(sfnt::read_names(ttc, 1)), (std::vector<std::string>{"3/1/1033/4:Two"}));
    EXPECT_EQ(error_of(ttc, 2), "Face index 2 out of range");
}

TEST(SfntNames, MalformedFontsFail) {
    // 120 bytes: directory up to 44, head padded to 100, then a 20-byte name table. The cuts below
    // rely on this: 30 bytes end inside the directory, and dropping 8 leaves head whole but cuts
    // name.
    const std::string good = named({{3, 1, 1033, 1, utf16(u"F")}});
    struct Case {
        const char* name;
        std::string data;
        const char* error;
        std::uint32_t face = 0;
    };
    // In the wrapping case 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would look inside the
    // 28-byte file. Three claimed records need 6 + 36 = 42 bytes, but that table has only 30. A
    // face offset of 0 points back at the collection's own header.
    const Case cases[] = {
        {"text", "this is not a font", "Unknown font format"},
        {"too short", "\0\1"s, "Unknown font format"},
        {"Type 1 flavour", font({{"head", kHead}}, "typ1"), "Unknown font format"},
        {"directory cut short", good.substr(0, 30), "Malformed font: truncated table directory"},
        {"header cut short", good.substr(0, 8), "Malformed font: truncated table directory"},
        {"name table past the end", good.substr(0, good.size() - 8),
         "Malformed font: name table lies past the end of the data"},
        {"head table offset wraps",
         "\0\1\0\0"s + be16(1) + std::string(6, '\0') + "head" + be32(0) + be32(0xFFFFFFF0u) + be32(0x20),
         "Malformed font: head table lies past the end of the data"},
        {"no head table", font({{"name", name_table({})}}), "Missing head table"},
        {"name header cut short", font({{"head", kHead}, {"name", "\0\0\0"s}}), "Malformed name table"},
        {"more records than the table holds",
         font({{"head", kHead}, {"name", be16(0) + be16(3) + be16(42) + std::string(24, '\0')}}),
         "Malformed name table"},
        {"second face of a plain font", good, "Face index 1 out of range", 1},
        {"collection without faces", "ttcf"s + be32(0x00010000) + be32(0), "Face index 0 out of range"},
        {"collection header cut short", "ttcf\0\1"s, "Malformed font collection: truncated header"},
        {"collection offsets cut short", "ttcf"s + be32(0x00010000) + be32(1) + "\0\0"s,
         "Malformed font collection: truncated header"},
        {"collection face past the end", "ttcf"s + be32(0x00010000) + be32(1) + be32(5000),
         "Malformed font: truncated table directory"},
        {"collection face that is no font", "ttcf"s + be32(0x00010000) + be32(1) + be32(0),
         "Malformed font collection: unknown face format"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.data, c.face), c.error) << c.name;
}

TEST(SfntNames, FixturesMadeWithFontTools) {
    const std::string dir = std::string(MV_TEST_SOURCE_DIR) + "/fixtures/fonts/";
    EXPECT_EQ(summary(sfnt::read_names(mvtest::read_file(dir + "plain.ttf"))),
              (std::vector<std::string>{
                  "1/0/0/1:", "1/0/0/2:", "1/0/0/3:", "1/0/0/4:", "1/0/0/6:", "3/1/1033/1:Alpha Sans",
                  "3/1/1033/2:Regular", "3/1/1033/3:Alpha Sans Regular 1.0", "3/1/1033/4:Alpha Sans Regular",
                  "3/1/1033/6:AlphaSans-Regular", "3/1/2052/1:\u963F\u5C14\u6CD5\u9ED1\u4F53"}));
    // Index 6 counts the records without text as well; at() throws if fewer than seven come back.
    const auto otf = sfnt::read_names(mvtest::read_file(dir + "plain.otf"));
    EXPECT_EQ(summary(otf).at(6), "3/1/1033/4:Beta Serif Bold");
    EXPECT_EQ(summary(sfnt::read_names(mvtest::read_file(dir + "collection.ttc"))).back(), "3/1/1033/4:Coll One");
    EXPECT_EQ(summary(sfnt::read_names(mvtest::read_file(dir + "collection.ttc"), 1)).back(), "3/1/1033/4:Coll Two");
    EXPECT_EQ(error_of(mvtest::read_file(dir + "truncated.ttf")),
              "Malformed font: name table lies past the end of the data");
}

}  // namespace
