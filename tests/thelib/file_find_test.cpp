// Listing one directory by a name pattern.
#include "thelib/file_find.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/base/regex.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::thelib::file_find::dir_list;
using Names = std::vector<std::string>;

// The order in which a directory lists its entries is not specified, so lists are sorted before
// they are compared. Sorting goes by bytes, which puts the name starting with \xC3 behind the
// ASCII ones.
Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Calls dir_list with all flags off and keeps only the error text.
std::string error_of(const std::string& dir, const std::string& pattern) {
    try {
        dir_list(dir, pattern, false, false, false);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// A folder with files, folders and links of every kind:
//   banana  apple.txt  notes.txt/  sub/  été.txt  file-link -> apple.txt
//   dir-link -> sub  dangling -> nowhere
class DirList : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.write("d/banana", "");
        tmp_.write("d/apple.txt", "");
        tmp_.mkdir("d/notes.txt");
        tmp_.write("d/sub/inner.txt", "");  // never listed: no recursion
        tmp_.write("d/\xC3\xA9t\xC3\xA9.txt", "");
        // Relative targets are looked up from the link's own folder d, so this link reaches
        // d/apple.txt. The last link's target is never made.
        fs::create_symlink("apple.txt", dir() / "file-link");
        fs::create_directory_symlink("sub", dir() / "dir-link");
        fs::create_symlink("nowhere", dir() / "dangling");
    }
    // The listed folder lies one level below tmp_, so a test can put other entries beside it
    // without changing the listing.
    fs::path dir() const { return tmp_.path() / "d"; }
    mvtest::TempDir tmp_;
};

TEST_F(DirList, PatternsAndFlags) {
    // Written in byte order, as sorted returns it; the expected lists in the rows below must keep
    // that order too.
    const Names all{"apple.txt", "banana", "dangling", "dir-link", "file-link", "notes.txt", "sub", "\xC3\xA9t\xC3\xA9.txt"};
    struct Case {
        const char* pattern;
        bool ignore_file;
        bool ignore_dir;
        Names expected;
    };
    // The pattern "a" matches anywhere in a name, so it finds apple.txt, banana and dangling. For
    // names ending in .txt, ignore_dir drops the folder notes.txt, and ignore_file leaves only
    // that folder. With both flags set just the three links remain, since a link's own kind is
    // judged and not that of its target.
    const Case cases[] = {
        {".*", false, false, all},
        {"", false, false, all},
        // Unanchored unless the pattern anchors itself.
        {"a", false, false, {"apple.txt", "banana", "dangling"}},
        {"^a", false, false, {"apple.txt"}},
        {"na$", false, false, {"banana"}},
        {R"(\.txt$)", false, false, {"apple.txt", "notes.txt", "\xC3\xA9t\xC3\xA9.txt"}},
        {R"(\.txt$)", false, true, {"apple.txt", "\xC3\xA9t\xC3\xA9.txt"}},
        {R"(\.txt$)", true, false, {"notes.txt"}},
        // Links are neither files nor directories, whatever they point to.
        {".*", true, true, {"dangling", "dir-link", "file-link"}},
        {".*", true, false, {"dangling", "dir-link", "file-link", "notes.txt", "sub"}},
        // The dialect's classes know more than ASCII.
        {R"(^\w+\.txt$)", false, false, {"apple.txt", "notes.txt", "\xC3\xA9t\xC3\xA9.txt"}},
        {"(?i)^APPLE", false, false, {"apple.txt"}},
        {"^zzz", false, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorted(dir_list(dir().string(), c.pattern, false, c.ignore_file, c.ignore_dir)), c.expected)
            << c.pattern << " ignore_file=" << c.ignore_file << " ignore_dir=" << c.ignore_dir;
    }
}

// The directory text is put in front of the name as given, and a slash is added only when it does
// not end in one.
TEST_F(DirList, FullPathsJoinTheDirectoryAsGiven) {
    const std::string plain = dir().string();
    const Names expected{plain + "/apple.txt", plain + "/banana"};
    EXPECT_EQ(sorted(dir_list(plain, "^(apple|banana)", true, false, false)), expected);
    // The trailing slash gives the same paths as the plain form, not a doubled slash.
    EXPECT_EQ(sorted(dir_list(plain + "/", "^(apple|banana)", true, false, false)), expected);
    // The text is not normalised.
    EXPECT_EQ(dir_list(plain + "/./", "^banana$", true, false, false), Names{plain + "/./banana"});
}

// The folder itself may be reached through a link, unlike the entries in it, which are not
// followed. Full paths then carry the link's name and not its target's.
TEST_F(DirList, DirectoryThroughALinkIsListedLikeItself) {
    fs::create_directory_symlink(dir(), tmp_.path() / "alias");
    EXPECT_EQ(sorted(dir_list((tmp_.path() / "alias").string(), ".*", false, false, false)),
              sorted(dir_list(dir().string(), ".*", false, false, false)));
    EXPECT_EQ(dir_list((tmp_.path() / "alias").string(), "^banana$", true, false, false),
              Names{(tmp_.path() / "alias" / "banana").string()});
}

// The directory check must come before the pattern is compiled. The patterns "(" and "(?=x)" are
// refused for a real directory, but here they give an empty answer and no error.
TEST_F(DirList, NotADirectoryAnswersNothingWithoutLookingAtThePattern) {
    const struct {
        std::string dir;
        const char* pattern;
    } cases[] = {
        {(dir() / "banana").string(), ".*"},
        {(dir() / "missing").string(), ".*"},
        {(dir() / "missing").string(), "("},
        {(dir() / "banana").string(), "(?=x)"},
        {(dir() / "dangling").string(), "("},
        {"", ".*"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(dir_list(c.dir, c.pattern, false, false, false).empty()) << c.dir;
        EXPECT_EQ(error_of(c.dir, c.pattern), "<no error>") << c.dir;
    }
}

TEST_F(DirList, BadPatternFailsWithTheLibrarysDescription) {
    // These are an unclosed group, a repetition with its limits reversed, a look-ahead and a
    // back-reference, and the dialect refuses all four.
    for (const char* pattern : {"(", "a{2,1}", "(?=x)", R"((a)\1)"}) {
        std::string expected;
        try {
            // The expected text comes from the regex wrapper itself, so the test holds even if the
            // wording changes.
            dalvern::thelib::regex::compile(pattern);
        } catch (const Error& e) {
            expected = e.what();
        }
        // Stops the test if the pattern compiles after all, as there would then be no text to
        // compare.
        ASSERT_FALSE(expected.empty()) << pattern;
        // The directory has to exist here, because for a missing one the pattern is never looked
        // at.
        EXPECT_EQ(error_of(dir().string(), pattern), expected) << pattern;
    }
}

TEST_F(DirList, NamesThatAreNotUtf8KeepTheirBytes) {
    // The byte \xFF never occurs in UTF-8, and \xE9 would have to be followed by two continuation
    // bytes. A hex escape goes on as long as hex digits follow, so the character after it in such
    // a name must not be one.
    tmp_.write("d/bad\xFFname.txt", "");
    tmp_.write("d/caf\xE9.jpg", "");
    EXPECT_EQ(dir_list(dir().string(), "^bad", false, false, false), Names{"bad\xFFname.txt"});
    EXPECT_EQ(dir_list(dir().string(), "^bad", true, false, false), Names{dir().string() + "/bad\xFFname.txt"});
    EXPECT_EQ(dir_list(dir().string(), "^caf", true, false, false), Names{dir().string() + "/caf\xE9.jpg"});
    // A pattern finds such a name by its other parts; ".*" lists it as any other.
    EXPECT_EQ(dir_list(dir().string(), "\\.jpg$", false, false, false), Names{"caf\xE9.jpg"});
    const Names all = dir_list(dir().string(), ".*", false, false, false);
    // Exactly one match shows that the name is neither skipped nor listed with replaced bytes.
    EXPECT_EQ(std::count(all.begin(), all.end(), "caf\xE9.jpg"), 1);
}

TEST_F(DirList, UnreadableDirectoryFailsWithItsPath) {
    // Run as a user without rights on a directory it can still see.
    const fs::path locked = tmp_.mkdir("open/locked");
    // Passing through a folder needs only the execute bit, so the other user can reach locked and
    // see that it is a directory. Without that bit on both parents, the test would not get as far
    // as the failing listing.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(tmp_.path() / "open", fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(locked, fs::perms::none);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Given-up root rights cannot be taken back, so a child process gives them up and the test
    // process keeps its own. The child sends its result through the pipe and leaves with _exit,
    // which skips the destructors and so leaves tmp_ to the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // The group is changed first, because after setuid the process may no longer do so. An
        // ordinary user needs no change: a folder without permission bits is closed to its owner
        // too.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            out = "<cannot drop rights>";
        } else {
            out = error_of(locked.string(), ".*");
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    // read returns 0 only once every write end is closed, which is why the parent closes its own
    // copy first. Reading before waitpid also keeps the child from hanging on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);

    if (out == "<cannot drop rights>") GTEST_SKIP() << "cannot run as another user";
    // The text has no space after the colon, and the system's message follows the path after a
    // full stop.
    EXPECT_EQ(out, "Error reading directory:" + locked.string() + ". Permission denied (os error 13)");
}

}  // namespace
