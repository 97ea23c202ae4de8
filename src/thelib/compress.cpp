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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <optional>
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
constexpr uint64_t kWholeDeflateLimit = 64ull << 20;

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

// ---- entry readers ------------------------------------------------------------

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
            if (buf_.empty()) buf_.resize(static_cast<size_t>(std::min<uint64_t>(kInputBufferSize, remaining())));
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
    std::vector<uint8_t> buf_;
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
        auto packed = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(csize_));
        read_all(packed.get());
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        if (!d) throw ZipDataError::os(ENOMEM);
        size_t in_used = 0;
        size_t out_len = 0;
        const libdeflate_result r = libdeflate_deflate_decompress_ex(
            d, packed.get(), static_cast<size_t>(csize_), out, static_cast<size_t>(size_), &in_used, &out_len);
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
    const uint64_t actual_start = cd_end - cd_size;
    if (total_entries == 0 || (cd_offset <= cd_end && cd_size <= cd_end - cd_offset && sig_at(cd_offset))) {
        base_offset_ = 0;
    } else if (actual_start >= cd_offset && sig_at(actual_start)) {
        base_offset_ = actual_start - cd_offset;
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
    for (uint64_t n = 0; n < total_entries; ++n) {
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

std::unique_ptr<ZipEntryReader> ZipArchive::open(size_t i) const {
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
        case kBzip2: return std::make_unique<Bzip2Reader>(e, std::move(in));
        case kLzma: return std::make_unique<LzmaReader>(e, std::move(in));
        default: return std::make_unique<ZstdReader>(e, std::move(in));
    }
}

// ---- unpacking ---------------------------------------------------------------------------

namespace {

// Memory for one decoded entry. Small entries take plain heap memory; larger
// ones an anonymous mapping in whole huge pages (where the system offers them)
// that is handed back once written and reused for later entries, so that its
// pages are not faulted in and unmapped again for each entry.
class Buffer {
public:
    static constexpr size_t kGranule = 2u << 20;

    Buffer() = default;
    explicit Buffer(size_t at_least) {
        if (at_least < kGranule) {
            bytes_ = static_cast<uint8_t*>(std::malloc(std::max<size_t>(at_least, 1)));
            if (!bytes_) throw std::bad_alloc();
            capacity_ = at_least;
            return;
        }
        const size_t cap = (at_least + kGranule - 1) / kGranule * kGranule;
        void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::madvise(p, cap, MADV_HUGEPAGE);
        bytes_ = static_cast<uint8_t*>(p);
        capacity_ = cap;
        mapped_ = true;
    }
    ~Buffer() { release(); }
    Buffer(Buffer&& o) noexcept
        : size(o.size),
          bytes_(std::exchange(o.bytes_, nullptr)),
          capacity_(std::exchange(o.capacity_, 0)),
          mapped_(std::exchange(o.mapped_, false)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            release();
            size = o.size;
            bytes_ = std::exchange(o.bytes_, nullptr);
            capacity_ = std::exchange(o.capacity_, 0);
            mapped_ = std::exchange(o.mapped_, false);
        }
        return *this;
    }

    uint8_t* data() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    bool reusable() const { return mapped_; }

    size_t size = 0;  // bytes in use

private:
    void release() {
        if (!bytes_) return;
        if (mapped_)
            ::munmap(bytes_, capacity_);
        else
            std::free(bytes_);
        bytes_ = nullptr;
    }

    uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;
    bool mapped_ = false;
};

// Decodes the small file entries of an archive ahead of the writer, several at a
// time, into memory; the writer still creates and writes every file itself, in
// archive order. Entries are handed out in order, and both the bytes held and
// the distance ahead of the writer are capped. A failed entry is not reported
// here: the writer does that entry again the ordinary way, which gives the same
// result and the same error as if nothing had been decoded ahead.
class Prefetcher {
public:
    static constexpr uint64_t kEntryLimit = 32ull << 20;
    static constexpr uint64_t kBudget = 128ull << 20;
    static constexpr size_t kMaxAhead = 1024;  // entries

    static bool wanted(const ZipEntry& e) {
        if (e.is_dir() || e.encrypted() || e.size > kEntryLimit || e.size == 0) return false;
        switch (e.method) {
            case kStored:
            case kDeflate:
            case kDeflate64:
            case kBzip2:
            case kLzma:
            case kZstd: return true;
            default: return false;
        }
    }

    Prefetcher(const ZipArchive& archive, std::vector<size_t> indices, unsigned threads)
        : archive_(archive), indices_(std::move(indices)), slots_(indices_.size()) {
        for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    }

    ~Prefetcher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancel_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The decoded bytes of entry i, waiting for them when needed; nullopt when
    // the entry is not decoded ahead or its decoding failed. Entries are asked
    // for in increasing order.
    std::optional<Buffer> take(size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (taken_ < indices_.size() && indices_[taken_] < i) ++taken_;
        if (taken_ == indices_.size() || indices_[taken_] != i) return std::nullopt;
        const size_t k = taken_++;
        writer_waits_for_ = k;
        done_cv_.wait(lock, [&] { return slots_[k].state == State::Done || slots_[k].state == State::Failed; });
        writer_waits_for_ = SIZE_MAX;
        std::optional<Buffer> out;
        if (slots_[k].state == State::Done)
            out = std::move(slots_[k].data);
        else
            recycle(std::move(slots_[k].data));
        slots_[k].state = State::Taken;
        held_ -= archive_.entry(i).size;
        const bool wake = idle_workers_ > 0;
        lock.unlock();
        if (wake) work_cv_.notify_all();
        return out;
    }

    void give_back(Buffer buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        recycle(std::move(buffer));
    }

private:
    enum class State { Waiting, Running, Done, Failed, Taken };
    struct Slot {
        State state = State::Waiting;
        Buffer data;
    };

    // With the lock held.
    void recycle(Buffer buffer) {
        if (!buffer.reusable() || pooled_ + buffer.capacity() > kBudget) return;
        pooled_ += buffer.capacity();
        free_.push_back(std::move(buffer));
    }

    // With the lock held: the smallest pooled buffer that fits, or a new one.
    Buffer acquire(size_t size) {
        if (size < Buffer::kGranule) return Buffer(size);
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->capacity() >= size && (best == free_.end() || it->capacity() < best->capacity())) best = it;
        if (best == free_.end()) return Buffer(size);
        Buffer b = std::move(*best);
        free_.erase(best);
        pooled_ -= b.capacity();
        return b;
    }

    void work() {
        for (;;) {
            size_t k = 0;
            Buffer data;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_workers_;
                work_cv_.wait(lock, [&] {
                    if (cancel_ || next_ == indices_.size()) return true;
                    if (next_ >= taken_ + kMaxAhead) return false;
                    const uint64_t size = archive_.entry(indices_[next_]).size;
                    return held_ == 0 || held_ + size <= kBudget;
                });
                --idle_workers_;
                if (cancel_ || next_ == indices_.size()) return;
                k = next_++;
                held_ += archive_.entry(indices_[k]).size;
                slots_[k].state = State::Running;
                try {
                    data = acquire(static_cast<size_t>(archive_.entry(indices_[k]).size));
                } catch (const std::bad_alloc&) {
                    data = Buffer();
                }
            }
            const bool ok = data.data() && decode(indices_[k], data);
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[k].data = std::move(data);
                slots_[k].state = ok ? State::Done : State::Failed;
                wake = writer_waits_for_ == k;
            }
            if (wake) done_cv_.notify_one();
        }
    }

    bool decode(size_t i, Buffer& data) {
        try {
            data.size = static_cast<size_t>(archive_.entry(i).size);
            auto reader = archive_.open(i);
            size_t have = 0;
            while (have < data.size) {
                if (cancel_) return false;
                const size_t got = reader->read(data.data() + have, data.size - have);
                if (got == 0) return false;
                have += got;
            }
            uint8_t probe;
            return reader->read(&probe, 1) == 0;  // the CRC-32 check
        } catch (...) {
            return false;
        }
    }

    const ZipArchive& archive_;
    const std::vector<size_t> indices_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    size_t next_ = 0;    // next position of indices_ to decode
    size_t taken_ = 0;   // the writer's position in indices_
    uint64_t held_ = 0;  // bytes of the entries being decoded or waiting for the writer
    size_t idle_workers_ = 0;
    size_t writer_waits_for_ = SIZE_MAX;  // the position the writer is waiting for
    std::vector<Buffer> free_;
    uint64_t pooled_ = 0;
    std::atomic<bool> cancel_{false};
};

unsigned prefetch_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 1u, 8u);
}

}  // namespace

void unzip_to(const std::string& zip_path, const std::string& out_dir, const UnzipLimits& limits) {
    DV_DEBUG(kTarget, "Unzipping {} to {}", quote_path(zip_path), quote_path(out_dir));

    if (const int err = mkdir_all(out_dir))
        fail_logged(fmt::format("Failed to create directory {}: {}", quote_path(out_dir), detailed_os_error(err)));

    UniqueFd archive_fd(zip_path.find('\0') == std::string::npos ? ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (!archive_fd.valid()) {
        const int err = zip_path.find('\0') == std::string::npos ? errno : EINVAL;
        fail_logged(fmt::format("Failed to open file {}: {}", quote_path(zip_path), detailed_os_error(err)));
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
        fail_logged(fmt::format("Failed to read zip archive {}: {}", quote_path(zip_path), e.detailed()));
    }

    UniqueFd root(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        fail_logged(fmt::format("Failed to create directory {}: {}", quote_path(out_dir), detailed_os_error(errno)));
    DirOpener dirs(root.get());
    std::vector<uint8_t> buffer;

    std::vector<size_t> ahead;
    for (size_t i = 0; i < archive->size(); ++i)
        if (Prefetcher::wanted(archive->entry(i))) ahead.push_back(i);
    std::optional<Prefetcher> prefetcher;
    if (ahead.size() >= 2) prefetcher.emplace(*archive, std::move(ahead), prefetch_threads());

    for (size_t i = 0; i < archive->size(); ++i) {
        std::optional<Buffer> decoded;
        if (prefetcher) decoded = prefetcher->take(i);
        std::unique_ptr<ZipEntryReader> reader;
        if (!decoded) reader = archive->open(i);
        const ZipEntry& entry = archive->entry(i);
        const std::vector<std::string_view> parts = split_components(entry.safe_path);
        const std::string target = file_path::join_path(out_dir, entry.safe_path);

        if (entry.is_dir()) {
            const int fd = dirs.open(parts, parts.size());
            if (fd < 0)
                fail_logged(fmt::format("Failed to create directory {}: {}", quote_path(target), detailed_os_error(-fd)));
            continue;
        }

        int parent = root.get();
        if (parts.size() > 1) {
            parent = dirs.open(parts, parts.size() - 1);
            if (parent < 0) {
                const std::string parent_path = file_path::parent_of(target).value_or(out_dir);
                fail_logged(
                    fmt::format("Failed to create directory {}: {}", quote_path(parent_path), detailed_os_error(-parent)));
            }
        }
        if (parts.empty()) {
            // A name without ordinary components points at the output folder itself.
            fail_logged(fmt::format("Failed to create file {}: {}", quote_path(target), detailed_os_error(EISDIR)));
        }
        const std::string leaf(parts.back());
        UniqueFd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid())
            fail_logged(fmt::format("Failed to create file {}: {}", quote_path(target), detailed_os_error(errno)));

        try {
            if (decoded) {
                const int err = fd::try_write_all(out.get(), decoded->data(), decoded->size);
                prefetcher->give_back(std::move(*decoded));
                if (err) throw ZipDataError::os(err);
            } else {
                if (buffer.empty()) buffer.resize(kCopyBufferSize);
                for (;;) {
                    const size_t got = reader->read(buffer.data(), buffer.size());
                    if (got == 0) break;
                    if (const int err = fd::try_write_all(out.get(), buffer.data(), got)) throw ZipDataError::os(err);
                }
            }
            if (const int err = out.try_close()) throw ZipDataError::os(err);
        } catch (const ZipDataError& e) {
            fail_logged(fmt::format("Failed to copy file {}: {}", quote_path(target), e.detailed()));
        } catch (const std::bad_alloc&) {
            fail_logged(fmt::format("Failed to copy file {}: {}", quote_path(target), detailed_os_error(ENOMEM)));
        }
    }
}

}  // namespace dalvern::thelib::compress
