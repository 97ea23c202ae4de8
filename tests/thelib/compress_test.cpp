#include "thelib/compress.h"

#include "fixtures/zip/zip_builder.h"
#include "support/test_support.h"
#include "thelib/error.h"
#include "thelib/fd.h"
#include "thelib/inflate64.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::thelib::compress::cp437_to_utf8;
using dalvern::thelib::compress::safe_relative_path;
using dalvern::thelib::compress::unzip_to;
using dalvern::thelib::compress::UnzipLimits;
using dalvern::thelib::inflate64::Inflate64;
using dalvern::thelib::json::debug_str;
using mvtest::read_file;
using mvtest::TempDir;
using ziptest::Builder;
using ziptest::Entry;

fs::path fixture(const std::string& name) { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "zip" / name; }

std::string unzip_error(const std::string& zip, const std::string& out, const UnzipLimits& limits = {}) {
    try {
        unzip_to(zip, out, limits);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Everything below `root`: "dir/" for folders, "name -> target" for links, else
// "name=content".
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            out.push_back(rel + "/");
        else
            out.push_back(rel + "=" + read_file(it->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string write_zip(const TempDir& tmp, const Builder& b, const std::string& name = "in.zip") {
    return tmp.write(name, b.build()).string();
}

// ---- names --------------------------------------------------------------------------

TEST(ZipNames, SafeRelativePathKeepsOnlyOrdinaryComponents) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b/c.txt", "a/b/c.txt"},
        {"../x.txt", "x.txt"},
        {"/abs/y.txt", "abs/y.txt"},
        {"a\\b.txt", "a/b.txt"},
        {"..\\..\\evil.txt", "evil.txt"},
        {"\\\\server\\share\\f", "server/share/f"},
        {"a/../../up.txt", "a/up.txt"},
        {"./a//b/./c", "a/b/c"},
        {"dir/", "dir"},
        {"..", ""},
        {"/", ""},
        {"", ""},
        {std::string("ok.txt\0../../x", 14), "ok.txt"},
        {"C:\\Windows\\x.dll", "C:/Windows/x.dll"},
        {"...", "..."},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(safe_relative_path(name), expected) << debug_str(name);
}

TEST(ZipNames, Cp437HighHalfAndAscii) {
    EXPECT_EQ(cp437_to_utf8("plain-ASCII_1.txt"), "plain-ASCII_1.txt");
    EXPECT_EQ(cp437_to_utf8("\x80\x81\x82\xE1\x9E\xB0\xFB\xFF"), "Çüéß₧░√\u00A0");
}

TEST(ZipNames, EntryNamesDecodeByTheirFlag) {
    TempDir tmp;
    Entry cp437;
    cp437.name = "caf\x82.txt";
    cp437.data = "1";
    Entry utf8;
    utf8.name = "na\xC3\xAFve.txt";
    utf8.data = "2";
    utf8.flags = 0x0800;
    Entry utf8_invalid;
    utf8_invalid.name = "bad\xFF.txt";
    utf8_invalid.data = "3";
    utf8_invalid.flags = 0x0800;
    Entry utf8_bytes_without_flag;  // read as code page 437
    utf8_bytes_without_flag.name = "\xC3\xA9.txt";
    utf8_bytes_without_flag.data = "4";
    const std::string zip = write_zip(
        tmp, Builder().add(cp437).add(utf8).add(utf8_invalid).add(utf8_bytes_without_flag));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"),
              (std::vector<std::string>{"bad\uFFFD.txt=3", "café.txt=1", "naïve.txt=2", "├⌐.txt=4"}));
}

// ---- every method ---------------------------------------------------------------------

TEST(ZipMethods, FixturesFromOtherArchiversUnpackToTheExpectedBytes) {
    const std::string alpha = read_file(fixture("expected/docs_alpha.txt"));
    const std::string big = read_file(fixture("expected/big.txt"));
    ASSERT_EQ(alpha.size(), 8000u);
    ASSERT_EQ(big.size(), 185000u);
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
    e.data = data.substr(0, 10);  // the declared size and CRC
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().add(e));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(read_file(tmp.path() / "out/short.txt"), std::string(10, 'q'));
}

// ---- bzip2 decoded block by block ---------------------------------------------------------

std::string bzip2(const std::string& data, int level) {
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
    const std::string runs = std::string(3u << 20, 'a') + text.substr(0, 1000) + std::string(1u << 20, 'b');
    std::string damaged = bzip2(text, 1);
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
            EXPECT_EQ(parallel.substr(cut), streamed.substr(streamed.rfind('|')));
            const size_t common = std::min(cut, streamed.rfind('|'));
            EXPECT_TRUE(parallel.compare(0, common, streamed, 0, common) == 0);
            EXPECT_GT(common, 0u);
        }
    }
}

// ---- layout on disk ----------------------------------------------------------------------

TEST(ZipUnpack, HostileNamesStayInsideTheOutputFolder) {
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder()
                                               .file("../x.txt", "x")
                                               .file("/abs/y.txt", "y")
                                               .file("a\\b.txt", "b")
                                               .file("..\\..\\evil.txt", "e")
                                               .file("deep/../../../up.txt", "u")
                                               .dir("../../outside-dir/"));
    const fs::path out = tmp.path() / "sub" / "out";
    unzip_to(zip, out.string());
    EXPECT_EQ(tree(tmp.path() / "sub"),
              (std::vector<std::string>{"out/", "out/a/", "out/a/b.txt=b", "out/abs/", "out/abs/y.txt=y",
                                        "out/deep/", "out/deep/up.txt=u", "out/evil.txt=e", "out/outside-dir/",
                                        "out/x.txt=x"}));
}

TEST(ZipUnpack, NestedFileCreatesItsFoldersAndReplacesAnExistingFile) {
    TempDir tmp;
    tmp.write("out/a/b/c.txt", "a much longer earlier content");
    tmp.write("out/keep.txt", "untouched");
    const std::string zip = write_zip(tmp, Builder().file("a/b/c.txt", "new").file("x/y/z.txt", "z", 8));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"),
              (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt=new", "keep.txt=untouched", "x/", "x/y/",
                                        "x/y/z.txt=z"}));
}

TEST(ZipUnpack, ExistingSymlinksInTheOutputFolderAreNeverFollowed) {
    TempDir tmp;
    tmp.mkdir("outside");
    tmp.write("victim.txt", "precious");
    tmp.mkdir("out");
    fs::create_directory_symlink("../outside", tmp.path() / "out" / "linkdir");
    fs::create_symlink("../victim.txt", tmp.path() / "out" / "linkfile.txt");
    const std::string out = (tmp.path() / "out").string();

    const std::string via_dir = write_zip(tmp, Builder().file("linkdir/pwned.txt", "x"), "dir.zip");
    EXPECT_EQ(unzip_error(via_dir, out).rfind("Failed to create directory " + debug_str(out + "/linkdir") + ": ", 0),
              0u)
        << unzip_error(via_dir, out);
    const std::string via_dir_entry = write_zip(tmp, Builder().dir("linkdir/sub/"), "dir2.zip");
    EXPECT_EQ(unzip_error(via_dir_entry, out).rfind("Failed to create directory " + debug_str(out + "/linkdir/sub"), 0),
              0u);
    const std::string via_file = write_zip(tmp, Builder().file("linkfile.txt", "overwritten"), "file.zip");
    EXPECT_EQ(unzip_error(via_file, out),
              "Failed to create file " + debug_str(out + "/linkfile.txt") +
                  ": Too many levels of symbolic links (os error 40, kind: symbolic link loop or link not followed)");

    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
    EXPECT_EQ(read_file(tmp.path() / "victim.txt"), "precious");
}

TEST(ZipUnpack, SymlinkEntryBecomesARegularFileWithTheTarget) {
    Entry link;
    link.name = "link";
    link.data = "/etc/passwd";
    link.external_attributes = (0120777u << 16);
    Entry then;  // a later entry through the "link" must not reach /etc
    then.name = "link/x.txt";
    then.data = "x";
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().add(link));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"link=/etc/passwd"}));
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "out" / "link"));

    const std::string zip2 = write_zip(tmp, Builder().add(link).add(then), "two.zip");
    const std::string out2 = (tmp.path() / "out2").string();
    EXPECT_EQ(unzip_error(zip2, out2).rfind("Failed to create directory " + debug_str(out2 + "/link") +
                                                ": Not a directory (os error 20, kind: not a directory)",
                                            0),
              0u);
}

TEST(ZipUnpack, DuplicateNameKeepsFirstPositionWithLastRecord) {
    Entry locked;
    locked.name = "b.txt";
    locked.data = "b";
    locked.flags = 1;
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().file("a.txt", "first").add(locked).file("a.txt", "second"));
    const std::string out = (tmp.path() / "out").string();
    EXPECT_EQ(unzip_error(zip, out), "unsupported Zip archive: Password required to decrypt file");
    // a.txt came before b.txt, holding the content of its last record.
    EXPECT_EQ(tree(out), (std::vector<std::string>{"a.txt=second"}));
}

TEST(ZipUnpack, EmptyArchiveCreatesTheOutputFolder) {
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder());
    unzip_to(zip, (tmp.path() / "a" / "b" / "out").string());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "out"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "a" / "b" / "out"));
}

TEST(ZipUnpack, ArchiveWithBytesInFront) {
    TempDir tmp;
    const std::string zip =
        write_zip(tmp, Builder().prefix(std::string(1000, '#')).file("a.txt", "aaa", 8).file("b.txt", "bbb"));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"a.txt=aaa", "b.txt=bbb"}));
}

// Archives whose end record miscounts the directory (made by
// fixtures/zip/make_count_fixtures.py): a count short of the directory still
// unpacks every entry; a count beyond it is refused before anything is written.
TEST(ZipUnpack, EndRecordCountNeverLeavesAnEntryOut) {
    const std::vector<std::string> all{"a.txt=alpha\n", "b.txt=bravo bravo\n", "dir/",
                                       "dir/c.txt=" + [] {
                                           std::string s;
                                           for (int i = 0; i < 40; ++i) s += "charlie ";
                                           return s;
                                       }()};
    struct Case {
        std::string fixture;
        std::string error;  // empty: unpacks to `all`
    };
    const std::vector<Case> cases{
        {"count_low.zip", ""},
        {"count_zero_prefixed.zip", ""},
        {"count_high.zip", "invalid Zip archive: Invalid central directory size or offset"},
        {"count_high_named.zip", "invalid Zip archive: Invalid central directory file header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempDir tmp;
        const std::string zip = fixture(c.fixture).string();
        const std::string out = (tmp.path() / "out").string();
        if (c.error.empty()) {
            EXPECT_EQ(unzip_error(zip, out), "<no error>");
            EXPECT_EQ(tree(out), all);
        } else {
            EXPECT_EQ(unzip_error(zip, out), "Failed to read zip archive " + debug_str(zip) + ": " + c.error);
            EXPECT_TRUE(fs::is_empty(out));
        }
    }
}

TEST(ZipUnpack, Zip64RecordsAndExtraFields) {
    Entry a;
    a.name = "a.txt";
    a.data = "zip64 stored";
    a.zip64 = true;
    Entry b;
    b.name = "dir/b.txt";
    b.data = std::string(5000, 'b');
    b.method = 8;
    b.zip64 = true;
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().add(a).add(b).zip64_end());
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"),
              (std::vector<std::string>{"a.txt=zip64 stored", "dir/", "dir/b.txt=" + std::string(5000, 'b')}));
}

// ---- failures ----------------------------------------------------------------------------

TEST(ZipFailures, ArchiveLevelErrors) {
    TempDir tmp;
    const std::string out = (tmp.path() / "out").string();
    const std::string text = tmp.write("notes.zip", "just some text, not an archive\n").string();
    EXPECT_EQ(unzip_error(text, out), "Failed to read zip archive " + debug_str(text) +
                                          ": invalid Zip archive: Could not find the end of central directory record");

    const std::string missing = (tmp.path() / "missing.zip").string();
    fs::remove_all(out);
    EXPECT_EQ(unzip_error(missing, out), "Failed to open file " + debug_str(missing) +
                                             ": No such file or directory (os error 2, kind: not found)");
    EXPECT_TRUE(fs::is_directory(out));  // made before the archive was opened

    tmp.write("blocker", "a file where a folder should go");
    const std::string blocked = (tmp.path() / "blocker" / "out").string();
    EXPECT_EQ(unzip_error(missing, blocked), "Failed to create directory " + debug_str(blocked) +
                                                 ": Not a directory (os error 20, kind: not a directory)");

    Entry bad64;
    bad64.name = "a.txt";
    bad64.data = "a";
    bad64.zip64 = true;
    bad64.short_zip64_extra = true;
    const std::string short_extra = write_zip(tmp, Builder().add(bad64), "short64.zip");
    EXPECT_EQ(unzip_error(short_extra, out),
              "Failed to read zip archive " + debug_str(short_extra) + ": invalid Zip archive: Invalid ZIP64 extra field");
}

TEST(ZipFailures, TruncatedArchivesAreRefusedBeforeAnyWrite) {
    TempDir tmp;
    const std::string full = Builder().file("a.txt", std::string(300, 'a'), 8).file("b.txt", "bbbb").build();
    for (size_t cut : {full.size() - 1, full.size() - 10, full.size() / 2, size_t{30}, size_t{3}, size_t{0}}) {
        SCOPED_TRACE(cut);
        const std::string zip = tmp.write("cut.zip", full.substr(0, cut)).string();
        const std::string out = (tmp.path() / ("out" + std::to_string(cut))).string();
        EXPECT_EQ(unzip_error(zip, out).rfind("Failed to read zip archive " + debug_str(zip) + ": invalid Zip archive: ", 0),
                  0u);
        EXPECT_TRUE(fs::is_empty(out));
    }
}

TEST(ZipFailures, EntryErrorsComeUnchangedAfterEarlierEntries) {
    struct Case {
        const char* label;
        Entry third;
        std::string message;
    };
    std::vector<Case> cases;
    {
        Entry e;
        e.name = "c.txt";
        e.data = "c";
        e.flags = 1;  // encrypted
        cases.push_back({"encrypted", e, "unsupported Zip archive: Password required to decrypt file"});
    }
    {
        Entry e;
        e.name = "c.txt";
        e.data = "c";
        e.method = 98;  // PPMd
        e.use_packed = true;
        e.packed = "c";
        cases.push_back({"method", e, "unsupported Zip archive: Compression method not supported"});
    }
    {
        Entry e;
        e.name = "c.txt";
        e.data = "c";
        e.offset_delta = 3;
        cases.push_back({"local header", e, "invalid Zip archive: Invalid local file header"});
    }
    {
        Entry e;
        e.name = "c.txt";
        e.data = "c";
        e.csize_delta = 100000;
        cases.push_back({"data past the end", e, "invalid Zip archive: Entry data lies outside the archive file"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const std::string zip = write_zip(tmp, Builder().file("a.txt", "a").file("d/b.txt", "b", 8).add(c.third));
        const std::string out = (tmp.path() / "out").string();
        EXPECT_EQ(unzip_error(zip, out), c.message);
        EXPECT_EQ(tree(out), (std::vector<std::string>{"a.txt=a", "d/", "d/b.txt=b"}));
    }
}

TEST(ZipFailures, DamagedEntryDataFailsTheCopyAndKeepsWhatWasWritten) {
    const std::string text(4000, 'z');
    std::string cut_stream = ziptest::raw_deflate(text + std::string(100000, 'y'));
    cut_stream.resize(cut_stream.size() / 2);
    std::string garbage_stream = "\xff\xff\xff\xff\xff\xff\xff\xff";

    struct Case {
        const char* label;
        Entry entry;
        std::string detail;
        size_t written;
    };
    std::vector<Case> cases;
    for (uint16_t method : {0, 8}) {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.method = method;
        e.bad_crc = true;
        cases.push_back({method == 0 ? "stored crc" : "deflate crc", e, "Invalid checksum (kind: invalid data)",
                         text.size()});
    }
    {
        Entry e;
        e.name = "f.txt";
        e.data = text + std::string(100000, 'y');
        e.method = 8;
        e.packed = cut_stream;
        cases.push_back({"deflate cut short", e,
                         "Compressed data ended before the declared size (kind: unexpected end of file)", 0});
    }
    {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.method = 8;
        e.packed = garbage_stream;
        cases.push_back({"deflate garbage", e, "invalid block type (kind: invalid data)", 0});
    }
    {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.size_delta = 10;  // stored data is 10 bytes shorter than declared
        cases.push_back({"stored short", e, "Compressed data ended before the declared size (kind: unexpected end of file)",
                         text.size()});
    }
    for (uint16_t method : {9, 12, 14, 93}) {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.method = method;
        e.packed = garbage_stream;
        cases.push_back({"garbage", e, "", 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " method " + std::to_string(c.entry.method));
        TempDir tmp;
        const std::string zip = write_zip(tmp, Builder().file("ok.txt", "fine").add(c.entry));
        const std::string out = (tmp.path() / "out").string();
        const std::string prefix = "Failed to copy file " + debug_str(out + "/f.txt") + ": ";
        const std::string err = unzip_error(zip, out);
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
        if (!c.detail.empty()) {
            EXPECT_EQ(err, prefix + c.detail);
        }
        EXPECT_EQ(read_file(tmp.path() / "out/ok.txt"), "fine");
        ASSERT_TRUE(fs::is_regular_file(tmp.path() / "out/f.txt"));
        if (c.written > 0) {
            EXPECT_EQ(fs::file_size(tmp.path() / "out/f.txt"), c.written);
        }
    }
}

TEST(ZipFailures, NothingAfterTheFailingEntryIsWrittenAmongManyEntries) {
    // Many entries are decoded ahead in parallel; only those before the failing
    // one may reach the disk, each whole.
    Builder b;
    for (int i = 0; i < 200; ++i) {
        Entry e;
        e.name = "f" + std::to_string(i) + ".txt";
        e.data = std::string(1000 + i * 37, static_cast<char>('a' + i % 26)) + std::to_string(i);
        e.method = i % 3 == 0 ? 0 : 8;
        e.bad_crc = i == 150;
        b.add(e);
    }
    TempDir tmp;
    const std::string zip = write_zip(tmp, b);
    const fs::path out = tmp.path() / "out";
    EXPECT_EQ(unzip_error(zip, out.string()), "Failed to copy file " + debug_str(out.string() + "/f150.txt") +
                                                  ": Invalid checksum (kind: invalid data)");
    for (int i = 0; i < 200; ++i) {
        const fs::path p = out / ("f" + std::to_string(i) + ".txt");
        if (i <= 150) {
            EXPECT_EQ(read_file(p), std::string(1000 + i * 37, static_cast<char>('a' + i % 26)) + std::to_string(i)) << i;
        } else {
            EXPECT_FALSE(fs::exists(p)) << i;
        }
    }
}

TEST(ZipFailures, FileEntryWithoutOrdinaryNameOrBlockedParent) {
    TempDir tmp;
    const std::string out = (tmp.path() / "out").string();
    const std::string dotdot = write_zip(tmp, Builder().file("..", "x"), "dotdot.zip");
    EXPECT_EQ(unzip_error(dotdot, out),
              "Failed to create file " + debug_str(out + "/") + ": Is a directory (os error 21, kind: is a directory)");

    tmp.write("out/a", "a file");
    const std::string nested = write_zip(tmp, Builder().file("a/b/c.txt", "x"), "nested.zip");
    EXPECT_EQ(unzip_error(nested, out), "Failed to create directory " + debug_str(out + "/a/b") +
                                            ": Not a directory (os error 20, kind: not a directory)");
}

TEST(ZipFailures, LimitsRefuseBeforeAnyWrite) {
    TempDir tmp;
    const std::string zip =
        write_zip(tmp, Builder().file("a.txt", std::string(600, 'a'), 8).file("b.txt", std::string(500, 'b')));
    const std::string out = (tmp.path() / "out").string();
    const std::string prefix = "Failed to read zip archive " + debug_str(zip) + ": unsupported Zip archive: ";

    UnzipLimits few;
    few.max_entries = 1;
    EXPECT_EQ(unzip_error(zip, out, few), prefix + "The archive holds 2 entries, more than the limit of 1");
    UnzipLimits small;
    small.max_total_bytes = 1099;
    EXPECT_EQ(unzip_error(zip, out, small), prefix + "The entries unpack to 1100 bytes, more than the limit of 1099");
    EXPECT_TRUE(fs::is_empty(out));

    UnzipLimits exact;
    exact.max_entries = 2;
    exact.max_total_bytes = 1100;
    EXPECT_EQ(unzip_error(zip, out, exact), "<no error>");
}

// ---- replacing what was there --------------------------------------------------------------

// The ways a run may write and replace files, each set for one scope.
struct Mode {
    const char* name;
    dalvern::thelib::compress::UnpackTestSettings settings;
};
const Mode kModes[] = {
    {"unnamed temporary files", {std::nullopt, false}},
    {"unnamed, synced before replacing", {true, false}},
    {"named temporary files", {false, true}},
    {"named, synced before replacing", {true, true}},
};

class ModeScope {
public:
    explicit ModeScope(const Mode& mode) { dalvern::thelib::compress::set_unpack_test_settings(mode.settings); }
    ~ModeScope() { dalvern::thelib::compress::set_unpack_test_settings({}); }
};

// Runs `body(tmp, out)` once in every mode, each time in a fresh folder.
template <class Body>
void in_every_mode(Body body) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        ModeScope scope(mode);
        TempDir tmp;
        body(tmp, tmp.path() / "out");
    }
}

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(ZipReplace, WhatWasThereIsReplacedWholeOrWrittenThroughItsLinks) {
    in_every_mode([](const TempDir& tmp, const fs::path& out) {
        const fs::path plain = tmp.write("out/plain.txt", "old plain, longer than the new content");
        ASSERT_EQ(::chmod(plain.c_str(), 0750), 0);
        const fs::path linked = tmp.write("out/linked.txt", "old linked");
        fs::create_hard_link(linked, tmp.path() / "other-name.txt");
        ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0644), 0);  // opening it for writing would block
        tmp.write("out/sub/deep.txt", "old deep");
        const ino_t plain_inode = stat_of(plain).st_ino;
        const ino_t linked_inode = stat_of(linked).st_ino;

        const std::string zip = write_zip(tmp, Builder()
                                                   .file("plain.txt", "new plain", 8)
                                                   .file("linked.txt", "new linked")
                                                   .file("fifo", "now a file")
                                                   .file("sub/deep.txt", std::string(70000, 'd'), 8)
                                                   .file("fresh.txt", "fresh"));
        unzip_to(zip, out.string());

        EXPECT_EQ(tree(out), (std::vector<std::string>{"fifo=now a file", "fresh.txt=fresh", "linked.txt=new linked",
                                                       "plain.txt=new plain", "sub/", "sub/deep.txt=" + std::string(70000, 'd')}));
        // Replaced by a new file that keeps the old one's permissions...
        EXPECT_NE(stat_of(plain).st_ino, plain_inode);
        EXPECT_EQ(stat_of(plain).st_mode & 07777, 0750u);
        // ...except a file with another name elsewhere, rewritten in place.
        EXPECT_EQ(stat_of(linked).st_ino, linked_inode);
        EXPECT_EQ(read_file(tmp.path() / "other-name.txt"), "new linked");
    });
}

TEST(ZipReplace, AFailedEntryLeavesTheFileThatWasThere) {
    in_every_mode([](const TempDir& tmp, const fs::path& out) {
        tmp.write("out/f.txt", "precious");
        tmp.write("out/g.txt", "also precious");
        Entry bad_crc;
        bad_crc.name = "f.txt";
        bad_crc.data = std::string(100000, 'z');
        bad_crc.method = 8;
        bad_crc.bad_crc = true;
        Entry cut;
        cut.name = "g.txt";
        cut.data = std::string(5000, 'g');
        cut.size_delta = 10;  // the stored data ends before the declared size
        for (const Entry& e : {bad_crc, cut}) {
            const std::string zip = write_zip(tmp, Builder().file("ok.txt", "fine").add(e), e.name + ".zip");
            const std::string err = unzip_error(zip, out.string());
            EXPECT_EQ(err.rfind("Failed to copy file " + debug_str((out / e.name).string()) + ": ", 0), 0u) << err;
        }
        EXPECT_EQ(tree(out), (std::vector<std::string>{"f.txt=precious", "g.txt=also precious", "ok.txt=fine"}));
    });
}

TEST(ZipReplace, LeftoversOfAnInterruptedRunAreRemoved) {
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    tmp.write("out/.merrowvane-unzip-0123456789ab.tmp", "left by a killed run");
    tmp.write("out/.merrowvane-unzip-0123456789AB.tmp", "not a name of ours");
    tmp.write("out/.merrowvane-unzip-notours.tmp", "not a name of ours");
    tmp.write("out/sub/.merrowvane-unzip-aaaaaaaaaaaa.tmp", "only the output folder is looked at");
    tmp.write("victim.txt", "precious");
    fs::create_symlink("../victim.txt", out / ".merrowvane-unzip-bbbbbbbbbbbb.tmp");
    const std::string zip = write_zip(tmp, Builder().file("a.txt", "a"));
    unzip_to(zip, out.string());
    EXPECT_EQ(tree(out), (std::vector<std::string>{".merrowvane-unzip-0123456789AB.tmp=not a name of ours",
                                                   ".merrowvane-unzip-bbbbbbbbbbbb.tmp -> ../victim.txt",
                                                   ".merrowvane-unzip-notours.tmp=not a name of ours", "a.txt=a", "sub/",
                                                   "sub/.merrowvane-unzip-aaaaaaaaaaaa.tmp=only the output folder is looked at"}));
    EXPECT_EQ(read_file(tmp.path() / "victim.txt"), "precious");
}

TEST(ZipInterrupted, AKillInTheMiddleOfAnEntryKeepsWhatWasThere) {
    // The harness is killed at the second write of a worker, halfway through an
    // entry of three pieces; what the folder held before must be all it holds.
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir tmp;
    Builder b;
    for (int i = 0; i < 6; ++i) b.file("f" + std::to_string(i) + ".bin", std::string(3u << 20, static_cast<char>('A' + i)));
    const std::string zip = write_zip(tmp, b);
    const fs::path out = tmp.path() / "out";
    for (int i = 0; i < 3; ++i) tmp.write("out/f" + std::to_string(i) + ".bin", std::string(1u << 20, 'o'));
    const std::vector<std::string> before = tree(out);

    mvtest::ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    const std::string params =
        dalvern::thelib::json::to_string(dalvern::Json{{"input_file", zip}, {"output_dir", out.string()}});
    const auto run = dalvern::thelib::shell::run_program(
        "strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGKILL:when=2",
                   harness.string(), "file_function_command_invoke", "zip.unzip_file", params},
        std::chrono::seconds(60));
    ASSERT_TRUE(run.term_signal == SIGKILL || run.exit_code == 128 + SIGKILL)
        << "not killed: " << run.exit_code << " " << run.stderr_text;
    EXPECT_TRUE(tree(out) == before);
}

// ---- Deflate64 decoder ----------------------------------------------------------------------

std::string inflate64_all(const std::string& packed, size_t piece = 7) {
    size_t pos = 0;
    Inflate64 in([&](uint8_t* buf, size_t n) {
        const size_t k = std::min(n, packed.size() - pos);
        std::memcpy(buf, packed.data() + pos, k);
        pos += k;
        return k;
    });
    std::string out;
    std::vector<uint8_t> buf(piece);
    while (size_t got = in.read(buf.data(), buf.size())) out.append(reinterpret_cast<char*>(buf.data()), got);
    EXPECT_TRUE(in.finished());
    return out;
}

std::string inflate64_error(const std::string& packed) {
    try {
        inflate64_all(packed);
    } catch (const Inflate64::DataError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Inflate64Decoder, StoredBlocksAndSmallReads) {
    // Two stored blocks: "abc" then (final) "de".
    EXPECT_EQ(inflate64_all(std::string("\x00\x03\x00\xFC\xFF" "abc" "\x01\x02\x00\xFD\xFF" "de", 15), 1), "abcde");
    // The fixture stream decodes the same in any read size.
    const std::string zip = read_file(fixture("deflate64_long.zip"));
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(zip[i])); };
    const size_t packed_size = byte(18) | byte(19) << 8 | byte(20) << 16 | byte(21) << 24;
    const std::string packed = zip.substr(30 + 8, packed_size);  // after the local header and "long.bin"
    const std::string expected = read_file(fixture("expected/long.bin"));
    for (size_t piece : {size_t{1}, size_t{255}, size_t{1} << 16, size_t{1} << 20})
        EXPECT_TRUE(inflate64_all(packed, piece) == expected) << piece;
}

TEST(Inflate64Decoder, DamagedStreams) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "unexpected end of compressed data"},
        {"\x07", "invalid block type"},
        {std::string("\x01\x03\x00\x00\x00", 5), "invalid stored block lengths"},
        {std::string("\x01\x03\x00\xFC\xFF" "a", 6), "unexpected end of compressed data"},
        // Fixed block whose first symbol is a match (length 3, distance 1) with nothing before it.
        {std::string("\x03\x02\x00", 3), "invalid distance too far back"},
        // Fixed block, literal 'a', then no end of block.
        {std::string("\x4b\x04", 2), "unexpected end of compressed data"},
        // Dynamic block declaring 287 literal/length codes.
        {std::string("\xF5\x00\x00\x00", 4), "too many length or distance symbols"},
    };
    for (const auto& [packed, message] : cases) EXPECT_EQ(inflate64_error(packed), message) << debug_str(packed);
}

}  // namespace
