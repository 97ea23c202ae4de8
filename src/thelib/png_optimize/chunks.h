#pragma once
// The chunk layer of the PNG optimiser: the signature, reading the chunk list of
// a file (tolerating wrong checksums) and writing chunks with their CRC.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::png_optimize::chunks {

// Failure texts shared by the optimiser's layers.
inline constexpr const char* kTooSmall = "Not a PNG file: too small";
inline constexpr const char* kBadSignature = "Invalid header detected; Not a PNG file";
inline constexpr const char* kTruncated = "Missing data in the file; the file is truncated";
inline constexpr const char* kInvalidData = "Invalid data found; unable to read PNG file";

inline constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

using ChunkType = std::array<char, 4>;

struct Chunk {
    ChunkType type;
    std::string_view data;  // points into the file's bytes
    bool crc_ok = true;

    bool is(std::string_view name) const { return std::string_view(type.data(), 4) == name; }
    std::string_view name() const { return {type.data(), 4}; }
    // Critical chunks have an upper-case first letter.
    bool critical() const { return (type[0] & 0x20) == 0; }
};

// Reads the chunks of a whole PNG file up to IEND (IEND itself and anything after
// it are left out). A chunk whose CRC does not match is kept, marked and logged.
// A file that ends on a chunk boundary without IEND, or inside the CRC of IEND,
// is accepted; the image data decides later whether anything is missing.
// Throws dalvern::Error: kTooSmall, kBadSignature, kTruncated (a chunk cut short),
// kInvalidData (a length above 2^31-1 or a type that is not four letters).
std::vector<Chunk> parse_chunks(std::string_view file);

// CRC-32 of a chunk's type and data, as stored after the data.
uint32_t chunk_crc(std::string_view type, std::string_view data);

// Appends length, type, data and CRC. `data` must be shorter than 2^31 bytes.
void append_chunk(std::string& out, std::string_view type, std::string_view data);

uint32_t read_be32(const unsigned char* p);
void append_be32(std::string& out, uint32_t v);
void append_be16(std::string& out, uint16_t v);

}  // namespace dalvern::thelib::png_optimize::chunks
