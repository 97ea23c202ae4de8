#include "thelib/compress.h"

#include "thelib/fd.h"
#include "thelib/file_path.h"
#include "thelib/inflate64.h"
#include "thelib/json.h"
#include "thelib/log.h"

#include <bzlib.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <lzma.h>
#include <dirent.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace dalvern::thelib::compress {

namespace {

constexpr const char* kTarget = "dalvern::thelib::compress";

constexpr size_t kCopyBufferSize = 1 << 20;   // entry bytes per write
constexpr size_t kInputBufferSize = 1 << 20;  // compressed bytes per read
// Deflate entries up to this size (packed and unpacked) are decoded in one go
// with libdeflate, which is about twice as fast as zlib's streaming inflate.
constexpr uint64_t kWholeDeflateLimit = 16ull << 20;
// bzip2 entries up to this size (packed) may be decoded block by block on
// several threads; their packed bytes are held in memory.
constexpr uint64_t kParallelBzip2Limit = 128ull << 20;

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

const char* os_error_kind(int err) {
    switch (err) {
        case ENOENT: return "not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EEXIST: return "already exists";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENOTEMPTY: return "directory not empty";
        case EROFS: return "read-only file system";
        case ENOSPC: return "storage full";
        case EDQUOT: return "quota exceeded";
        case ELOOP: return "symbolic link loop or link not followed";
        case ENAMETOOLONG: return "invalid file name";
        case EINVAL: return "invalid input";
        case EINTR: return "interrupted";
        case EBUSY: return "resource busy";
        case EFBIG: return "file too large";
        case ENOMEM: return "out of memory";
        case EAGAIN: return "would block";
        case EIO: return "input/output";
        default: return "other";
    }
}

std::string quote_path(std::string_view path) { return json::debug_str(path); }

// Reads exactly n bytes at offset; the range has been checked against the file size.
void read_exact_at(int fd, uint8_t* buf, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ZipError::io(errno);
        }
        if (got == 0) throw ZipError(ZipError::Kind::InvalidArchive, "Unexpected end of file");
        buf += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
}

// ---- scratch memory --------------------------------------------------------------

// A block of memory that only grows, so that the entries of an archive reuse
// the pages the first large one faulted in instead of mapping fresh ones.
class GrowBuffer {
public:
    GrowBuffer() = default;
    ~GrowBuffer() { std::free(data_); }
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;

    // At least n bytes (contents undefined). Throws std::bad_alloc.
    uint8_t* reserve(size_t n) {
        n = std::max<size_t>(n, 1);
        if (n > capacity_) {
            std::free(std::exchange(data_, nullptr));
            capacity_ = 0;
            data_ = static_cast<uint8_t*>(std::malloc(n));
            if (!data_) throw std::bad_alloc();
            capacity_ = n;
        }
        return data_;
    }

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// The memory an unpacking thread keeps between entries. A thread installs its
// own for the time it unpacks (ScratchScope); readers opened on other threads
// allocate per entry as before.
struct Scratch {
    GrowBuffer input;  // an Input's read-ahead
    bool input_lent = false;
    GrowBuffer packed;  // a whole Deflate entry's compressed bytes
    GrowBuffer output;  // decoded bytes on their way to the file
    libdeflate_decompressor* inflater = nullptr;

    Scratch() = default;
    ~Scratch() {
        if (inflater) libdeflate_free_decompressor(inflater);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

thread_local Scratch* t_scratch = nullptr;

class ScratchScope {
public:
    ScratchScope() { t_scratch = &scratch_; }
    ~ScratchScope() { t_scratch = nullptr; }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;
    Scratch& get() { return scratch_; }

private:
    Scratch scratch_;
};

// ---- entry readers ------------------------------------------------------------

// The read-ahead memory of an Input: the thread's scratch when it is free,
// else a block of its own.
class InputBuffer {
public:
    InputBuffer() = default;
    ~InputBuffer() {
        if (lender_) lender_->input_lent = false;
    }
    InputBuffer(InputBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          lender_(std::exchange(o.lender_, nullptr)),
          own_(std::move(o.own_)) {}
    InputBuffer& operator=(InputBuffer&&) = delete;

    bool empty() const { return size_ == 0; }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    void allocate(size_t n) {
        if (n == 0) return;
        if (t_scratch && !t_scratch->input_lent) {
            data_ = t_scratch->input.reserve(n);
            t_scratch->input_lent = true;
            lender_ = t_scratch;
        } else {
            own_ = std::make_unique_for_overwrite<uint8_t[]>(n);
            data_ = own_.get();
        }
        size_ = n;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    Scratch* lender_ = nullptr;
    std::unique_ptr<uint8_t[]> own_;
};

// The compressed bytes of one entry: [pos, end) of the archive file.
class Input {
public:
    Input(int fd, uint64_t pos, uint64_t end) : fd_(fd), pos_(pos), end_(end) {}

    uint64_t remaining() const { return end_ - pos_; }

    // Up to n bytes straight into buf; 0 at the end of the entry's data.
    size_t read(uint8_t* buf, size_t n) {
        n = static_cast<size_t>(std::min<uint64_t>(n, remaining()));
        while (n > 0) {
            const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw ZipDataError::os(errno);
            }
            if (got == 0) throw ZipDataError::unexpected_eof("Unexpected end of file");
            pos_ += static_cast<uint64_t>(got);
            return static_cast<size_t>(got);
        }
        return 0;
    }

    // Refills the internal buffer when it is empty; answers the unread bytes.
    std::pair<const uint8_t*, size_t> buffered() {
        if (buf_pos_ == buf_len_) {
            if (buf_.empty()) buf_.allocate(static_cast<size_t>(std::min<uint64_t>(kInputBufferSize, remaining())));
            buf_pos_ = 0;
            buf_len_ = buf_.empty() ? 0 : read(buf_.data(), buf_.size());
        }
        return {buf_.data() + buf_pos_, buf_len_ - buf_pos_};
    }
    void consume(size_t n) { buf_pos_ += n; }

private:
    int fd_;
    uint64_t pos_;
    uint64_t end_;
    InputBuffer buf_;
    size_t buf_pos_ = 0;
    size_t buf_len_ = 0;
};

// Counts and checks what the decoder below yields: never past the declared
// size, and the CRC-32 compared once all of it has been delivered.
class CheckedReader : public ZipEntryReader {
public:
    CheckedReader(uint64_t size, uint32_t crc) : size_(size), expected_crc_(crc) {}

    // The CRC-32 is compared on the call after the last bytes, so that the
    // caller has those bytes in hand (and on disk) when a mismatch is reported.
    size_t read(uint8_t* buf, size_t n) final {
        if (done_ || n == 0) return 0;
        if (produced_ < size_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - produced_));
            const size_t got = decode(buf, want);
            crc_ = libdeflate_crc32(crc_, buf, got);
            produced_ += got;
            return got;
        }
        done_ = true;
        if (crc_ != expected_crc_) throw ZipDataError::invalid_data("Invalid checksum");
        return 0;
    }

protected:
    // Fills 1..want bytes; throws ZipDataError, also when the data ends early.
    virtual size_t decode(uint8_t* buf, size_t want) = 0;

private:
    uint64_t size_;
    uint32_t expected_crc_;
    uint64_t produced_ = 0;
    uint32_t crc_ = 0;
    bool done_ = false;
};

[[noreturn]] void cut_short() { throw ZipDataError::unexpected_eof("Compressed data ended before the declared size"); }

class StoredReader final : public CheckedReader {
public:
    StoredReader(const ZipEntry& e, Input in) : CheckedReader(e.size, e.crc32), in_(std::move(in)) {}

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        const size_t got = in_.read(buf, want);
        if (got == 0) cut_short();
        return got;
    }

private:
    Input in_;
};

class ZlibInflater {
public:
    ZlibInflater() {
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw ZipDataError::invalid_data("Failed to start the Deflate decoder");
    }
    ~ZlibInflater() { inflateEnd(&z_); }
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    size_t decode(Input& in, uint8_t* buf, size_t want) {
        z_.next_out = buf;
        z_.avail_out = static_cast<uInt>(std::min<size_t>(want, UINT32_MAX));
        const uInt start = z_.avail_out;
        for (;;) {
            auto [data, len] = in.buffered();
            z_.next_in = const_cast<Bytef*>(data);
            z_.avail_in = static_cast<uInt>(len);
            const int ret = inflate(&z_, Z_NO_FLUSH);
            in.consume(len - z_.avail_in);
            const size_t got = start - z_.avail_out;
            if (ret == Z_DATA_ERROR) throw ZipDataError::invalid_data(z_.msg ? z_.msg : "invalid Deflate data");
            if (ret == Z_MEM_ERROR) throw ZipDataError::os(ENOMEM);
            if (got > 0) return got;
            if (ret == Z_STREAM_END || (ret == Z_BUF_ERROR && len == 0)) cut_short();
        }
    }

private:
    z_stream z_{};
};

class DeflateReader final : public CheckedReader {
public:
    DeflateReader(const ZipEntry& e, int fd, uint64_t data_start)
        : CheckedReader(e.size, e.crc32), fd_(fd), start_(data_start), csize_(e.compressed_size), size_(e.size),
          in_(fd, data_start, data_start + e.compressed_size) {
        whole_ = csize_ <= kWholeDeflateLimit && size_ <= kWholeDeflateLimit;
    }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        if (whole_ && !tried_whole_) {
            tried_whole_ = true;
            if (want == size_) {
                // The caller takes the whole entry at once: decode straight into it.
                if (decode_whole(buf)) {
                    out_pos_ = want;
                    return want;
                }
                whole_ = false;
            } else {
                out_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size_));
                if (!decode_whole(out_.get())) {
                    whole_ = false;
                    out_.reset();
                }
            }
        }
        if (whole_) {
            const size_t n = std::min<size_t>(want, static_cast<size_t>(size_) - out_pos_);
            std::memcpy(buf, out_.get() + out_pos_, n);
            out_pos_ += n;
            return n;
        }
        if (!zlib_) zlib_ = std::make_unique<ZlibInflater>();
        return zlib_->decode(in_, buf, want);
    }

private:
    // Decodes the whole entry into out (size_ bytes). Anything but a clean
    // stream of exactly the declared size answers false, and the entry is then
    // streamed instead, which gives the same bytes and fails at the same place
    // as any other entry.
    bool decode_whole(uint8_t* out) {
        std::unique_ptr<uint8_t[]> own_packed;
        uint8_t* packed = nullptr;
        if (t_scratch) {
            packed = t_scratch->packed.reserve(static_cast<size_t>(csize_));
        } else {
            own_packed = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(csize_));
            packed = own_packed.get();
        }
        read_all(packed);
        libdeflate_decompressor* d = t_scratch ? t_scratch->inflater : nullptr;
        if (!d) d = libdeflate_alloc_decompressor();
        if (!d) throw ZipDataError::os(ENOMEM);
        size_t in_used = 0;
        size_t out_len = 0;
        const libdeflate_result r = libdeflate_deflate_decompress_ex(
            d, packed, static_cast<size_t>(csize_), out, static_cast<size_t>(size_), &in_used, &out_len);
        if (t_scratch)
            t_scratch->inflater = d;
        else
            libdeflate_free_decompressor(d);
        return r == LIBDEFLATE_SUCCESS && out_len == size_;
    }

    void read_all(uint8_t* packed) {
        const auto total = static_cast<size_t>(csize_);
        size_t done = 0;
        while (done < total) {
            const ssize_t got = ::pread(fd_, packed + done, total - done, static_cast<off_t>(start_ + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw ZipDataError::os(errno);
            }
            if (got == 0) throw ZipDataError::unexpected_eof("Unexpected end of file");
            done += static_cast<size_t>(got);
        }
    }

    int fd_;
    uint64_t start_;
    uint64_t csize_;
    uint64_t size_;
    Input in_;
    bool whole_ = false;
    bool tried_whole_ = false;
    std::unique_ptr<uint8_t[]> out_;
    size_t out_pos_ = 0;
    std::unique_ptr<ZlibInflater> zlib_;
};

class Deflate64Reader final : public CheckedReader {
public:
    Deflate64Reader(const ZipEntry& e, Input in)
        : CheckedReader(e.size, e.crc32),
          in_(std::make_unique<Input>(std::move(in))),
          inflater_([in = in_.get()](uint8_t* buf, size_t n) { return in->read(buf, n); }) {}

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        size_t got = 0;
        try {
            got = inflater_.read(buf, want);
        } catch (const inflate64::Inflate64::DataError& e) {
            throw ZipDataError::invalid_data(e.what());
        }
        if (got == 0) cut_short();
        return got;
    }

private:
    std::unique_ptr<Input> in_;
    inflate64::Inflate64 inflater_;
};

class Bzip2Reader final : public CheckedReader {
public:
    Bzip2Reader(const ZipEntry& e, Input in) : CheckedReader(e.size, e.crc32), in_(std::move(in)) { start(); }
    ~Bzip2Reader() override { BZ2_bzDecompressEnd(&bz_); }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        bz_.next_out = reinterpret_cast<char*>(buf);
        bz_.avail_out = static_cast<unsigned>(std::min<size_t>(want, UINT32_MAX));
        const unsigned begin = bz_.avail_out;
        for (;;) {
            auto [data, len] = in_.buffered();
            bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
            bz_.avail_in = static_cast<unsigned>(len);
            const int ret = BZ2_bzDecompress(&bz_);
            in_.consume(len - bz_.avail_in);
            const size_t got = begin - bz_.avail_out;
            if (ret == BZ_DATA_ERROR || ret == BZ_DATA_ERROR_MAGIC) throw ZipDataError::invalid_data("Invalid bzip2 data");
            if (ret == BZ_MEM_ERROR) throw ZipDataError::os(ENOMEM);
            if (ret == BZ_STREAM_END) {
                // Parallel compressors write one stream after another.
                BZ2_bzDecompressEnd(&bz_);
                bz_ = {};
                start();
                if (got > 0) return got;
                if (in_.buffered().second == 0) cut_short();
                continue;
            }
            if (ret != BZ_OK) throw ZipDataError::invalid_data("Invalid bzip2 data");
            if (got > 0) return got;
            if (len == 0) cut_short();
        }
    }

private:
    void start() {
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) throw ZipDataError::os(ENOMEM);
    }

    Input in_;
    bz_stream bz_{};
};

// ---- bzip2 blocks in parallel ----------------------------------------------------------
//
// A bzip2 stream is a run of blocks that decode on their own: each starts with
// a 48-bit magic number at any bit position and carries its own CRC. A large
// entry is cut at these numbers, each block wrapped into a stream of its own
// and decoded on several threads; the blocks' bytes are handed out in order.
// Whatever does not fit that picture (a magic number that was really part of
// the data, damaged data) sends the entry back to the streaming decoder, which
// yields the same bytes and fails at the same place.

constexpr uint64_t kBzBlockMagic = 0x314159265359;
constexpr uint64_t kBzEndMagic = 0x177245385090;
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// `count` bits (at most 57) starting at bit `bit`; `data` has 8 bytes of
// padding after its end.
uint64_t bits_at(const uint8_t* data, uint64_t bit, unsigned count) {
    return (be64(data + bit / 8) >> (64 - count - bit % 8)) & ((uint64_t{1} << count) - 1);
}

struct BzBlock {
    uint64_t start;  // bit of its magic number
    uint64_t end;    // bit of the next magic number
    char level;      // '1'..'9' of its stream
};

// The blocks of the bzip2 streams that fill `data` (n bytes, 8 bytes of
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

void* bz_alloc(void*, int items, int size) {
    return BzArena::local().take(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void bz_free(void*, void* p) {
    if (p) BzArena::local().give_back(p);
}

// The processors that the unpacking threads of this process leave idle. A
// thread that unpacks holds one while it works; the bzip2 readers add helper
// threads only while one is free, so that a large entry is decoded by the
// processors the rest of the archive does not need.
class CoreBudget {
public:
    static CoreBudget& get() {
        static CoreBudget budget(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u)));
        return budget;
    }
    // Takes one processor whether or not one is free.
    void take() { --free_; }
    // Takes one only when one is free.
    bool try_take() {
        int have = free_.load();
        while (have > 0)
            if (free_.compare_exchange_weak(have, have - 1)) return true;
        return false;
    }
    void give_back() { ++free_; }

private:
    explicit CoreBudget(int n) : free_(n) {}
    std::atomic<int> free_;
};

class ParallelBzip2Reader final : public CheckedReader {
public:
    ParallelBzip2Reader(const ZipEntry& e, int fd, uint64_t data_start, unsigned threads)
        : CheckedReader(e.size, e.crc32), entry_(e), fd_(fd), data_start_(data_start), max_helpers_(threads - 1) {
        std::optional<std::vector<BzBlock>> blocks;
        try {
            packed_.resize(static_cast<size_t>(e.compressed_size) + 8);
            Input in(fd, data_start, data_start + e.compressed_size);
            size_t have = 0;
            while (have < e.compressed_size) have += in.read(packed_.data() + have, packed_.size() - 8 - have);
            blocks = find_bzip2_blocks(packed_.data(), static_cast<size_t>(e.compressed_size));
        } catch (const ZipDataError&) {
            // Read again by the streaming decoder, which reports it.
        }
        if (!blocks) {
            use_streaming();
            return;
        }
        blocks_ = std::move(*blocks);
        results_ = std::make_unique<Result[]>(blocks_.size());
        add_helpers();
    }

    ~ParallelBzip2Reader() override { stop(); }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        if (streaming_) return fill_from(*streaming_, buf, want);
        while (current_ < blocks_.size()) {
            Result& r = obtain(current_);
            if (!r.ok) {
                stop();
                use_streaming();
                return fill_from(*streaming_, buf, want);
            }
            if (taken_ < r.size) {
                const size_t n = std::min(want, r.size - taken_);
                std::memcpy(buf, r.data.get() + taken_, n);
                taken_ += n;
                delivered_ += n;
                return n;
            }
            r.data.reset();
            taken_ = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++current_;
            }
            room_.notify_all();
            add_helpers();
        }
        cut_short();
    }

private:
    struct Result {
        bool ready = false;
        bool ok = false;
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
    };

    static size_t fill_from(ZipEntryReader& reader, uint8_t* buf, size_t want) {
        const size_t got = reader.read(buf, want);
        if (got == 0) cut_short();
        return got;
    }

    // The streaming decoder from the start, past what was handed out already.
    void use_streaming() {
        streaming_ = std::make_unique<Bzip2Reader>(entry_, Input(fd_, data_start_, data_start_ + entry_.compressed_size));
        uint8_t skip[64 * 1024];
        for (uint64_t left = delivered_; left > 0;) {
            const size_t got = streaming_->read(skip, static_cast<size_t>(std::min<uint64_t>(left, sizeof skip)));
            if (got == 0) cut_short();
            left -= got;
        }
    }

    // Starts helpers while processors are free and blocks are left to take.
    void add_helpers() {
        while (threads_.size() < max_helpers_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (cancel_ || next_ + 1 >= blocks_.size()) return;
            }
            if (!CoreBudget::get().try_take()) return;
            try {
                threads_.emplace_back([this] {
                    work();
                    CoreBudget::get().give_back();
                });
            } catch (const std::system_error&) {
                CoreBudget::get().give_back();
                return;
            }
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancel_ = true;
        }
        room_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    // Block k decoded: by a helper, or here when none has taken it yet.
    Result& obtain(size_t k) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!results_[k].ready && next_ == k) {
            ++next_;
            lock.unlock();
            finish(k);
            return results_[k];
        }
        done_.wait(lock, [&] { return results_[k].ready; });
        return results_[k];
    }

    void finish(size_t k) {
        Result r;
        r.ok = decode_block(blocks_[k], r);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            r.ready = true;
            results_[k] = std::move(r);
        }
        done_.notify_one();
    }

    void work() {
        for (;;) {
            size_t k = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                room_.wait(lock, [&] { return cancel_ || next_ == blocks_.size() || next_ < current_ + kMaxAhead; });
                if (cancel_ || next_ == blocks_.size()) return;
                k = next_++;
            }
            finish(k);
        }
    }

    // Wraps the block into a stream of its own ("BZh", the level, the block,
    // the end magic and the block's CRC as the stream's) and decodes it.
    bool decode_block(const BzBlock& b, Result& r) const {
        const uint8_t* data = packed_.data();
        const uint64_t nbits = b.end - b.start;
        std::vector<uint8_t> stream(4 + static_cast<size_t>((nbits + 48 + 32 + 7) / 8) + 8, 0);
        stream[0] = 'B';
        stream[1] = 'Z';
        stream[2] = 'h';
        stream[3] = static_cast<uint8_t>(b.level);
        const size_t first = static_cast<size_t>(b.start / 8);
        const unsigned shift = static_cast<unsigned>(b.start % 8);
        const size_t nbytes = static_cast<size_t>((nbits + 7) / 8);
        for (size_t k = 0; k < nbytes; ++k)
            stream[4 + k] =
                static_cast<uint8_t>((data[first + k] << shift) | (shift ? data[first + k + 1] >> (8 - shift) : 0));
        if (nbits % 8) stream[4 + nbytes - 1] &= static_cast<uint8_t>(0xFF00u >> (nbits % 8));
        const uint32_t crc = static_cast<uint32_t>(bits_at(data, b.start + 48, 32));
        uint64_t at = 32 + nbits;
        const auto put = [&](uint64_t value, unsigned count) {
            for (unsigned i = count; i-- > 0; ++at)
                if ((value >> i) & 1) stream[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
        };
        put(kBzEndMagic, 48);
        put(crc, 32);

        bz_stream bz{};
        bz.bzalloc = bz_alloc;
        bz.bzfree = bz_free;
        if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return false;
        bz.next_in = reinterpret_cast<char*>(stream.data());
        bz.avail_in = static_cast<unsigned>((at + 7) / 8);
        size_t capacity = static_cast<size_t>(b.level - '0') * 100000 + 4096;
        r.data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        bool ok = false;
        for (;;) {
            bz.next_out = reinterpret_cast<char*>(r.data.get() + r.size);
            bz.avail_out = static_cast<unsigned>(capacity - r.size);
            const int ret = BZ2_bzDecompress(&bz);
            r.size = capacity - bz.avail_out;
            if (ret == BZ_STREAM_END) {
                ok = bz.avail_in == 0;
                break;
            }
            if (ret != BZ_OK || bz.avail_out > 0) break;  // damaged, or the input ended first
            // Runs of equal bytes make a block's output many times its packed size.
            auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity * 2);
            std::memcpy(grown.get(), r.data.get(), r.size);
            r.data = std::move(grown);
            capacity *= 2;
        }
        BZ2_bzDecompressEnd(&bz);
        return ok;
    }

    static constexpr size_t kMaxAhead = 32;  // blocks decoded before they are handed out

    const ZipEntry entry_;
    const int fd_;
    const uint64_t data_start_;
    const size_t max_helpers_;
    std::vector<uint8_t> packed_;
    std::vector<BzBlock> blocks_;
    std::unique_ptr<Result[]> results_;
    std::vector<std::thread> threads_;
    std::unique_ptr<ZipEntryReader> streaming_;
    uint64_t delivered_ = 0;

    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable done_;
    size_t next_ = 0;     // the next block to decode
    size_t current_ = 0;  // the block being handed out
    size_t taken_ = 0;    // bytes of it handed out
    bool cancel_ = false;
};

class LzmaReader final : public CheckedReader {
public:
    LzmaReader(const ZipEntry& e, Input in) : CheckedReader(e.size, e.crc32), in_(std::move(in)), size_(e.size) {}
    ~LzmaReader() override { lzma_end(&strm_); }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        if (!started_) start();
        strm_.next_out = buf;
        strm_.avail_out = want;
        for (;;) {
            auto [data, len] = in_.buffered();
            strm_.next_in = data;
            strm_.avail_in = len;
            const lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
            in_.consume(len - strm_.avail_in);
            const size_t got = want - strm_.avail_out;
            if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) throw ZipDataError::os(ENOMEM);
            if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR)
                throw ZipDataError::invalid_data("Invalid LZMA data");
            if (got > 0) return got;
            if (ret == LZMA_STREAM_END || len == 0) cut_short();
        }
    }

private:
    // The entry data begins with the LZMA SDK version (2 bytes), the size of the
    // properties (2 bytes, always 5) and the properties themselves.
    void start() {
        started_ = true;
        uint8_t head[9];
        size_t have = 0;
        while (have < sizeof head) {
            auto [data, len] = in_.buffered();
            if (len == 0) cut_short();
            const size_t take = std::min(len, sizeof head - have);
            std::memcpy(head + have, data, take);
            in_.consume(take);
            have += take;
        }
        if (le16(head + 2) != 5) throw ZipDataError::invalid_data("Invalid LZMA properties");
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, head + 4, 5) != LZMA_OK)
            throw ZipDataError::invalid_data("Invalid LZMA properties");
        auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
        // The end marker may or may not follow the declared size; a dictionary
        // larger than the whole entry is never needed.
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        opt->ext_size_low = static_cast<uint32_t>(size_);
        opt->ext_size_high = static_cast<uint32_t>(size_ >> 32);
        opt->dict_size = static_cast<uint32_t>(
            std::clamp<uint64_t>(size_, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(opt->dict_size, LZMA_DICT_SIZE_MIN)));
        const lzma_ret ret = lzma_raw_decoder(&strm_, filters);
        free(opt);
        if (ret == LZMA_MEM_ERROR) throw ZipDataError::os(ENOMEM);
        if (ret != LZMA_OK) throw ZipDataError::invalid_data("Invalid LZMA properties");
    }

    Input in_;
    uint64_t size_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool started_ = false;
};

// One Zstandard decoder kept per thread between entries: making one allocates
// its window, which for archives of many small entries costs more than the
// decoding itself.
class ZstdContextCache {
public:
    ~ZstdContextCache() { ZSTD_freeDCtx(kept_); }
    static ZSTD_DCtx* take() {
        ZSTD_DCtx* d = std::exchange(local().kept_, nullptr);
        if (d) {
            ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
            return d;
        }
        return ZSTD_createDCtx();
    }
    static void give_back(ZSTD_DCtx* d) {
        if (!d) return;
        ZstdContextCache& c = local();
        ZSTD_freeDCtx(std::exchange(c.kept_, d));
    }

private:
    static ZstdContextCache& local() {
        thread_local ZstdContextCache cache;
        return cache;
    }
    ZSTD_DCtx* kept_ = nullptr;
};

class ZstdReader final : public CheckedReader {
public:
    ZstdReader(const ZipEntry& e, Input in) : CheckedReader(e.size, e.crc32), in_(std::move(in)) {
        ds_ = ZstdContextCache::take();
        if (!ds_) throw ZipDataError::os(ENOMEM);
    }
    ~ZstdReader() override { ZstdContextCache::give_back(ds_); }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        ZSTD_outBuffer out{buf, want, 0};
        for (;;) {
            auto [data, len] = in_.buffered();
            ZSTD_inBuffer inb{data, len, 0};
            const size_t ret = ZSTD_decompressStream(ds_, &out, &inb);
            in_.consume(inb.pos);
            if (ZSTD_isError(ret)) throw ZipDataError::invalid_data(ZSTD_getErrorName(ret));
            if (out.pos > 0) return out.pos;
            if (len == 0) cut_short();
        }
    }

private:
    Input in_;
    ZSTD_DCtx* ds_ = nullptr;
};

// ---- names -----------------------------------------------------------------------

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char16_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ---- writing -----------------------------------------------------------------------

using fd::UniqueFd;

// Creates `dir` and its missing ancestors (0777 before the umask); answers errno or 0.
int mkdir_all(const std::string& dir) {
    if (dir.empty()) return 0;
    if (dir.find('\0') != std::string::npos) return EINVAL;
    struct stat st;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    if (err == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
    if (err != ENOENT) return err;
    const auto parent = file_path::parent_of(dir);
    if (!parent || parent->empty() || *parent == dir) return err;
    if (const int perr = mkdir_all(*parent)) return perr;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

std::vector<std::string_view> split_components(std::string_view rel) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= rel.size()) {
        const size_t slash = rel.find('/', start);
        const size_t end = slash == std::string_view::npos ? rel.size() : slash;
        if (end > start) out.push_back(rel.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Opens (creating where missing) the folders `parts` below the output folder,
// one component at a time and never through a symbolic link. The last folder
// opened is kept, since the entries of an archive usually come folder by folder.
class DirOpener {
public:
    explicit DirOpener(int root) : root_(root) {}

    // Answers the descriptor of the folder, or -errno.
    int open(const std::vector<std::string_view>& parts, size_t count) {
        std::string key;
        for (size_t i = 0; i < count; ++i) {
            key.append(parts[i]);
            key.push_back('/');
        }
        if (count == 0) return root_;
        if (cached_.valid() && key == cached_key_) return cached_.get();
        cached_.reset();
        int cur = root_;
        UniqueFd owned;
        for (size_t i = 0; i < count; ++i) {
            const std::string name(parts[i]);
            int fd = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(cur, name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
                fd = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) return -errno;
            owned = UniqueFd(fd);
            cur = fd;
        }
        cached_ = std::move(owned);
        cached_key_ = std::move(key);
        return cached_.get();
    }

private:
    int root_;
    UniqueFd cached_;
    std::string cached_key_;
};

[[noreturn]] void fail_logged(const std::string& text) {
    DV_ERROR(kTarget, "{}", text);
    throw Error(text);
}

// "Failed to <what> <quoted path>: <detail>", logged and thrown.
[[noreturn]] void fail_on(const char* what, const std::string& path, const std::string& detail) {
    fail_logged(fmt::format("Failed to {} {}: {}", what, quote_path(path), detail));
}

}  // namespace

// ---- errors -------------------------------------------------------------------------

std::string detailed_os_error(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {}, kind: {})", msg, err, os_error_kind(err));
}

static std::string zip_error_text(ZipError::Kind kind, const std::string& description) {
    switch (kind) {
        case ZipError::Kind::Io: return "i/o error: " + description;
        case ZipError::Kind::InvalidArchive: return "invalid Zip archive: " + description;
        case ZipError::Kind::UnsupportedArchive: return "unsupported Zip archive: " + description;
        case ZipError::Kind::FileNotFound: return "specified file not found in archive";
        case ZipError::Kind::InvalidPassword: return "The password provided is incorrect";
    }
    return description;
}

ZipError::ZipError(Kind kind, std::string description)
    : Error(zip_error_text(kind, description)), kind_(kind), detailed_(what()) {}

ZipError ZipError::io(int err) {
    ZipError e(Kind::Io, os_error_text(err));
    e.detailed_ = "i/o error: " + detailed_os_error(err);
    return e;
}

ZipDataError ZipDataError::invalid_data(const std::string& text) {
    return ZipDataError(text, text + " (kind: invalid data)");
}

ZipDataError ZipDataError::unexpected_eof(const std::string& text) {
    return ZipDataError(text, text + " (kind: unexpected end of file)");
}

ZipDataError ZipDataError::os(int err) { return ZipDataError(os_error_text(err), detailed_os_error(err)); }

// ---- names ---------------------------------------------------------------------------

std::string cp437_to_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? char16_t{b} : kCp437High[b - 0x80]);
    }
    return out;
}

std::string safe_relative_path(std::string_view name) {
    if (const size_t nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string out;
    for (const std::string_view part : split_components(slashed)) {
        if (part == "." || part == "..") continue;
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

// ---- the archive ------------------------------------------------------------------------

ZipArchive::ZipArchive(int fd) : fd_(fd) {
    using K = ZipError::Kind;
    struct stat st;
    if (::fstat(fd, &st) != 0) throw ZipError::io(errno);
    if (S_ISDIR(st.st_mode)) throw ZipError::io(EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        throw ZipError(K::InvalidArchive, "Could not find the end of central directory record");
    file_size_ = static_cast<uint64_t>(st.st_size);

    // The end record sits in the last 22 + 65535 bytes (its comment may follow).
    const uint64_t tail_len = std::min<uint64_t>(file_size_, kEndSize + 0xFFFF);
    const uint64_t tail_start = file_size_ - tail_len;
    std::vector<uint8_t> tail(static_cast<size_t>(tail_len));
    if (!tail.empty()) read_exact_at(fd_, tail.data(), tail.size(), tail_start);
    std::optional<size_t> end_at;
    for (size_t i = tail.size() >= kEndSize ? tail.size() - kEndSize + 1 : 0; i-- > 0;) {
        if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) <= tail.size()) {
            end_at = i;
            break;
        }
    }
    if (!end_at) throw ZipError(K::InvalidArchive, "Could not find the end of central directory record");
    const uint8_t* end = &tail[*end_at];
    const uint64_t end_pos = tail_start + *end_at;
    uint64_t disk = le16(end + 4);
    uint64_t cd_disk = le16(end + 6);
    uint64_t disk_entries = le16(end + 8);
    uint64_t total_entries = le16(end + 10);
    uint64_t cd_size = le32(end + 12);
    uint64_t cd_offset = le32(end + 16);
    uint64_t cd_end = end_pos;  // where the central directory is expected to stop

    // ZIP64: a locator right before the end record points at the larger record.
    if (end_pos >= kZip64LocatorSize) {
        uint8_t loc[kZip64LocatorSize];
        read_exact_at(fd_, loc, sizeof loc, end_pos - kZip64LocatorSize);
        if (le32(loc) == kZip64LocatorSig) {
            const uint64_t loc_pos = end_pos - kZip64LocatorSize;
            if (le32(loc + 4) != 0 || le32(loc + 16) > 1)
                throw ZipError(K::UnsupportedArchive, "Multi-disk archives are not supported");
            uint64_t rec_pos = le64(loc + 8);
            uint8_t rec[kZip64EndSize];
            auto valid_at = [&](uint64_t pos) {
                if (pos > loc_pos || loc_pos - pos < kZip64EndSize) return false;
                read_exact_at(fd_, rec, sizeof rec, pos);
                return le32(rec) == kZip64EndSig;
            };
            if (!valid_at(rec_pos)) {
                // Data prepended to the archive shifts every offset; the record
                // normally sits right before its locator.
                if (loc_pos < kZip64EndSize || !valid_at(loc_pos - kZip64EndSize))
                    throw ZipError(K::InvalidArchive, "Invalid ZIP64 end of central directory record");
                rec_pos = loc_pos - kZip64EndSize;
            }
            disk = le32(rec + 16);
            cd_disk = le32(rec + 20);
            disk_entries = le64(rec + 24);
            total_entries = le64(rec + 32);
            cd_size = le64(rec + 40);
            cd_offset = le64(rec + 48);
            cd_end = rec_pos;
        }
    }
    if (disk != 0 || cd_disk != 0 || disk_entries != total_entries)
        throw ZipError(K::UnsupportedArchive, "Multi-disk archives are not supported");
    if (cd_size > cd_end) throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");

    // Find where the directory really starts: at its recorded offset, or, for an
    // archive with bytes in front of it, right before the end records.
    auto sig_at = [&](uint64_t pos) {
        if (pos > file_size_ || file_size_ - pos < 4) return false;
        uint8_t b[4];
        read_exact_at(fd_, b, 4, pos);
        return le32(b) == kCentralHeaderSig;
    };
    // The entry count is not trusted to be zero here: the directory is read to
    // its end below whatever the count says.
    const uint64_t actual_start = cd_end - cd_size;
    if (cd_offset <= cd_end && cd_size <= cd_end - cd_offset && sig_at(cd_offset)) {
        base_offset_ = 0;
    } else if (actual_start >= cd_offset && sig_at(actual_start)) {
        base_offset_ = actual_start - cd_offset;
    } else if (total_entries == 0) {
        base_offset_ = 0;  // no directory anywhere: an empty archive
    } else {
        throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");
    }
    const uint64_t cd_start = cd_offset + base_offset_;
    if (cd_start > file_size_ || cd_size > file_size_ - cd_start)
        throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");
    if (total_entries > cd_size / kCentralHeaderSize)
        throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");

    std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
    if (!cd.empty()) read_exact_at(fd_, cd.data(), cd.size(), cd_start);

    entries_.reserve(static_cast<size_t>(total_entries));
    std::unordered_map<std::string, size_t> by_name;
    size_t p = 0;
    // The end record's count may fall short of the directory: a writer without
    // ZIP64 wraps it past 65535 entries, a broken one miscounts. Every header the
    // directory holds is read, so that no entry is silently left out; a count
    // beyond the directory fails on the missing header instead.
    const auto more_headers = [&] { return cd.size() - p >= 4 && le32(&cd[p]) == kCentralHeaderSig; };
    for (uint64_t n = 0; n < total_entries || more_headers(); ++n) {
        if (cd.size() - p < kCentralHeaderSize || le32(&cd[p]) != kCentralHeaderSig)
            throw ZipError(K::InvalidArchive, "Invalid central directory file header");
        const uint8_t* h = &cd[p];
        ZipEntry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.size = le32(h + 24);
        const size_t name_len = le16(h + 28);
        const size_t extra_len = le16(h + 30);
        const size_t comment_len = le16(h + 32);
        e.external_attributes = le32(h + 38);
        e.header_offset = le32(h + 42);
        const bool need_size = e.size == 0xFFFFFFFF;
        const bool need_csize = e.compressed_size == 0xFFFFFFFF;
        const bool need_offset = e.header_offset == 0xFFFFFFFF;
        if (cd.size() - p - kCentralHeaderSize < name_len + extra_len + comment_len)
            throw ZipError(K::InvalidArchive, "Invalid central directory file header");
        const auto* name = reinterpret_cast<const char*>(h + kCentralHeaderSize);
        const std::string_view raw_name(name, name_len);
        e.name = (e.flags & 0x0800) ? file_path::to_utf8_lossy(raw_name) : cp437_to_utf8(raw_name);

        // The ZIP64 extra field holds, in this order, those of the three values
        // whose 32-bit field is saturated.
        const uint8_t* x = h + kCentralHeaderSize + name_len;
        size_t xl = extra_len;
        while (xl >= 4) {
            const uint16_t id = le16(x);
            const size_t len = le16(x + 2);
            if (len > xl - 4) break;
            if (id == 0x0001) {
                const uint8_t* f = x + 4;
                size_t left = len;
                auto take = [&](uint64_t& v) {
                    if (left < 8) throw ZipError(K::InvalidArchive, "Invalid ZIP64 extra field");
                    v = le64(f);
                    f += 8;
                    left -= 8;
                };
                if (need_size) take(e.size);
                if (need_csize) take(e.compressed_size);
                if (need_offset) take(e.header_offset);
            }
            x += 4 + len;
            xl -= 4 + len;
        }
        e.safe_path = safe_relative_path(e.name);
        p += kCentralHeaderSize + name_len + extra_len + comment_len;

        auto [it, fresh] = by_name.try_emplace(e.name, entries_.size());
        if (fresh)
            entries_.push_back(std::move(e));
        else
            entries_[it->second] = std::move(e);
    }
}

uint64_t ZipArchive::total_size() const {
    uint64_t sum = 0;
    for (const ZipEntry& e : entries_) {
        if (e.size > UINT64_MAX - sum) return UINT64_MAX;
        sum += e.size;
    }
    return sum;
}

std::unique_ptr<ZipEntryReader> ZipArchive::open(size_t i, unsigned threads) const {
    using K = ZipError::Kind;
    if (i >= entries_.size()) throw ZipError(K::FileNotFound, "");
    const ZipEntry& e = entries_[i];
    if (e.encrypted()) throw ZipError(K::UnsupportedArchive, "Password required to decrypt file");
    switch (e.method) {
        case kStored:
        case kDeflate:
        case kDeflate64:
        case kBzip2:
        case kLzma:
        case kZstd: break;
        default: throw ZipError(K::UnsupportedArchive, "Compression method not supported");
    }
    if (e.header_offset > UINT64_MAX - base_offset_) throw ZipError(K::InvalidArchive, "Invalid local file header");
    const uint64_t at = e.header_offset + base_offset_;
    if (at > file_size_ || file_size_ - at < kLocalHeaderSize)
        throw ZipError(K::InvalidArchive, "Invalid local file header");
    uint8_t h[kLocalHeaderSize];
    read_exact_at(fd_, h, sizeof h, at);
    if (le32(h) != kLocalHeaderSig) throw ZipError(K::InvalidArchive, "Invalid local file header");
    const uint64_t data = at + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
    if (data > file_size_ || e.compressed_size > file_size_ - data)
        throw ZipError(K::InvalidArchive, "Entry data lies outside the archive file");
    Input in(fd_, data, data + e.compressed_size);
    switch (e.method) {
        case kStored: return std::make_unique<StoredReader>(e, std::move(in));
        case kDeflate: return std::make_unique<DeflateReader>(e, fd_, data);
        case kDeflate64: return std::make_unique<Deflate64Reader>(e, std::move(in));
        case kBzip2:
            if (threads > 1 && e.compressed_size <= kParallelBzip2Limit)
                return std::make_unique<ParallelBzip2Reader>(e, fd_, data, threads);
            return std::make_unique<Bzip2Reader>(e, std::move(in));
        case kLzma: return std::make_unique<LzmaReader>(e, std::move(in));
        default: return std::make_unique<ZstdReader>(e, std::move(in));
    }
}

// ---- unpacking ---------------------------------------------------------------------------
//
// Worker threads each take the next file entry, decode it and write it into a
// temporary file in the output folder; the calling thread goes through the
// entries in archive order, makes their folders and gives each finished file
// its name. So the files are created and written in parallel, a file only ever
// appears under its name whole, a file that was there before is replaced in
// one rename, and a failure leaves exactly the entries before it on disk.

namespace {

constexpr size_t kMaxWorkers = 8;
// An entry of this size or more is written by a thread of its own while the
// worker decodes it.
constexpr uint64_t kPipedEntryMin = 8ull << 20;
// A bzip2 entry of this size (packed) or more is decoded on several threads.
constexpr uint64_t kParallelBzip2Min = 4ull << 20;
constexpr size_t kMaxReapers = 4;

// Temporary files. A worker writes into a file without a name (O_TMPFILE), so
// that a killed run leaves nothing behind; where the file system has no such
// files, into a named one in the output folder, which the next run into that
// folder removes. Replacing a file links the finished one under a temporary
// name beside the old one first, then renames it over the old one.
constexpr std::string_view kTempPrefix = ".merrowvane-unzip-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempDigits = 12;

std::string new_temp_name() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}{:012x}{}", kTempPrefix, rng() & 0xffffffffffffULL, kTempSuffix);
}

bool is_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size()) return false;
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
    for (const char c : name.substr(kTempPrefix.size(), kTempDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// How a file without a name is given one.
enum class LinkWay { EmptyPath, ProcFd, None };

int link_unnamed(LinkWay way, int fd, int dir, const char* name) {
    if (way == LinkWay::EmptyPath) return ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Whether files without a name can be made in `dir` and linked, and how.
LinkWay probe_unnamed(int dir) {
    UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) return LinkWay::None;
    for (const LinkWay way : {LinkWay::EmptyPath, LinkWay::ProcFd}) {
        const std::string name = new_temp_name();
        if (link_unnamed(way, fd.get(), dir, name.c_str()) == 0) {
            ::unlinkat(dir, name.c_str(), 0);
            return way;
        }
    }
    return LinkWay::None;
}

// Removes the named temporary files an interrupted run left in `dir`, unless
// another run is unpacking into it right now.
void remove_leftovers(int dir) {
    if (::flock(dir, LOCK_EX | LOCK_NB) != 0) return;
    const int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return;
    }
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d))
        if (is_temp_name(e->d_name)) found.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : found) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dir, name.c_str(), 0);
    }
}

// A worker's output: an open temporary file, named or not. A named one that
// was never given its final name is removed when this goes.
struct TempFile {
    UniqueFd fd;
    int dir = -1;
    std::string name;  // "" for a file without a name

    TempFile() = default;
    TempFile(TempFile&& o) noexcept : fd(std::move(o.fd)), dir(o.dir), name(std::exchange(o.name, {})) {}
    TempFile& operator=(TempFile&& o) noexcept {
        if (this != &o) {
            discard();
            fd = std::move(o.fd);
            dir = o.dir;
            name = std::exchange(o.name, {});
        }
        return *this;
    }
    ~TempFile() { discard(); }

    void discard() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
        name.clear();
        fd.reset();
    }
};

// Opens a new temporary file for reading and writing in `dir`; answers errno.
int create_temp(int dir, LinkWay way, TempFile& out) {
    if (way != LinkWay::None) {
        const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        out = TempFile();
        out.fd.reset(fd);
        out.dir = dir;
        return 0;
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = new_temp_name();
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out = TempFile();
            out.fd.reset(fd);
            out.dir = dir;
            out.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST || attempt >= 16) return errno;
    }
}

int pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

// Copies all of `from` (from its start) to the end of `to`; answers errno.
int copy_contents(int from, int to) {
    off_t in = 0;
    bool fallback = false;
    for (;;) {
        if (!fallback) {
            const ssize_t n = ::copy_file_range(from, &in, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
            fallback = true;
        }
        uint8_t buf[64 * 1024];
        const ssize_t n = ::pread(from, buf, sizeof buf, in);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (const int err = fd::try_write_all(to, buf, static_cast<size_t>(n))) return err;
        in += n;
    }
}

std::mutex g_test_mutex;
UnpackTestSettings g_test_settings;

UnpackTestSettings test_settings() {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    return g_test_settings;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Whether a rename over an existing file is, by itself, enough for the new
// content to survive a crash of the system: ext4 in its default modes
// (data=ordered with auto_da_alloc) writes a file's data before it commits a
// rename that replaces another file. Elsewhere the data is synced first.
bool rename_orders_data(int dir) {
    struct statfs fs;
    struct stat st;
    if (::fstatfs(dir, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC || ::fstat(dir, &st) != 0) return false;
    const std::string dev = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    UniqueFd info(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!info.valid() || fd::read_to_end(info.get(), text, 4u << 20) != 0) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext4 /dev/root rw,errors=continue"
        const std::vector<std::string_view> f = split_fields(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (f.size() < 3 || f[2] != dev) continue;
        const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        if (f.end() - dash < 4 || dash[1] != "ext4") return false;
        const std::string options = "," + std::string(dash[3]) + ",";
        return options.find(",noauto_da_alloc,") == std::string::npos &&
               options.find(",data=writeback,") == std::string::npos;
    }
    return false;
}

bool replacements_need_sync(int dir, const UnpackTestSettings& settings) {
    if (settings.sync_before_replace) return *settings.sync_before_replace;
    return !rename_orders_data(dir);
}

// Closes, on threads of its own, the descriptors that keep replaced files
// alive: the last close of a replaced file frees its blocks, which over an
// earlier extraction costs about as much as writing the new file.
class Reaper {
public:
    explicit Reaper(size_t threads) : max_threads_(threads) {}
    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
        for (const int fd : queue_) ::close(fd);
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    void add(UniqueFd fd) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(fd.release());
            wake = idle_ > 0;
            if (!wake && threads_.size() < max_threads_) {
                try {
                    threads_.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    // No thread: the descriptors are closed at the end.
                }
            }
        }
        if (wake) cv_.notify_one();
    }

private:
    void work() {
        std::vector<int> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) return;
                const size_t n = std::min<size_t>(queue_.size(), 16);
                batch.assign(queue_.end() - static_cast<std::ptrdiff_t>(n), queue_.end());
                queue_.resize(queue_.size() - n);
            }
            for (const int fd : batch) ::close(fd);
        }
    }

    const size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stop_ = false;
};

// Writes the pieces of one large entry on a thread of its own, so that
// decoding a piece and writing the one before overlap.
class PieceWriter {
public:
    static constexpr size_t kPieceSize = kCopyBufferSize;
    static constexpr size_t kPieces = 4;

    explicit PieceWriter(int fd) : fd_(fd) {
        for (size_t i = 0; i < kPieces; ++i) free_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kPieceSize));
        thread_ = std::thread([this] { run(); });  // throws std::system_error
    }
    ~PieceWriter() { finish(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // A piece to fill, once one is free.
    std::unique_ptr<uint8_t[]> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !free_.empty(); });
        auto piece = std::move(free_.back());
        free_.pop_back();
        return piece;
    }
    // Queues the first n bytes of `piece` for writing after the ones before.
    void write(std::unique_ptr<uint8_t[]> piece, size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({std::move(piece), n});
        }
        cv_.notify_all();
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_ != 0;
    }
    // Waits until everything queued is written; answers the errno of the
    // first write that failed, or 0.
    int finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
        return error_;
    }

private:
    struct Queued {
        std::unique_ptr<uint8_t[]> piece;
        size_t size;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Queued q = std::move(queue_.front());
            queue_.pop_front();
            const bool skip = error_ != 0;
            lock.unlock();
            const int err = skip ? 0 : pwrite_all(fd_, q.piece.get(), q.size, offset_);
            offset_ += q.size;
            lock.lock();
            if (err && !error_) error_ = err;
            free_.push_back(std::move(q.piece));
            cv_.notify_all();
        }
    }

    const int fd_;
    uint64_t offset_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    std::deque<Queued> queue_;
    int error_ = 0;
    bool done_ = false;
    std::thread thread_;
};

struct Cancelled {};

class Unpacker {
public:
    Unpacker(const ZipArchive& archive, const std::string& out_dir, int root)
        : archive_(archive), out_dir_(out_dir), root_(root), dirs_(root) {
        for (size_t i = 0; i < archive_.size(); ++i)
            if (!archive_.entry(i).is_dir()) files_.push_back(i);
        slots_ = std::make_unique<Slot[]>(files_.size());
        if (files_.empty()) return;
        const UnpackTestSettings settings = test_settings();
        way_ = settings.named_temp_files ? LinkWay::None : probe_unnamed(root_);
        remove_leftovers(root_);
        sync_replacements_ = replacements_need_sync(root_, settings);
        // Every finished file waiting for its name holds a descriptor.
        struct rlimit rl {};
        const uint64_t fds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
        ahead_ = static_cast<size_t>(std::clamp<uint64_t>(fds > 256 ? (fds - 256) / 2 : 0, 16, 512));
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const size_t workers = std::min({files_.size(), kMaxWorkers, static_cast<size_t>(cores)});
        decoder_threads_ = std::min(cores, 8u);
        reaper_.emplace(std::min(workers, kMaxReapers));
        try {
            for (size_t t = 0; t < workers; ++t) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads; with none at all the calling thread unpacks too.
        }
    }

    ~Unpacker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancel_ = true;
        }
        room_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    void run() {
        std::optional<ScratchScope> inline_scratch;
        if (workers_.empty() && !files_.empty()) inline_scratch.emplace();
        size_t k = 0;
        for (size_t i = 0; i < archive_.size(); ++i) {
            const ZipEntry& entry = archive_.entry(i);
            const std::vector<std::string_view> parts = split_components(entry.safe_path);
            if (entry.is_dir()) {
                const int fd = dirs_.open(parts, parts.size());
                if (fd < 0) fail_on("create directory", target_of(entry), detailed_os_error(-fd));
                continue;
            }
            commit(k, entry, parts);
            ++k;
        }
    }

private:
    struct Slot {
        std::atomic<bool> ready{false};
        TempFile temp;
        std::exception_ptr open_error;  // the entry could not be opened
        int create_error = 0;           // the temporary file could not be made
        std::string copy_error;         // decoding or writing failed (detailed)
        bool synced = false;
    };

    // ---- the workers

    void work() {
        ScratchScope scratch;
        struct Held {
            Held() { CoreBudget::get().take(); }
            ~Held() { CoreBudget::get().give_back(); }
        } core;
        for (;;) {
            const size_t k = claim();
            if (k == SIZE_MAX) return;
            try {
                unpack(k, scratch.get());
            } catch (const Cancelled&) {
                return;
            }
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[k].ready.store(true, std::memory_order_release);
                wake = main_waits_for_ == k;
            }
            if (wake) done_cv_.notify_one();
        }
    }

    // The next entry to unpack, not too far ahead of the naming; SIZE_MAX when
    // there is none left or the run is over.
    size_t claim() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (cancel_ || next_ == files_.size()) return SIZE_MAX;
            if (next_ < committed_ + ahead_) return next_++;
            ++waiting_workers_;
            CoreBudget::get().give_back();  // idle meanwhile: a bzip2 reader may use it
            room_cv_.wait(lock);
            CoreBudget::get().take();
            --waiting_workers_;
        }
    }

    void unpack(size_t k, Scratch& scratch) {
        Slot& slot = slots_[k];
        const ZipEntry& entry = archive_.entry(files_[k]);
        std::unique_ptr<ZipEntryReader> reader;
        try {
            reader = archive_.open(files_[k], entry.method == kBzip2 && entry.compressed_size >= kParallelBzip2Min
                                                  ? decoder_threads_
                                                  : 1);
        } catch (...) {
            slot.open_error = std::current_exception();
            return;
        }
        if (const int err = create_temp(root_, way_, slot.temp)) {
            slot.create_error = err;
            return;
        }
        try {
            fill(entry, *reader, slot.temp.fd.get(), scratch);
            if (sync_replacements_ && !entry.safe_path.empty()) {
                struct stat st;
                if (::fstatat(root_, entry.safe_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                    !S_ISLNK(st.st_mode)) {
                    if (::fdatasync(slot.temp.fd.get()) != 0) throw ZipDataError::os(errno);
                    slot.synced = true;
                }
            }
        } catch (const ZipDataError& e) {
            slot.copy_error = e.detailed();
        } catch (const std::bad_alloc&) {
            slot.copy_error = detailed_os_error(ENOMEM);
        } catch (const std::exception& e) {
            slot.copy_error = e.what();
        }
    }

    // Writes the entry's bytes into `fd`; what was decoded before a failure is
    // written too. Throws ZipDataError.
    void fill(const ZipEntry& entry, ZipEntryReader& reader, int fd, Scratch& scratch) {
        if (entry.method == kDeflate && entry.size > 0 && entry.size <= kWholeDeflateLimit) {
            // In one piece: libdeflate decodes straight into the buffer.
            const auto size = static_cast<size_t>(entry.size);
            uint8_t* buf = scratch.output.reserve(size);
            size_t have = 0;
            try {
                read_full(reader, buf, size, have);
                uint8_t probe;
                reader.read(&probe, 1);  // the CRC-32 check
            } catch (const ZipDataError&) {
                put(fd, buf, have, 0);
                throw;
            }
            put(fd, buf, have, 0);
            return;
        }
        if (entry.size >= kPipedEntryMin) {
            std::optional<PieceWriter> writer;
            try {
                writer.emplace(fd);
            } catch (const std::system_error&) {
                // No thread for it: written here below.
            }
            if (writer) return fill_piped(reader, *writer);
        }
        uint8_t* buf = scratch.output.reserve(kCopyBufferSize);
        for (uint64_t written = 0;;) {
            size_t have = 0;
            try {
                read_full(reader, buf, kCopyBufferSize, have);
            } catch (const ZipDataError&) {
                put(fd, buf, have, written);
                throw;
            }
            if (have == 0) return;
            put(fd, buf, have, written);
            written += have;
            if (cancel_.load(std::memory_order_relaxed)) throw Cancelled{};
        }
    }

    // As fill, decoding here while `writer` writes what was decoded before.
    void fill_piped(ZipEntryReader& reader, PieceWriter& writer) {
        for (;;) {
            std::unique_ptr<uint8_t[]> piece = writer.take();
            size_t have = 0;
            try {
                read_full(reader, piece.get(), PieceWriter::kPieceSize, have);
            } catch (const ZipDataError&) {
                writer.write(std::move(piece), have);
                if (const int err = writer.finish()) throw ZipDataError::os(err);
                throw;
            }
            if (have == 0) break;
            writer.write(std::move(piece), have);
            if (writer.failed()) break;
            if (cancel_.load(std::memory_order_relaxed)) throw Cancelled{};
        }
        if (const int err = writer.finish()) throw ZipDataError::os(err);
    }

    // Reads until `cap` bytes or the end of the entry; `have` counts what
    // arrived also when a failure is thrown.
    static void read_full(ZipEntryReader& reader, uint8_t* buf, size_t cap, size_t& have) {
        while (have < cap) {
            const size_t got = reader.read(buf + have, cap - have);
            if (got == 0) return;
            have += got;
        }
    }

    static void put(int fd, const uint8_t* data, size_t n, uint64_t offset) {
        if (const int err = pwrite_all(fd, data, n, offset)) throw ZipDataError::os(err);
    }

    // ---- naming, on the calling thread

    Slot& wait_for(size_t k) {
        Slot& slot = slots_[k];
        if (slot.ready.load(std::memory_order_acquire)) return slot;
        std::unique_lock<std::mutex> lock(mutex_);
        main_waits_for_ = k;
        done_cv_.wait(lock, [&] { return slot.ready.load(std::memory_order_acquire); });
        main_waits_for_ = SIZE_MAX;
        return slot;
    }

    std::string target_of(const ZipEntry& entry) const { return file_path::join_path(out_dir_, entry.safe_path); }

    void commit(size_t k, const ZipEntry& entry, const std::vector<std::string_view>& parts) {
        if (workers_.empty()) {
            unpack(k, *t_scratch);
            slots_[k].ready.store(true, std::memory_order_relaxed);
        }
        Slot& slot = wait_for(k);
        if (slot.open_error) std::rethrow_exception(slot.open_error);
        int parent = root_;
        if (parts.size() > 1) {
            parent = dirs_.open(parts, parts.size() - 1);
            if (parent < 0) {
                const std::string parent_path = file_path::parent_of(target_of(entry)).value_or(out_dir_);
                fail_on("create directory", parent_path, detailed_os_error(-parent));
            }
        }
        // A name without ordinary components points at the output folder itself.
        if (parts.empty()) fail_on("create file", target_of(entry), detailed_os_error(EISDIR));
        if (slot.create_error) fail_on("create file", target_of(entry), detailed_os_error(slot.create_error));
        const bool complete = slot.copy_error.empty();
        const std::string leaf(parts.back());
        try {
            if (const int err = place(slot, parent, leaf, complete))
                fail_on("create file", target_of(entry), detailed_os_error(err));
        } catch (const ZipDataError& e) {
            fail_on("copy file", target_of(entry), e.detailed());
        }
        if (!complete) fail_on("copy file", target_of(entry), slot.copy_error);
        slot.temp = TempFile();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            committed_ = k + 1;
            if (waiting_workers_ == 0) return;
        }
        room_cv_.notify_one();
    }

    // Gives the slot's file the name `leaf` in `parent`. An existing file is
    // replaced, unless the entry is incomplete: then the old file stays and
    // only a new name gets the bytes that were decoded. Answers errno for a
    // name that cannot be given (a link or a folder is never replaced); throws
    // ZipDataError when copying into a file with several links fails.
    int place(Slot& slot, int parent, const std::string& leaf, bool complete) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            // Over an earlier extraction most names are taken: then look first.
            if (!expect_existing_) {
                const int err = add_name(slot.temp, parent, leaf);
                if (err == 0) return 0;
                if (err == EXDEV) {
                    // The folder lies on another file system: copy the file there.
                    TempFile moved;
                    if (const int cerr = create_temp(parent, probe_way(parent), moved)) return cerr;
                    if (const int cerr = copy_contents(slot.temp.fd.get(), moved.fd.get())) throw ZipDataError::os(cerr);
                    slot.temp = std::move(moved);
                    slot.synced = false;
                    continue;
                }
                if (err != EEXIST) return err;
                expect_existing_ = true;
            }
            struct stat st;
            if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return errno;
                expect_existing_ = false;  // a new name after all
                continue;
            }
            if (S_ISLNK(st.st_mode)) return ELOOP;
            if (S_ISDIR(st.st_mode)) return EISDIR;
            if (!complete) return 0;
            if (S_ISREG(st.st_mode) && st.st_nlink > 1) return write_in_place(slot, parent, leaf);
            return replace(slot, parent, leaf, st);
        }
        return EEXIST;
    }

    LinkWay probe_way(int dir) const { return way_ == LinkWay::None ? LinkWay::None : probe_unnamed(dir); }

    // Links the file under `leaf` when that name is free; EEXIST when it is not.
    int add_name(TempFile& temp, int parent, const std::string& leaf) {
        if (temp.name.empty()) return link_unnamed(way_, temp.fd.get(), parent, leaf.c_str());
        if (::renameat2(temp.dir, temp.name.c_str(), parent, leaf.c_str(), RENAME_NOREPLACE) == 0) {
            temp.name.clear();
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // No RENAME_NOREPLACE here: test first (another process could win the race).
        struct stat st;
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (::renameat(temp.dir, temp.name.c_str(), parent, leaf.c_str()) != 0) return errno;
        temp.name.clear();
        return 0;
    }

    int replace(Slot& slot, int parent, const std::string& leaf, const struct stat& old) {
        TempFile& temp = slot.temp;
        if (S_ISREG(old.st_mode) && ::fchmod(temp.fd.get(), old.st_mode & 0777) != 0) return errno;
        if (sync_replacements_ && !slot.synced && ::fdatasync(temp.fd.get()) != 0) return errno;
        if (temp.name.empty()) {
            // A file without a name gets a temporary one beside the old file first.
            int err = EEXIST;
            for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
                std::string name = new_temp_name();
                err = link_unnamed(way_, temp.fd.get(), parent, name.c_str());
                if (err == 0) {
                    temp.dir = parent;
                    temp.name = std::move(name);
                }
            }
            if (err) return err;
        }
        // Keeps the old file alive past the rename, for the reaper to let go.
        UniqueFd old_fd(::openat(parent, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (::renameat(temp.dir, temp.name.c_str(), parent, leaf.c_str()) != 0) return errno;
        temp.name.clear();
        if (old_fd.valid()) reaper_->add(std::move(old_fd));
        return 0;
    }

    // A file with more than one link is written where it is, so that its other
    // names see the new content too.
    int write_in_place(Slot& slot, int parent, const std::string& leaf) {
        UniqueFd out(::openat(parent, leaf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!out.valid()) return errno;
        if (const int err = copy_contents(slot.temp.fd.get(), out.get())) throw ZipDataError::os(err);
        if (const int err = out.try_close()) throw ZipDataError::os(err);
        return 0;
    }

    const ZipArchive& archive_;
    const std::string& out_dir_;
    const int root_;
    DirOpener dirs_;
    std::vector<size_t> files_;  // indices of the file entries, in archive order
    std::unique_ptr<Slot[]> slots_;
    LinkWay way_ = LinkWay::None;
    bool sync_replacements_ = false;
    size_t ahead_ = 16;
    unsigned decoder_threads_ = 1;
    bool expect_existing_ = false;  // the last name given was taken already
    std::optional<Reaper> reaper_;

    std::mutex mutex_;
    std::condition_variable room_cv_;  // workers waiting for the naming to catch up
    std::condition_variable done_cv_;  // the naming waiting for an entry
    size_t next_ = 0;       // the next slot to claim
    size_t committed_ = 0;  // slots named so far
    size_t waiting_workers_ = 0;
    size_t main_waits_for_ = SIZE_MAX;
    std::atomic<bool> cancel_{false};
    std::vector<std::thread> workers_;
};

}  // namespace

void set_unpack_test_settings(const UnpackTestSettings& settings) {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    g_test_settings = settings;
}

void unzip_to(const std::string& zip_path, const std::string& out_dir, const UnzipLimits& limits) {
    DV_DEBUG(kTarget, "Unzipping {} to {}", quote_path(zip_path), quote_path(out_dir));

    if (const int err = mkdir_all(out_dir))
        fail_on("create directory", out_dir, detailed_os_error(err));

    UniqueFd archive_fd(zip_path.find('\0') == std::string::npos ? ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (!archive_fd.valid()) {
        const int err = zip_path.find('\0') == std::string::npos ? errno : EINVAL;
        fail_on("open file", zip_path, detailed_os_error(err));
    }

    std::optional<ZipArchive> archive;
    try {
        archive.emplace(archive_fd.get());
        if (archive->size() > limits.max_entries)
            throw ZipError(ZipError::Kind::UnsupportedArchive,
                           fmt::format("The archive holds {} entries, more than the limit of {}", archive->size(),
                                       limits.max_entries));
        if (archive->total_size() > limits.max_total_bytes)
            throw ZipError(ZipError::Kind::UnsupportedArchive,
                           fmt::format("The entries unpack to {} bytes, more than the limit of {}",
                                       archive->total_size(), limits.max_total_bytes));
    } catch (const ZipError& e) {
        fail_on("read zip archive", zip_path, e.detailed());
    }

    UniqueFd root(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        fail_on("create directory", out_dir, detailed_os_error(errno));

    Unpacker(*archive, out_dir, root.get()).run();
}

}  // namespace dalvern::thelib::compress
