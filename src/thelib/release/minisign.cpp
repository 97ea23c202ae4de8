/*
 * Parses minisign public keys and signature files and checks messages or files against them with
 * libsodium. Parsing yields fixed-size values; verification then compares key ids and checks two
 * Ed25519 signatures, one over the content or its BLAKE2b hash and one over the first signature
 * joined with the trusted comment. Every failure is thrown, so a normal return means that both
 * signatures held.
 */
#include "thelib/release/minisign.h"

#include "thelib/base/error.h"
#include "thelib/io/fd.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace dalvern::thelib::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Legacy signatures cover the whole file, which is then held in memory.
constexpr uint64_t kMaxLegacyFileSize = uint64_t{1} << 30;

// sodium_init answers 1 when the library was already initialised, which counts as success. A
// failure is remembered, so later calls throw as well.
void ensure_sodium() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    if (!ok) throw Error("libsodium could not be initialised");
}

// The lines are views into `text`, which must outlive them. Both LF and CRLF endings are accepted,
// so "a\r\nb\n" gives "a" and "b"; empty lines in the middle are kept and count.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.size()) break;
        start = end + 1;
    }
    // A final line break (or several) leaves empty lines at the end.
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool decode_base64(std::string_view b64, std::vector<uint8_t>& out) {
    // The encoded length is more room than the decoded bytes need; the buffer shrinks to the real
    // length at the end.
    out.assign(b64.size(), 0);
    size_t len = 0;
    const char* end = nullptr;
    if (b64.empty()) return false;
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Given an end pointer, libsodium stops at the first character it cannot decode and still
    // reports success, so trailing text has to be rejected here.
    if (end != b64.data() + b64.size()) return false;
    out.resize(len);
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `message` is what was signed directly: the 64-byte hash for a prehashed signature, the whole
// content for a legacy one.
void check_signatures(const PublicKey& key, const Signature& sig, const uint8_t* message, size_t length) {
    if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
        throw Error("Signature verification failed");
    // The second signature covers the 64 signature bytes followed by the comment, so neither an
    // edited comment nor one taken from another signature passes.
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        throw Error("Trusted comment verification failed");
}

// Comparing the ids before any hashing gives an error that names both keys instead of a bare
// verification failure.
void check_key_id(const PublicKey& key, const Signature& sig) {
    if (key.key_id != sig.key_id)
        throw Error(fmt::format("The signature was made with key {} but the public key is {}", key_id_hex(sig.key_id),
                                key_id_hex(key.key_id)));
}

}  // namespace

std::string key_id_hex(const std::array<uint8_t, 8>& key_id) {
    // The id is a little-endian number; it is shown most significant byte first.
    std::string out;
    // The test comes before the decrement, so the unsigned index runs from 7 down to 0 without
    // wrapping.
    for (size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
    return out;
}

PublicKey parse_public_key(std::string_view text) {
    ensure_sodium();
    std::string_view b64;
    // The first line that is neither empty nor a comment is the key, so a bare key without its
    // comment line works too. If there is none, b64 stays empty and decoding refuses it.
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || starts_with(line, "untrusted comment:")) continue;
        b64 = line;
        break;
    }
    std::vector<uint8_t> raw;
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The size is tested before the
    // first bytes are read.
    if (!decode_base64(b64, raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
        throw Error("Invalid public key");
    PublicKey key;
    std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), key.key.begin());
    return key;
}

Signature parse_signature(std::string_view text) {
    ensure_sodium();
    auto lines = split_lines(text);
    if (lines.size() != 4) throw Error("Invalid signature file: expected 4 lines");
    if (!starts_with(lines[0], kUntrustedPrefix)) throw Error("Invalid signature file: missing the untrusted comment");
    std::vector<uint8_t> raw;
    // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    if (!decode_base64(trim(lines[1]), raw) || raw.size() != 74)
        throw Error("Invalid signature file: malformed signature");
    Signature sig;
    // Only the case of the second letter tells the forms apart: "Ed" signs the content itself,
    // "ED" its hash.
    if (raw[0] == 'E' && raw[1] == 'd')
        sig.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D')
        sig.prehashed = true;
    else
        throw Error("Invalid signature file: unsupported signature algorithm");
    std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());
    if (!starts_with(lines[2], kTrustedPrefix)) throw Error("Invalid signature file: missing the trusted comment");
    // Not trimmed, unlike the base64 lines: spaces in the comment are part of the signed bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    if (!decode_base64(trim(lines[3]), raw) || raw.size() != 64)
        throw Error("Invalid signature file: malformed trusted comment signature");
    std::copy(raw.begin(), raw.end(), sig.global_signature.begin());
    return sig;
}

void verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    ensure_sodium();
    check_key_id(key, signature);
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    if (signature.prehashed) {
        std::array<uint8_t, crypto_generichash_blake2b_BYTES_MAX> hash{};
        // An unkeyed 64-byte hash; verify_file must use the same length and no key to reach the
        // same result.
        crypto_generichash_blake2b(hash.data(), hash.size(), bytes, message.size(), nullptr, 0);
        check_signatures(key, signature, hash.data(), hash.size());
    } else {
        check_signatures(key, signature, bytes, message.size());
    }
}

std::string verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    ensure_sodium();
    check_key_id(key, signature);
    fd::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error(errno);
    if (signature.prehashed) {
        crypto_generichash_blake2b_state state;
        crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
        // Hashing in pieces of 1 MiB keeps memory use constant whatever the file size.
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno);
            }
            if (n == 0) break;
            crypto_generichash_blake2b_update(&state, buf.data(), static_cast<size_t>(n));
        }
        std::array<uint8_t, crypto_generichash_blake2b_BYTES_MAX> hash{};
        crypto_generichash_blake2b_final(&state, hash.data(), hash.size());
        check_signatures(key, signature, hash.data(), hash.size());
        return signature.trusted_comment;
    }
    // The legacy form signs the whole file, which has to be read whole.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
    // Opening a directory for reading succeeds, so it is turned down here with a matching error.
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR);
    if (static_cast<uint64_t>(st.st_size) > kMaxLegacyFileSize)
        throw Error("The file is too large for a legacy signature; sign it prehashed");
    std::string content;
    // The reported size is only a first guess; the loop below reads until the file really ends.
    content.resize(static_cast<size_t>(st.st_size));
    size_t used = 0;
    for (;;) {
        // A full buffer does not prove the end of the file. A 10-byte file fills it in the first
        // round, then the buffer grows, the next read brings nothing and the loop stops. The limit
        // is tested again because the file may have grown since fstat.
        if (used == content.size()) {
            if (content.size() >= kMaxLegacyFileSize)
                throw Error("The file is too large for a legacy signature; sign it prehashed");
            content.resize(content.size() + 65536);
        }
        const size_t want = content.size() - used;
        const size_t n = fd::read_full(fd.get(), content.data() + used, want);
        used += n;
        if (n < want) break;
    }
    // Drops the unused tail, since the signature covers exactly the bytes of the file.
    content.resize(used);
    check_signatures(key, signature, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    return signature.trusted_comment;
}

}  // namespace dalvern::thelib::minisign
