#include "thelib/png_optimize/deflate.h"

#include "thelib/base/error.h"
#include "thelib/log/log.h"
#include "thelib/png_optimize/pool.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace dalvern::thelib::png_optimize::deflate {

namespace {

constexpr const char* kTarget = "dalvern::thelib::png_opt_deflate";
constexpr const char* kCompressFailed = "Failed to compress the image data";

// The two header bytes libdeflate writes for `level`: deflate with a 32 KiB
// window, the level's hint, and the check bits.
std::array<char, 2> zlib_header(int level) {
    const unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (hint << 6);
    header += 31 - header % 31;
    return {static_cast<char>(header >> 8), static_cast<char>(header & 0xff)};
}

// An output buffer of `size` bytes, left uninitialised: the compressor writes it.
std::unique_ptr<uint8_t[]> output_buffer(size_t size) { return std::make_unique_for_overwrite<uint8_t[]>(size); }

void append_be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads a raw deflate stream back and finds where its last block starts and
// where it ends. zlib stops at each block boundary when asked to and tells how
// many bits of the bytes it took are still unread.
void find_blocks(Piece& piece, size_t expected) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
    thread_local std::vector<Bytef> sink(size_t{1} << 16);
    zs.next_in = reinterpret_cast<Bytef*>(piece.bytes.data());
    if (piece.bytes.size() > UINT32_MAX) throw Error(kCompressFailed);
    zs.avail_in = static_cast<uInt>(piece.bytes.size());
    uint64_t produced = 0;
    uint64_t last_block = 0;
    std::optional<uint64_t> end;
    for (;;) {
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        const int r = inflate(&zs, Z_BLOCK);
        produced += sink.size() - zs.avail_out;
        if (r == Z_STREAM_END) break;
        if (r != Z_OK) throw Error(kCompressFailed);
        // Just after the end of a block (bit 7), fewer than eight bits of the bytes
        // taken are unread: the next block starts there, or, after the last block
        // (bit 6), the stream ends there. (At the stream's end zlib has already
        // dropped the padding bits.)
        if (!(zs.data_type & 128)) continue;
        const uint64_t bit = uint64_t{zs.total_in} * 8 - static_cast<unsigned>(zs.data_type & 7);
        if (zs.data_type & 64)
            end = bit;
        else
            last_block = bit;
    }
    if (!end || produced != expected || *end > uint64_t{piece.bytes.size()} * 8) throw Error(kCompressFailed);
    piece.end_bit = *end;
    piece.last_block_bit = last_block;
}

}  // namespace

namespace {

// A compressor on a shelf, with the size of the largest compression its
// memory has been brought in for.
struct Kept {
    libdeflate_compressor* compressor = nullptr;
    size_t ready_for = 0;
};

// The compressors and the zlib library's streams not lent out: kept for the
// process and shared by its threads, as their memory is dear to bring in. The
// shelves are never destroyed: a pool thread may still lend one while the
// process exits, and what they hold stays reachable to the end.
struct Shelves {
    std::mutex mutex;
    std::array<std::vector<Kept>, 13> compressors;  // by level
    // Streams of the zlib library's encoder at its highest level, by memory
    // level. Setting one up allocates and clears half a megabyte.
    std::array<std::vector<z_stream*>, 10> streams;
};

Shelves& shelves() {
    static Shelves* const kept = new Shelves;
    return *kept;
}

// A free one from `shelf`, or null.
template <typename T>
T* take(std::vector<T*>& shelf) {
    std::lock_guard lock(shelves().mutex);
    if (shelf.empty()) return nullptr;
    T* item = shelf.back();
    shelf.pop_back();
    return item;
}

// `item` back on `shelf`; discarded when the shelf cannot grow.
template <typename T, typename Discard>
void put_back(std::vector<T*>& shelf, T* item, Discard discard) {
    std::lock_guard lock(shelves().mutex);
    try {
        shelf.push_back(item);
    } catch (...) {
        discard(item);
    }
}

// Brings in the pages of [start, start + size). The pages are readied as if
// written, but what they hold is left as it is: a page shared with other
// memory at either end comes to no harm. A kernel without MADV_POPULATE_WRITE
// (before Linux 5.14) refuses it: the pages then come in on use, as before.
void bring_in(void* start, size_t size) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + size + page - 1) & ~(page - 1);
    if (size > 0) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// A process brings in a page of fresh memory one fault at a time, and a fault
// costs several times what clearing the page does; asked for all at once, the
// kernel brings the pages in together at a fraction of that cost (under a
// hypervisor a fault costs about 10 us, a page brought in with the rest about
// 1 us). A compressor's memory is large, and a small image's compressions
// write a few hundred of its pages: the regions a compression writes are
// brought in together before it.
//
// Where a compressor keeps what it writes is libdeflate's own layout, given
// here for 1.14 (Debian 12's; the program links that version in). With another
// version only the hash tables at the start are brought in, which every
// version clears first; the rest comes in on use, as it would anyway.
#if LIBDEFLATE_VERSION_MAJOR == 1 && LIBDEFLATE_VERSION_MINOR == 14
#define DV_KNOWN_LIBDEFLATE_LAYOUT 1

// The sizes of the three kinds of compressor, and where their regions begin.
// Near-optimal parsing (levels 10-12): the fields every compression resets,
// the binary trees' hash tables, their child links (two 16-bit ones a
// position of the window), the match cache (4 bytes for each match found and
// for each position: 4-12 bytes a position on icons and screenshots, up to 20
// on photos and dense patterns), the parse's nodes (8 bytes a position of the
// block), then the costs, the offset slot map and the statistics, which every
// compression writes.
constexpr size_t kNearOptimalSize = 9009504;
constexpr size_t kNearOptimalChildLinks = 399296;
constexpr size_t kNearOptimalMatchCache = 530368;
constexpr size_t kNearOptimalNodes = 6532420;
constexpr size_t kNearOptimalTail = 8972420;
// Greedy and lazy parsing (levels 2-9): the fields, the hash chains' heads,
// their links (16 bits a position), and the matches chosen (8 bytes each; on
// image rows a match covers several bytes).
constexpr size_t kHashChainsSize = 668256;
constexpr size_t kHashChainsLinks = 202688;
constexpr size_t kHashChainsMatches = 268224;
// The fastest parsing (level 1): the fields, its hash table, the matches chosen.
constexpr size_t kFastestSize = 202720;
constexpr size_t kFastestMatches = 137152;
// libdeflate aligns a compressor to 32 bytes within the block it asks for,
// with a pointer to the block before it.
constexpr size_t kAlignmentSlack = sizeof(void*) + 32 - 1;

// libdeflate asks for its memory here. What the compressor writes as it is
// set up (its fields, the static codes, the offset slot map) and clears at
// every compression (the hash tables) is brought in at once.
void* deflate_alloc(size_t size) {
    void* p = std::malloc(size);
    if (!p) return p;
    char* block = static_cast<char*>(p);
    if (size == kNearOptimalSize + kAlignmentSlack) {
        bring_in(block, kNearOptimalChildLinks + kAlignmentSlack);
        const size_t tail = kNearOptimalSize - kNearOptimalTail + kAlignmentSlack;
        bring_in(block + size - tail, tail);
    } else if (size == kHashChainsSize + kAlignmentSlack) {
        bring_in(block, kHashChainsLinks + kAlignmentSlack);
    } else if (size == kFastestSize + kAlignmentSlack) {
        bring_in(block, kFastestMatches + kAlignmentSlack);
    }
    return p;
}

void deflate_free(void* p) { std::free(p); }

// Set as the program starts, before any thread could be making a compressor or
// a decompressor (libdeflate reads the two functions unguarded).
[[maybe_unused]] const bool g_allocator_set = [] {
    libdeflate_set_memory_allocator(deflate_alloc, deflate_free);
    return true;
}();

// The regions a compression of `size` bytes writes as the data fills them. The
// match cache is brought in for the most a position takes on image rows: a
// page brought in and not used costs a tenth of one that faults. They are
// brought in for the data's first 64 KiB only: a larger image takes far
// longer to compress than its pages take to come in on use, and would not use
// as much of the cache a position.
template <typename Add>
void filled_regions(int level, size_t size, const Add& add) {
    const size_t positions = std::min<size_t>(size, 32768);  // positions in the window
    const size_t head = std::min<size_t>(size, 65536);
    if (level >= 10) {
        add(kNearOptimalChildLinks, 4 * positions);
        add(kNearOptimalMatchCache, 20 * head);
        add(kNearOptimalNodes, 8 * (head + 1));
    } else if (level >= 2) {
        add(kHashChainsLinks, 2 * positions);
        add(kHashChainsMatches, 2 * head + 8);
    } else if (level == 1) {
        add(kFastestMatches, std::min<size_t>(2 * head + 8, kFastestSize - kFastestMatches));
    }
}

#else

// The hash tables at the start, which every compression clears first.
size_t cleared_on_use(int level) {
    if (level >= 10) return size_t{400} << 10;  // the binary trees' hash tables
    if (level >= 2) return size_t{200} << 10;   // the hash chains' heads
    if (level >= 1) return size_t{136} << 10;   // the hash table
    return 0;
}

#endif

// The zlib library's memory comes from here: its tables are cleared or filled
// as soon as a stream is set up and used, and are brought in together.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
    const size_t bytes = size_t{items} * size;
    void* p = std::malloc(bytes);
    if (p) bring_in(p, bytes);
    return p;
}

void zlib_free(voidpf, voidpf p) { std::free(p); }

void free_stream(z_stream* zs) {
    deflateEnd(zs);
    delete zs;
}

class LentStream {
public:
    explicit LentStream(int mem_level) : mem_level_(mem_level) {
        if (mem_level < 1 || mem_level > 9) throw std::out_of_range("memory level");
        zs_ = take(shelves().streams[static_cast<size_t>(mem_level)]);
        if (zs_ && deflateReset(zs_) == Z_OK) return;
        if (zs_) free_stream(zs_);
        auto zs = std::make_unique<z_stream>();
        zs->zalloc = zlib_alloc;
        zs->zfree = zlib_free;
        if (deflateInit2(zs.get(), Z_BEST_COMPRESSION, Z_DEFLATED, 15, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
        zs_ = zs.release();
    }
    ~LentStream() { put_back(shelves().streams[static_cast<size_t>(mem_level_)], zs_, free_stream); }
    LentStream(const LentStream&) = delete;
    LentStream& operator=(const LentStream&) = delete;
    z_stream& get() const { return *zs_; }

private:
    int mem_level_;
    z_stream* zs_ = nullptr;
};

}  // namespace

Compressor::Compressor(int level) : level_(level) {
    if (level < 0 || level > 12) throw std::out_of_range("compression level");
    auto& shelf = shelves().compressors[static_cast<size_t>(level)];
    {
        std::lock_guard lock(shelves().mutex);
        if (!shelf.empty()) {
            compressor_ = shelf.back().compressor;
            ready_for_ = shelf.back().ready_for;
            shelf.pop_back();
            return;
        }
    }
    compressor_ = libdeflate_alloc_compressor(level);
    if (!compressor_) throw std::bad_alloc();
#ifndef DV_KNOWN_LIBDEFLATE_LAYOUT
    bring_in(compressor_, cleared_on_use(level));
#endif
}

Compressor::~Compressor() {
    std::lock_guard lock(shelves().mutex);
    try {
        shelves().compressors[static_cast<size_t>(level_)].push_back({compressor_, ready_for_});
    } catch (...) {
        libdeflate_free_compressor(compressor_);
    }
}

void Compressor::ready(size_t size) {
#ifdef DV_KNOWN_LIBDEFLATE_LAYOUT
    // Once brought in, pages stay: only a larger compression has more to bring in.
    if (size <= ready_for_) return;
    filled_regions(level_, size, [this](size_t offset, size_t length) {
        bring_in(reinterpret_cast<char*>(compressor_) + offset, length);
    });
    ready_for_ = size;
#else
    (void)size;
#endif
}

void prepare(int level, size_t size) {
    Compressor lent(level);
    lent.ready(size);
}

std::string zlib_compress(const uint8_t* data, size_t size, int level) {
    Compressor lent(level);
    lent.ready(size);
    libdeflate_compressor* c = lent.get();
    const size_t bound = libdeflate_zlib_compress_bound(c, size);
    const auto out = output_buffer(bound);
    const size_t n = libdeflate_zlib_compress(c, data, size, out.get(), bound);
    if (n == 0) throw Error(kCompressFailed);
    return std::string(reinterpret_cast<const char*>(out.get()), n);
}

std::string zlib_library_compress(const uint8_t* data, size_t size, int strategy, int mem_level) {
    const LentStream lent(mem_level);
    z_stream& zs = lent.get();
    if (deflateParams(&zs, Z_BEST_COMPRESSION, strategy) != Z_OK) throw Error(kCompressFailed);
    const size_t bound = deflateBound(&zs, size);
    const auto out = output_buffer(bound);
    zs.next_in = const_cast<Bytef*>(data);
    zs.next_out = out.get();
    // zlib counts in 32 bits: the input and the output go in steps.
    constexpr size_t kStep = size_t{1} << 30;
    size_t in_left = size, out_left = bound;
    int r = Z_OK;
    while (r == Z_OK) {
        const size_t in_step = std::min(in_left, kStep), out_step = std::min(out_left, kStep);
        zs.avail_in = static_cast<uInt>(in_step);
        zs.avail_out = static_cast<uInt>(out_step);
        r = ::deflate(&zs, in_step == in_left ? Z_FINISH : Z_NO_FLUSH);
        in_left -= in_step - zs.avail_in;
        out_left -= out_step - zs.avail_out;
    }
    if (r != Z_STREAM_END) throw Error(kCompressFailed);
    return std::string(reinterpret_cast<const char*>(out.get()), bound - out_left);
}

size_t compressed_size(const uint8_t* data, size_t size, int level) {
    Compressor lent(level);
    lent.ready(size);
    libdeflate_compressor* c = lent.get();
    // The trials of a slice need the size only: their output goes to a buffer
    // of the thread's that the next slice reuses. It is left uninitialised:
    // the output takes a fraction of the bound, and clearing the rest would
    // bring in memory that is never used.
    thread_local std::unique_ptr<uint8_t[]> out;
    thread_local size_t out_size = 0;
    const size_t bound = libdeflate_deflate_compress_bound(c, size);
    if (out_size < bound) {
        out.reset();
        out_size = 0;
        out = output_buffer(bound);
        out_size = bound;
    }
    const size_t n = libdeflate_deflate_compress(c, data, size, out.get(), out_size);
    if (n == 0) throw Error(kCompressFailed);
    return n;
}

Piece compress_piece(const uint8_t* data, size_t size, int level) {
    Compressor lent(level);
    lent.ready(size);
    libdeflate_compressor* c = lent.get();
    const size_t bound = libdeflate_deflate_compress_bound(c, size);
    const auto out = output_buffer(bound);
    const size_t n = libdeflate_deflate_compress(c, data, size, out.get(), bound);
    if (n == 0) throw Error(kCompressFailed);
    Piece piece;
    piece.bytes.assign(reinterpret_cast<const char*>(out.get()), n);
    find_blocks(piece, size);
    return piece;
}

std::string join(std::vector<Piece>& pieces, uint32_t adler, int level) {
    size_t total = 6;
    for (const auto& p : pieces) total += p.bytes.size() + 5;
    std::string out;
    out.reserve(total);
    const auto header = zlib_header(level);
    out.append(header.data(), header.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        Piece& p = pieces[i];
        auto* bytes = reinterpret_cast<uint8_t*>(p.bytes.data());
        const size_t used = static_cast<size_t>((p.end_bit + 7) / 8);
        const unsigned tail = static_cast<unsigned>(p.end_bit % 8);
        if (i + 1 == pieces.size()) {
            out.append(p.bytes.data(), used);
            break;
        }
        bytes[p.last_block_bit >> 3] &= static_cast<uint8_t>(~(1u << (p.last_block_bit & 7)));
        if (tail) bytes[used - 1] &= static_cast<uint8_t>((1u << tail) - 1);
        out.append(p.bytes.data(), used);
        // Every piece starts on a byte, as its stored blocks need: a piece that
        // ends inside a byte is followed by an empty stored block (three zero
        // bits for its header, zeros up to the byte, length 0 and its complement).
        if (tail) {
            if (tail > 5) out.push_back('\0');
            out.append("\x00\x00\xff\xff", 4);
        }
        p.bytes = std::string();
    }
    append_be32(out, adler);
    return out;
}

std::string zlib_compress_pieces(const uint8_t* data, size_t size, int level, size_t pieces) {
    if (pieces <= 1 || size < pieces) return zlib_compress(data, size, level);
    auto& pool = pool::ThreadPool::shared();

    std::vector<std::future<Piece>> jobs;
    std::exception_ptr failure;
    try {
        for (size_t i = 0; i < pieces; ++i) {
            const size_t begin = size / pieces * i;
            const size_t end = i + 1 == pieces ? size : size / pieces * (i + 1);
            jobs.push_back(pool.submit([=] { return compress_piece(data + begin, end - begin, level); }));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const uint32_t adler = static_cast<uint32_t>(libdeflate_adler32(1, data, size));
    // Every job queued is waited for before anything leaves: they read the data.
    std::vector<Piece> done;
    for (auto& j : jobs) {
        try {
            done.push_back(j.get());
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    std::string stream = join(done, adler, level);

    // The joined stream must read back as the data, or it is not used.
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!d) throw std::bad_alloc();
    const auto back = output_buffer(size);
    size_t got = 0;
    if (libdeflate_zlib_decompress(d.get(), stream.data(), stream.size(), back.get(), size, &got) ==
            LIBDEFLATE_SUCCESS &&
        got == size && std::memcmp(back.get(), data, size) == 0)
        return stream;
    DV_ERROR(kTarget, "The image data compressed in {} pieces did not read back as it was; compressing it whole",
             pieces);
    return zlib_compress(data, size, level);
}

}  // namespace dalvern::thelib::png_optimize::deflate
