/*
 * Walks a PNG's bytes from the signature chunk by chunk, and serialises chunks in the same
 * big-endian layout. Reading and writing share one checksum routine, so both agree on what the CRC
 * covers. Parsed chunks hold views, not copies, so the file's bytes must outlive the returned
 * list. Structural damage throws, while a wrong checksum only marks the chunk.
 */
#include "thelib/png_optimize/chunks.h"

#include "thelib/base/error.h"
#include "thelib/log/log.h"

#include <libdeflate.h>

namespace dalvern::thelib::png_optimize::chunks {

namespace {

constexpr const char* kTarget = "dalvern::thelib::png_opt_chunks";
constexpr uint32_t kMaxChunkLength = 0x7fffffffu;
// The explicit size is needed because the literal starts with zero bytes, where a length taken
// from a C string would be 0.
constexpr std::string_view kIend{"\0\0\0\0IEND\xae\x42\x60\x82", 12};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

uint32_t read_be32(const unsigned char* p) {
    // Each byte is widened before its shift: as a plain int, 0x80 or more shifted by 24 would not
    // fit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void append_be32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

void append_be16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

uint32_t chunk_crc(std::string_view type, std::string_view data) {
    // The first result seeds the second call, which gives the CRC of both ranges as if they were
    // contiguous.
    uint32_t crc = libdeflate_crc32(0, type.data(), type.size());
    return libdeflate_crc32(crc, data.data(), data.size());
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
    append_be32(out, static_cast<uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    append_be32(out, chunk_crc(type, data));
}

std::vector<Chunk> parse_chunks(std::string_view file) {
    if (file.size() < kSignature.size()) throw Error(kTooSmall);
    if (file.substr(0, kSignature.size()) != kSignature) throw Error(kBadSignature);

    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    std::vector<Chunk> chunks;
    size_t bad_crcs = 0;
    size_t pos = kSignature.size();
    while (pos < file.size()) {
        const size_t left = file.size() - pos;
        // An end marker that lost part of its checksum loses nothing: it carries no data.
        if (left >= 8 && left < kIend.size() && file.substr(pos) == kIend.substr(0, left)) break;
        if (left < 8) throw Error(kTruncated);
        const uint32_t length = read_be32(bytes + pos);
        Chunk chunk;
        for (int i = 0; i < 4; ++i) chunk.type[i] = file[pos + 4 + i];
        if (length > kMaxChunkLength) throw Error(kInvalidData);
        for (char c : chunk.type)
            if (!is_letter(c)) throw Error(kInvalidData);
        // At least 8 bytes are left here, so the subtraction cannot wrap. With length 13, left
        // must be at least 25.
        if (left - 8 < uint64_t{length} + 4) throw Error(kTruncated);
        chunk.data = file.substr(pos + 8, length);
        const uint32_t stored = read_be32(bytes + pos + 8 + length);
        if (stored != chunk_crc(chunk.name(), chunk.data)) {
            chunk.crc_ok = false;
            if (bad_crcs++ == 0)
                DV_WARN(kTarget, "CRC mismatch in {} chunk at offset {}; the chunk is kept as it is", chunk.name(), pos);
        }
        // Length, type and CRC take 12 bytes: 13 data bytes at offset 8 lead to offset 33.
        pos += 12 + size_t{length};
        if (chunk.is("IEND")) break;
        chunks.push_back(chunk);
    }
    if (bad_crcs > 1) DV_WARN(kTarget, "{} chunks in all had a wrong CRC and were kept", bad_crcs);
    return chunks;
}

}  // namespace dalvern::thelib::png_optimize::chunks
