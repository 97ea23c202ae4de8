/*
 * Decodes as a resumable state machine: read() first finishes a match left over from the previous
 * call, then runs the handler of the current mode until the output is full or the stream is done.
 * Input moves from the source into a byte buffer and on into a 64-bit bit buffer. Each decoded
 * byte goes through put(), which hands it to the caller and also keeps it in the window that later
 * matches copy from. A block header loads both tables before any Huffman data is decoded. State
 * holds all progress, so a call may stop in the middle of a block or match.
 */
#include "thelib/compress/inflate64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace dalvern::thelib::compress::inflate64 {

namespace {

constexpr size_t kWindowSize = 65536;  // Deflate64 reaches back 64 KiB
// Works as a modulo because the window size is a power of two.
constexpr size_t kWindowMask = kWindowSize - 1;
constexpr int kMaxBits = 15;
constexpr size_t kInputBufferSize = 64 * 1024;

// Length symbols 257..285. Code 285 is where Deflate64 departs from Deflate:
// base 3 with 16 extra bits in place of the fixed length 258.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// Symbol 266 has index 9: base 13 plus one extra bit gives 13 or 14. Symbol 285 gives 3 plus up to
// 65535.
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance symbols 0..31; 30 and 31 exist only in Deflate64.
constexpr std::array<uint32_t, 32> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Symbol 31 reaches 49153 + 16383 = 65536, exactly the window size.
constexpr std::array<uint8_t, 32> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One slot of a decoding table indexed by the next `bits` input bits (first bit
// lowest). len 0 marks a bit pattern that no code of the table starts with.
struct Slot {
    uint16_t symbol = 0;
    uint8_t len = 0;
};

struct Table {
    std::vector<Slot> slots;
    int bits = 0;  // index width: the longest code length of the table

    // Builds the canonical code of `lens`. An over-subscribed set is refused;
    // an incomplete one is accepted and its unused patterns stay invalid.
    bool build(const uint8_t* lens, size_t n) {
        std::array<uint16_t, kMaxBits + 1> count{};
        for (size_t i = 0; i < n; ++i) count[lens[i]]++;
        // Symbols of length 0 have no code; counting them would shift the first code computed
        // below.
        count[0] = 0;
        // Codes still free at the current length, doubling with each bit. Lengths 1, 2, 2 give
        // 2-1=1, then 2-2=0, a complete code; below zero there are more codes than patterns.
        int left = 1;
        int longest = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            left <<= 1;
            left -= count[len];
            if (left < 0) return false;
            if (count[len]) longest = len;
        }
        // Without any code the table still gets two invalid slots, so a block of literals alone
        // may have an empty distance code.
        bits = longest == 0 ? 1 : longest;
        slots.assign(size_t{1} << bits, Slot{});
        std::array<uint32_t, kMaxBits + 2> next{};
        uint32_t code = 0;
        // First code of each length. Lengths 1, 2, 2 give next[1]=0 and next[2]=(0+1)<<1=2, so the
        // codes are 0, 10 and 11.
        for (int len = 1; len <= kMaxBits; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        for (size_t sym = 0; sym < n; ++sym) {
            const int len = lens[sym];
            if (len == 0) continue;
            uint32_t c = next[len]++;
            // Codes arrive highest bit first, but the index has the first bit lowest: 110 is
            // stored under 011.
            uint32_t reversed = 0;
            for (int i = 0; i < len; ++i) {
                reversed = (reversed << 1) | (c & 1);
                c >>= 1;
            }
            const Slot slot{static_cast<uint16_t>(sym), static_cast<uint8_t>(len)};
            // A code shorter than the index fills each slot that shares its low bits: reversed
            // value 1 with length 2 in a 3-bit table fills slots 1 and 5.
            for (size_t i = reversed; i < slots.size(); i += size_t{1} << len) slots[i] = slot;
        }
        return true;
    }
};

enum class Mode { BlockHeader, Stored, Huffman, Done };

}  // namespace

struct Inflate64::State {
    Source source;
    std::vector<uint8_t> in = std::vector<uint8_t>(kInputBufferSize);
    size_t in_pos = 0;
    size_t in_len = 0;
    bool in_eof = false;

    // The next bit is the lowest; bits above bitcnt are zero, which decode() relies on near the
    // end of input.
    uint64_t bitbuf = 0;
    unsigned bitcnt = 0;

    std::vector<uint8_t> window = std::vector<uint8_t>(kWindowSize);
    uint64_t total = 0;  // bytes decoded so far

    Mode mode = Mode::BlockHeader;
    bool last_block = false;
    uint32_t stored_left = 0;
    // Nonzero between calls when the output filled up in the middle of a match.
    uint32_t copy_len = 0;
    uint32_t copy_dist = 0;

    Table litlen;
    Table dist;
    bool fixed_loaded = false;  // litlen/dist hold the fixed code

    [[noreturn]] static void fail(const char* what) { throw DataError(what); }

    // Overwrites the buffer, so call it only once in_pos has reached in_len. After the source
    // answers 0 it is not asked again.
    bool fill_input() {
        if (in_eof) return false;
        in_pos = 0;
        in_len = source(in.data(), in.size());
        if (in_len == 0) in_eof = true;
        return in_len != 0;
    }

    // At 56 bits or fewer another whole byte fits. Running out of input is no error here; the
    // callers check whether they have enough bits.
    void refill() {
        while (bitcnt <= 56) {
            if (in_pos == in_len && !fill_input()) return;
            bitbuf |= uint64_t{in[in_pos++]} << bitcnt;
            bitcnt += 8;
        }
    }

    uint32_t bits(unsigned n) {
        if (n == 0) return 0;
        if (bitcnt < n) {
            refill();
            if (bitcnt < n) fail("unexpected end of compressed data");
        }
        const auto v = static_cast<uint32_t>(bitbuf & ((uint64_t{1} << n) - 1));
        bitbuf >>= n;
        bitcnt -= n;
        return v;
    }

    uint16_t decode(const Table& t) {
        // The last code may be shorter than the index, so a lookup with too few bits goes ahead
        // with zeros in their place. With 7 zero bits left, the 9-bit fixed table still finds the
        // end-of-block code.
        if (bitcnt < static_cast<unsigned>(t.bits)) refill();
        const Slot s = t.slots[bitbuf & ((uint64_t{1} << t.bits) - 1)];
        if (s.len == 0) {
            if (bitcnt < static_cast<unsigned>(t.bits)) fail("unexpected end of compressed data");
            fail("invalid Huffman code");
        }
        // The match must not rest on the zeros that stand in for absent bits.
        if (s.len > bitcnt) fail("unexpected end of compressed data");
        bitbuf >>= s.len;
        bitcnt -= s.len;
        return s.symbol;
    }

    void put(uint8_t b, uint8_t* out, size_t& produced) {
        window[total & kWindowMask] = b;
        ++total;
        out[produced++] = b;
    }

    // These lengths form complete codes, so build() accepts them. Symbols 286 and 287 only fill up
    // the code and are refused in huffman().
    void load_fixed() {
        if (fixed_loaded) return;
        std::array<uint8_t, 288> lens{};
        std::fill(lens.begin(), lens.begin() + 144, 8);
        std::fill(lens.begin() + 144, lens.begin() + 256, 9);
        std::fill(lens.begin() + 256, lens.begin() + 280, 7);
        std::fill(lens.begin() + 280, lens.end(), 8);
        litlen.build(lens.data(), lens.size());
        std::array<uint8_t, 32> dlens{};
        dlens.fill(5);
        dist.build(dlens.data(), dlens.size());
        fixed_loaded = true;
    }

    void load_dynamic() {
        const unsigned nlit = bits(5) + 257;
        const unsigned ndist = bits(5) + 1;
        const unsigned ncode = bits(4) + 4;
        // The field allows up to 288, but lens has room for 286 plus the 32 distance lengths.
        if (nlit > 286) fail("too many length or distance symbols");
        std::array<uint8_t, 19> cl{};
        for (unsigned i = 0; i < ncode; ++i) cl[kCodeLengthOrder[i]] = static_cast<uint8_t>(bits(3));
        Table clt;
        if (!clt.build(cl.data(), cl.size())) fail("invalid code lengths set");
        // Both sets of lengths share one array because a repeat may run from the first into the
        // second.
        std::array<uint8_t, 286 + 32> lens{};
        unsigned i = 0;
        while (i < nlit + ndist) {
            const uint16_t sym = decode(clt);
            if (sym < 16) {
                lens[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            if (sym == 16) {
                if (i == 0) fail("invalid bit length repeat");
                value = lens[i - 1];
                repeat = 3 + bits(2);
            } else if (sym == 17) {
                repeat = 3 + bits(3);
            } else {
                repeat = 11 + bits(7);
            }
            if (i + repeat > nlit + ndist) fail("invalid bit length repeat");
            while (repeat--) lens[i++] = value;
        }
        // Without symbol 256 the block could not end.
        if (lens[256] == 0) fail("invalid code -- missing end-of-block");
        // Cleared before the tables are overwritten, so a later fixed block builds its own again.
        fixed_loaded = false;
        if (!litlen.build(lens.data(), nlit)) fail("invalid literal/lengths set");
        if (!dist.build(lens.data() + nlit, ndist)) fail("invalid distances set");
    }

    void block_header() {
        if (last_block) {
            mode = Mode::Done;
            return;
        }
        last_block = bits(1) != 0;
        switch (bits(2)) {
            case 0: {
                // Stored data starts on a byte boundary. Input enters in whole bytes, so the
                // remainder is the unused part of the current one: 61 bits left means dropping 5.
                const unsigned drop = bitcnt % 8;
                bitbuf >>= drop;
                bitcnt -= drop;
                const uint32_t len = bits(16);
                const uint32_t nlen = bits(16);
                if ((len ^ 0xFFFF) != nlen) fail("invalid stored block lengths");
                stored_left = len;
                mode = Mode::Stored;
                break;
            }
            case 1:
                load_fixed();
                mode = Mode::Huffman;
                break;
            case 2:
                load_dynamic();
                mode = Mode::Huffman;
                break;
            default:
                fail("invalid block type");
        }
    }

    void stored(uint8_t* out, size_t n, size_t& produced) {
        while (stored_left > 0 && produced < n) {
            // Whole bytes still in the bit buffer come first.
            if (bitcnt >= 8) {
                put(static_cast<uint8_t>(bitbuf & 0xFF), out, produced);
                bitbuf >>= 8;
                bitcnt -= 8;
                --stored_left;
                continue;
            }
            // The header left whole bytes only, so the bit buffer is empty here and reading
            // straight from the input keeps the order.
            if (in_pos == in_len && !fill_input()) fail("unexpected end of compressed data");
            const size_t chunk = std::min({static_cast<size_t>(stored_left), n - produced, in_len - in_pos});
            for (size_t k = 0; k < chunk; ++k) put(in[in_pos + k], out, produced);
            in_pos += chunk;
            stored_left -= static_cast<uint32_t>(chunk);
        }
        if (stored_left == 0) mode = Mode::BlockHeader;
    }

    void huffman(uint8_t* out, size_t n, size_t& produced) {
        while (produced < n) {
            const uint16_t sym = decode(litlen);
            if (sym < 256) {
                put(static_cast<uint8_t>(sym), out, produced);
                continue;
            }
            if (sym == 256) {
                mode = Mode::BlockHeader;
                return;
            }
            if (sym > 285) fail("invalid literal/length code");
            const unsigned li = sym - 257;
            // The extra length bits precede the distance code, so this order of reads is fixed.
            const uint32_t length = kLengthBase[li] + bits(kLengthExtra[li]);
            const uint16_t dsym = decode(dist);
            if (dsym > 31) fail("invalid distance code");
            const uint32_t distance = kDistBase[dsym] + bits(kDistExtra[dsym]);
            // Keeps a match from reading window bytes that were not yet written.
            if (distance > total) fail("invalid distance too far back");
            copy_len = length;
            copy_dist = distance;
            copy(out, n, produced);
        }
    }

    void copy(uint8_t* out, size_t n, size_t& produced) {
        while (copy_len > 0 && produced < n) {
            // Goes byte by byte because a match may overlap its own output: distance 1 repeats the
            // last byte. At distance 65536 the source is the very slot that put() overwrites, so
            // it is read first.
            put(window[(total - copy_dist) & kWindowMask], out, produced);
            --copy_len;
        }
    }
};

Inflate64::Inflate64(Source source) : s_(std::make_unique<State>()) { s_->source = std::move(source); }

// Defined here, where State is complete, as unique_ptr needs to delete it.
Inflate64::~Inflate64() = default;

// Can still be false when the last byte exactly filled the output; the next read() then meets the
// end of the block and answers 0.
bool Inflate64::finished() const { return s_->mode == Mode::Done; }

size_t Inflate64::read(uint8_t* out, size_t n) {
    State& s = *s_;
    size_t produced = 0;
    while (produced < n) {
        // The mode is still Huffman during an unfinished match, so decoding another symbol first
        // would put bytes out of order.
        if (s.copy_len > 0) {
            s.copy(out, n, produced);
            continue;
        }
        switch (s.mode) {
            case Mode::BlockHeader:
                s.block_header();
                break;
            case Mode::Stored:
                s.stored(out, n, produced);
                break;
            case Mode::Huffman:
                s.huffman(out, n, produced);
                break;
            case Mode::Done:
                return produced;
        }
    }
    return produced;
}

}  // namespace dalvern::thelib::compress::inflate64
