#pragma once
// A minisign signer for tests: a fresh Ed25519 key pair, its public key text,
// and signature files in the legacy ("Ed") or prehashed ("ED") form.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvtest {

class MinisignKey {
public:
    // A new key pair with a random key id.
    MinisignKey();

    // The base64 line of the public key.
    std::string public_key() const;
    // The whole public key file: the untrusted comment line and the base64 line.
    std::string public_key_file() const;

    // A signature file for `data`.
    std::string sign(std::string_view data, bool prehashed = true,
                     const std::string& trusted_comment = "timestamp:1700000000\tfile:pack.zip\thashed") const;

    std::array<uint8_t, 8> key_id{};

private:
    std::array<uint8_t, 32> pk_{};
    std::array<uint8_t, 64> sk_{};
};

}  // namespace mvtest
