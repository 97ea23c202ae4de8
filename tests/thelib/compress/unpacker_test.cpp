/*
 * Checks what unpacking does to files that already exist, and what remains when a run fails or is
 * killed. in_every_mode repeats a test body under each write mode by setting global unpack
 * settings for one scope, with a fresh folder each time. The tests lay out files, links and
 * leftovers, unpack over them and compare the whole folder tree, and in one case inode numbers,
 * with what was there before. The last test runs a separate program under strace and kills it in
 * the middle of writing.
 */
#include "thelib/compress.h"

#include "thelib/base/error.h"
#include "thelib/compress/unzip_support.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ziptest;

// ---- replacing what was there --------------------------------------------------------------

// The ways a run may write and replace files, each set for one scope.
struct Mode {
    const char* name;
    // The first value is true in the synced rows, the second is true in the rows with named files.
    dalvern::thelib::compress::UnpackTestSettings settings;
};
const Mode kModes[] = {
    {"unnamed temporary files", {std::nullopt, false}},
    {"unnamed, synced before replacing", {true, false}},
    {"named temporary files", {false, true}},
    {"named, synced before replacing", {true, true}},
};

// The settings are global to the process, and the destructor puts back the defaults, not the
// values found at the start. Scopes must therefore not be nested: the end of an inner one would
// also end the outer one's mode.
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
        // A failed ASSERT inside body returns from body only, so the remaining modes still run.
        body(tmp, tmp.path() / "out");
    }
}

struct stat stat_of(const fs::path& p) {
    // lstat reports on the name itself and not on a link's target. A failure is recorded without
    // stopping the test, and the caller then gets a zeroed struct.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(ZipReplace, WhatWasThereIsReplacedWholeOrWrittenThroughItsLinks) {
    in_every_mode([](const TempDir& tmp, const fs::path& out) {
        const fs::path plain = tmp.write("out/plain.txt", "old plain, longer than the new content");
        // 0750 is not what a newly created file would normally get, so finding it afterwards shows
        // that the mode was carried over.
        ASSERT_EQ(::chmod(plain.c_str(), 0750), 0);
        const fs::path linked = tmp.write("out/linked.txt", "old linked");
        // The second name lies outside the output folder. Swapping in a new file under linked.txt
        // would leave this name on the old content.
        fs::create_hard_link(linked, tmp.path() / "other-name.txt");
        ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0644), 0);  // opening it for writing would block
        tmp.write("out/sub/deep.txt", "old deep");
        // The inode numbers are taken before unpacking; afterwards they tell a swapped file from
        // one that was rewritten.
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
        // The checksum is wrong but the 100000 bytes decode well, so the failure comes only after
        // the whole entry has been read.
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
            // rfind with position 0 finds a match only at the start, so this checks the beginning
            // of the message and leaves the cause after it open.
            EXPECT_EQ(err.rfind("Failed to copy file " + debug_str((out / e.name).string()) + ": ", 0), 0u) << err;
        }
        // ok.txt, made by the failed runs, is taken back with them.
        EXPECT_EQ(tree(out), (std::vector<std::string>{"f.txt=precious", "g.txt=also precious"}));
    });
}

TEST(ZipReplace, LeftoversOfAnInterruptedRunAreRemoved) {
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    // A leftover is recognised by twelve lowercase hex digits between the fixed prefix and .tmp.
    // The next two names break that rule, by upper case and by other letters, and must survive.
    tmp.write("out/.merrowvane-unzip-0123456789ab.tmp", "left by a killed run");
    tmp.write("out/.merrowvane-unzip-0123456789AB.tmp", "not a name of ours");
    tmp.write("out/.merrowvane-unzip-notours.tmp", "not a name of ours");
    tmp.write("out/sub/.merrowvane-unzip-aaaaaaaaaaaa.tmp", "in a folder this run does not write to");
    tmp.write("victim.txt", "precious");
    // The name fits the pattern, but it is a link and not a regular file: it stays, and so does
    // its target.
    fs::create_symlink("../victim.txt", out / ".merrowvane-unzip-bbbbbbbbbbbb.tmp");
    const std::string zip = write_zip(tmp, Builder().file("a.txt", "a"));
    unzip_to(zip, out.string());
    EXPECT_EQ(tree(out), (std::vector<std::string>{".merrowvane-unzip-0123456789AB.tmp=not a name of ours",
                                                   ".merrowvane-unzip-bbbbbbbbbbbb.tmp -> ../victim.txt",
                                                   ".merrowvane-unzip-notours.tmp=not a name of ours", "a.txt=a", "sub/",
                                                   "sub/.merrowvane-unzip-aaaaaaaaaaaa.tmp=in a folder this run does not write to"}));
    EXPECT_EQ(read_file(tmp.path() / "victim.txt"), "precious");
}

// A run killed while it replaces a file leaves the new one under a temporary
// name beside the old, in whatever folder that was; the next run removes them
// in every folder it writes to, at any depth.
TEST(ZipReplace, LeftoversOfAnInterruptedRunAreRemovedInSubfolders) {
    in_every_mode([](const TempDir& tmp, const fs::path& out) {
        const std::vector<std::string> left = {"d/.merrowvane-unzip-00000000000a.tmp",
                                               "d/e/.merrowvane-unzip-00000000000b.tmp",
                                               "d/e/f/.merrowvane-unzip-00000000000c.tmp",
                                               "g/.merrowvane-unzip-00000000000d.tmp"};
        for (const std::string& rel : left) tmp.write("out/" + rel, "left by a killed run");
        tmp.write("out/d/.merrowvane-unzip-notours.tmp", "not a name of ours");
        tmp.write("out/d/e/f/y.txt", "old y");
        // The folder d/e receives no file of its own and is only passed on the way to d/e/f, and
        // g/ comes from a folder entry. Leftovers in both must go too.
        const Builder archive = Builder().file("d/x.txt", "x").file("d/e/f/y.txt", "y", 8).dir("g/");
        // The leftovers are written once, before the loop. The second run meets a folder without
        // them, replaces the files of the first and must end with the same tree.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const std::string zip = write_zip(tmp, archive);
            unzip_to(zip, out.string());
            EXPECT_EQ(tree(out), (std::vector<std::string>{"d/", "d/.merrowvane-unzip-notours.tmp=not a name of ours",
                                                           "d/e/", "d/e/f/", "d/e/f/y.txt=y", "d/x.txt=x", "g/"}));
        }
    });
}

TEST(ZipInterrupted, AKillInTheMiddleOfAnEntryKeepsWhatWasThere) {
    // The harness is killed at the second write of a worker, halfway through an
    // entry of three pieces; what the folder held before must be all it holds.
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir tmp;
    Builder b;
    // Six entries of 3 MiB, of which the first three get an older 1 MiB file in the output folder.
    // The killed run may neither alter those nor leave f3 to f5 behind under their own names.
    for (int i = 0; i < 6; ++i) b.file("f" + std::to_string(i) + ".bin", std::string(3u << 20, static_cast<char>('A' + i)));
    const std::string zip = write_zip(tmp, b);
    const fs::path out = tmp.path() / "out";
    for (int i = 0; i < 3; ++i) tmp.write("out/f" + std::to_string(i) + ".bin", std::string(1u << 20, 'o'));
    const std::vector<std::string> before = tree(out);

    // Points the data folder of the program started below into the temporary folder, away from the
    // user's own.
    mvtest::ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    const std::string params =
        dalvern::thelib::json::to_string(dalvern::Json{{"input_file", zip}, {"output_dir", out.string()}});
    // With -f strace follows the threads too, and the injection sends SIGKILL on the second
    // pwrite64. The test depends on the program writing through that system call.
    const auto run = dalvern::thelib::shell::run_program(
        "strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGKILL:when=2",
                   harness.string(), "file_function_command_invoke", "zip.unzip_file", params},
        std::chrono::seconds(60));
    // The kill can show up as the signal that ended strace or as exit code 128 + 9 = 137. Any
    // other ending means the kill never happened, and the tree comparison would prove nothing.
    ASSERT_TRUE(run.term_signal == SIGKILL || run.exit_code == 128 + SIGKILL)
        << "not killed: " << run.exit_code << " " << run.stderr_text;
    EXPECT_TRUE(tree(out) == before);
}

}  // namespace
