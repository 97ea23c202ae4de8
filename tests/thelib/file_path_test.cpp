/*
 * Checks the path helpers in fp against real folders: splitting and joining paths, creating
 * parents, picking free names, mapping the home folder to a tilde, and collecting or counting what
 * a selection holds. Many tests walk a table of cases, build the fixture inside a mvtest::TempDir,
 * call one helper and compare the answer as text. For that, joined turns a set into one string and
 * error_of turns an exception into its message. Calls on locked folders go through
 * mvtest::run_unprivileged, and the tests that depend on HOME set it through mvtest::ScopedEnv
 * before they call the helper.
 */
#include "thelib/file_path.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/log/logger.h"
#include "thelib/unprivileged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

namespace fp = dalvern::thelib::file_path;
namespace fs = std::filesystem;
namespace logger = dalvern::thelib::logger;
using fp::count_files_and_dirs_to_check_bulk::count_files_and_dirs;

namespace {

// Relies on std::set iterating in byte order, so the text is the same on each run. A slash (0x2F)
// sorts before digits and letters, which puts markers ahead of extensions: a set of "txt",
// "/files" and "/dir" becomes "/dir,/files,txt". An empty set gives the empty string.
std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ",";
        out += s;
    }
    return out;
}

// Turns a throwing call into a string that can be compared. A call that returns normally yields
// the no-error text, so a match with a message also proves that the call threw. Just
// dalvern::Error is caught; an exception of another type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// ---- split_file_path --------------------------------------------------------

struct SplitCase {
    std::string path, parent, stem, ext;
};

TEST(SplitFilePath, FollowsTheComponentRules) {
    // The extension starts after the last dot of the final component, unless that dot is its first
    // byte. So ".hidden.tar" splits into ".hidden" and "tar", ".profile" has no extension, and
    // "..b" gives the stem "." with the extension "b". A trailing dot yields an empty extension,
    // which makes "name." and "name" look alike in the parts. A final ".." has neither stem nor
    // extension.
    const std::vector<SplitCase> cases = {
        {"/a/b/photo.JPG", "/a/b", "photo", "JPG"},
        {"/a/b/archive.tar.gz", "/a/b", "archive.tar", "gz"},
        {"/a/b/.profile", "/a/b", ".profile", ""},
        {"/a/b/name.", "/a/b", "name", ""},
        {"/a/b/dir/", "/a/b", "dir", ""},
        {"photo.png", "", "photo", "png"},
        {"/a/..", "/a", "", ""},
        {"/", "", "", ""},
        {"", "", "", ""},
        // Repeated separators and "." pieces vanish; a leading "." stays.
        {"a//b.c", "a", "b", "c"},
        {"/a/./b.txt", "/a", "b", "txt"},
        {"a/b/.", "a", "b", ""},
        {"a/b//", "a", "b", ""},
        {"./x.md", ".", "x", "md"},
        {".", "", "", ""},
        {"..", "", "", ""},
        {"../x", "..", "x", ""},
        {"//a", "/", "a", ""},
        {"/a", "/", "a", ""},
        {"/.hidden.tar", "/", ".hidden", "tar"},
        {"a/..b", "a", ".", "b"},
        {"a/...", "a", "..", ""},
        {"d.dir/noext", "d.dir", "noext", ""},
        {"/x/Ünï.cödé", "/x", "Ünï", "cödé"},
    };
    for (const auto& c : cases) {
        const auto parts = fp::split_file_path(c.path);
        EXPECT_EQ(parts.parent, c.parent) << c.path;
        EXPECT_EQ(parts.stem, c.stem) << c.path;
        EXPECT_EQ(parts.ext, c.ext) << c.path;
    }
}

TEST(SplitFilePath, KeepsTheBytesOfNamesThatAreNotUtf8) {
    struct Case {
        std::string path, parent, stem, ext;
    };
    // The expected parts are raw bytes. 0xFF cannot occur in UTF-8 and 0xE9 lacks its continuation
    // bytes here, so a detour through text with replacement characters would change the stem or
    // the parent and fail the comparison. The last row adds a trailing slash, which is dropped as
    // it is for readable names.
    const std::vector<Case> cases = {
        {"/a/\xff/photo.png", "/a/\xff", "photo", "png"},
        {"/a/b/ph\xc3.png", "/a/b", "ph\xc3", "png"},
        {"/d/caf\xe9.jpg", "/d", "caf\xe9", "jpg"},                 // Latin-1
        {"/d/\xff\xfe.txt", "/d", "\xff\xfe", "txt"},
        {"/a/b/photo.\xed\xa0\x80", "/a/b", "photo", "\xed\xa0\x80"},  // an encoded surrogate
        {"/d/\xe9t\xe9/", "/d", "\xe9t\xe9", ""},
    };
    for (const auto& c : cases) {
        const auto parts = fp::split_file_path(c.path);
        EXPECT_EQ(parts.parent, c.parent) << c.path;
        EXPECT_EQ(parts.stem, c.stem) << c.path;
        EXPECT_EQ(parts.ext, c.ext) << c.path;
    }
}

TEST(PathText, JoinAndParent) {
    EXPECT_EQ(fp::join_path("/a", "b"), "/a/b");
    EXPECT_EQ(fp::join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(fp::join_path("", "b"), "b");
    // An absolute second part replaces the first instead of being appended to it.
    EXPECT_EQ(fp::join_path("/a", "/etc"), "/etc");
    // No parent and an empty parent are different answers. The root and the empty path have none,
    // while a bare name has the empty one. make_parent_dirs depends on the difference: it fails
    // for "/" and "" but accepts "photo.png".
    EXPECT_EQ(fp::parent_of("/"), std::nullopt);
    EXPECT_EQ(fp::parent_of(""), std::nullopt);
    EXPECT_EQ(fp::parent_of("x"), std::optional<std::string>(""));
    EXPECT_EQ(fp::file_name_of("/a/b/"), std::optional<std::string>("b"));
    EXPECT_EQ(fp::file_name_of("/a/.."), std::nullopt);
}

TEST(Utf8, ValidityAndLossyText) {
    EXPECT_TRUE(fp::is_valid_utf8("plain ascii"));
    EXPECT_TRUE(fp::is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
    // Each string breaks one rule: a byte that cannot start a sequence, a two-byte and a
    // three-byte overlong form of the slash, the surrogate U+D800, U+110000 just above the Unicode
    // maximum, and a three-byte sequence cut after two bytes.
    for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(fp::is_valid_utf8(bad)) << bad;
    // The literal is split after the escape because "b" is a hex digit and would otherwise be read
    // as part of it. EF BF BD is U+FFFD, the replacement character.
    EXPECT_EQ(fp::to_utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // A cut-off sequence is one replacement, and the byte after it is kept.
    EXPECT_EQ(fp::to_utf8_lossy("\xe2\x82x"), "\xEF\xBF\xBDx");
}

// ---- directories ------------------------------------------------------------

TEST(MakeParentDirs, NoParentFails) {
    // Neither path has a parent, so the call fails with its own message rather than with a system
    // error.
    EXPECT_EQ(error_of([] { fp::make_parent_dirs("/"); }), "Failed to get parent dir");
    EXPECT_EQ(error_of([] { fp::make_parent_dirs(""); }), "Failed to get parent dir");
}

TEST(MakeParentDirs, CreatesMissingAncestorsAndAcceptsExistingOnes) {
    mvtest::TempDir t;
    // The permissions checked below depend on the process's umask, so it is fixed for the call:
    // 0777 under mask 022 comes out as 0755. The old mask is put back at once, because it is
    // shared by the whole process.
    const mode_t old_mask = ::umask(022);
    fp::make_parent_dirs(t.str() + "/a/b/c/file.txt");
    ::umask(old_mask);
    EXPECT_TRUE(fs::is_directory(t.path() / "a/b/c"));
    // The last component is taken for a file name and is not created.
    EXPECT_FALSE(fs::exists(t.path() / "a/b/c/file.txt"));
    EXPECT_EQ(fs::status(t.path() / "a/b").permissions(), static_cast<fs::perms>(0755));

    // Again, with everything there.
    EXPECT_NO_THROW(fp::make_parent_dirs(t.str() + "/a/b/c/file.txt"));
    // A bare name has the empty parent: nothing to create.
    EXPECT_NO_THROW(fp::make_parent_dirs("photo.png"));
}

TEST(MakeParentDirs, FileInTheWayGivesTheSystemError) {
    mvtest::TempDir t;
    t.write("f", "x");
    // A regular file as a middle component gives ENOTDIR, while asking for the file's own path as
    // a folder gives EEXIST. An existing folder is no error, but an existing file is. The numbers
    // are those of Linux.
    EXPECT_EQ(error_of([&] { fp::make_parent_dirs(t.str() + "/f/sub/x.txt"); }), "Not a directory (os error 20)");
    EXPECT_EQ(error_of([&] { fp::create_dir_all(t.str() + "/f"); }), "File exists (os error 17)");
}

TEST(GetSubDirnames, DirectoriesAndLinksToThemOnly) {
    mvtest::TempDir t;
    t.mkdir("d/one");
    t.mkdir("d/.hidden");
    t.write("d/file.txt", "x");
    t.mkdir("elsewhere");
    // Links are judged by what they lead to. This one reaches a folder and is listed under its own
    // name, "link"; the two below lead to a file and to nothing, and are left out.
    fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "d/link");
    fs::create_symlink(t.path() / "d/file.txt", t.path() / "d/filelink");
    fs::create_symlink(t.path() / "missing", t.path() / "d/dangling");
    // This is a real folder, yet the expected list lacks it: a name that is not UTF-8 is dropped,
    // not converted.
    t.mkdir("d/bad\xff");

    auto names = fp::get_sub_dirnames(t.str() + "/d");
    // The file system returns entries in no fixed order, so they are sorted before the comparison.
    // The dot sorts ahead of letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "link", "one"}));

    // A file, a missing path and an empty folder all give an empty list, so the caller cannot tell
    // them apart by the result.
    EXPECT_TRUE(fp::get_sub_dirnames(t.str() + "/d/file.txt").empty());
    EXPECT_TRUE(fp::get_sub_dirnames(t.str() + "/nothing").empty());
    EXPECT_TRUE(fp::get_sub_dirnames(t.str() + "/d/one").empty());
}

TEST(GetSubDirnames, UnreadableDirectoryGivesNoNames) {
    mvtest::TempDir t;
    mvtest::open_to_others(t.path());
    t.mkdir("locked/inner");
    // The permissions go last, since an ordinary user could not create "inner" in a folder without
    // write and search rights. Root ignores these bits, which is why the listing itself goes
    // through run_unprivileged and hands its result back as a string.
    fs::permissions(t.path() / "locked", fs::perms::none);
    const std::string dir = t.str() + "/locked";
    EXPECT_EQ(mvtest::run_unprivileged([&] { return std::to_string(fp::get_sub_dirnames(dir).size()); }), "0");
}

// ---- new names --------------------------------------------------------------

struct UniqueCase {
    std::vector<std::string> existing;  // names made in the folder first
    std::string name;                   // the path's name inside the folder
    // Three states: no value keeps the extension of the name, a text replaces it, and the empty
    // string removes it, so that "a.jpg" becomes "a".
    std::optional<std::string> ext;
    std::string expected;               // the answer's name inside the folder
};

// The plain name is tried first, then "-1", "-2" and so on until one is free, so gaps are filled:
// with "a.png" and "a-2.png" present the answer is "a-1.png". Names are compared with their
// extension, so "a-1.png" does not block "a-1.jpg". The name is merely found, not reserved, and is
// free only as of the call.
TEST(GetUniqueFilepath, FirstFreeName) {
    const std::vector<UniqueCase> cases = {
        {{}, "a.jpg", "png", "a.png"},
        {{"a.png"}, "a.jpg", "png", "a-1.png"},
        {{"a.png", "a-1.png", "a-2.png"}, "a.jpg", "png", "a-3.png"},
        {{"a.png", "a-2.png"}, "a.jpg", "png", "a-1.png"},
        {{}, "a.jpg", std::nullopt, "a.jpg"},
        {{"a.jpg", "a-1.png"}, "a.jpg", std::nullopt, "a-1.jpg"},
        {{"README"}, "README", std::nullopt, "README-1"},
        {{}, "a.jpg", "", "a"},
        {{"a"}, "a.jpg", "", "a-1"},
        {{"a.tar.gz"}, "a.tar.gz", std::nullopt, "a.tar-1.gz"},
    };
    for (const auto& c : cases) {
        mvtest::TempDir t;
        for (const auto& e : c.existing) t.write(e, "x");
        EXPECT_EQ(fp::get_unique_filepath(t.str() + "/" + c.name, std::nullopt, c.ext), t.str() + "/" + c.expected)
            << c.name << " with " << c.existing.size() << " existing";
        // Nothing is created.
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(t.path()), {})), c.existing.size());
    }
}

// Without an extension asked for, a name taken by a folder is numbered at its
// end, whatever dots it holds; a name taken by a file keeps stem-1.ext.
TEST(GetUniqueFilepath, FolderNamesTakeTheNumberAtTheEnd) {
    // The number goes to the end because the dots in a folder's name do not mark an extension.
    // With the folder "my.photos" and a file "my-1.photos" the answer is still "my.photos-1", as
    // the file's name is never a candidate. The kind of the entry that holds the wanted name
    // decides, and a link to a folder counts as a folder. An extension asked for switches back to
    // the file form, as the "a.png" row shows.
    const std::vector<UniqueCase> cases = {
        // existing: "d:" a folder, "f:" a file, "l:" a link to the folder "target"
        {{"d:my.photos"}, "my.photos", std::nullopt, "my.photos-1"},
        {{"d:my.photos", "d:my.photos-1"}, "my.photos", std::nullopt, "my.photos-2"},
        {{"d:my.photos", "f:my.photos-1"}, "my.photos", std::nullopt, "my.photos-2"},
        {{"d:my.photos", "f:my-1.photos"}, "my.photos", std::nullopt, "my.photos-1"},
        {{"d:archive"}, "archive", std::nullopt, "archive-1"},
        {{"d:backup.tar.gz"}, "backup.tar.gz", std::nullopt, "backup.tar.gz-1"},
        {{"d:Отчёты.2024"}, "Отчёты.2024", std::nullopt, "Отчёты.2024-1"},
        {{"l:photos.2024"}, "photos.2024", std::nullopt, "photos.2024-1"},
        {{"f:my.photos"}, "my.photos", std::nullopt, "my-1.photos"},
        {{"d:a.png"}, "a.jpg", "png", "a-1.png"},
        {{}, "my.photos", std::nullopt, "my.photos"},
    };
    for (const auto& c : cases) {
        mvtest::TempDir t;
        t.mkdir("target");
        for (const auto& e : c.existing) {
            // Cuts off the two-byte kind prefix: "d:archive" leaves "archive".
            const std::string name = e.substr(2);
            if (e[0] == 'd') t.mkdir(name);
            if (e[0] == 'f') t.write(name, "x");
            if (e[0] == 'l') fs::create_directory_symlink(t.path() / "target", t.path() / name);
        }
        EXPECT_EQ(fp::get_unique_filepath(t.str() + "/" + c.name, std::nullopt, c.ext), t.str() + "/" + c.expected)
            << c.name << " with " << c.existing.size() << " existing";
    }
}

TEST(GetUniqueFilepath, AnyEntryTakesTheName) {
    mvtest::TempDir t;
    t.mkdir("a.png");                                             // a directory
    fs::create_symlink(t.path() / "gone", t.path() / "a-1.png");  // a dangling link
    // "a-1.png" counts as taken although following the link finds nothing. The existence test
    // therefore has to look at the link itself; one that followed links would return "a-1.png"
    // here.
    EXPECT_EQ(fp::get_unique_filepath(t.str() + "/a.jpg", std::nullopt, "png"), t.str() + "/a-2.png");
}

TEST(GetUniqueFilepath, DirectoryArgumentReplacesTheParent) {
    mvtest::TempDir t;
    t.write("out/photo.jpg", "x");
    // Just the file name of the first path is used, so "/elsewhere" need not exist. The number
    // comes from what lies in the directory argument, and a trailing slash there, as in the next
    // line, does not produce a double one.
    EXPECT_EQ(fp::get_unique_filepath("/elsewhere/photo.jpg", t.str() + "/out"), t.str() + "/out/photo-1.jpg");
    EXPECT_EQ(fp::get_unique_filepath("photo.webp", t.str() + "/out/"), t.str() + "/out/photo.webp");
}

TEST(GetUniqueFilepath, NamesThatAreNotUtf8KeepTheirBytes) {
    mvtest::TempDir t;
    t.write("caf\xe9.jpg", "x");
    t.write("caf\xe9.png", "x");
    t.write("\xff/a.png", "x");
    // The number is inserted after the raw stem, so the byte 0xE9 must survive both the split and
    // the lookup on disk. A lossy conversion would miss the existing file and return a name
    // without a number.
    EXPECT_EQ(fp::get_unique_filepath(t.str() + "/caf\xe9.jpg"), t.str() + "/caf\xe9-1.jpg");
    EXPECT_EQ(fp::get_unique_filepath(t.str() + "/caf\xe9.jpg", std::nullopt, "png"), t.str() + "/caf\xe9-1.png");
    EXPECT_EQ(fp::get_unique_filepath(t.str() + "/caf\xe9.jpg", std::nullopt, "webp"), t.str() + "/caf\xe9.webp");
    EXPECT_EQ(fp::get_unique_filepath("/x/a.jpg", t.str() + "/\xff", "png"), t.str() + "/\xff/a-1.png");
}

TEST(NewTempFilePath, UuidNameInACreatedFolder) {
    mvtest::TempDir t;
    const std::string dir = t.str() + "/deep/.temp";
    const std::string p = fp::new_temp_file_path(dir, "tmp");
    // The folder is escaped before it becomes part of the pattern, since the dot of ".temp" would
    // otherwise match any character. In the replacement, "$&" stands for the matched character,
    // with a backslash put in front. The rest demands a version 4 UUID: the third group starts
    // with 4 and the fourth with 8, 9, a or b.
    const std::regex form(std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp");
    EXPECT_TRUE(std::regex_match(p, form)) << p;
    EXPECT_TRUE(fs::is_directory(dir));
    // The folder is created by the call but the file is not; that is left to the caller.
    EXPECT_FALSE(fs::exists(p));
    EXPECT_NE(fp::new_temp_file_path(dir, "tmp"), p);

    const std::string bare = fp::new_temp_file_path(dir, "");
    // One byte for the slash and 36 for the UUID, which is 32 hex digits and 4 hyphens.
    EXPECT_EQ(bare.size(), dir.size() + 1 + 36) << bare;  // no trailing dot
}

TEST(NewTempFilePath, Failures) {
    mvtest::TempDir t;
    t.write("f", "x");
    EXPECT_EQ(error_of([&] { fp::new_temp_file_path(t.str() + "/f/sub", "tmp"); }), "Not a directory (os error 20)");
    // A folder whose name is not UTF-8 is a folder like any other.
    const std::string in_bad = fp::new_temp_file_path(t.str() + "/bad\xff", "tmp");
    // The 6 bytes after the temporary folder are the slash, "bad", the byte 0xFF and the closing
    // slash. The full length below adds the 36 of the UUID and the 4 of ".tmp".
    EXPECT_EQ(in_bad.substr(0, t.str().size() + 6), t.str() + "/bad\xff/") << in_bad;
    EXPECT_EQ(in_bad.size(), t.str().size() + 6 + 36 + 4) << in_bad;
    EXPECT_TRUE(fs::is_directory(t.path() / "bad\xff"));
    EXPECT_TRUE(fs::is_empty(t.path() / "bad\xff"));
}

TEST(NewTempFilePath, ItsNamesAreRecognisedAndNoOthers) {
    mvtest::TempDir t;
    // Ties the recogniser to the generator: whatever extension is passed, none or one with a dot
    // inside, the resulting name must be accepted.
    for (const char* ext : {"tmp", "", "tar.gz"}) {
        const std::string p = fp::new_temp_file_path(t.str(), ext);
        EXPECT_TRUE(fp::is_new_temp_file_name(*fp::file_name_of(p))) << p;
    }
    // Each name but the last is close to a valid one and breaks a single rule, so a looser pattern
    // would let at least one through. The row with the underscore shows that the separators are
    // checked too.
    const char* others[] = {
        "9f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5",       // one digit short
        "9f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b.",     // a bare dot
        "9f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5bx",     // no dot before the extension
        "9F1C2A4E-5B6D-4E7F-8A9B-0C1D2E3F4A5B.tmp",  // upper case
        "9f1c2a4e-5b6d-3e7f-8a9b-0c1d2e3f4a5b.tmp",  // version 3
        "9f1c2a4e-5b6d-4e7f-7a9b-0c1d2e3f4a5b.tmp",  // not the RFC variant
        "9f1c2a4e_5b6d-4e7f-8a9b-0c1d2e3f4a5b.tmp",
        "notes.txt",
    };
    for (const char* name : others) EXPECT_FALSE(fp::is_new_temp_file_name(name)) << name;
}

// ---- home directory ---------------------------------------------------------

TEST(HomeDir, EnvironmentFirstThenUserDatabase) {
    {
        mvtest::ScopedEnv home("HOME", "/home/al");
        EXPECT_EQ(fp::home_dir(), std::optional<std::string>("/home/al"));
    }
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // HOME set to the empty string and HOME not set at all are treated alike: both fall back to
    // the user database entry of the current user.
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        mvtest::ScopedEnv home("HOME", value);
        EXPECT_EQ(fp::home_dir(), std::optional<std::string>(pw->pw_dir));
    }
}

struct TildeCase {
    std::string path, expected;
};

TEST(HomeForms, RelativeAtComponentBoundariesOnly) {
    mvtest::ScopedEnv home("HOME", "/home/al");
    // A shared prefix is not enough: "/home/al2" starts with the 8 bytes of the home folder, but
    // the next byte is neither a slash nor the end, so the path stays as it is. A path without its
    // leading slash is not under home either.
    const std::vector<TildeCase> cases = {
        {"/home/al/Documents/a.txt", "~/Documents/a.txt"},
        {"/home/al", "~"},
        {"/home/al/", "~/"},
        {"/home/al2", "/home/al2"},
        {"/home/alice/x", "/home/alice/x"},
        {"/tmp/x", "/tmp/x"},
        {"home/al/x", "home/al/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fp::get_relative_path_with_home_dir(c.path), c.expected) << c.path;
}

TEST(HomeForms, AbsoluteExpandsOnlyALeadingTildeSlash) {
    mvtest::ScopedEnv home("HOME", "/home/al");
    // A lone "~" is not expanded, so this is not a full inverse of the relative form: "/home/al"
    // shortens to "~", and "~" stays "~" on the way back. "~al" is not looked up as a user, and a
    // tilde further inside is an ordinary name.
    const std::vector<TildeCase> cases = {
        {"~/Documents/a.txt", "/home/al/Documents/a.txt"},
        {"~/", "/home/al/"},
        {"~", "~"},
        {"~al/x", "~al/x"},
        {"/tmp/~/x", "/tmp/~/x"},
        {"x/~/y", "x/~/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(fp::get_absolute_path_with_home_dir(c.path), c.expected) << c.path;
}

TEST(HomeForms, UnusualHomeTexts) {
    {
        // The trailing slash of HOME must not count as part of the folder. Otherwise "/home/al"
        // would not match, and the expansion would hold two slashes.
        mvtest::ScopedEnv home("HOME", "/home/al/");
        EXPECT_EQ(fp::get_relative_path_with_home_dir("/home/al/x"), "~/x");
        EXPECT_EQ(fp::get_relative_path_with_home_dir("/home/al"), "~");
        EXPECT_EQ(fp::get_absolute_path_with_home_dir("~/x"), "/home/al/x");
    }
    {
        // With the root as home, just "/" itself is shortened; "/etc/x" is not turned into
        // "~/etc/x", though it lies below. Expansion still works and gives "/x", not "//x".
        mvtest::ScopedEnv home("HOME", "/");
        EXPECT_EQ(fp::get_relative_path_with_home_dir("/"), "~");
        EXPECT_EQ(fp::get_relative_path_with_home_dir("/etc/x"), "/etc/x");
        EXPECT_EQ(fp::get_absolute_path_with_home_dir("~/x"), "/x");
    }
    {
        // A home whose name is not UTF-8 is compared by its bytes.
        mvtest::ScopedEnv home("HOME", "/home/\xff");
        EXPECT_EQ(fp::get_relative_path_with_home_dir("/home/\xff/x"), "~/x");
        // EF BF BD is what a lossy conversion would make of 0xFF. This path would wrongly match if
        // the home folder were converted to text before the comparison.
        EXPECT_EQ(fp::get_relative_path_with_home_dir("/home/\xEF\xBF\xBD/x"), "/home/\xEF\xBF\xBD/x");
        EXPECT_EQ(fp::get_absolute_path_with_home_dir("~/x"), "/home/\xff/x");
    }
}

// ---- get_all_extensions -----------------------------------------------------

struct ExtCase {
    std::string name;
    // Fills the fresh folder it is given and returns the paths to pass on, which need not exist.
    std::function<std::set<std::string>(const mvtest::TempDir&)> make;  // answers the selection
    std::string expected;                                                // joined()
};

TEST(GetAllExtensions, SelectionsAndMarkers) {
    // The markers sum up the selection: "/file" for one file and "/files" for more, "/dir" and
    // "/dirs" likewise for folders, and "/paths" when more than one path was selected, even if one
    // is missing. A slash cannot occur in a file name, so no extension can collide with a marker.
    // In the case with links, "d" and "dirlink" make two folders, "alias.wav" is the one file, and
    // the dangling link adds nothing.
    const std::vector<ExtCase> cases = {
        {"one file", [](auto& t) { return std::set<std::string>{t.write("A.JPG", "").string()}; }, "/file,jpg"},
        {"two files",
         [](auto& t) {
             return std::set<std::string>{t.write("a.jpg", "").string(), t.write("b.png", "").string()};
         },
         "/files,/paths,jpg,png"},
        {"folder of two files",
         [](auto& t) {
             t.write("d/x.TXT", "");
             t.write("d/y.txt", "");
             return std::set<std::string>{t.str() + "/d"};
         },
         "/dir,/files,txt"},
        {"empty folder", [](auto& t) { return std::set<std::string>{t.mkdir("d").string()}; }, "/dir"},
        {"folder holding a folder", [](auto& t) { t.mkdir("d/sub"); return std::set<std::string>{t.str() + "/d"}; },
         "/dirs"},
        {"missing path", [](auto& t) { return std::set<std::string>{t.str() + "/nothing"}; }, ""},
        {"empty selection", [](auto&) { return std::set<std::string>{}; }, ""},
        {"no extension, leading dot, double extension",
         [](auto& t) {
             t.write("d/README", "");
             t.write("d/.profile", "");
             t.write("d/a.tar.GZ", "");
             return std::set<std::string>{t.str() + "/d"};
         },
         "/dir,/files,gz"},
        {"missing path beside a file",
         [](auto& t) { return std::set<std::string>{t.str() + "/nothing", t.write("a.md", "").string()}; },
         "/file,/paths,md"},
        {"file and folder deep",
         [](auto& t) {
             t.write("d/a/b/c/deep.Rs", "");
             return std::set<std::string>{t.str() + "/d", t.write("top.c", "").string()};
         },
         "/dirs,/files,/paths,c,rs"},
        {"non-ASCII extension lower-cased",
         [](auto& t) { return std::set<std::string>{t.write("Ω.ÄÖ", "").string()}; }, "/file,äö"},
        {"file links followed, folder links not walked into, dangling skipped",
         [](auto& t) {
             t.write("real/inside.ogg", "");
             t.write("target.bin", "");
             t.mkdir("d");
             // A folder behind a link inside the selection is not part of it.
             fs::create_directory_symlink(t.path() / "real", t.path() / "d/dirlink");
             // A link's extension is its own name's, not its target's.
             fs::create_symlink(t.path() / "target.bin", t.path() / "d/alias.wav");
             fs::create_symlink(t.path() / "gone.mp3", t.path() / "d/dangling");
             return std::set<std::string>{t.str() + "/d"};
         },
         "/dirs,/file,wav"},
        {"link to a folder as the selection",
         [](auto& t) {
             t.write("real/x.py", "");
             fs::create_directory_symlink(t.path() / "real", t.path() / "link");
             return std::set<std::string>{t.str() + "/link"};
         },
         "/dir,/file,py"},
        // A name that is not UTF-8 gives its extension; an extension that is
        // not UTF-8 fits nothing and is left out, its file still counted.
        {"name that is not UTF-8",
         [](auto& t) {
             t.write("d/bad\xff.zip", "");
             t.write("d/caf\xe9.jpg", "");
             t.write("d/\xe9t\xe9/ok.rar", "");
             return std::set<std::string>{t.str() + "/d"};
         },
         "/dirs,/files,jpg,rar,zip"},
        {"extension that is not UTF-8",
         [](auto& t) {
             t.write("d/a.\xff", "");
             return std::set<std::string>{t.str() + "/d"};
         },
         "/dir,/file"},
        {"a selected file that is not UTF-8",
         [](auto& t) {
             t.write("caf\xe9.JPG", "");
             return std::set<std::string>{t.str() + "/caf\xe9.JPG"};
         },
         "/file,jpg"},
    };
    for (const auto& c : cases) {
        // A new folder per case keeps files from one selection out of the next. None of the cases
        // comes near the limit of 500 files.
        mvtest::TempDir t;
        const auto paths = c.make(t);
        EXPECT_EQ(joined(fp::get_all_extensions(paths, 500)), c.expected) << c.name;
    }
}

// Top-level paths f000.x ... f599.x; one name carries a marker extension.
std::set<std::string> numbered_files(const mvtest::TempDir& t, const std::string& sub, int n,
                                     const std::map<int, std::string>& special) {
    std::set<std::string> paths;
    for (int i = 0; i < n; ++i) {
        char name[32];
        // Zero padding makes the byte order of the names equal to their numeric order, which the
        // limit test depends on. The name ends in a dot, so the extension can be appended
        // directly.
        std::snprintf(name, sizeof name, "f%03d.", i);
        auto it = special.find(i);
        paths.insert(t.write(sub + "/" + name + (it == special.end() ? "x" : it->second), "").string());
    }
    return paths;
}

TEST(GetAllExtensions, WalkLimitIsTestedBetweenTopLevelPaths) {
    mvtest::TempDir t;
    // The set visits its paths in sorted order: f000 first, f599 last.
    const auto paths = numbered_files(t, "sel", 600, {{0, "first"}, {499, "last"}, {500, "late"}});
    // The count is compared with the limit before each path after the first. Files 0 to 499 bring
    // it to 500, so f500 and its "late" are not visited. A limit of 0 still shows "/files"
    // although one file was walked, so that marker does not depend on the walk limit.
    EXPECT_EQ(joined(fp::get_all_extensions(paths, 500)), "/files,/paths,first,last,x");
    EXPECT_EQ(joined(fp::get_all_extensions(paths, 600)), "/files,/paths,first,last,late,x");
    // The first path is always visited.
    EXPECT_EQ(joined(fp::get_all_extensions(paths, 0)), "/files,/paths,first");

    // One folder with 600 files is walked completely.
    numbered_files(t, "one", 600, {{0, "first"}, {599, "end"}});
    // The limit is not tested inside a folder, so the extension of file 599 is found in spite of
    // the limit of 500.
    EXPECT_EQ(joined(fp::get_all_extensions({t.str() + "/one"}, 500)), "/dir,/files,end,first,x");
}

TEST(GetAllExtensions, HandleAPathCountsEveryFile) {
    mvtest::TempDir t;
    t.write("d/a.txt", "");
    t.write("d/README", "");
    t.write("d/s/b.TXT", "");
    // Starts at 5 to show that the call adds to the counter rather than setting it. The three
    // files make 8: README counts without giving an extension, the folder "s" does not count, and
    // "TXT" merges with "txt". A missing path leaves both results alone.
    std::uint64_t count = 5;
    std::set<std::string> exts;
    fp::get_all_ext_handle_a_path(t.str() + "/d", count, exts);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(joined(exts), "txt");
    fp::get_all_ext_handle_a_path(t.str() + "/none", count, exts);
    EXPECT_EQ(count, 8u);
}

TEST(GetAllExtensions, StopsAtOneHundredExtensions) {
    mvtest::TempDir t;
    std::set<std::string> separate;
    for (int i = 0; i < 150; ++i) {
        const std::string ext = "e" + std::to_string(i);
        // Odd numbers go one level down, so the cap has to hold across a folder boundary and not
        // just within one listing. The names starting at f1000 below sort numerically.
        t.write("tree/" + std::string(i % 2 ? "sub/" : "") + "f." + ext, "");
        separate.insert(t.write("sep/f" + std::to_string(1000 + i) + "." + ext, "").string());
    }
    auto count_exts = [](const std::set<std::string>& s) {
        // Markers are told apart by their leading slash, so the cap is checked for extensions
        // alone.
        return std::count_if(s.begin(), s.end(), [](const std::string& e) { return e[0] != '/'; });
    };
    const auto tree = fp::get_all_extensions({t.str() + "/tree"}, 500);
    // Just the number is checked here: which hundred extensions come first depends on the order in
    // which the file system lists the tree.
    EXPECT_EQ(count_exts(tree), 100);
    EXPECT_TRUE(tree.count("/dirs") && tree.count("/files"));

    const auto sep = fp::get_all_extensions(separate, 500);
    EXPECT_EQ(count_exts(sep), 100);
    EXPECT_TRUE(sep.count("/paths") && sep.count("/files"));
    // The set is walked in sorted order, so the first hundred files are the ones.
    EXPECT_TRUE(sep.count("e99"));
    EXPECT_FALSE(sep.count("e100"));
}

TEST(GetAllExtensions, LinkCyclesEnd) {
    mvtest::TempDir t;
    t.write("r/a.txt", "");
    fs::create_directory_symlink(t.path() / "r", t.path() / "r/self");
    t.write("r/s/t/b.py", "");
    // The relative target is resolved from r/s/t, so this link leads back to "r" as well.
    fs::create_directory_symlink("../..", t.path() / "r/s/t/up");
    EXPECT_EQ(joined(fp::get_all_extensions({t.str() + "/r"}, 500)), "/dirs,/files,py,txt");
}

// Each of `levels` folders holds two links to the next: 2^levels ways down.
std::string make_link_ladder(const mvtest::TempDir& t, int levels) {
    for (int i = 0; i < levels; ++i) {
        t.mkdir("l" + std::to_string(i));
        // The targets do not exist yet at this point, which a symbolic link allows. The last pair
        // points to the folder that the write after the loop creates.
        fs::create_directory_symlink(t.path() / ("l" + std::to_string(i + 1)), t.path() / ("l" + std::to_string(i)) / "x");
        fs::create_directory_symlink(t.path() / ("l" + std::to_string(i + 1)), t.path() / ("l" + std::to_string(i)) / "y");
    }
    t.write("l" + std::to_string(levels) + "/end.bin", "");
    return t.str() + "/l0";
}

TEST(GetAllExtensions, LinkLaddersEndAtOnce) {
    mvtest::TempDir t;
    const std::string top = make_link_ladder(t, 40);
    const auto started = std::chrono::steady_clock::now();
    // The links are folders of the selection, but none is walked into.
    EXPECT_EQ(joined(fp::get_all_extensions({top}, 500)), "/dirs");
    // With 40 levels there are 2^40 ways down, about a trillion, so a walk that followed the links
    // could not finish within this time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(GetAllExtensions, UnreadableFolderEndsOnlyItsTopLevelPath) {
    mvtest::TempDir t;
    mvtest::open_to_others(t.path());
    t.write("p1/locked/hidden.doc", "");
    fs::permissions(t.path() / "p1/locked", fs::perms::none);
    const std::string p1 = t.str() + "/p1";
    const std::string p2 = t.write("z.png", "").string();
    const std::string locked = p1 + "/locked";

    // In get_all_extensions the locked folder ends the walk of p1, but p2 is still visited and
    // gives "png". The direct calls of get_all_ext_handle_a_path let the error out instead, both
    // for the locked folder and for its parent. The three results travel back as one string.
    const std::string got = mvtest::run_unprivileged([&] {
        std::string out = joined(fp::get_all_extensions({p1, p2}, 500));
        std::uint64_t count = 0;
        std::set<std::string> exts;
        out += " | " + error_of([&] { fp::get_all_ext_handle_a_path(locked, count, exts); });
        out += " | " + error_of([&] { fp::get_all_ext_handle_a_path(p1, count, exts); });
        return out;
    });
    // The locked folder still counts as a folder; its file is never seen.
    EXPECT_EQ(got, "/dirs,/file,/paths,png | Permission denied (os error 13) | Permission denied (os error 13)");
}

TEST(GetAllExtensions, LogsTheSelectionAtDebugLevel) {
    mvtest::TempDir t;
    logger::reset_for_testing();
    logger::LoggerConfig config;
    config.dir = t.path() / "logs";
    const int err_fd = ::open((t.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    config.stderr_fd = err_fd;
    logger::setup_logger(config, "dalvern::thelib::file_path=debug");
    const auto exts = fp::get_all_extensions({"/no/\"such\"", "/no/b"}, 500);
    // Resetting comes before the close, so that the logger does not keep a descriptor that is no
    // longer open.
    logger::reset_for_testing();
    ::close(err_fd);
    EXPECT_EQ(joined(exts), "/paths");
    // The paths appear in set order, and the quotes inside a path are escaped. Neither path
    // exists, but two were selected, hence "/paths" alone in the result above.
    EXPECT_EQ(mvtest::read_file(t.path() / "stderr.txt"),
              "DEBUG [dalvern::thelib::file_path] get_all_extensions for paths: "
              "{\"/no/\\\"such\\\"\", \"/no/b\"}. limit_walk_file: 500\n");
}

// ---- count_files_and_dirs ---------------------------------------------------

struct CountCase {
    std::string name;
    std::vector<std::string> rel;  // paths inside the fixture
    // The counts expected when the call returns, which can be lower than what the selection really
    // holds.
    std::uint64_t files, dirs;
};

TEST(CountFilesAndDirs, CountsAndStopsEarly) {
    mvtest::TempDir t;
    t.write("f1", "");
    t.write("f2", "");
    t.write("f3", "");
    t.mkdir("e1");
    t.mkdir("e2");
    t.mkdir("e3");
    t.mkdir("nest/s1");
    t.mkdir("nest/s2");
    t.mkdir("nest/s3");
    t.write("one/a.txt", "");
    // Counting ends once both numbers have reached 2, enough to tell one from several. In "files
    // then folders" that happens at e2, so e3 and f3 are not counted. In "folders only" the files
    // stay at 0, so the counting goes on through all 4 folders and the 3 inside "nest", making 7.
    const std::vector<CountCase> cases = {
        {"nothing", {}, 0, 0},
        {"missing", {"zzz"}, 0, 0},
        {"one file", {"f1"}, 1, 0},
        {"folder with a file", {"one"}, 1, 1},
        {"files then folders", {"f1", "f2", "e1", "e2", "e3", "f3"}, 2, 2},
        // Inside a folder: the listing stops at the first sub-folder.
        {"stop inside a folder", {"f1", "f2", "nest"}, 2, 2},
        {"folders only", {"e1", "e2", "e3", "nest"}, 0, 7},
    };
    for (const auto& c : cases) {
        std::vector<std::string> paths;
        for (const auto& r : c.rel) paths.push_back(t.str() + "/" + r);
        std::uint64_t files = 0, dirs = 0;
        count_files_and_dirs(paths, files, dirs);
        EXPECT_EQ(files, c.files) << c.name;
        EXPECT_EQ(dirs, c.dirs) << c.name;
    }
}

TEST(CountFilesAndDirs, StartsFromTheGivenCounts) {
    mvtest::TempDir t;
    const std::string f = t.write("a", "").string();
    // With both counts at 2 already, the test before the first path ends the call and the file is
    // not added. With 1 and 0 below, it is.
    std::uint64_t files = 2, dirs = 2;
    count_files_and_dirs(std::vector<std::string>{f}, files, dirs);
    EXPECT_EQ(files, 2u);
    std::uint64_t files1 = 1, dirs1 = 0;
    count_files_and_dirs(std::vector<std::string>{f}, files1, dirs1);
    EXPECT_EQ(files1, 2u);
}

TEST(CountFilesAndDirs, LinkCyclesAndLaddersEnd) {
    mvtest::TempDir t;
    t.mkdir("r");
    fs::create_directory_symlink(t.path() / "r", t.path() / "r/self");
    std::uint64_t files = 0, dirs = 0;
    // No file is ever found here, so the early stop cannot be what ends the walk. It ends because
    // links to folders are counted but not entered.
    count_files_and_dirs(std::vector<std::string>{t.str() + "/r"}, files, dirs);
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(dirs, 2u);  // r, and the link to it (not entered)

    mvtest::TempDir t2;
    const std::string top = make_link_ladder(t2, 40);
    files = dirs = 0;
    count_files_and_dirs(std::vector<std::string>{top}, files, dirs);
    EXPECT_EQ(files, 0u);  // the file at the bottom lies behind links only
    EXPECT_EQ(dirs, 3u);   // l0 and its two links
}

TEST(CountFilesAndDirs, UnreadableFolderIsCountedButNotListed) {
    mvtest::TempDir t;
    mvtest::open_to_others(t.path());
    t.write("locked/a", "");
    t.write("locked/b", "");
    fs::permissions(t.path() / "locked", fs::perms::none);
    const std::vector<std::string> paths = {t.str() + "/locked", t.write("c", "").string()};
    const std::string got = mvtest::run_unprivileged([&] {
        std::uint64_t files = 0, dirs = 0;
        count_files_and_dirs(paths, files, dirs);
        return std::to_string(files) + " " + std::to_string(dirs);
    });
    // The locked folder counts as one folder and its two files are not seen. The failure does not
    // end the call either, as the file "c" after it is still counted.
    EXPECT_EQ(got, "1 1");
}

}  // namespace
