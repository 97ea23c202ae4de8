/*
 * Checks cutting a file into numbered parts, finding the parts of a group again and joining them,
 * along with the byte copy and the temporary file. The tests mainly write inputs into temporary
 * folders, call split_in_bytes, discover_parts or join_in_bytes, and compare the names, sizes and
 * bytes found on disk. The list of parts that a split returns has the same form that a join takes,
 * and its order is the order of the bytes. Refusals are checked by their exact text and by what
 * must stay untouched. The logger and the current directory belong to the whole process, so tests
 * that change them put them back.
 */
#include "thelib/file_binary.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mvtest::names_in;
using namespace dalvern::thelib::file_binary;
using Sizes = std::vector<std::uintmax_t>;

// The factor 7 alone would repeat every 256 bytes, so i / 251 is added to make blocks differ: byte
// 0 is 0, byte 256 is (1792 + 1) & 0xff = 1, and byte 8192 is 32. Swapped or repeated blocks
// therefore show up in a comparison.
std::string pattern_bytes(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

// Turns a refusal into text that can be compared. Only dalvern::Error is caught; another exception
// leaves this helper and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// GoogleTest builds a new fixture object for each test, so a test never sees another one's dir_.
class FileBinary : public ::testing::Test {
protected:
    std::string path(const std::string& rel) const { return (dir_.path() / rel).string(); }
    // Reads the parts in the order of the list and not by name, so a comparison with the input
    // checks the order of the parts as well.
    std::string concat(const std::vector<std::string>& parts) const {
        std::string all;
        for (const auto& p : parts) all += mvtest::read_file(p);
        return all;
    }
    Sizes sizes_of(const std::vector<std::string>& parts) const {
        Sizes s;
        for (const auto& p : parts) s.push_back(fs::file_size(p));
        return s;
    }
    mvtest::TempDir dir_;
};

// A chunk below 8192 bytes is also cut where the reader's 8192-byte buffer runs out, so part sizes
// are not simply the chunk size and a remainder.
TEST_F(FileBinary, PartSizesFollowTheChunkSizeAndTheReadersRefills) {
    struct Case {
        std::size_t input;
        std::uint64_t chunk;
        Sizes parts;
    };
    // With 10000 bytes in chunks of 3000, the first refill gives 3000 + 3000 + 2192 = 8192 and the
    // second the remaining 1808. With 8191, each full refill leaves a part of 1 byte, and 20000 -
    // 2 * 8192 = 3616 comes last. From 8192 upwards the cuts follow the chunk size alone. An empty
    // input and a chunk size of 0 both give no part.
    const Case cases[] = {
        {2500000, kDefaultChunkSize, {1048576, 1048576, 402848}},
        {10000, 3000, {3000, 3000, 2192, 1808}},
        {20000, 8191, {8191, 1, 8191, 1, 3616}},
        {8192, 8192, {8192}},
        {8193, 8192, {8192, 1}},
        {65536, 10000, {10000, 10000, 10000, 10000, 10000, 10000, 5536}},
        {5, 100, {5}},
        {0, kDefaultChunkSize, {}},
        {5000, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << " bytes in chunks of " << c.chunk);
        // Every row names its input big.iso, so each needs a folder of its own to keep parts of an
        // earlier row out of the count.
        mvtest::TempDir dir;
        const std::string data = pattern_bytes(c.input);
        const auto input = dir.write("big.iso", data);
        const auto out = dir.path() / "parts";
        const auto parts = split_in_bytes(input.string(), c.chunk, out.string());
        EXPECT_EQ(sizes_of(parts), c.parts);
        // The row with chunk size 0 has 5000 bytes of input but no parts, so the joined text is
        // compared with an empty string there.
        EXPECT_EQ(concat(parts), c.parts.empty() ? std::string() : data);
        for (std::size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(parts[i], (out / ("big.iso" + part_suffix(i + 1))).string());
        EXPECT_EQ(names_in(out).size(), parts.size());  // nothing but the parts
    }
}

// A buffer as large as the chunk could not be allocated here; the chunk size is only an upper
// limit for a part.
TEST_F(FileBinary, HugeChunkSizeNeedsNoBufferOfThatSize) {
    const std::string data = pattern_bytes(100000);
    dir_.write("in.bin", data);
    // The shift is done on a 64-bit value because 1 << 62 does not fit an int.
    const auto parts = split_in_bytes(path("in.bin"), std::uint64_t{1} << 62, path("o"));
    EXPECT_EQ(parts, std::vector<std::string>{path("o/in.bin.001")});
    EXPECT_EQ(concat(parts), data);
}

// Numbers are padded with zeros to three digits, and from 1000 on they are written in full rather
// than cut or wrapped.
TEST_F(FileBinary, PartNumbersKeepThreeDigitsThenGrow) {
    EXPECT_EQ(part_suffix(1), ".001");
    EXPECT_EQ(part_suffix(42), ".042");
    EXPECT_EQ(part_suffix(999), ".999");
    EXPECT_EQ(part_suffix(1000), ".1000");
    EXPECT_EQ(part_suffix(12345), ".12345");
}

// In text order .1000 comes before .101, so a join that sorted the names as text would mix up the
// bytes once a group passes 999 parts.
TEST_F(FileBinary, MoreThan999PartsAreJoinedInNumberOrder) {
    const std::string data = pattern_bytes(1001);
    const auto input = dir_.write("big.iso", data);
    // A chunk of 1 byte gives one part per byte, the cheapest way to get past number 999.
    const auto parts = split_in_bytes(input.string(), 1, path("p"));
    ASSERT_EQ(parts.size(), 1001u);
    // Part numbers start at 1 and the list at 0, so index 998 holds part 999.
    EXPECT_EQ(parts[998], path("p/big.iso.999"));
    EXPECT_EQ(parts[999], path("p/big.iso.1000"));
    EXPECT_EQ(parts[1000], path("p/big.iso.1001"));

    const auto found = discover_parts(path("p/big.iso.001"));
    EXPECT_EQ(found, parts);
    join_in_bytes(found, path("joined.iso"));
    EXPECT_EQ(mvtest::read_file(path("joined.iso")), data);
}

// A folder and a missing path get the same refusal, and it comes before the output folder is made.
// A valid input creates all missing levels of that folder.
TEST_F(FileBinary, SplitRefusesWhatIsNotARegularFileAndCreatesTheOutputFolder) {
    dir_.mkdir("folder");
    EXPECT_EQ(error_of([&] { split_in_bytes(path("folder"), 10, path("out")); }), "Not a file");
    EXPECT_EQ(error_of([&] { split_in_bytes(path("missing"), 10, path("out")); }), "Not a file");
    EXPECT_FALSE(fs::exists(path("out")));

    dir_.write("a.bin", "0123456789");
    // 10 bytes in chunks of 4 give parts of 4, 4 and 2 bytes.
    const auto parts = split_in_bytes(path("a.bin"), 4, path("x/y/z"));
    EXPECT_EQ(parts,
              (std::vector<std::string>{path("x/y/z/a.bin.001"), path("x/y/z/a.bin.002"), path("x/y/z/a.bin.003")}));
}

// The suffix is added to the whole file name. The name .bashrc counts as a name without an
// extension, although it starts with a dot.
TEST_F(FileBinary, InputWithoutExtensionIsNamedByItsFileName) {
    dir_.write("README", "abcdef");
    dir_.write(".bashrc", "abc");
    EXPECT_EQ(split_in_bytes(path("README"), 1 << 20, path("o")), std::vector<std::string>{path("o/README.001")});
    EXPECT_EQ(split_in_bytes(path(".bashrc"), 1 << 20, path("o")), std::vector<std::string>{path("o/.bashrc.001")});
}

// Parts left from an earlier, longer split would be found by discover_parts and joined behind the
// new ones. Removal follows the same rule as discovery: it goes up number by number and ends at
// the first gap, so 002 and 003 go while 005 stays because 004 is missing.
TEST_F(FileBinary, SplitRemovesStalePartsOfTheSameNameOnly) {
    dir_.write("o/a.zip.002", "old 2");
    dir_.write("o/a.zip.003", "old 3");
    dir_.write("o/a.zip.005", "beyond a gap: not part of the group");
    dir_.write("o/b.zip.002", "another name");
    dir_.write("a.zip", "new");
    const auto parts = split_in_bytes(path("a.zip"), 1 << 20, path("o"));
    EXPECT_EQ(parts, std::vector<std::string>{path("o/a.zip.001")});
    EXPECT_EQ(names_in(path("o")), (std::vector<std::string>{"a.zip.001", "a.zip.005", "b.zip.002"}));
    // Only the new part is found, so a join of this group cannot pick up old bytes.
    EXPECT_EQ(discover_parts(path("o/a.zip.001")), parts);

    // An empty input writes no part, and the old group is gone with it.
    dir_.write("o/a.zip.002", "old 2");
    dir_.write("a.zip", "");
    // Both the 001 of the split above and the 002 just written are removed, although nothing is
    // written in their place.
    EXPECT_TRUE(split_in_bytes(path("a.zip"), 1 << 20, path("o")).empty());
    EXPECT_EQ(names_in(path("o")), (std::vector<std::string>{"a.zip.005", "b.zip.002"}));

    // A directory of a part's name is never removed; a chunk size of 0 touches nothing.
    dir_.write("o/a.zip.001", "x");
    dir_.mkdir("o/a.zip.002");
    dir_.write("a.zip", "new");
    // With chunk size 0 the call returns before it clears old parts, so the x in 001 survives.
    split_in_bytes(path("a.zip"), 0, path("o"));
    EXPECT_EQ(mvtest::read_file(path("o/a.zip.001")), "x");
    split_in_bytes(path("a.zip"), 1 << 20, path("o"));
    EXPECT_TRUE(fs::is_directory(path("o/a.zip.002")));
}

// Opening a part name for writing would empty the input if that name leads to the same file. The
// check must therefore compare the files themselves, as the paths differ.
TEST_F(FileBinary, SplitNeverTruncatesTheInputThroughALinkedPartName) {
    const std::string data = pattern_bytes(20000);
    dir_.write("v.bin", data);
    dir_.mkdir("o");
    // 20000 bytes in chunks of 8192 need three parts, so the linked name is the second one and not
    // the first to be written.
    fs::create_hard_link(path("v.bin"), path("o/v.bin.002"));
    EXPECT_EQ(error_of([&] { split_in_bytes(path("v.bin"), 8192, path("o")); }),
              "A part file is the input file: " + path("o/v.bin.002"));
    EXPECT_EQ(mvtest::read_file(path("v.bin")), data);

    dir_.mkdir("o2");
    // A symbolic link has a file entry of its own, unlike the hard link above, and must be
    // followed to see that it ends at the input.
    fs::create_symlink(path("v.bin"), path("o2/v.bin.001"));
    EXPECT_EQ(error_of([&] { split_in_bytes(path("v.bin"), 100, path("o2")); }),
              "A part file is the input file: " + path("o2/v.bin.001"));
    EXPECT_EQ(mvtest::read_file(path("v.bin")), data);
}

TEST_F(FileBinary, CopyFillsTheWholeLimitPastTwoGibibytes) {
    // Kernel reads stop short of 2 GiB; the copy must go on until the limit.
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    ASSERT_GE(null, 0);
    // One Linux read moves at most 2147479552 bytes, and the limit is 2147487745, so at least 8193
    // bytes are left after the first. As /dev/zero never ends, only the limit can stop the copy.
    const std::uint64_t limit = (std::uint64_t{1} << 31) + 4097;
    EXPECT_EQ(copy_bytes(zero, null, limit), limit);
    ::close(zero);
    ::close(null);
}

TEST_F(FileBinary, CopyStopsAtTheEndOfTheInput) {
    // Three full buffers and 5 more bytes make the last read a short one.
    const std::string data = pattern_bytes(3 * kCopyBufferSize + 5);
    dir_.write("in", data);
    const int in = ::open(path("in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Both descriptors keep their offsets between calls: the first call takes 10 bytes, the second
    // goes on from there to the end, and the third finds nothing and returns 0.
    EXPECT_EQ(copy_bytes(in, out, 10), 10u);
    EXPECT_EQ(copy_bytes(in, out), data.size() - 10);
    EXPECT_EQ(copy_bytes(in, out), 0u);
    ::close(in);
    ::close(out);
    EXPECT_EQ(mvtest::read_file(path("out")), data);
}

TEST_F(FileBinary, DiscoveryTakesConsecutiveNumbersBesideTheFirstPart) {
    struct Case {
        std::vector<std::string> present;
        std::string first;
        std::vector<std::string> found;
    };
    // The missing 003 ends the first group, so 004 is not taken. A first part named x.001.001 is
    // answered with the group x.001 and x.002, without the asked file itself. When 001 is missing
    // the answer is empty, even if 002 is there.
    const Case cases[] = {
        {{"a.zip.001", "a.zip.002", "a.zip.004"}, "a.zip.001", {"a.zip.001", "a.zip.002"}},
        {{"x.001", "x.002", "x.001.001"}, "x.001.001", {"x.001", "x.002"}},
        {{"a.zip.002"}, "a.zip.001", {}},
        {{}, "nothing.001", {}},
    };
    for (const auto& c : cases) {
        mvtest::TempDir dir;
        for (const auto& name : c.present) dir.write(name, name);
        std::vector<std::string> expected;
        for (const auto& name : c.found) expected.push_back((dir.path() / name).string());
        EXPECT_EQ(discover_parts((dir.path() / c.first).string()), expected) << c.first;
    }

    // A bare file name is looked for in the current directory.
    dir_.write("r.001", "1");
    dir_.write("r.002", "2");
    // The current directory is shared by the whole process, so the old one is set again before the
    // result is checked.
    const auto old = fs::current_path();
    fs::current_path(dir_.path());
    const auto found = discover_parts("r.001");
    fs::current_path(old);
    // The answer keeps the form of the question: a bare name gives bare names, with no folder put
    // in front.
    EXPECT_EQ(found, (std::vector<std::string>{"r.001", "r.002"}));
}

TEST_F(FileBinary, JoinReplacesTheOutputAsAWhole) {
    dir_.write("a.001", "AAA");
    dir_.write("a.002", "BB");
    // The old content is longer than the 5 new bytes, so writing over it without replacing the
    // file would leave a tail behind.
    dir_.write("out/a", "a much longer old content");
    EXPECT_EQ(join_in_bytes({path("a.001"), path("a.002")}, path("out/a")), path("out/a"));
    EXPECT_EQ(mvtest::read_file(path("out/a")), "AAABB");
    // The single name also shows that no temporary file stays beside the output.
    EXPECT_EQ(names_in(path("out")), std::vector<std::string>{"a"});

    // The output's folder is created when missing.
    join_in_bytes({path("a.002")}, path("new/deep/a"));
    EXPECT_EQ(mvtest::read_file(path("new/deep/a")), "BB");
}

// An error in any part must leave the old output as it was, so the output may be replaced only
// after all the bytes have been gathered.
TEST_F(FileBinary, FailedJoinKeepsTheExistingOutput) {
    dir_.write("a.001", "AAA");
    dir_.mkdir("a.002");  // cannot be read as bytes
    dir_.write("a", "precious");
    EXPECT_EQ(error_of([&] { join_in_bytes({path("a.001"), path("a.002")}, path("a")); }),
              "Is a directory (os error 21)");
    EXPECT_EQ(mvtest::read_file(path("a")), "precious");
    // The failed join leaves no temporary file in the folder either.
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"a", "a.001", "a.002"}));

    EXPECT_EQ(error_of([&] { join_in_bytes({path("a.001"), path("gone.002")}, path("a")); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(mvtest::read_file(path("a")), "precious");
}

// A part that was cut short would give a joined file with a hole and no other sign of it, so the
// sizes are compared with each other. The last part may be shorter, because nothing tells its
// right size.
TEST_F(FileBinary, JoinRefusesAGroupWithAPartCutShortAndWritesNothing) {
    struct Case {
        Sizes sizes;
        std::string error;  // {n} stands for the path of part n
    };
    // In 3000, 3000, 2000, 3000 the third part should be 8192 - 6000 = 2192 bytes, the rest of a
    // refill. In 3000, 2192, 3000, 100 the 2192 comes one part too early, so 3000 is expected. A
    // first part smaller than a later one is itself the short one. A single empty part is
    // accepted, but an empty part in a larger group is not.
    const Case cases[] = {
        {{1000, 1000, 1000, 400}, ""},
        {{1000, 1000, 1000, 1000}, ""},
        {{5}, ""},
        {{0}, ""},
        // As a split with a chunk below the reader's buffer cuts the refills.
        {{3000, 3000, 2192, 3000, 3000, 2192, 1808}, ""},
        {{8191, 1, 8191, 1, 3616}, ""},
        // As other tools cut them: every part but the last of the same size.
        {{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 7}, ""},
        {{1000, 600, 1000, 400}, "Incomplete part: {2} has 600 bytes, 1000 expected"},
        {{1000, 1000, 0}, "Incomplete part: {3} is empty"},
        {{0, 1000}, "Incomplete part: {1} is empty"},
        {{600, 1000, 1000, 400}, "Incomplete part: {1} has 600 bytes, fewer than the 1000 bytes of {2}"},
        {{1000, 1000, 1200}, "Incomplete part: {1} has 1000 bytes, fewer than the 1200 bytes of {3}"},
        {{3000, 3000, 2000, 3000}, "Incomplete part: {3} has 2000 bytes, 2192 expected"},
        {{3000, 2192, 3000, 100}, "Incomplete part: {2} has 2192 bytes, 3000 expected"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string dir = "g" + std::to_string(++n);
        std::vector<std::string> parts;
        std::string all;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Part i starts i bytes into the pattern, so parts of equal size still differ and a
            // wrong order is noticed.
            const std::string bytes = pattern_bytes(c.sizes[i] + i).substr(i);
            parts.push_back(dir_.write(dir + "/p" + part_suffix(i + 1), bytes).string());
            all += bytes;
        }
        std::string expected = c.error;
        // Counting down to 1 ends the loop at 0, which an unsigned index can hold. The braces keep
        // the mark of part 1 from matching inside that of part 10.
        for (std::size_t i = parts.size(); i >= 1; --i) {
            const std::string mark = "{" + std::to_string(i) + "}";
            for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
                expected.replace(at, mark.size(), parts[i - 1]);
        }
        const std::string out = path(dir + "/joined");
        SCOPED_TRACE(dir);
        if (expected.empty()) {
            EXPECT_EQ(error_of([&] { join_in_bytes(parts, out); }), "<no error>");
            // Comparing inside EXPECT_TRUE keeps the raw bytes out of the failure message.
            EXPECT_TRUE(mvtest::read_file(out) == all);
        } else {
            EXPECT_EQ(error_of([&] { join_in_bytes(parts, out); }), expected);
            EXPECT_FALSE(fs::exists(out));
            // Counting the names shows that a refused join leaves no temporary file.
            EXPECT_EQ(names_in(path(dir)).size(), parts.size());
        }
    }
}

TEST_F(FileBinary, JoinRefusesAnOutputThatIsOneOfItsParts) {
    dir_.write("a.001", "AAA");
    dir_.write("a.002", "BB");
    // The alias is the second part under another name, so comparing path texts would not notice
    // it.
    fs::create_hard_link(path("a.002"), path("alias"));
    const std::vector<std::string> parts{path("a.001"), path("a.002")};
    for (const auto& out : {path("a.002"), path("alias")}) {
        EXPECT_EQ(error_of([&] { join_in_bytes(parts, out); }), "Output file is one of the parts: " + out);
        EXPECT_EQ(mvtest::read_file(path("a.001")), "AAA");
        EXPECT_EQ(mvtest::read_file(path("a.002")), "BB");
    }
}

TEST_F(FileBinary, JoinLogsItsPartsAndOutput) {
    // The logger's stderr output goes to /dev/null to keep it out of the test's own output.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    mvtest::TempDir logs;
    dalvern::thelib::logger::LoggerConfig config;
    config.dir = logs.path();
    config.stderr_fd = null_fd;
    dalvern::thelib::logger::setup_logger(config, "dalvern::thelib::file_binary=info");
    // The quote in the name checks that the log escapes it. Giving the same part twice is allowed:
    // both are listed and both are joined.
    dir_.write("q\"1.001", "x");
    join_in_bytes({path("q\"1.001"), path("q\"1.001")}, path("joined"));
    // The file is looked up and read before the logger is reset, and null_fd is closed only after
    // that, because the configuration refers to it.
    const auto file = dalvern::thelib::logger::current_log_file();
    // Without a log file the text is empty, so the search below fails with a message instead of
    // reading through an empty value.
    const std::string text = file ? mvtest::read_file(*file) : std::string();
    dalvern::thelib::logger::reset_for_testing();
    ::close(null_fd);
    const std::string quoted = "\"" + dir_.str() + "/q\\\"1.001\"";
    EXPECT_NE(text.find(" INFO dalvern::thelib::file_binary: join_in_bytes - input_files: [" + quoted + ", " +
                        quoted + "], output_file: " + path("joined") + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(mvtest::read_file(path("joined")), "xx");
}

// The inner braces matter: each TempFile must be destroyed before the folder is looked at.
TEST_F(FileBinary, TempFileIsRemovedUnlessCommitted) {
    {
        TempFile tmp(path("target"), 0644);
        ASSERT_TRUE(fs::exists(tmp.path()));
        // The temporary file lies beside its target because a rename can replace a file in one
        // step only within one file system.
        EXPECT_EQ(fs::path(tmp.path()).parent_path(), dir_.path());
    }
    EXPECT_TRUE(names_in(dir_.path()).empty());
    {
        TempFile tmp(path("target"), 0640);
        ASSERT_EQ(::write(tmp.fd(), "hi", 2), 2);
        tmp.commit();
    }
    // After a commit only the target's name is left, and the destructor does not remove it.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(mvtest::read_file(path("target")), "hi");
}

}  // namespace
