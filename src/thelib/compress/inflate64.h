#pragma once
// A streaming decoder for Deflate64 ("enhanced deflate"), which zlib does not
// read: Deflate with a 64 KiB window, length code 285 carrying 16 extra bits
// (lengths 3 to 65538) and the distance codes 30 and 31 (distances up to 65536).
//
// The decoder pulls compressed bytes from a source callback and hands out the
// decompressed bytes in pieces of the caller's choosing:
//
//   Inflate64 in([&](uint8_t* buf, size_t n) { return read_some(buf, n); });
//   while (size_t got = in.read(out, sizeof out)) consume(out, got);
//
// Damaged input throws Inflate64::DataError; input that ends before the final
// block does too ("unexpected end of compressed data").
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace dalvern::thelib::compress::inflate64 {

class Inflate64 {
public:
    // Fills up to n bytes of buf with compressed input; answers 0 at its end.
    using Source = std::function<size_t(uint8_t* buf, size_t n)>;

    struct DataError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    explicit Inflate64(Source source);
    ~Inflate64();
    Inflate64(const Inflate64&) = delete;
    Inflate64& operator=(const Inflate64&) = delete;

    // Decodes up to n bytes into out; answers how many, 0 only after the final
    // block has ended.
    size_t read(uint8_t* out, size_t n);

    // True once the final block has been decoded completely.
    bool finished() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace dalvern::thelib::compress::inflate64
