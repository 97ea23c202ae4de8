#pragma once
// Message digests (MD5, SHA-1, SHA-256, SHA-512) written as lower-case hex.
//
// The buffer forms digest bytes already in memory; hash_file streams a file in
// kReadSize reads, so memory stays the same whatever the file's size.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dalvern::thelib::hash {

enum class HashType { Md5, Sha1, Sha256, Sha512 };

// "md5", "sha1", "sha256" or "sha512" (exact, case-sensitive); nullopt otherwise.
std::optional<HashType> parse_hash_type(std::string_view name);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string to_hex(const unsigned char* data, std::size_t size);

std::string calc_md5(std::string_view data);
std::string calc_sha1(std::string_view data);
std::string calc_sha256(std::string_view data);
std::string calc_sha512(std::string_view data);

// Size of each read of hash_file.
inline constexpr std::size_t kReadSize = std::size_t{1} << 20;

// The digest of the whole content of the file at `path`. Throws dalvern::Error
// with the system's error text when the file cannot be opened or read (a
// directory gives "Is a directory (os error 21)"), and "Not a regular file: '{path}'"
// for a FIFO, a socket or a device, which are refused without being read.
std::string hash_file(const std::string& path, HashType type);

}  // namespace dalvern::thelib::hash
