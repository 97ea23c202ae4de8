#pragma once
// The byte layout of a zip archive as its readers see it: the records'
// signatures and fixed sizes, little-endian fields, and exact reads at an offset.
#include "thelib/compress.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace dalvern::thelib::compress::zip_format {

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

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

// Reads exactly n bytes at offset; the range has been checked against the file size.
inline void read_exact_at(int fd, uint8_t* buf, size_t n, uint64_t offset) {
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

}  // namespace dalvern::thelib::compress::zip_format
