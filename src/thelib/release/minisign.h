#pragma once
// Verifying minisign signatures with libsodium.
//
// A public key is the base64 text of "Ed", an 8-byte key id and a 32-byte
// Ed25519 key; the key file's "untrusted comment:" line may come before it.
// A signature file holds four lines:
//   untrusted comment: <free text, not verified>
//   base64 of the algorithm ("Ed": the file itself was signed; "ED": its
//     BLAKE2b-512 hash was), the key id and the 64-byte signature
//   trusted comment: <text>
//   base64 of the 64-byte signature of the first signature followed by the
//     trusted comment's text
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dalvern::thelib::minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signed message is the file's BLAKE2b-512 hash
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// Throws dalvern::Error "Invalid public key".
PublicKey parse_public_key(std::string_view text);
// Throws dalvern::Error "Invalid signature file: {}" with what is wrong.
Signature parse_signature(std::string_view text);

// The key id as minisign shows it: 16 upper-case hex digits.
std::string key_id_hex(const std::array<uint8_t, 8>& key_id);

// Checks `signature` over the bytes of `message`, then the trusted comment.
// Throws dalvern::Error:
//   "The signature was made with key {} but the public key is {}"
//   "Signature verification failed"
//   "Trusted comment verification failed"
void verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The same over a file's content, read in a stream ("ED") or whole ("Ed", up to 1 GiB).
// A file that cannot be read throws the system's error text. Answers the
// trusted comment.
std::string verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace dalvern::thelib::minisign
