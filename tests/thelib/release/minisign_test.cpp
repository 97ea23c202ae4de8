/*
 * Checks minisign parsing and verification from two sides: against fixed output of the real tool,
 * and against signatures that the test's own signer makes on the spot. Most checks go through one
 * helper that parses the key, parses the signature, verifies a message in memory and turns the
 * outcome into text, so success and each refusal can be compared as strings. Files on disk take a
 * separate entry point, which hands back the trusted comment. The later tests feed broken
 * signature and key texts to the parsers alone and expect an exact message for each defect.
 */
#include "thelib/release/minisign.h"

#include "support/minisign_signer.h"
#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace minisign = dalvern::thelib::minisign;

// Made once with the minisign tool (0.11): a key pair, then `minisign -S` and
// `minisign -S -l` over the message below.
constexpr const char* kToolPublicKey =
    "untrusted comment: minisign public key 385E66035E8E15D8\n"
    "RWTYFY5eA2ZeOArU+jc8HcCl5MQpG6W9vv95jmaQClf/hIQK9EPX3zBQ\n";
// The closing newline belongs to the signed bytes; dropping it would make both signatures below
// fail.
constexpr const char* kToolMessage = "Merrowvane known answer\n";
constexpr const char* kToolPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTYFY5eA2ZeOBAljvihmduY//ZUev0Jg/P00t9Kwt9btcmjXIBIXFwyAuY5HH6L1WkURiAZOrDC1IdtaCl8m089MNAtrGohQwY=\n"
    "trusted comment: known answer prehashed\n"
    "Yen1kba7gIGYklEMIzEYIjveAzoaexZc0WL0oxwC3sT8d6jdM7iLxnPtKx2sg+gQejdi/Y/A9UaGAwudpuPEBA==\n";
// The legacy form signs the message itself, whereas the prehashed form above signs its BLAKE2b-512
// hash, so the two signatures cannot stand in for each other.
constexpr const char* kToolLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTYFY5eA2ZeOKDkqhPwPqkAFKKCCZpYZLkvoE3GZJh1oqwxWoQpI66iQvSeB/sxU1hmouvgNWX3dpPbYhJ4x1xrif3b8cGFVA8=\n"
    "trusted comment: known answer legacy\n"
    "y8SkDene6GgA50eskJ3roqKecHUmvljDkYg2b2UBS9Za6QqnQFyV3YaRL2hUadc6uOKUI6GkU91XwGNqElN7Cg==\n";

// Parsing happens inside the try as well, so a malformed key or signature comes back as text just
// like a failed check. An exception of another type is not caught and fails the test.
std::string verify_error(const std::string& public_key, const std::string& signature, const std::string& message) {
    try {
        minisign::verify(minisign::parse_public_key(public_key), minisign::parse_signature(signature), message);
        return "";
    } catch (const dalvern::Error& e) {
        return e.what();
    }
}

TEST(Minisign, VerifiesSignaturesOfTheMinisignTool) {
    const auto key = minisign::parse_public_key(kToolPublicKey);
    // The expected text is the ID in the key's own comment line, which ties the printed form to
    // the tool's.
    EXPECT_EQ(minisign::key_id_hex(key.key_id), "385E66035E8E15D8");

    const auto hashed = minisign::parse_signature(kToolPrehashed);
    EXPECT_TRUE(hashed.prehashed);
    EXPECT_EQ(hashed.trusted_comment, "known answer prehashed");
    const auto legacy = minisign::parse_signature(kToolLegacy);
    EXPECT_FALSE(legacy.prehashed);

    EXPECT_EQ(verify_error(kToolPublicKey, kToolPrehashed, kToolMessage), "");
    EXPECT_EQ(verify_error(kToolPublicKey, kToolLegacy, kToolMessage), "");
    EXPECT_EQ(verify_error(kToolPublicKey, kToolPrehashed, "Merrowvane known answer!\n"),
              "Signature verification failed");

    mvtest::TempDir tmp;
    // The file gets exactly the bytes of the message, so the same two signatures must hold for it.
    const auto file = tmp.write("msg.txt", kToolMessage);
    EXPECT_EQ(minisign::verify_file(key, hashed, file), "known answer prehashed");
    EXPECT_EQ(minisign::verify_file(key, legacy, file), "known answer legacy");
}

TEST(Minisign, SignAndVerifyBothForms) {
    mvtest::MinisignKey key;
    mvtest::TempDir tmp;
    // The sizes are 0, 4 and 3145733 bytes. The last is 5 over a whole number of MiB, so reading
    // in power-of-two blocks ends on a partial block.
    const std::vector<std::string> messages = {"", "pack", std::string(3 * 1024 * 1024 + 5, 'z')};
    for (bool prehashed : {true, false}) {
        for (const auto& message : messages) {
            const std::string sig = key.sign(message, prehashed);
            EXPECT_EQ(verify_error(key.public_key(), sig, message), "") << prehashed << message.size();
            const auto file = tmp.write("m.bin", message);
            EXPECT_NO_THROW(minisign::verify_file(minisign::parse_public_key(key.public_key_file()),
                                                  minisign::parse_signature(sig), file));
            // One byte more, or one byte changed, and it fails.
            EXPECT_EQ(verify_error(key.public_key(), sig, message + "x"), "Signature verification failed");
            // An empty message has no byte to change, and index 0 would be the string's
            // terminator, which must not be modified.
            if (!message.empty()) {
                std::string changed = message;
                // Flipping the lowest bit always gives a different byte while the length stays: in
                // "pack" index 2 turns from 'c' into 'b'.
                changed[changed.size() / 2] ^= 1;
                EXPECT_EQ(verify_error(key.public_key(), sig, changed), "Signature verification failed");
                // Written under the same name, so the path in `file` now leads to the changed
                // bytes.
                tmp.write("m.bin", changed);
                EXPECT_THROW(minisign::verify_file(minisign::parse_public_key(key.public_key()),
                                                   minisign::parse_signature(sig), file),
                             dalvern::Error);
            }
        }
    }
}

TEST(Minisign, TheTrustedCommentIsSignedToo) {
    mvtest::MinisignKey key;
    std::string sig = key.sign("data", true, "timestamp:1\tfile:functions.zip");
    const size_t at = sig.find("functions.zip");
    ASSERT_NE(at, std::string::npos);
    std::string forged = sig;
    // Both names are 13 characters long, so only the comment's bytes differ and the layout stays
    // intact. The signature over "data" still holds, which is why the error must be the comment's
    // own.
    forged.replace(at, 13, "i18n.zip.....");
    EXPECT_EQ(verify_error(key.public_key(), forged, "data"), "Trusted comment verification failed");
}

TEST(Minisign, RefusesAnotherKey) {
    mvtest::MinisignKey signer, other;
    const std::string sig = signer.sign("data");
    // The key IDs are compared before the signature, so the user learns of a wrong key instead of
    // a failed check.
    EXPECT_EQ(verify_error(other.public_key(), sig, "data"),
              "The signature was made with key " + minisign::key_id_hex(signer.key_id) + " but the public key is " +
                  minisign::key_id_hex(other.key_id));

    // The same key id on another key does not help a forger.
    mvtest::MinisignKey impostor;
    // Must come before sign(), so that the signature carries the signer's ID. The ID comparison
    // then passes and the cryptographic check has to refuse.
    impostor.key_id = signer.key_id;
    EXPECT_EQ(verify_error(signer.public_key(), impostor.sign("data"), "data"), "Signature verification failed");
}

TEST(Minisign, AcceptsCarriageReturnLineEnds) {
    mvtest::MinisignKey key;
    std::string sig = key.sign("data"), crlf;
    // Both branches are strings so that the conditional has one type; "a\nb" becomes "a\r\nb".
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(verify_error(key.public_key_file(), crlf, "data"), "");
}

TEST(Minisign, MalformedSignatureFiles) {
    const std::vector<std::string> lines = {
        "untrusted comment: signature from minisign secret key",
        "RUTYFY5eA2ZeOBAljvihmduY//ZUev0Jg/P00t9Kwt9btcmjXIBIXFwyAuY5HH6L1WkURiAZOrDC1IdtaCl8m089MNAtrGohQwY=",
        "trusted comment: known answer prehashed",
        "Yen1kba7gIGYklEMIzEYIjveAzoaexZc0WL0oxwC3sT8d6jdM7iLxnPtKx2sg+gQejdi/Y/A9UaGAwudpuPEBA==",
    };
    // Works on a copy and ends each line with a newline, so every case has exactly one defect and
    // leaves `lines` whole for the next.
    auto with = [&](size_t i, const std::string& line) {
        auto copy = lines;
        copy[i] = line;
        std::string out;
        for (const auto& l : copy) out += l + "\n";
        return out;
    };
    struct Case {
        std::string text;
        const char* error;
    };
    // The first two cases have too few lines; the others keep four and spoil one. Valid base64 is
    // not enough: the 16-character signature line holds 10 bytes where the format needs 74, and
    // "Yen1kba7" holds 6 instead of 64.
    const std::vector<Case> cases = {
        {"", "Invalid signature file: expected 4 lines"},
        {lines[0] + "\n" + lines[1] + "\n", "Invalid signature file: expected 4 lines"},
        {with(0, "comment: x"), "Invalid signature file: missing the untrusted comment"},
        {with(1, "not base64!"), "Invalid signature file: malformed signature"},
        {with(1, "RUTYFY5eA2ZeOA=="), "Invalid signature file: malformed signature"},
        {with(1, "QUJDRFlGWTVlQTJaZU9CQWxqdmlobWR1WS8vWlVldjBKZy9QMDB0OUt3dDlidGNtalhJQklYRnd5QXVZNUhINkwxV2tVUmlB"),
         "Invalid signature file: malformed signature"},
        {with(2, "untrusted comment: x"), "Invalid signature file: missing the trusted comment"},
        {with(3, "Yen1kba7"), "Invalid signature file: malformed trusted comment signature"},
    };
    for (const auto& c : cases) {
        try {
            minisign::parse_signature(c.text);
            // Reached only if the parser accepted the text. It is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << c.text;
        } catch (const dalvern::Error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
    // An algorithm other than "Ed" and "ED".
    mvtest::MinisignKey key;
    std::string sig = key.sign("x");
    // Starts after the first newline; 100 characters are the base64 length of 74 bytes. The next
    // line cuts at a newline should one fall within them.
    std::string b64 = sig.substr(sig.find('\n') + 1, 100);
    b64 = b64.substr(0, b64.find('\n'));
    ASSERT_EQ(b64.substr(0, 2), "RU");  // "ED"
    std::string other_alg = sig;
    // Swapping two characters for two keeps the length, so the line passes as well formed and the
    // algorithm check is what refuses it.
    other_alg.replace(other_alg.find(b64), 2, "RV");  // "EE"...
    try {
        minisign::parse_signature(other_alg);
        ADD_FAILURE();
    } catch (const dalvern::Error& e) {
        EXPECT_STREQ(e.what(), "Invalid signature file: unsupported signature algorithm");
    }
}

TEST(Minisign, MalformedPublicKeys) {
    // "RWTYFY5eA2ZeOArU" is the start of the tool's key above, 12 bytes out of 42, so it tests a
    // key cut short.
    for (const char* text : {"", "untrusted comment: only a comment\n", "RWTYFY5eA2ZeOArU", "not base64 at all",
                             // A signature line is not a key.
                             "RUTYFY5eA2ZeOBAljvihmduY//ZUev0Jg/P00t9Kwt9btcmjXIBIXFwyAuY5HH6L1WkURiAZOrDC1IdtaCl8m089MN"
                             "AtrGohQwY="}) {
        EXPECT_THROW(
            {
                try {
                    minisign::parse_public_key(text);
                } catch (const dalvern::Error& e) {
                    EXPECT_STREQ(e.what(), "Invalid public key");
                    // Rethrown so that EXPECT_THROW sees it; swallowing it here would count as no
                    // exception.
                    throw;
                }
            },
            dalvern::Error)
            << text;
    }
}

TEST(Minisign, UnreadableFile) {
    mvtest::MinisignKey key;
    mvtest::TempDir tmp;
    const auto pk = minisign::parse_public_key(key.public_key());
    // Both forms are tried because each needs the file's content in a different way.
    for (bool prehashed : {true, false}) {
        const auto sig = minisign::parse_signature(key.sign("x", prehashed));
        try {
            minisign::verify_file(pk, sig, tmp.path() / "missing");
            ADD_FAILURE();
        } catch (const dalvern::Error& e) {
            EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
        }
        // A directory exists, and Linux lets it be opened for reading, but reading it fails; that
        // must be an error too and not pass for an empty file.
        EXPECT_THROW(minisign::verify_file(pk, sig, tmp.path()), dalvern::Error);
    }
}

}  // namespace
