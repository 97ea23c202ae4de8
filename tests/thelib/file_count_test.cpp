#include "thelib/file_count.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using namespace dalvern::thelib::file_count;

std::string error_of(const std::vector<std::string>& paths) {
    try {
        count_in_paths(paths);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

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
    const Case cases[] = {
        {"a.txt", counter(0, 1, 10, {{"txt", 1}}, {{"txt", 10}})},
        {"empty", counter(1, 0, 0, Json::object(), Json::object())},
        {"mixed", counter(2, 5, 15, {{"JPG", 1}, {"jpg", 1}, {"", 2}, {"gz", 1}},
                          {{"JPG", 2}, {"jpg", 3}, {"", 5}, {"gz", 5}})},
    };
    for (const auto& c : cases) {
        const Json answer = count_in_paths({path(c.rel)});
        EXPECT_EQ(answer, Json({{path(c.rel), c.expected}, {"total", c.expected}})) << c.rel;
    }
}

TEST_F(FileCount, TotalSumsThePathsAndTheirTypes) {
    dir_.write("d/a.png", "1");
    dir_.write("d/b.png", "22");
    dir_.write("c.png", "333");
    const Json answer = count_in_paths({path("d"), path("c.png")});
    EXPECT_EQ(answer["total"], counter(1, 3, 6, {{"png", 3}}, {{"png", 6}}));
    EXPECT_EQ(answer.size(), 3u);

    // The same path twice: one member, counted twice in the total.
    const Json twice = count_in_paths({path("c.png"), path("c.png")});
    EXPECT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice["total"], counter(0, 2, 6, {{"png", 2}}, {{"png", 6}}));

    EXPECT_EQ(count_in_paths({}), Json({{"total", counter(0, 0, 0, Json::object(), Json::object())}}));
}

TEST_F(FileCount, AnyUnreadablePathFailsTheWholeCount) {
    dir_.write("ok.txt", "x");
    EXPECT_EQ(error_of({path("ok.txt"), path("missing")}), "No such file or directory (os error 2)");
    // A pipe is neither a file nor a listable directory.
    dir_.mkdir("with-pipe");
    ASSERT_EQ(::mkfifo(path("with-pipe/p").c_str(), 0600), 0);
    EXPECT_EQ(error_of({path("with-pipe")}), "Not a directory (os error 20)");
    // A dangling link inside a folder fails like a missing path.
    dir_.mkdir("dangling");
    fs::create_symlink(path("nowhere"), path("dangling/link"));
    EXPECT_EQ(error_of({path("dangling")}), "No such file or directory (os error 2)");
}

TEST_F(FileCount, LinksAreFollowedAndCyclesEnd) {
    dir_.write("target/big.bin", std::string(100, 'x'));
    dir_.mkdir("tree");
    fs::create_symlink(path("target/big.bin"), path("tree/link.bin"));
    fs::create_symlink(path("tree"), path("tree/loop"));
    Json answer = count_in_paths({path("tree")});
    // The link to a file counts as a file of the target's size; the loop back to
    // the tree is seen as a directory but not walked again.
    EXPECT_EQ(answer["total"], counter(2, 1, 100, {{"bin", 1}}, {{"bin", 100}}));
}

TEST_F(FileCount, WideTreesAreCountedExactlyOnce) {
    // Enough folders for several to be listed at the same time.
    std::uint64_t files = 0, bytes = 0;
    for (int d = 0; d < 40; ++d) {
        for (int s = 0; s < 3; ++s) {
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
    EXPECT_EQ(total["dir_quantity"], 1 + 40 + 40 * 3 + 2);
    EXPECT_EQ(total["file_quantity"], files);
    EXPECT_EQ(total["file_size_sum"], bytes);
    EXPECT_EQ(total["file_type_quantity"], 2);

    // One bad entry deep inside fails the whole count.
    fs::create_symlink(path("nowhere"), path("wide/d31/s2/broken"));
    EXPECT_EQ(error_of({path("wide")}), "No such file or directory (os error 2)");
}

TEST_F(FileCount, KeysUseTheHomeFormAndTotalWins) {
    mvtest::ScopedEnv home("HOME", dir_.str());
    dir_.write("Docs/a.md", "abc");
    const Json answer = count_in_paths({path("Docs")});
    EXPECT_TRUE(answer.contains("~/Docs")) << answer;

    // A relative path named "total" is replaced by the total.
    dir_.write("total/x.md", "1");
    const auto old = fs::current_path();
    fs::current_path(dir_.path());
    const Json replaced = count_in_paths({"total", "Docs"});
    fs::current_path(old);
    EXPECT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced["total"]["file_quantity"], 2);
    EXPECT_EQ(replaced["Docs"]["file_quantity"], 1);
}

}  // namespace
