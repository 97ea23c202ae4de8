#include "thelib/hash.h"

#include "thelib/base/error.h"
#include "thelib/io/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace dalvern::thelib::hash {

namespace {

// The algorithm objects are fetched once; OpenSSL picks its fastest code path
// for the CPU (SHA extensions, AVX2) on its own.
const EVP_MD* md_of(HashType type) {
    static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    const EVP_MD* md = nullptr;
    switch (type) {
        case HashType::Md5: md = md5; break;
        case HashType::Sha1: md = sha1; break;
        case HashType::Sha256: md = sha256; break;
        case HashType::Sha512: md = sha512; break;
    }
    if (!md) throw Error("Digest algorithm not available");
    return md;
}

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx start(HashType type) {
    Ctx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md_of(type), nullptr) != 1) throw Error("Failed to start digest");
    return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1) throw Error("Failed to update digest");
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw Error("Failed to finish digest");
    return to_hex(out, len);
}

std::string digest(HashType type, std::string_view data) {
    Ctx ctx = start(type);
    update(ctx.get(), data.data(), data.size());
    return finish(ctx.get());
}

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, AlignedFree>;

Buffer make_buffer() {
    Buffer b(static_cast<unsigned char*>(std::aligned_alloc(4096, kReadSize)));
    if (!b) throw_os_error(ENOMEM);
    return b;
}

// One read; answers the bytes read or minus the error number.
ssize_t read_some(int fd, unsigned char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
    }
}

// Files below this size are read through a buffer on the reading thread's stack.
constexpr std::size_t kSmallRead = 64 * 1024;

// Files at least this large are read by a second thread while the digest runs.
constexpr std::uint64_t kOverlapThreshold = 8 * kReadSize;

// Reads a file ahead into a small ring of kReadSize buffers on its own thread,
// so that reading and digesting overlap. Memory stays at kSlots buffers.
class ReadAhead {
public:
    struct Slot {
        Buffer data;
        std::size_t size = 0;
        int err = 0;
    };

    // Reads no more than `limit` bytes.
    ReadAhead(int fd, std::uint64_t limit) : fd_(fd), left_(limit) {
        for (auto& s : slots_) s.data = make_buffer();
        thread_ = std::thread([this] { run(); });
    }
    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next slot in file order, once filled: its bytes, or size 0 at the end,
    // or err set.
    const Slot* next() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return filled_ > 0; });
        return &slots_[head_];
    }
    // Hands the slot returned by next() back for reading.
    void release() {
        {
            std::lock_guard<std::mutex> g(m_);
            head_ = (head_ + 1) % kSlots;
            --filled_;
        }
        cv_.notify_all();
    }

private:
    static constexpr std::size_t kSlots = 4;

    void run() {
        std::size_t tail = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return stop_ || filled_ < kSlots; });
                if (stop_) return;
            }
            Slot& s = slots_[tail];
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kReadSize));
            const ssize_t n = want == 0 ? 0 : read_some(fd_, s.data.get(), want);
            if (n > 0) left_ -= static_cast<std::uint64_t>(n);
            s.size = n > 0 ? static_cast<std::size_t>(n) : 0;
            s.err = n < 0 ? static_cast<int>(-n) : 0;
            {
                std::lock_guard<std::mutex> g(m_);
                ++filled_;
            }
            cv_.notify_all();
            if (n <= 0) return;  // the end, or an error: nothing more to read
            tail = (tail + 1) % kSlots;
        }
    }

    int fd_;
    std::uint64_t left_;
    std::array<Slot, kSlots> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t head_ = 0;
    std::size_t filled_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

std::optional<HashType> parse_hash_type(std::string_view name) {
    if (name == "md5") return HashType::Md5;
    if (name == "sha1") return HashType::Sha1;
    if (name == "sha256") return HashType::Sha256;
    if (name == "sha512") return HashType::Sha512;
    return std::nullopt;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

std::string calc_md5(std::string_view data) { return digest(HashType::Md5, data); }
std::string calc_sha1(std::string_view data) { return digest(HashType::Sha1, data); }
std::string calc_sha256(std::string_view data) { return digest(HashType::Sha256, data); }
std::string calc_sha512(std::string_view data) { return digest(HashType::Sha512, data); }

std::string hash_file(const std::string& path, HashType type) {
    // Only a regular file is read: a FIFO or a device has no end to hash to.
    // Of a file that grows meanwhile, the bytes it had when opened are hashed.
    struct stat st;
    const fd::UniqueFd in = fd::open_regular_file(path, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Ctx ctx = start(type);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const bool large = size >= kOverlapThreshold;
    if (large) {
        ReadAhead reader(in.get(), size);
        for (;;) {
            const ReadAhead::Slot* slot = reader.next();
            if (slot->err) throw_os_error(slot->err);
            if (slot->size == 0) break;
            update(ctx.get(), slot->data.get(), slot->size);
            reader.release();
        }
        return finish(ctx.get());
    }

    // A small file, the common case in a folder of photos or documents, is read
    // through a buffer on the stack: a fresh read-size buffer per file is mapped
    // and unmapped again, which costs more than reading and digesting the file.
    unsigned char small[kSmallRead];
    Buffer big;
    unsigned char* buf = small;
    std::size_t chunk = sizeof small;
    if (size >= kSmallRead) {
        big = make_buffer();
        buf = big.get();
        chunk = kReadSize;
    }
    for (std::uint64_t left = size; left > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
        const ssize_t n = read_some(in.get(), buf, want);
        if (n < 0) throw_os_error(static_cast<int>(-n));
        if (n == 0) break;
        update(ctx.get(), buf, static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
    }
    return finish(ctx.get());
}

}  // namespace dalvern::thelib::hash
