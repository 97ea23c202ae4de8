// A full disk, on a small tmpfs that the test mounts (as root; skipped with the
// reason when no tmpfs can be mounted): split, join and copy name the path they
// were writing and leave nothing half-made behind (a split keeps the earlier
// set whole); ExifTool's "Error writing output file" says that the disk is full.
#include "commands/command_router.h"
#include "functions/tool/read.h"
#include "support/test_support.h"
#include "thelib/exiftool.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::commands::command_router::route;
using dalvern::functions::tool::read::TOOL_FUNCTIONS;

// The error text of a command, or "<no error>".
std::string error_of(const std::string& command, const Json& params) {
    return mvtest::error_of([&] { route(command, params); });
}
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

std::string full(const std::string& path) { return "No space left on device while writing '" + path + "' (os error 28)"; }

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = tmp_.path() / "disk";
        fs::create_directory(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << "); the test needs root";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    std::string on_disk(const std::string& rel) const { return (disk_ / rel).string(); }

    // Fills the disk to its last byte.
    void fill() const {
        const int fd = ::open(on_disk(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

    // Everything on the disk but the filler.
    std::vector<std::string> left_on_disk() const {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(disk_); it != fs::recursive_directory_iterator(); ++it)
            if (it->path().filename() != ".filler") names.push_back(it->path().lexically_relative(disk_).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    mvtest::TempDir tmp_;
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(FullDisk, SplitNamesThePartItWasWritingAndKeepsTheEarlierSet) {
    // An earlier set of a small file fits; the split of a large one over it does not.
    const std::string small = random_bytes(100000, 1);
    tmp_.write("in/movie.bin", small);
    const Json split{{"input_file", (tmp_.path() / "in/movie.bin").string()},
                     {"chunk_size", 65536},
                     {"output_dir", on_disk("parts")}};
    route("file.binary.split", split);
    fill();
    tmp_.write("in/movie.bin", random_bytes(400000, 2));
    EXPECT_EQ(error_of("file.binary.split", split), full(on_disk("parts/movie.bin.001")));
    EXPECT_EQ(left_on_disk(), (std::vector<std::string>{"parts", "parts/movie.bin.001", "parts/movie.bin.002"}));
    route("file.binary.join", {{"input_file", on_disk("parts/movie.bin.001")}, {"output_file", (tmp_.path() / "j").string()}});
    EXPECT_TRUE(mvtest::read_file(tmp_.path() / "j") == small);
}

TEST_F(FullDisk, JoinAndCopyNameTheFileTheyWereWritingAndLeaveNothing) {
    tmp_.write("set/a.bin.001", random_bytes(65536, 3));
    tmp_.write("set/a.bin.002", random_bytes(1000, 4));
    tmp_.write("big.bin", random_bytes(300000, 5));
    fs::create_directory(on_disk("out"));
    fill();
    EXPECT_EQ(error_of("file.binary.join",
                       {{"input_file", (tmp_.path() / "set/a.bin.001").string()}, {"output_file", on_disk("out/a.bin")}}),
              full(on_disk("out/a.bin")));
    EXPECT_EQ(error_of("file.copy", {{"input_file", (tmp_.path() / "big.bin").string()},
                                     {"output_file", on_disk("out/big.bin")}}),
              full(on_disk("out/big.bin")));
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{"out"});
}

TEST_F(FullDisk, ExifToolsWriteErrorSaysTheDiskIsFull) {
    if (::access("/usr/bin/exiftool", X_OK) != 0) GTEST_SKIP() << "exiftool is not installed";
    dalvern::functions::tool::structures::ToolFunction tool;
    tool.name = dalvern::thelib::exiftool::kToolId;
    tool.func_type = "tool.exe";
    tool.bin_path = "/usr/bin/exiftool";
    tool.bin_version_args = {"-ver"};
    TOOL_FUNCTIONS().lock()->insert_or_assign(tool.name, tool);
    fs::copy_file(fs::path(MV_TEST_SOURCE_DIR) / "fixtures/exif/date.jpg", on_disk("photo.jpg"));
    fill();

    const std::string clean = on_disk("photo-clean.jpg");
    const std::string error = error_of(tool.name, {{"arguments", {"-q", "-all=", "-o", clean, "--", on_disk("photo.jpg")}}});
    EXPECT_EQ(error, "The disk is full: ExifTool could not write '" + clean + "' (0 bytes free in '" +
                         disk_.string() + "')");
    const std::string in_place =
        error_of(tool.name, {{"arguments", {"-q", "-all=", "-overwrite_original", "--", on_disk("photo.jpg")}}});
    EXPECT_EQ(in_place, "The disk is full: ExifTool could not write '" + on_disk("photo.jpg") + "' (0 bytes free in '" +
                            disk_.string() + "')");
    // Its other failures pass through as they are.
    EXPECT_EQ(error_of(tool.name, {{"arguments", {"-q", "-all=", "--", on_disk("missing.jpg")}}}),
              "Error: File not found - " + on_disk("missing.jpg"));
    TOOL_FUNCTIONS().lock()->erase(tool.name);
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{"photo.jpg"});
}

}  // namespace
