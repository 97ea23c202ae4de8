#pragma once
// The entry readers, one per compression method: each yields an entry's
// bytes, never past its declared size, and checks its CRC-32 at the end.
#include "thelib/compress.h"

#include <cstdint>
#include <memory>

namespace dalvern::thelib::compress::readers {

// Deflate entries up to this size (packed and unpacked) are decoded in one go
// with libdeflate, which is about twice as fast as zlib's streaming inflate.
inline constexpr uint64_t kWholeDeflateLimit = 16ull << 20;

// A reader of entry `e`, whose compressed data starts at `data_start` of the
// archive file `fd` (checked against the file). With `threads` above 1 a
// large bzip2 entry is decoded block by block on that many threads.
std::unique_ptr<ZipEntryReader> open_entry(const ZipEntry& e, int fd, uint64_t data_start, unsigned threads);

}  // namespace dalvern::thelib::compress::readers
