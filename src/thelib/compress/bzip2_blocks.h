#pragma once
// Finding the blocks of a bzip2 stream, so that they can be decoded apart, and
// the memory libbz2 decodes them in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dalvern::thelib::compress::bzip2_blocks {

constexpr uint64_t kBzBlockMagic = 0x314159265359;
constexpr uint64_t kBzEndMagic = 0x177245385090;
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

inline uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// `count` bits (at most 57) starting at bit `bit`; `data` has 8 bytes of
// padding after its end.
inline uint64_t bits_at(const uint8_t* data, uint64_t bit, unsigned count) {
    return (be64(data + bit / 8) >> (64 - count - bit % 8)) & ((uint64_t{1} << count) - 1);
}

struct BzBlock {
    uint64_t start;  // bit of its magic number
    uint64_t end;    // bit of the next magic number
    char level;      // '1'..'9' of its stream
};

// The blocks of the bzip2 streams that fill `data` (n bytes, 8 bytes of

// The blocks of the bzip2 streams that fill `data` (n bytes, 8 bytes of
// padding after them), or nullopt when it is not made of clean streams.
std::optional<std::vector<BzBlock>> find_bzip2_blocks(const uint8_t* data, size_t n);

// libbz2's allocation hooks: each thread keeps the memory of its last blocks.
void* bz_alloc(void*, int items, int size);
void bz_free(void*, void* p);

}  // namespace dalvern::thelib::compress::bzip2_blocks
