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

// The compressors and the zlib library's streams not lent out: kept for the
// process and shared by its threads, as their memory is dear to bring in. The
// shelves are never destroyed: a pool thread may still lend one while the
// process exits, and what they hold stays reachable to the end.
struct Shelves {
    std::mutex mutex;
    std::array<std::vector<libdeflate_compressor*>, 13> compressors;  // by level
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

// How much of a new compressor of `level` its every compression clears first:
// the match finder's hash tables, at the start of the compressor. A process
// brings in a page of fresh memory one fault at a time, and a fault costs
// several times what clearing the page does; asked for all at once, the
// kernel brings the pages in together at about half that cost (a third of the
// faults of a small image's optimisation are these). Beyond the tables, the
// compressor uses only as much of its memory as the data needs, which is left
// to come in on use.
// (The sizes are libdeflate's with a 32 KiB window, and a few pages for the
// fields before the tables.)
size_t cleared_on_use(int level) {
    if (level >= 10) return size_t{400} << 10;  // the two hash tables of a binary-tree match finder
    if (level >= 2) return size_t{200} << 10;   // the two hash tables of a hash-chain match finder
    if (level >= 1) return size_t{136} << 10;   // the table of two-way hash buckets
    return 0;                                   // no match finder
}

void bring_in(const void* start, size_t size) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The whole pages from `start` on: the page the compressor starts in may be
    // shared with other memory, which is left as it is.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + size) & ~(page - 1);
    // A kernel without MADV_POPULATE_WRITE (before Linux 5.14) refuses it: the
    // pages then come in on use, as before.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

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

Compressor::Compressor(int level) : level_(level), compressor_(nullptr) {
    if (level < 0 || level > 12) throw std::out_of_range("compression level");
    compressor_ = take(shelves().compressors[static_cast<size_t>(level)]);
    if (compressor_) return;
    compressor_ = libdeflate_alloc_compressor(level);
    if (!compressor_) throw std::bad_alloc();
    bring_in(compressor_, cleared_on_use(level));
}

Compressor::~Compressor() { put_back(shelves().compressors[static_cast<size_t>(level_)], compressor_, libdeflate_free_compressor); }

void prepare(int level) {
    const Compressor lent(level);
    // Enough to be compressed rather than stored: the tables are cleared.
    const std::array<uint8_t, 256> data{};
    std::array<uint8_t, 512> out;
    libdeflate_deflate_compress(lent.get(), data.data(), data.size(), out.data(), out.size());
}

std::string zlib_compress(const uint8_t* data, size_t size, int level) {
    const Compressor lent(level);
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
    const Compressor lent(level);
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
    const Compressor lent(level);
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
