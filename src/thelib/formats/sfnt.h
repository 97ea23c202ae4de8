#pragma once
// Name-table reader for TrueType/OpenType fonts (sfnt) and font collections
// (TTC). Reads just enough of the font to find its faces and their `name` tables.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::sfnt {

struct NameRecord {
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    std::uint16_t language_id = 0;
    std::uint16_t name_id = 0;
    // UTF-8 text. Decoded only for the Unicode platform (0) and the Windows
    // platform (3) with encoding 0 or 1, as UTF-16 big-endian (an odd trailing
    // byte ignored); empty for every other record and for invalid UTF-16.
    std::string text;
};

// The readable name records of face `face_index` (0: a plain font, or the first
// face of a collection), in table order. A record whose platform ID is above 4,
// or whose string lies outside the table's string storage, is left out. A font
// without a name table has no records.
//
// Throws dalvern::Error when the data is no font: "Unknown font format",
// "Malformed font: ...", "Malformed font collection: ...",
// "Face index {} out of range", "Missing head table", "Malformed name table".
std::vector<NameRecord> read_names(std::string_view data, std::uint32_t face_index = 0);

// UTF-16 big-endian code units (an odd trailing byte ignored) to UTF-8; an
// unpaired surrogate makes the whole text empty.
std::string utf16be_to_utf8(std::string_view bytes);

}  // namespace dalvern::thelib::sfnt
