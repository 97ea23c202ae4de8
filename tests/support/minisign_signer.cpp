/*
 * Makes minisign key and signature texts with libsodium. The constructor draws the key pair and a
 * random key id, and the const methods only read them. The id goes into both the key blob and the
 * signature blob, which is how a verifier pairs the two.
 */
#include "support/minisign_signer.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace mvtest {

namespace {

std::string base64(const uint8_t* data, size_t n) {
    // The encoded length counts a terminating NUL: 42 bytes need 56 characters, so 57 here, cut
    // back to 56 below.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string hex_id(const std::array<uint8_t, 8>& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Last byte first, so the id reads as a little-endian number: {1,0,0,0,0,0,0,0} gives
    // "0000000000000001".
    for (size_t i = id.size(); i-- > 0;) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

}  // namespace

MinisignKey::MinisignKey() {
    // A repeated call returns 1, not an error, so many keys can be made in one process.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id.data(), key_id.size());
}

std::string MinisignKey::public_key() const {
    // 2 + 8 + 32 = 42 bytes. The tag stays "Ed" even when the key signs prehashed data.
    std::vector<uint8_t> blob{'E', 'd'};
    blob.insert(blob.end(), key_id.begin(), key_id.end());
    blob.insert(blob.end(), pk_.begin(), pk_.end());
    return base64(blob.data(), blob.size());
}

std::string MinisignKey::public_key_file() const {
    return "untrusted comment: minisign public key " + hex_id(key_id) + "\n" + public_key() + "\n";
}

std::string MinisignKey::sign(std::string_view data, bool prehashed, const std::string& trusted_comment) const {
    std::array<uint8_t, crypto_generichash_blake2b_BYTES_MAX> hash{};
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const uint8_t* message = bytes;
    size_t message_len = data.size();
    if (prehashed) {
        crypto_generichash_blake2b(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
        message = hash.data();
        message_len = hash.size();
    }
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message, message_len, sk_.data());

    // The tag tells the verifier whether to hash the data with BLAKE2b before checking.
    std::vector<uint8_t> blob{'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
    blob.insert(blob.end(), key_id.begin(), key_id.end());
    blob.insert(blob.end(), sig.begin(), sig.end());

    // The second signature covers the 64 raw signature bytes and the comment text, without its
    // "trusted comment: " label or newline.
    std::vector<uint8_t> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<uint8_t, 64> global_sig{};
    crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), sk_.data());

    return "untrusted comment: signature from minisign secret key\n" + base64(blob.data(), blob.size()) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64(global_sig.data(), global_sig.size()) + "\n";
}

}  // namespace mvtest
