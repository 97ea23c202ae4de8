/*
 * Checks the counting of folders, files, bytes and file types below a list of paths. Each test
 * builds a tree in a temporary folder, calls count_in_paths and compares the JSON answer, which
 * has one member per distinct path and a "total" over all of them. The helper counter builds the
 * expected member, so the cases only state numbers and types. Failures are compared by their exact
 * text, since one bad path gives an error and no partial answer. HOME is part of the input,
 * because it decides how the paths are written as keys.
 */
#include "thelib/file_count.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/unprivileged.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using namespace dalvern::thelib::file_count;

// Drops the counts and keeps only the error text, so a count that should have failed shows up as
// "<no error>".
std::string error_of(const std::vector<std::string>& paths) {
    try {
        count_in_paths(paths);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The number of types is taken from the size of quantities and not passed separately, so the two
// cannot disagree. A count without types passes Json::object() for both maps, as the answer holds
// empty objects there.
Json counter(std::uint64_t dirs, std::uint64_t files, std::uint64_t bytes, Json quantities, Json sizes) {
    return Json{{"dir_quantity", dirs},
                {"file_quantity", files},
                {"file_size_sum", bytes},
                {"file_type_quantity", quantities.size()},
                {"file_quantity_of_types", quantities},
                {"file_size_of_types", sizes}};
}

class FileCount : public ::testing::Test {
protected:
    // With a HOME that is no parent of the test folder, paths are not shortened and the keys stay
    // the full paths that the tests pass in.
    FileCount() : home_("HOME", "/nonexistent-home-for-tests") {}
    std::string path(const std::string& rel) const { return (dir_.path() / rel).string(); }
    mvtest::TempDir dir_;
    mvtest::ScopedEnv home_;
};

TEST_F(FileCount, CountsOneFileOneFolderAndTheirTypes) {
    dir_.write("a.txt", "0123456789");
    dir_.mkdir("empty");
    dir_.write("mixed/a.JPG", "12");
    dir_.write("mixed/b.jpg", "345");
    dir_.write("mixed/README", "6789");
    dir_.write("mixed/.hidden", "0");
    dir_.write("mixed/sub/c.tar.gz", "12345");

    struct Case {
        std::string rel;
        Json expected;
    };
    // In mixed, the folder itself and sub make 2 folders, and the files have 2 + 3 + 4 + 1 + 5 =
    // 15 bytes. Types keep their case, so JPG and jpg are counted apart. README and .hidden have
    // no type and share the empty key with 4 + 1 = 5 bytes, and c.tar.gz counts as gz only.
    const Case cases[] = {
        {"a.txt", counter(0, 1, 10, {{"txt", 1}}, {{"txt", 10}})},
        {"empty", counter(1, 0, 0, Json::object(), Json::object())},
        {"mixed", counter(2, 5, 15, {{"JPG", 1}, {"jpg", 1}, {"", 2}, {"gz", 1}},
                          {{"JPG", 2}, {"jpg", 3}, {"", 5}, {"gz", 5}})},
    };
    for (const auto& c : cases) {
        const Json answer = count_in_paths({path(c.rel)});
        // With a single path the total equals that path's own counter.
        EXPECT_EQ(answer, Json({{path(c.rel), c.expected}, {"total", c.expected}})) << c.rel;
    }
}

TEST_F(FileCount, TotalSumsThePathsAndTheirTypes) {
    dir_.write("d/a.png", "1");
    dir_.write("d/b.png", "22");
    dir_.write("c.png", "333");
    const Json answer = count_in_paths({path("d"), path("c.png")});
    EXPECT_EQ(answer["total"], counter(1, 3, 6, {{"png", 3}}, {{"png", 6}}));
    // The three members are the two paths and the total.
    EXPECT_EQ(answer.size(), 3u);

    // The same path twice: one member, counted twice in the total.
    const Json twice = count_in_paths({path("c.png"), path("c.png")});
    EXPECT_EQ(twice.size(), 2u);
    // An object holds a key once, so the repeated path gives one member, yet its 3 bytes are added
    // twice: 3 + 3 = 6.
    EXPECT_EQ(twice["total"], counter(0, 2, 6, {{"png", 2}}, {{"png", 6}}));

    // No paths is not an error: the answer is a total of zeros.
    EXPECT_EQ(count_in_paths({}), Json({{"total", counter(0, 0, 0, Json::object(), Json::object())}}));
}

TEST_F(FileCount, AnyUnreadablePathFailsTheWholeCount) {
    dir_.write("ok.txt", "x");
    // The good path comes first, so its count is already possible when the second one fails; still
    // no partial answer is given.
    EXPECT_EQ(error_of({path("ok.txt"), path("missing")}), "No such file or directory (os error 2)");
    // A counted path that is a pipe is neither a file nor a listable directory;
    // a counted path that is a dangling link is missing.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(error_of({path("ok.txt"), path("pipe")}), "Not a directory (os error 20)");
    fs::create_symlink(path("nowhere"), path("dangling"));
    EXPECT_EQ(error_of({path("dangling")}), "No such file or directory (os error 2)");
}

// Makes a Unix domain socket's file at `at`; false when it cannot be made.
bool make_socket(const std::string& at) {
    sockaddr_un addr{};
    // sun_path is a short array of fixed size. The >= keeps room for the closing zero byte that
    // the copy below includes.
    if (at.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // bind is what creates the file, and closing the descriptor does not remove it, so the entry
    // stays for the test.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// Inside a counted folder odd entries are skipped without an error, whereas the same kinds of
// entry fail the count when they are the counted path itself.
TEST_F(FileCount, EntriesNeitherFileNorFolderAreLeftOut) {
    dir_.write("outside/o.txt", "outside");
    struct Case {
        const char* what;
        // Makes the odd entries inside the counted folder `at`, which already
        // holds a.txt of 3 bytes.
        std::function<void(const std::string& at)> make;
        Json expected;
    };
    // The result when the odd entry adds nothing: the folder itself and a.txt with its 3 bytes.
    const Json one_file = counter(1, 1, 3, {{"txt", 1}}, {{"txt", 3}});
    // A link to a file takes its type from the link's own name and its size from the target, so
    // link.bin adds a bin of 3 bytes. In the last row the folders are the counted one, sub, deep
    // and the link out, which makes 4. The files are a.txt, b.md and again.txt, with 3 + 5 + 3 =
    // 11 bytes.
    const Case cases[] = {
        {"a dangling link", [](const std::string& at) { fs::create_symlink(at + "/nowhere", at + "/broken"); },
         one_file},
        {"a link through a file",  // a file stands where its target needs a folder
         [](const std::string& at) { fs::create_symlink(at + "/a.txt/x", at + "/broken"); }, one_file},
        {"a loop of two links",
         [](const std::string& at) {
             // The targets are relative, so each is looked up in the folder of its link: loop1
             // leads to loop2 and back, and never to a file.
             fs::create_symlink("loop2", at + "/loop1");
             fs::create_symlink("loop1", at + "/loop2");
         },
         one_file},
        {"a link to itself", [](const std::string& at) { fs::create_symlink("self", at + "/self"); }, one_file},
        {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo((at + "/pipe").c_str(), 0600), 0); }, one_file},
        {"a socket", [](const std::string& at) { ASSERT_TRUE(make_socket(at + "/sock")); }, one_file},
        {"a link to a device", [](const std::string& at) { fs::create_symlink("/dev/null", at + "/null"); },
         one_file},
        {"a link to a file, counted as a file of its target's size",
         [](const std::string& at) { fs::create_symlink(at + "/a.txt", at + "/link.bin"); },
         counter(1, 2, 6, {{"txt", 1}, {"bin", 1}}, {{"txt", 3}, {"bin", 3}})},
        {"a link to a folder, counted as a folder and not entered",
         [this](const std::string& at) { fs::create_directory_symlink(path("outside"), at + "/out"); },
         counter(2, 1, 3, {{"txt", 1}}, {{"txt", 3}})},
        {"all of them in nested folders",
         [this](const std::string& at) {
             // dir_ takes relative paths, so the row's folder name is cut out of the absolute path
             // at.
             dir_.write(fs::path(at).filename().string() + "/sub/deep/b.md", "12345");
             fs::create_symlink(at + "/nowhere", at + "/sub/broken");
             fs::create_symlink("loop", at + "/sub/deep/loop");
             ASSERT_EQ(::mkfifo((at + "/sub/pipe").c_str(), 0600), 0);
             ASSERT_TRUE(make_socket(at + "/sub/deep/sock"));
             // The target is taken from the folder deep, two levels below the counted folder, and
             // so reaches its a.txt.
             fs::create_symlink("../../a.txt", at + "/sub/deep/again.txt");
             fs::create_directory_symlink(path("outside"), at + "/sub/out");
         },
         counter(4, 3, 11, {{"txt", 2}, {"md", 1}}, {{"txt", 6}, {"md", 5}})},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string rel = "c" + std::to_string(n++);
        dir_.write(rel + "/a.txt", "abc");
        const std::string at = path(rel);
        c.make(at);
        Json got;
        // An error becomes the compared value, so the message appears in the failure and the
        // remaining rows still run.
        try {
            got = count_in_paths({at})["total"];
        } catch (const dalvern::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(FileCount, LinksAreFollowedAndCyclesEnd) {
    // The target lies outside the counted tree, so its 100 bytes can only come in through the
    // link.
    dir_.write("target/big.bin", std::string(100, 'x'));
    dir_.mkdir("tree");
    fs::create_symlink(path("target/big.bin"), path("tree/link.bin"));
    fs::create_symlink(path("tree"), path("tree/loop"));
    Json answer = count_in_paths({path("tree")});
    // The link to a file counts as a file of the target's size; the loop back to
    // the tree is seen as a directory but not walked again.
    EXPECT_EQ(answer["total"], counter(2, 1, 100, {{"bin", 1}}, {{"bin", 100}}));
}

// Folders may be listed in parallel, so this checks that no folder is lost or counted twice and
// that the sums agree with a plain count made while writing.
TEST_F(FileCount, WideTreesAreCountedExactlyOnce) {
    // Enough folders for several to be listed at the same time.
    std::uint64_t files = 0, bytes = 0;
    for (int d = 0; d < 40; ++d) {
        for (int s = 0; s < 3; ++s) {
            // Folder d holds d % 5 + 1 files in each of its three subfolders, with sizes 1, 2, 3
            // and so on. Over 40 folders that is 360 files with 840 bytes.
            for (int f = 0; f <= d % 5; ++f) {
                const std::string content(static_cast<std::size_t>(f + 1), 'x');
                dir_.write("wide/d" + std::to_string(d) + "/s" + std::to_string(s) + "/f" + std::to_string(f) +
                               (f % 2 ? ".a" : ".b"),
                           content);
                ++files;
                bytes += content.size();
            }
        }
    }
    fs::create_directory_symlink(path("wide"), path("wide/d7/s1/up"));  // a cycle
    fs::create_directory_symlink(path("wide/d3"), path("wide/d9/again"));  // a second way in
    const Json total = count_in_paths({path("wide")})["total"];
    // The root, 40 folders and 120 subfolders make 161. The two links add 2 as folders, but are
    // not entered, so the files behind them are not counted again.
    EXPECT_EQ(total["dir_quantity"], 1 + 40 + 40 * 3 + 2);
    EXPECT_EQ(total["file_quantity"], files);
    EXPECT_EQ(total["file_size_sum"], bytes);
    EXPECT_EQ(total["file_type_quantity"], 2);

    // Odd entries deep inside change nothing; one unreadable folder deep inside
    // fails the whole count.
    fs::create_symlink(path("nowhere"), path("wide/d31/s2/broken"));
    ASSERT_EQ(::mkfifo(path("wide/d17/pipe").c_str(), 0600), 0);
    // The result must equal the one taken before the broken link and the pipe were added.
    EXPECT_EQ(count_in_paths({path("wide")})["total"], total);
    mvtest::open_to_others(dir_.path());
    fs::permissions(path("wide/d23/s0"), fs::perms::none);
    // Root may list a folder whatever its permission bits say, so this count has to run without
    // those rights.
    EXPECT_EQ(mvtest::run_unprivileged([&] { return error_of({path("wide")}); }), "Permission denied (os error 13)");
}

TEST_F(FileCount, KeysUseTheHomeFormAndTotalWins) {
    // This replaces the fixture's HOME for the rest of the test, so that the counted folder lies
    // below it and its key is shortened to start with ~.
    mvtest::ScopedEnv home("HOME", dir_.str());
    dir_.write("Docs/a.md", "abc");
    const Json answer = count_in_paths({path("Docs")});
    EXPECT_TRUE(answer.contains("~/Docs")) << answer;

    // A relative path named "total" is replaced by the total.
    dir_.write("total/x.md", "1");
    const auto old = fs::current_path();
    fs::current_path(dir_.path());
    // Relative paths are used as keys unchanged, so the path "total" collides with the sum's own
    // key.
    const Json replaced = count_in_paths({"total", "Docs"});
    fs::current_path(old);
    EXPECT_EQ(replaced.size(), 2u);
    // The value 2 proves that the sum is kept: the folder's own counter would have 1. Its file is
    // still part of that sum.
    EXPECT_EQ(replaced["total"]["file_quantity"], 2);
    EXPECT_EQ(replaced["Docs"]["file_quantity"], 1);
}

}  // namespace
