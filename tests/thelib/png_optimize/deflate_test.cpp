#include "thelib/png_optimize/deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace deflate = dalvern::thelib::png_optimize::deflate;

// The data an independent inflater reads from a zlib stream, or nothing.
std::optional<std::vector<uint8_t>> inflate_all(const std::string& stream, size_t size) {
    std::vector<uint8_t> out(size + 1);
    uLongf got = out.size();
    if (uncompress(out.data(), &got, reinterpret_cast<const Bytef*>(stream.data()), stream.size()) != Z_OK)
        return std::nullopt;
    out.resize(got);
    return out;
}

TEST(PngOptimizeDeflate, PiecesJoinIntoOneStreamThatReadsBackAsTheData) {
    std::mt19937 rng(7);
    // Noise (stored blocks), runs (long matches), sparse bytes and noise beside
    // runs (stored and compressed blocks in one piece), at sizes that cut the
    // pieces anywhere.
    const std::vector<std::pair<const char*, std::function<uint8_t(size_t)>>> kinds = {
        {"noise", [&](size_t) { return static_cast<uint8_t>(rng()); }},
        {"runs", [](size_t i) { return static_cast<uint8_t>(i / 1000); }},
        {"sparse", [&](size_t) { return static_cast<uint8_t>(rng() % 16 == 0 ? rng() & 3 : 0); }},
        {"mixed", [&](size_t i) { return static_cast<uint8_t>((i / 20000) % 2 ? rng() : i / 7); }},
    };
    std::set<unsigned> tails;  // where in its last byte a piece ended
    for (const auto& [name, byte] : kinds) {
        for (size_t size : {1000u, 99999u, 600001u}) {
            std::vector<uint8_t> data(size);
            for (size_t i = 0; i < size; ++i) data[i] = byte(i);
            for (size_t pieces : {1u, 2u, 3u, 8u}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(size) + " bytes in " + std::to_string(pieces));
                for (size_t i = 0; i < pieces; ++i) {
                    const size_t begin = size / pieces * i, end = i + 1 == pieces ? size : size / pieces * (i + 1);
                    tails.insert(static_cast<unsigned>(deflate::compress_piece(data.data() + begin, end - begin, 11).end_bit % 8));
                }
                const std::string stream = deflate::zlib_compress_pieces(data.data(), size, 11, pieces);
                // libdeflate's own header for the level, and an Adler-32 of the whole.
                EXPECT_EQ(stream.substr(0, 2), deflate::zlib_compress(data.data(), size, 11).substr(0, 2));
                const auto back = inflate_all(stream, size);
                ASSERT_TRUE(back.has_value());
                EXPECT_TRUE(*back == data);
            }
        }
    }
    // Every way a piece can end inside a byte was joined above.
    EXPECT_EQ(tails.size(), 8u);
}

TEST(PngOptimizeDeflate, ThePiecesMarkWhereTheirLastBlockStartsAndWhereTheyEnd) {
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * i) >> 9);
    const auto piece = deflate::compress_piece(data.data(), data.size(), 11);
    ASSERT_GT(piece.end_bit, piece.last_block_bit);
    // The last block's header says it is the last; the bits after the end are padding.
    EXPECT_TRUE(static_cast<uint8_t>(piece.bytes[piece.last_block_bit / 8]) >> (piece.last_block_bit % 8) & 1);
    EXPECT_EQ((piece.end_bit + 7) / 8, piece.bytes.size());
}

TEST(PngOptimizeDeflate, TheZlibLibrarysStrategiesReadBack) {
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 < 100 ? 0 : i * 31);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE})
        for (int mem_level : {8, 9}) {
            SCOPED_TRACE(std::to_string(strategy) + "/" + std::to_string(mem_level));
            // Twice: the stream of the thread is reset between uses.
            for (int round = 0; round < 2; ++round) {
                const auto back = inflate_all(deflate::zlib_library_compress(data.data(), data.size(), strategy, mem_level), data.size());
                ASSERT_TRUE(back.has_value());
                EXPECT_TRUE(*back == data);
            }
        }
}

}  // namespace

namespace {

// A compressor handed back is lent again, to any thread: its memory is brought
// in once per process, not once per thread. One lent out is never lent twice.
TEST(PngOptimizeDeflate, CompressorsAreLentToEveryThreadInTurn) {
    libdeflate_compressor* first = nullptr;
    std::thread([&] { first = deflate::Compressor(11).get(); }).join();
    libdeflate_compressor* again = nullptr;
    libdeflate_compressor* beside = nullptr;
    std::thread([&] {
        const deflate::Compressor lent(11);
        again = lent.get();
        beside = deflate::Compressor(11).get();
    }).join();
    EXPECT_EQ(again, first);
    EXPECT_NE(beside, again);
    EXPECT_NE(deflate::Compressor(4).get(), first);
}

}  // namespace
