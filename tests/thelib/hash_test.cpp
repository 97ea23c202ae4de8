/*
 * Checks digests and error texts by comparing strings. Known vectors pin the in-memory functions,
 * which calc selects by HashType, and hash_file on the same bytes. The streaming test then uses
 * calc as its reference for contents too large to list. The failure tests give hash_file paths it
 * has to refuse and compare the text of the dalvern::Error they catch.
 */
#include "thelib/hash.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/io/fd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace dalvern::thelib::hash;

struct Vector {
    HashType type;
    std::string input;
    const char* hex;
};

// At 56 bytes this no longer fits one 64-byte block of SHA-1 or SHA-256 once padded: 56 + 1 marker
// byte + 8 length bytes = 65, so the padding spills into a second block.
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const Vector kVectors[] = {
    {HashType::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {HashType::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {HashType::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {HashType::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {HashType::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HashType::Sha1, kLong, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {HashType::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {HashType::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashType::Sha256, kLong, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HashType::Sha256, std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {HashType::Sha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a"
     "538327af927da3e"},
    {HashType::Sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f"},
};

std::string calc(HashType type, const std::string& data) {
    switch (type) {
        case HashType::Md5: return calc_md5(data);
        case HashType::Sha1: return calc_sha1(data);
        case HashType::Sha256: return calc_sha256(data);
        case HashType::Sha512: return calc_sha512(data);
    }
    // Reached only for a value that no case handles. The empty string equals no digest in
    // kVectors, so such a type fails the comparison.
    return {};
}

TEST(Hash, KnownVectorsFromBuffersAndFiles) {
    mvtest::TempDir dir;
    for (const auto& v : kVectors) {
        EXPECT_EQ(calc(v.type, v.input), v.hex) << v.input.substr(0, 20);
        // The same name is written for each vector, so hash_file has to see the current content on
        // every pass, including a file of zero bytes.
        const auto file = dir.write("input", v.input);
        EXPECT_EQ(hash_file(file.string(), v.type), v.hex) << v.input.substr(0, 20);
    }
}

TEST(Hash, StreamedFileDigestEqualsTheDigestOfTheWholeContent) {
    // Sizes around the small-file buffer and the read size, where a lost or
    // repeated read would show.
    mvtest::TempDir dir;
    const std::size_t sizes[] = {1,         65535,         65536,         65537,
                                 kReadSize - 1, kReadSize, kReadSize + 1, 3 * kReadSize + 7};
    for (std::size_t size : sizes) {
        std::string data(size, '\0');
        // 131 * i alone repeats every 256 bytes, which would make 64 KiB blocks identical and hide
        // a swapped or repeated one. The i / 4099 term breaks that: byte 0 is 0, while byte 65536
        // is 0 + 15 = 15.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        const auto file = dir.write("big", data);
        for (HashType t : {HashType::Md5, HashType::Sha1, HashType::Sha256, HashType::Sha512})
            EXPECT_EQ(hash_file(file.string(), t), calc(t, data)) << size;
    }
}

TEST(Hash, DigestNamesAreExactAndCaseSensitive) {
    EXPECT_EQ(parse_hash_type("md5"), HashType::Md5);
    EXPECT_EQ(parse_hash_type("sha1"), HashType::Sha1);
    EXPECT_EQ(parse_hash_type("sha256"), HashType::Sha256);
    EXPECT_EQ(parse_hash_type("sha512"), HashType::Sha512);
    // Near misses: no case folding, no trimming, no hyphen, and no digest outside the four.
    for (const char* bad : {"MD5", "SHA256", "sha-256", "sha384", " md5", ""})
        EXPECT_FALSE(parse_hash_type(bad)) << bad;
}

TEST(Hash, UnreadableInputFailsWithTheSystemsError) {
    mvtest::TempDir dir;
    auto error_of = [](const std::string& path) {
        try {
            hash_file(path, HashType::Md5);
        } catch (const dalvern::Error& e) {
            return std::string(e.what());
        }
        // A call that does not throw yields this marker, so it fails the comparison with a
        // readable text.
        return std::string("<no error>");
    };
    EXPECT_EQ(error_of((dir.path() / "missing").string()), "No such file or directory (os error 2)");
    EXPECT_EQ(error_of(dir.str()), "Is a directory (os error 21)");
    // The explicit length 4 keeps the NUL and the y after it. Built from the literal alone, the
    // string would end at "/x" and name a merely missing file.
    EXPECT_EQ(error_of(dir.str() + std::string("/x\0y", 4)), "Invalid argument (os error 22)");
}

TEST(Hash, WhatIsNotARegularFileIsRefusedWithoutReading) {
    // A FIFO without a writer used to block the open for ever, and /dev/zero
    // never ends: both must come back at once with the refusal.
    mvtest::TempDir dir;
    const std::string fifo = dir.str() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = dir.str() + "/sock";
    const dalvern::thelib::fd::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // Binding creates the socket's file. If it fails here, the socket case is left out and the
    // others still run.
    const bool have_socket = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::vector<std::string> paths = {fifo, "/dev/zero", "/dev/null"};
    if (have_socket) paths.push_back(socket_path);
    for (const auto& path : paths) {
        // launch::async forces a separate thread; a deferred task would not start and wait_for
        // would report deferred instead of ready.
        auto done = std::async(std::launch::async, [path] {
            try {
                hash_file(path, HashType::Sha256);
            } catch (const dalvern::Error& e) {
                return std::string(e.what());
            }
            return std::string("<no error>");
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << path << " hangs";
        // A socket cannot be opened at all; the system's error is the answer then.
        const std::string expected =
            path == socket_path ? "No such device or address (os error 6)" : "Not a regular file: '" + path + "'";
        EXPECT_EQ(done.get(), expected) << path;
    }
}

TEST(Hash, HexIsLowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0f would lose digits without zero padding, and 0xa0 and 0xff show the letter
    // case.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes, 4), "000fa0ff");
    EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
