/*
 * Unpacks entries of several compression methods and compares the result with known bytes. Most
 * tests go through unzip_to and look at the files on disk, either from fixtures or from archives
 * built on the spot. The bzip2 test goes one level lower: it reads a single entry through the
 * archive's reader with one, two and four threads and takes the single-threaded result as the
 * reference for the others.
 */
#include "thelib/compress.h"

#include "thelib/base/error.h"
#include "thelib/compress/unzip_support.h"
#include "thelib/io/fd.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ziptest;

// ---- every method ---------------------------------------------------------------------

TEST(ZipMethods, FixturesFromOtherArchiversUnpackToTheExpectedBytes) {
    const std::string alpha = read_file(fixture("expected/docs_alpha.txt"));
    const std::string big = read_file(fixture("expected/big.txt"));
    // The sizes are checked first, so a damaged or missing expected file stops the test here and
    // is not mistaken for a decoder error.
    ASSERT_EQ(alpha.size(), 8000u);
    ASSERT_EQ(big.size(), 185000u);
    // In byte order, because tree() sorts what it finds.
    const std::vector<std::string> expected = {"big.txt=" + big, "docs/", "docs/alpha.txt=" + alpha, "empty.txt="};
    for (const char* name : {"deflate64_7z.zip", "bzip2.zip", "lzma_py.zip", "lzma_7z.zip", "zstd.zip"}) {
        TempDir tmp;
        SCOPED_TRACE(name);
        unzip_to(fixture(name).string(), tmp.str());
        EXPECT_TRUE(tree(tmp.path()) == expected);
    }
}

TEST(ZipMethods, Deflate64LongLengthsAndFarDistances) {
    TempDir tmp;
    unzip_to(fixture("deflate64_long.zip").string(), tmp.str());
    const std::string out = read_file(tmp.path() / "long.bin");
    EXPECT_EQ(out.size(), 66196u);
    EXPECT_TRUE(out == read_file(fixture("expected/long.bin")));
}

TEST(ZipMethods, StoredAndDeflateMadeHere) {
    std::string text;
    // 7919 and 1000 share no factor, so the numbers (0, 919, 838, ...) repeat only after 1000
    // lines: the text compresses, but not to a trivial stream.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    TempDir tmp;
    const std::string zip = write_zip(
        tmp, Builder().file("stored.txt", text, 0).file("deflated.txt", text, 8).file("empty.txt", "", 8));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_TRUE(read_file(tmp.path() / "out/stored.txt") == text);
    EXPECT_TRUE(read_file(tmp.path() / "out/deflated.txt") == text);
    EXPECT_EQ(read_file(tmp.path() / "out/empty.txt"), "");
}

TEST(ZipMethods, LargeDeflateEntryIsStreamed) {
    // Past the size that is decoded in one piece in memory.
    std::string data(65u << 20, '\0');
    // One letter at the start of each 4096-byte step, NUL bytes between. The letters cycle through
    // 26 values, so a dropped, repeated or swapped piece shifts the pattern and shows in the
    // comparison.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
    data += "tail";
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().file("big.bin", data, 8));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_TRUE(read_file(tmp.path() / "out/big.bin") == data);
}

TEST(ZipMethods, DecompressionStopsAtTheDeclaredSize) {
    // The Deflate stream holds 1000 bytes, the entry declares 10 and the CRC of
    // those 10: exactly 10 bytes are written.
    const std::string data(1000, 'q');
    Entry e;
    e.name = "short.txt";
    e.method = 8;
    e.packed = ziptest::raw_deflate(data);
    // The packed bytes are set apart from data, so the headers describe 10 bytes while the stream
    // goes on to 1000.
    e.data = data.substr(0, 10);  // the declared size and CRC
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().add(e));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(read_file(tmp.path() / "out/short.txt"), std::string(10, 'q'));
}

// ---- bzip2 decoded block by block ---------------------------------------------------------

std::string bzip2(const std::string& data, int level) {
    // bzip2 output can be slightly larger than its input, hence the extra 1% and 1024 bytes. The
    // variable is the capacity going in and the used length coming out, which is why out is
    // resized to it afterwards.
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
    std::string out(size, '\0');
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), level, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// Everything an entry's reader yields, then "|" and the error that stopped it.
std::string read_entry(const std::string& zip, unsigned threads) {
    const dalvern::thelib::fd::UniqueFd fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    const dalvern::thelib::compress::ZipArchive archive(fd.get());
    std::string out;
    try {
        // Opening happens inside the try, so an error raised there is reported like one raised
        // while reading. The descriptor and the archive are declared before the reader and
        // therefore outlive it.
        auto reader = archive.open(0, threads);
        std::vector<uint8_t> buf(65536);
        while (size_t got = reader->read(buf.data(), buf.size())) out.append(reinterpret_cast<char*>(buf.data()), got);
        return out + "|";
    } catch (const dalvern::Error& e) {
        return out + "|" + e.what();
    }
}

TEST(ZipBzip2Blocks, SeveralThreadsYieldTheStreamingDecodersBytesAndErrors) {
    std::string text;
    for (int i = 0; text.size() < 700000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the tide\n";
    // bzip2 first shortens a run of up to 255 equal bytes to 5, so the 3 MiB of 'a' become about
    // 62 KB and the 1 MiB of 'b' about 21 KB. All 4195304 bytes fit one 100 KB block at level 1.
    const std::string runs = std::string(3u << 20, 'a') + text.substr(0, 1000) + std::string(1u << 20, 'b');
    std::string damaged = bzip2(text, 1);
    // Flips bits halfway through several blocks, so the blocks in front still decode and there are
    // good bytes to compare before the error.
    damaged[damaged.size() / 2] ^= 0x55;
    struct Case {
        const char* name;
        std::string data;    // what the entry declares (size and CRC-32)
        std::string packed;  // its bzip2 bytes
        bool complete;       // decodes without an error
    };
    const std::vector<Case> cases = {
        {"many blocks", text, bzip2(text, 1), true},
        {"runs that unpack far beyond a block", runs, bzip2(runs, 1), true},
        {"two streams of different levels", text + runs, bzip2(text, 1) + bzip2(runs, 3), true},
        {"an empty stream", "", bzip2("", 9), true},
        {"a damaged block in the middle", text, damaged, false},
        {"cut short", text, bzip2(text, 1).substr(0, 40000), false},
        {"bytes after the stream", text, bzip2(text, 1) + "junk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Entry e;
        e.name = "f.txt";
        e.method = 12;
        e.data = c.data;
        e.packed = c.packed;
        e.use_packed = true;
        TempDir tmp;
        const std::string zip = write_zip(tmp, Builder().add(e));
        const std::string streamed = read_entry(zip, 1);
        // read_entry puts nothing after the bar when the reader ended without an error, so a bar
        // as the last character means success.
        EXPECT_EQ(streamed.back() == '|', c.complete) << streamed.substr(streamed.rfind('|'));
        if (c.complete) {
            EXPECT_TRUE(streamed == c.data + "|");
        }
        for (const unsigned threads : {2u, 4u}) {
            SCOPED_TRACE(threads);
            const std::string parallel = read_entry(zip, threads);
            if (c.complete) {
                EXPECT_TRUE(parallel == streamed);
                continue;
            }
            // The same error; before it the same bytes, as far as both got
            // (how much of a damaged block shows depends on the read sizes).
            const size_t cut = parallel.rfind('|');
            // The compared text starts at the bar, so it is the error message alone.
            EXPECT_EQ(parallel.substr(cut), streamed.substr(streamed.rfind('|')));
            const size_t common = std::min(cut, streamed.rfind('|'));
            EXPECT_TRUE(parallel.compare(0, common, streamed, 0, common) == 0);
            // Without this, two readers that failed at once would pass the comparison above with
            // zero bytes.
            EXPECT_GT(common, 0u);
        }
    }
}

}  // namespace
