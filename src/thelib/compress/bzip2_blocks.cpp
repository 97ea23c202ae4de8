#include "thelib/compress/bzip2_blocks.h"

#include <cstdlib>
#include <cstring>

namespace dalvern::thelib::compress::bzip2_blocks {

// ---- bzip2 blocks in parallel ----------------------------------------------------------
//
// A bzip2 stream is a run of blocks that decode on their own: each starts with
// a 48-bit magic number at any bit position and carries its own CRC. A large
// entry is cut at these numbers, each block wrapped into a stream of its own
// and decoded on several threads; the blocks' bytes are handed out in order.
// Whatever does not fit that picture (a magic number that was really part of
// the data, damaged data) sends the entry back to the streaming decoder, which
// yields the same bytes and fails at the same place.

// padding after them), or nullopt when it is not made of clean streams.
std::optional<std::vector<BzBlock>> find_bzip2_blocks(const uint8_t* data, size_t n) {
    // Where a magic number starts at bit s of a byte, the byte after holds a
    // fixed part of it: test the whole number only where that part is found.
    uint16_t hints[256] = {};
    for (unsigned s = 0; s < 8; ++s) {
        hints[(kBzBlockMagic >> (32 + s)) & 0xFF] |= static_cast<uint16_t>(1u << s);
        hints[(kBzEndMagic >> (32 + s)) & 0xFF] |= static_cast<uint16_t>(0x100u << s);
    }
    struct Mark {
        uint64_t bit;
        bool end;
    };
    std::vector<Mark> marks;
    for (size_t i = 0; i + 6 < n; ++i) {
        const uint16_t hint = hints[data[i + 1]];
        if (hint == 0) continue;
        const uint64_t word = be64(data + i);
        for (unsigned s = 0; s < 8; ++s) {
            if (!(hint & (0x101u << s))) continue;
            const uint64_t v = (word >> (16 - s)) & kMask48;
            if (v == kBzBlockMagic || v == kBzEndMagic) marks.push_back({uint64_t{i} * 8 + s, v == kBzEndMagic});
        }
    }
    std::vector<BzBlock> blocks;
    const uint64_t total_bits = uint64_t{n} * 8;
    uint64_t pos = 0;  // the start of the next stream, a whole byte
    size_t m = 0;
    while (pos < total_bits) {
        const uint8_t* head = data + pos / 8;
        if (total_bits - pos < 32 || head[0] != 'B' || head[1] != 'Z' || head[2] != 'h' || head[3] < '1' ||
            head[3] > '9')
            return std::nullopt;
        const char level = static_cast<char>(head[3]);
        uint64_t bit = pos + 32;
        for (;;) {
            if (m == marks.size() || marks[m].bit != bit) return std::nullopt;
            if (marks[m].end) break;
            const uint64_t end = m + 1 < marks.size() ? marks[m + 1].bit : total_bits;
            blocks.push_back({bit, end, level});
            bit = end;
            ++m;
        }
        ++m;
        pos = (bit + 48 + 32 + 7) / 8 * 8;  // the end magic, the stream's CRC, the padding
        while (m < marks.size() && marks[m].bit < pos) ++m;
    }
    if (pos != total_bits) return std::nullopt;
    return blocks;
}

namespace {

// Memory for libbz2's tables, kept by each thread between blocks: a stream of
// level 9 asks for 3.6 MB, here once per block.
class BzArena {
public:
    ~BzArena() {
        for (void* p : kept_) std::free(p);
    }
    static BzArena& local() {
        static thread_local BzArena arena;
        return arena;
    }
    // Each block has its size in the 16 bytes in front of it.
    void* take(size_t n) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (*static_cast<size_t*>(*it) == n) {
                void* p = *it;
                kept_.erase(it);
                return static_cast<uint8_t*>(p) + 16;
            }
        }
        void* p = std::malloc(n + 16);
        if (!p) return nullptr;
        *static_cast<size_t*>(p) = n;
        return static_cast<uint8_t*>(p) + 16;
    }
    void give_back(void* p) {
        void* block = static_cast<uint8_t*>(p) - 16;
        if (kept_.size() < 4)
            kept_.push_back(block);
        else
            std::free(block);
    }

private:
    std::vector<void*> kept_;
};

}  // namespace

void* bz_alloc(void*, int items, int size) {
    return BzArena::local().take(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void bz_free(void*, void* p) {
    if (p) BzArena::local().give_back(p);
}

}  // namespace dalvern::thelib::compress::bzip2_blocks
