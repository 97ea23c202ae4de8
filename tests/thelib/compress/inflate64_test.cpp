/*
 * Feeds raw Deflate64 streams to the decoder through a callback and checks the bytes or the error
 * that come out. inflate64_all drains the decoder with reads of a chosen size, and inflate64_error
 * wraps it to turn a DataError into its text. Valid input is a pair of stored blocks and a stream
 * cut out of a zip fixture; damaged input is a few hand-made bytes per case.
 */
#include "thelib/compress/inflate64.h"

#include "support/test_support.h"
#include "thelib/compress/unzip_support.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dalvern::thelib::compress::inflate64::Inflate64;
using ziptest::debug_str;
using ziptest::fixture;
using ziptest::read_file;

std::string inflate64_all(const std::string& packed, size_t piece = 7) {
    size_t pos = 0;
    Inflate64 in([&](uint8_t* buf, size_t n) {
        // Once packed is used up this is 0, which tells the decoder that no input is left.
        const size_t k = std::min(n, packed.size() - pos);
        std::memcpy(buf, packed.data() + pos, k);
        pos += k;
        return k;
    });
    std::string out;
    std::vector<uint8_t> buf(piece);
    while (size_t got = in.read(buf.data(), buf.size())) out.append(reinterpret_cast<char*>(buf.data()), got);
    EXPECT_TRUE(in.finished());
    return out;
}

std::string inflate64_error(const std::string& packed) {
    try {
        inflate64_all(packed);
    } catch (const Inflate64::DataError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Inflate64Decoder, StoredBlocksAndSmallReads) {
    // Two stored blocks: "abc" then (final) "de".
    EXPECT_EQ(inflate64_all(std::string("\x00\x03\x00\xFC\xFF" "abc" "\x01\x02\x00\xFD\xFF" "de", 15), 1), "abcde");
    // The fixture stream decodes the same in any read size.
    const std::string zip = read_file(fixture("deflate64_long.zip"));
    // Going through unsigned char keeps bytes from 0x80 up from becoming huge values by sign
    // extension.
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(zip[i])); };
    // The compressed size is a little-endian 32-bit field at offset 18 of the local header.
    const size_t packed_size = byte(18) | byte(19) << 8 | byte(20) << 16 | byte(21) << 24;
    const std::string packed = zip.substr(30 + 8, packed_size);  // after the local header and "long.bin"
    const std::string expected = read_file(fixture("expected/long.bin"));
    for (size_t piece : {size_t{1}, size_t{255}, size_t{1} << 16, size_t{1} << 20})
        EXPECT_TRUE(inflate64_all(packed, piece) == expected) << piece;
}

TEST(Inflate64Decoder, DamagedStreams) {
    // A block header is read from the low bit up: one final bit, then two type bits. 0x07 gives
    // final and type 3, which does not exist; 0xF5 gives final, type 2 (dynamic) and then 30 in
    // five bits, so 257 + 30 = 287 codes. Strings that hold NUL bytes need an explicit length, or
    // they would end at the first NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", "unexpected end of compressed data"},
        {"\x07", "invalid block type"},
        {std::string("\x01\x03\x00\x00\x00", 5), "invalid stored block lengths"},
        {std::string("\x01\x03\x00\xFC\xFF" "a", 6), "unexpected end of compressed data"},
        // Fixed block whose first symbol is a match (length 3, distance 1) with nothing before it.
        {std::string("\x03\x02\x00", 3), "invalid distance too far back"},
        // Fixed block, literal 'a', then no end of block.
        {std::string("\x4b\x04", 2), "unexpected end of compressed data"},
        // Dynamic block declaring 287 literal/length codes.
        {std::string("\xF5\x00\x00\x00", 4), "too many length or distance symbols"},
    };
    for (const auto& [packed, message] : cases) EXPECT_EQ(inflate64_error(packed), message) << debug_str(packed);
}

}  // namespace
