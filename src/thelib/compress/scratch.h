#pragma once
// What an unpacking thread keeps and shares: scratch memory reused from one
// entry to the next, and the count of processors the unpacking leaves idle.
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

namespace dalvern::thelib::compress::scratch {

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

inline thread_local Scratch* t_scratch = nullptr;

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

}  // namespace dalvern::thelib::compress::scratch
