/*
 * Turns the packed bytes of one zip entry into its plain bytes, with a decoder chosen by
 * compression method. A caller gets a reader from open_entry and calls read until it answers 0.
 * CheckedReader caps each request at what is left of the declared size, passes it to the
 * subclass's decode and runs a CRC-32 over the result, so damage surfaces as a ZipDataError.
 * Packed bytes are fetched with pread on a descriptor that is not closed here and must stay open
 * while the reader lives. Whole-entry Deflate and parallel bzip2 are faster routes that fall back
 * to streaming when they fail.
 */
#include "thelib/compress/readers.h"

#include "thelib/compress/bzip2_blocks.h"
#include "thelib/compress/inflate64.h"
#include "thelib/compress/scratch.h"
#include "thelib/compress/zip_format.h"
#include "thelib/io/fd.h"

#include <bzlib.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <lzma.h>
#include <sys/stat.h>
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
#include <system_error>
#include <thread>
#include <utility>

namespace dalvern::thelib::compress::readers {

namespace {

using namespace zip_format;
using namespace scratch;
using namespace bzip2_blocks;

constexpr size_t kInputBufferSize = 1 << 20;  // compressed bytes per read
// bzip2 entries up to this size (packed) may be decoded block by block on
// several threads; their packed bytes are held in memory.
constexpr uint64_t kParallelBzip2Limit = 128ull << 20;

// ---- entry readers ------------------------------------------------------------

// The read-ahead memory of an Input: the thread's scratch when it is free,
// else a block of its own.
class InputBuffer {
public:
    InputBuffer() = default;
    ~InputBuffer() {
        // The lender is remembered from allocate, so the loan ends on the scratch it came from
        // whatever t_scratch points to by now.
        if (lender_) lender_->input_lent = false;
    }
    // Empties the source as well: a lender left behind there would end the loan when the source is
    // destroyed, while this buffer still uses the memory.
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
        // One scratch buffer serves one Input at a time. A second Input alive on the same thread
        // finds input_lent set and gets its own block, so the two cannot overwrite each other's
        // read-ahead.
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
    // Needs pos <= end, since remaining() subtracts them unsigned. The descriptor is borrowed, and
    // pread leaves its file offset alone, so several Inputs can work on one descriptor.
    Input(int fd, uint64_t pos, uint64_t end) : fd_(fd), pos_(pos), end_(end) {}

    uint64_t remaining() const { return end_ - pos_; }

    // Up to n bytes straight into buf; 0 at the end of the entry's data.
    size_t read(uint8_t* buf, size_t n) {
        n = static_cast<size_t>(std::min<uint64_t>(n, remaining()));
        // Loops just to retry after EINTR; the first successful pread returns, even when it
        // brought fewer than n bytes. Callers that need an exact amount loop themselves.
        while (n > 0) {
            const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw ZipDataError::os(errno);
            }
            // Bytes are still due here, so a pread of 0 means the archive file ends before the
            // entry's packed data does. That is an error, unlike the plain 0 below for an entry
            // read to its end.
            if (got == 0) throw ZipDataError::unexpected_eof("Unexpected end of file");
            pos_ += static_cast<uint64_t>(got);
            return static_cast<size_t>(got);
        }
        return 0;
    }

    // Refills the internal buffer when it is empty; answers the unread bytes.
    std::pair<const uint8_t*, size_t> buffered() {
        if (buf_pos_ == buf_len_) {
            // The memory is taken on the first refill and sized to the entry: one with 300 packed
            // bytes takes 300, a larger one stops at kInputBufferSize. Readers that call read()
            // directly never borrow the scratch. With nothing remaining the buffer stays empty and
            // the answer has length 0, which decoders take as the end of input.
            if (buf_.empty()) buf_.allocate(static_cast<size_t>(std::min<uint64_t>(kInputBufferSize, remaining())));
            buf_pos_ = 0;
            buf_len_ = buf_.empty() ? 0 : read(buf_.data(), buf_.size());
        }
        return {buf_.data() + buf_pos_, buf_len_ - buf_pos_};
    }
    // n must not exceed the length buffered() last answered. What is not consumed is offered again
    // by the next buffered().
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
        // A request for 0 bytes must not reach the checksum step, which is meant for the call
        // after the last bytes.
        if (done_ || n == 0) return 0;
        if (produced_ < size_) {
            // With 100 bytes left and a 4096-byte buffer, want is 100, so whatever a stream would
            // yield past the declared size is not asked for.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - produced_));
            const size_t got = decode(buf, want);
            crc_ = libdeflate_crc32(crc_, buf, got);
            produced_ += got;
            return got;
        }
        // Set before the comparison, so a mismatch is thrown once and later calls answer 0. An
        // entry of size 0 comes here on its first read without decode having run.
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

// Shared by the decoders for a stream that stops while the declared size still asks for bytes.
// Being noreturn, it can end a function that has a value to return.
[[noreturn]] void cut_short() { throw ZipDataError::unexpected_eof("Compressed data ended before the declared size"); }

// Copies the entry's bytes unchanged. They go from pread straight into the caller's buffer,
// without the read-ahead of buffered(), which would just add a copy.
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

// Streaming Deflate on zlib, which keeps its state between calls so that output can be taken in
// pieces of whatever size.
class ZlibInflater {
public:
    ZlibInflater() {
        // Negative window bits select raw Deflate: zip entries carry no zlib header or trailer,
        // and their CRC-32 is checked by CheckedReader.
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw ZipDataError::invalid_data("Failed to start the Deflate decoder");
    }
    ~ZlibInflater() { inflateEnd(&z_); }
    // zlib's internal state points back to its z_stream, so the object must stay at one address;
    // DeflateReader holds it through a pointer.
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    size_t decode(Input& in, uint8_t* buf, size_t want) {
        z_.next_out = buf;
        // avail_out is a 32-bit count, so a larger request is cut down and the caller gets a
        // shorter read.
        z_.avail_out = static_cast<uInt>(std::min<size_t>(want, UINT32_MAX));
        const uInt start = z_.avail_out;
        for (;;) {
            auto [data, len] = in.buffered();
            z_.next_in = const_cast<Bytef*>(data);
            z_.avail_in = static_cast<uInt>(len);
            const int ret = inflate(&z_, Z_NO_FLUSH);
            // inflate may stop with input left over once the output is full. Consuming just what
            // it used leaves the rest for the next call, which sets next_in anew.
            in.consume(len - z_.avail_in);
            const size_t got = start - z_.avail_out;
            if (ret == Z_DATA_ERROR) throw ZipDataError::invalid_data(z_.msg ? z_.msg : "invalid Deflate data");
            if (ret == Z_MEM_ERROR) throw ZipDataError::os(ENOMEM);
            // Bytes in hand are returned before the end of the stream is looked at. If the stream
            // ended too early, the next call gets no output and reports it then.
            if (got > 0) return got;
            // Z_BUF_ERROR means no progress was possible. It is final just when there was no input
            // to offer; otherwise the loop refills and tries again.
            if (ret == Z_STREAM_END || (ret == Z_BUF_ERROR && len == 0)) cut_short();
        }
    }

private:
    z_stream z_{};
};

// Has two ways to decode. Small entries are decompressed in one go by libdeflate, into the
// caller's buffer or into out_; larger ones, and those where that fails, are streamed through
// zlib.
class DeflateReader final : public CheckedReader {
public:
    DeflateReader(const ZipEntry& e, int fd, uint64_t data_start)
        : CheckedReader(e.size, e.crc32), fd_(fd), start_(data_start), csize_(e.compressed_size), size_(e.size),
          in_(fd, data_start, data_start + e.compressed_size) {
        // Both sizes are tested because both are held in memory: the packed bytes in one block
        // and, for a caller reading in pieces, the plain bytes in another.
        whole_ = csize_ <= kWholeDeflateLimit && size_ <= kWholeDeflateLimit;
    }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        if (whole_ && !tried_whole_) {
            tried_whole_ = true;
            // For a 10000-byte entry, a 64 KiB buffer gives want 10000 and the output lands in buf
            // without a copy. A 4096-byte buffer gives want 4096, so the entry is decoded into
            // out_ and handed out as 4096, 4096 and 1808.
            if (want == size_) {
                // The caller takes the whole entry at once: decode straight into it.
                if (decode_whole(buf)) {
                    // out_ stays null on this path. That holds because the whole declared size is
                    // delivered at once and CheckedReader does not call decode again.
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
        // Streaming can begin at the first byte even after a failed whole decode: read_all uses
        // its own offsets and leaves in_ untouched, and nothing has been handed out yet. Anything
        // the failed attempt left in buf is overwritten or lies beyond the count returned.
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
        // The decompressor is kept in the thread's scratch between entries, so it is allocated
        // once for many. Without a scratch it is made and freed here.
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
        // With out_len passed in, libdeflate counts a stream that yields less than the room given
        // as a success, so the length has to be compared too. A stream that yields more fails for
        // lack of room.
        return r == LIBDEFLATE_SUCCESS && out_len == size_;
    }

    // Fills packed with exactly csize_ bytes, since libdeflate needs the complete input at once.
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

// Adapts the Deflate64 decoder, which pulls its input through a callback, and turns its data
// errors into ZipDataError.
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

// Decodes bzip2 on the calling thread with little memory. It serves single-threaded runs and
// entries above kParallelBzip2Limit, and ParallelBzip2Reader falls back to it.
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
            // Gives back the input the decoder did not use; buffered() offers it again on the next
            // round.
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

// Decodes the bzip2 blocks of an entry independently and hands them out in order. The reading
// thread owns threads_, taken_ and delivered_; next_, current_, cancel_ and the filling of
// results_ are shared with the helpers under mutex_. packed_ and blocks_ are fixed before the
// first helper starts, so helpers read them without the lock.
class ParallelBzip2Reader final : public CheckedReader {
public:
    ParallelBzip2Reader(const ZipEntry& e, int fd, uint64_t data_start, unsigned threads)
        : CheckedReader(e.size, e.crc32), entry_(e), fd_(fd), data_start_(data_start), max_helpers_(threads - 1) {
        std::optional<std::vector<BzBlock>> blocks;
        try {
            // Eight zero bytes follow the packed data, because decode_block reads one byte beyond
            // the current one when a block does not start on a byte boundary.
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

    // The helpers use this object's members, so they must be joined before those are destroyed.
    ~ParallelBzip2Reader() override { stop(); }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        if (streaming_) return fill_from(*streaming_, buf, want);
        while (current_ < blocks_.size()) {
            // Just this thread changes current_, so it may read it without the lock. A result that
            // is ready is not written again by a helper, so its data can be copied unlocked as
            // well.
            Result& r = obtain(current_);
            // A block is known to be good before its first byte is handed out, so a failure is met
            // with delivered_ at the end of the previous block. The helpers are stopped first, as
            // their results are no longer wanted.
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
            // Frees the block as soon as it is used up, so that memory holds the blocks ahead and
            // not the whole entry.
            r.data.reset();
            taken_ = 0;
            {
                // The helpers' wait condition reads current_. Changing it under the lock keeps a
                // helper from missing the wake-up between its test and its sleep.
                std::lock_guard<std::mutex> lock(mutex_);
                ++current_;
            }
            room_.notify_all();
            // Tried again after each block, since processors that were busy earlier may be free by
            // now.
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

    // The inner reader is asked just while bytes are still due, so its own checksum call is not
    // reached; the outer CheckedReader makes the comparison over all bytes delivered.
    static size_t fill_from(ZipEntryReader& reader, uint8_t* buf, size_t want) {
        const size_t got = reader.read(buf, want);
        if (got == 0) cut_short();
        return got;
    }

    // The streaming decoder from the start, past what was handed out already.
    void use_streaming() {
        streaming_ = std::make_unique<Bzip2Reader>(entry_, Input(fd_, data_start_, data_start_ + entry_.compressed_size));
        uint8_t skip[64 * 1024];
        // The skipped bytes are decoded again and thrown away, because a bzip2 stream cannot be
        // entered at a plain-byte offset. Three delivered blocks of 900000 bytes mean 2700000
        // bytes to pass over.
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
                // The last untaken block is left to the reading thread. With 2 blocks and next_ at
                // 0 a helper starts; with next_ at 1, or a single block, none does.
                if (cancel_ || next_ + 1 >= blocks_.size()) return;
            }
            // Each unit taken from the budget is given back once: by the helper when work returns,
            // or below when the thread could not be started.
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

    // Lets helpers finish the block they are on, then joins them. cancel_ stays set, so no helper
    // starts afterwards, and a second call finds no threads and does no harm.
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
        // Blocks are taken in order and next_ is not behind k here, so next_ == k means nobody has
        // begun it. Decoding it here guarantees progress even with no helper running.
        if (!results_[k].ready && next_ == k) {
            ++next_;
            // Unlocked before decoding: finish takes the mutex itself, and the helpers need it to
            // go on.
            lock.unlock();
            finish(k);
            return results_[k];
        }
        done_.wait(lock, [&] { return results_[k].ready; });
        return results_[k];
    }

    // Decodes into a local Result without the lock and moves it into place under it, so the
    // reading thread sees a block either not ready or complete.
    void finish(size_t k) {
        Result r;
        r.ok = decode_block(blocks_[k], r);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            r.ready = true;
            results_[k] = std::move(r);
        }
        // One wake-up is enough, as the reading thread is the sole waiter on done_.
        done_.notify_one();
    }

    void work() {
        for (;;) {
            size_t k = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Keeps helpers within a window ahead of the reader. With current_ at 0 they take
                // blocks up to 31 and wait at 32 until current_ becomes 1. A slow caller thus
                // bounds the number of decoded blocks held.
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
        // Room for the 4 header bytes, the block, 48 bits of end magic and 32 bits of CRC, rounded
        // up to bytes, plus 8 spare. It starts zeroed because put only sets bits.
        std::vector<uint8_t> stream(4 + static_cast<size_t>((nbits + 48 + 32 + 7) / 8) + 8, 0);
        stream[0] = 'B';
        stream[1] = 'Z';
        stream[2] = 'h';
        stream[3] = static_cast<uint8_t>(b.level);
        const size_t first = static_cast<size_t>(b.start / 8);
        const unsigned shift = static_cast<unsigned>(b.start % 8);
        const size_t nbytes = static_cast<size_t>((nbits + 7) / 8);
        // Blocks begin at arbitrary bits, so the copy shifts them to a byte boundary. For a start
        // at bit 13, first is 1 and shift is 5: each output byte joins the low 3 bits of one byte
        // with the high 5 of the next.
        for (size_t k = 0; k < nbytes; ++k)
            stream[4 + k] =
                static_cast<uint8_t>((data[first + k] << shift) | (shift ? data[first + k + 1] >> (8 - shift) : 0));
        // Clears the bits after the block, which belong to what follows it in the archive and
        // would mix with the magic. With 3 bits in the last byte the mask is 0xE0.
        if (nbits % 8) stream[4 + nbytes - 1] &= static_cast<uint8_t>(0xFF00u >> (nbits % 8));
        // A block opens with 48 bits of magic, then its CRC. For a stream of one block the stream
        // CRC equals the block's, so the same value can close it.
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
        // Starts from the block size of the level: '9' gives 900000 + 4096 = 904096 bytes. That
        // suits ordinary blocks; the loop doubles it when a block expands further.
        size_t capacity = static_cast<size_t>(b.level - '0') * 100000 + 4096;
        r.data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        bool ok = false;
        for (;;) {
            bz.next_out = reinterpret_cast<char*>(r.data.get() + r.size);
            bz.avail_out = static_cast<unsigned>(capacity - r.size);
            const int ret = BZ2_bzDecompress(&bz);
            r.size = capacity - bz.avail_out;
            if (ret == BZ_STREAM_END) {
                // The decoder must have used up the built stream. An end found earlier means the
                // bits did not form the single block expected.
                ok = bz.avail_in == 0;
                break;
            }
            // BZ_OK with output room left means the decoder ran out of input. BZ_OK with none left
            // means it needs a larger buffer, and decoding goes on from r.size.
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

    // A copy, since use_streaming may need the entry long after the constructor has returned.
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

// Decodes LZMA with liblzma's raw decoder, as zip wraps the data in a small header of its own and
// not in an .lzma or .xz container.
class LzmaReader final : public CheckedReader {
public:
    LzmaReader(const ZipEntry& e, Input in) : CheckedReader(e.size, e.crc32), in_(std::move(in)), size_(e.size) {}
    ~LzmaReader() override { lzma_end(&strm_); }

protected:
    size_t decode(uint8_t* buf, size_t want) override {
        // The header is read on the first decode and not in the constructor, so a bad one is
        // reported by read. An entry of size 0 never has its header looked at.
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
            // LZMA_BUF_ERROR just means no progress was possible; the checks below decide whether
            // more input can come.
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
        // The nine bytes may arrive in several refills, since a pread can be short.
        while (have < sizeof head) {
            auto [data, len] = in_.buffered();
            if (len == 0) cut_short();
            const size_t take = std::min(len, sizeof head - have);
            std::memcpy(head + have, data, take);
            in_.consume(take);
            have += take;
        }
        if (le16(head + 2) != 5) throw ZipDataError::invalid_data("Invalid LZMA properties");
        // The second element ends the filter list. The properties are decoded under the plain
        // LZMA1 id, and the id is switched to the extended one afterwards.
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
        // The dictionary is the smaller of the entry's size and the header's value, but at least
        // LZMA_DICT_SIZE_MIN (4096). With 8 MiB in the header, a 10000-byte entry gets 10000 and a
        // 100-byte one 4096. This also keeps a huge header value from forcing a huge allocation
        // for a small entry.
        opt->dict_size = static_cast<uint32_t>(
            std::clamp<uint64_t>(size_, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(opt->dict_size, LZMA_DICT_SIZE_MIN)));
        const lzma_ret ret = lzma_raw_decoder(&strm_, filters);
        // liblzma allocated the options with malloc, as no allocator was passed, so they are
        // released with free. This comes before the result checks, so that the throws do not leak
        // them.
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
    // Takes the kept decoder out of the cache, so a second reader alive on the same thread makes
    // its own. The reset drops an unfinished frame from the previous entry but keeps the allocated
    // memory. Null when a new one cannot be made.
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
        // Keeps the newest decoder and frees the one it replaces, which is null unless several
        // readers overlapped. At most one stays per thread.
        ZSTD_freeDCtx(std::exchange(c.kept_, d));
    }

private:
    static ZstdContextCache& local() {
        thread_local ZstdContextCache cache;
        return cache;
    }
    ZSTD_DCtx* kept_ = nullptr;
};

// Streams Zstandard data with a decoder borrowed from the thread's cache for as long as the reader
// lives.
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
            // Called even when no input is left, because the decoder can still hold output that
            // did not fit into an earlier buffer. Missing data is reported just when that yields
            // nothing either.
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

}  // namespace

// The packed data is [data, data + compressed_size), and the sum must not overflow. threads counts
// the calling thread and matters to bzip2 alone; with 1 the streaming reader is used. Making a
// reader can already throw ZipDataError.
std::unique_ptr<ZipEntryReader> open_entry(const ZipEntry& e, int fd, uint64_t data, unsigned threads) {
    Input in(fd, data, data + e.compressed_size);
    switch (e.method) {
        case kStored: return std::make_unique<StoredReader>(e, std::move(in));
        case kDeflate: return std::make_unique<DeflateReader>(e, fd, data);
        case kDeflate64: return std::make_unique<Deflate64Reader>(e, std::move(in));
        case kBzip2:
            if (threads > 1 && e.compressed_size <= kParallelBzip2Limit)
                return std::make_unique<ParallelBzip2Reader>(e, fd, data, threads);
            return std::make_unique<Bzip2Reader>(e, std::move(in));
        case kLzma: return std::make_unique<LzmaReader>(e, std::move(in));
        // Methods not named above end up here, so the caller has to turn away unsupported ones
        // first; otherwise their data is read as Zstandard.
        default: return std::make_unique<ZstdReader>(e, std::move(in));
    }
}

}  // namespace dalvern::thelib::compress::readers
