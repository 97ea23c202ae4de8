/*
 * Drives the file commands through route with JSON parameters, then checks the result fields, the
 * exact error texts and what is left on disk. FileCmd gives each test a temporary folder and
 * helpers to fill it; CrossDevice adds a second folder on another file system, where a plain
 * rename cannot work and the move has to copy. Most tests are tables: every row is sent through
 * route or error_of, and rows that change the disk set their files up again first. The Base64
 * tests call the encoder and decoder directly. Some tests skip themselves when the machine lacks a
 * needed right or a second file system.
 */
#include "commands/file_cmd.h"

#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/unprivileged.h"
#include "thelib/base/error.h"
#include "thelib/log/logger.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::CommandResult;
using dalvern::Json;
using dalvern::commands::command_router::route;
using Strings = std::vector<std::string>;

// Runs a command for its failure and gives back the message. The result of a success is dropped,
// but its effects on disk stay, so callers can check both. Only dalvern::Error is caught: another
// exception type escapes and fails the test.
std::string error_of(const std::string& command, const Json& params) {
    try {
        route(command, params);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Lists one level only, files and folders alike. The iterator gives no fixed order, so the names
// are sorted to make them comparable with a literal list. A folder that does not exist throws.
Strings names_in(const fs::path& dir) {
    Strings names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links and keeps the setuid, setgid and sticky bits beside the nine permission bits. A
// path that cannot be examined gives 0, which differs from the nonzero modes the tests expect.
mode_t mode_of(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A new fixture object is built for every test, so tests share no files and can reuse names such
// as in.txt.
class FileCmd : public ::testing::Test {
protected:
    // Builds a name without creating anything. The argument has to be relative: joining an
    // absolute path would drop the temporary folder from the result.
    std::string path(const std::string& rel) const { return (dir_.path() / rel).string(); }
    // Tests pass nested names such as locked/in.txt without making the folder first, so they
    // depend on the parent folders being created here.
    std::string write(const std::string& rel, const std::string& content) const {
        return dir_.write(rel, content).string();
    }
    mvtest::TempDir dir_;
};

TEST_F(FileCmd, InputAndOutputParametersUseTheAliasMessages) {
    struct Case {
        const char* command;
        Json params;
        const char* message;
    };
    // A null input_file counts as absent, so the next name, input_path, is looked at and blamed
    // for its number. The message carries the name that was actually given, and an array in place
    // of an object reads as having no parameters. The file "a" does not exist, yet the missing
    // output is what gets reported: parameters are checked before the disk is touched.
    const Case cases[] = {
        {"file.hash", Json::object(), "Missing parameter: input_file"},
        {"file.hash", {{"input_file", ""}}, "Missing value for parameter: input_file"},
        {"file.read", {{"input_file", nullptr}, {"input_path", 3}}, "Invalid parameter: input_path"},
        {"file.write", {{"content", "x"}}, "Missing parameter: output_file"},
        {"file.copy", {{"input_file", "a"}}, "Missing parameter: output_file"},
        {"file.rename", {{"input_path", "a"}, {"output_path", ""}}, "Missing value for parameter: output_path"},
        {"file.binary.split", {{"input_file", "a"}}, "Missing parameter: output_dir"},
        {"file.get_name", Json::array(), "Missing parameter: input_file"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.params), c.message) << c.command << c.params;
}

// ---- rename and copy -------------------------------------------------------------

TEST_F(FileCmd, RenameMovesAndCreatesTheMissingParentFolders) {
    // The first round moves in.txt away, so it is written anew each time. The command name is part
    // of the output path, which makes the parent folders missing in the second round too.
    for (const char* command : {"file.rename", "path.rename"}) {
        const auto in = write("in.txt", "content");
        const auto out = path(std::string(command) + "/x/y/z/out.txt");
        const CommandResult r = route(command, {{"input_file", in}, {"output_file", out}});
        EXPECT_EQ(r.output_paths, Strings{out});
        EXPECT_EQ(r.status, "ok");
        EXPECT_FALSE(fs::exists(in));
        EXPECT_EQ(mvtest::read_file(out), "content");
    }
    // Folders move too, and an existing file is replaced.
    write("d/inner.txt", "i");
    write("target.txt", "old");
    route("file.rename", {{"input_path", path("d")}, {"output_path", path("moved")}});
    EXPECT_EQ(mvtest::read_file(path("moved/inner.txt")), "i");
    write("new.txt", "new");
    route("file.rename", {{"input_file", path("new.txt")}, {"output_file", path("target.txt")}});
    EXPECT_EQ(mvtest::read_file(path("target.txt")), "new");
}

TEST_F(FileCmd, RenameReportsFailuresOtherThanCrossingFileSystems) {
    // The text is the system's message with its errno, here 2. Comparing it whole keeps the
    // wording stable for callers.
    EXPECT_EQ(error_of("file.rename", {{"input_file", path("missing")}, {"output_file", path("out")}}),
              "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(path("out")));

    // A file cannot replace a folder that holds something: nothing is copied.
    const auto in = write("in.txt", "keep me");
    write("full/x", "x");
    // The system refuses to rename a file over a folder with errno 21. Only a rename across file
    // systems may fall back to copying, so this error must come through unchanged.
    EXPECT_EQ(error_of("file.rename", {{"input_file", in}, {"output_file", path("full")}}),
              "Is a directory (os error 21)");
    EXPECT_EQ(mvtest::read_file(in), "keep me");
    EXPECT_EQ(names_in(path("full")), Strings{"x"});
}

// Sets or clears the immutable flag of a folder; false where that is not allowed.
bool set_immutable(const std::string& dir, bool on) {
    // O_DIRECTORY makes the open fail for anything but a folder, so the flag can never land on a
    // plain file.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The flags are read first and written back with one bit changed, so that other attributes of
    // the folder survive. File systems without such flags fail here, and unprivileged users
    // usually fail at the write; both give false.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

TEST_F(FileCmd, RenameThatIsRefusedIsNotTurnedIntoACopy) {
    // Leaving a locked folder is refused; a copy would succeed and leave two files.
    const auto in = write("locked/in.txt", "data");
    if (!set_immutable(path("locked"), true)) GTEST_SKIP() << "cannot lock a folder here";
    // The message is stored and the folder unlocked before anything is checked. While the flag is
    // set, no entry of the folder can be removed, which would also stop the temporary folder from
    // being cleaned up.
    const std::string got = error_of("file.rename", {{"input_file", in}, {"output_file", path("out.txt")}});
    set_immutable(path("locked"), false);
    EXPECT_EQ(got, "Operation not permitted (os error 1)");
    EXPECT_FALSE(fs::exists(path("out.txt")));
    // With only the locked folder listed, neither the output nor a temporary copy was left beside
    // it.
    EXPECT_EQ(names_in(dir_.path()), Strings{"locked"});
}

// Supplies the situation in which rename fails with a cross-device error. Sources are mostly made
// in dir_ and targets under other_; the tests are skipped when both would be on one device.
class CrossDevice : public FileCmd {
protected:
    void SetUp() override {
        struct stat a, b;
        // The order of the conditions matters: each stat must have succeeded before the device
        // numbers in a and b are compared, or uninitialised values would be read.
        if (::stat("/dev/shm", &b) != 0 || ::access("/dev/shm", W_OK) != 0 || ::stat(dir_.str().c_str(), &a) != 0 ||
            a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second writable file system";
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/dev/shm/mvtest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        other_ = tmpl;
    }
    void TearDown() override {
        // The test framework calls TearDown even when SetUp skipped or failed, and other_ is then
        // still empty. The error code overload keeps a failed removal from throwing.
        std::error_code ec;
        if (!other_.empty()) fs::remove_all(other_, ec);
    }
    std::string other(const std::string& rel) const { return other_ + "/" + rel; }
    std::string other_;
};

TEST_F(CrossDevice, RenameAcrossFileSystemsCopiesThenRemoves) {
    // The file is 3145728 + 3 bytes long. The distinct ending shows whether the last, uneven piece
    // of the copy arrived.
    const auto in = write("in.bin", std::string(3 << 20, 'q') + "end");
    ::chmod(in.c_str(), 0640);
    // The target already exists with other content and a default mode, so the move has to replace
    // both the bytes and the permissions.
    fs::create_directories(other("dest"));
    { std::ofstream(other("dest/out.bin")) << "old"; }
    const CommandResult r = route("file.rename", {{"input_file", in}, {"output_file", other("dest/out.bin")}});
    EXPECT_EQ(r.output_paths, Strings{other("dest/out.bin")});
    EXPECT_FALSE(fs::exists(in));
    EXPECT_EQ(mvtest::read_file(other("dest/out.bin")), std::string(3 << 20, 'q') + "end");
    // The copy is a new file, so the mode has to be carried over explicitly; a plain rename would
    // have kept it anyway.
    EXPECT_EQ(mode_of(other("dest/out.bin")), 0640u);
    EXPECT_EQ(names_in(other("dest")), Strings{"out.bin"});  // no temporary file left
}

// Every entry below `root` (links not followed) as one line each: its kind,
// permission bits, modification time and content or link target.
std::string snapshot(const std::string& root) {
    std::vector<std::string> lines;
    // The iterator does not enter linked folders by default. The root itself gets no line, so its
    // own mode and time are not compared.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string p = it->path().string();
        struct stat st;
        // lstat describes a link itself, which lets a dangling link be recorded and keeps its
        // target out of the result. Entries that cannot be examined are left out.
        if (::lstat(p.c_str(), &st) != 0) continue;
        // Cutting off the root makes snapshots of the same tree at two places equal. The mode is
        // printed in decimal: 0640 appears as 416.
        std::string line = p.substr(root.size()) + " " + std::to_string(st.st_mode & 07777);
        // Times are compared in whole seconds, and only for files and folders. Links and FIFOs get
        // no time, so a copy may give them a new one.
        if (S_ISREG(st.st_mode))
            line += " file " + std::to_string(st.st_mtim.tv_sec) + " " + mvtest::read_file(p);
        else if (S_ISDIR(st.st_mode))
            line += " dir " + std::to_string(st.st_mtim.tv_sec);
        else if (S_ISLNK(st.st_mode))
            line += " link " + fs::read_symlink(p).string();
        else if (S_ISFIFO(st.st_mode))
            line += " fifo";
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    // Each line is cut to 200 bytes, which keeps the output of a failed comparison readable. For a
    // long file this covers the path, mode, time and the beginning of its content.
    for (const auto& l : lines) out += l.substr(0, 200) + "\n";
    return out;
}

// A folder as users have them: nested, empty and read-only folders, non-ASCII
// names, an executable, links inside and out, a dangling link, a FIFO.
void make_tree(const mvtest::TempDir& dir, const std::string& rel) {
    dir.write(rel + "/a.txt", "a");
    dir.write(rel + "/ünïcode 名.txt", "non-ASCII");
    // 1048576 + 3 bytes, so the content does not end on a round block size.
    dir.write(rel + "/sub/deep/b.bin", std::string((1 << 20) + 3, 'b'));
    dir.write(rel + "/exec.sh", "#!/bin/sh\n");
    ::chmod((dir.path() / rel / "exec.sh").c_str(), 0755);
    ::chmod((dir.path() / rel / "a.txt").c_str(), 0640);
    dir.mkdir(rel + "/empty");
    ::chmod((dir.path() / rel / "empty").c_str(), 0750);
    // The file has to be written while its folder is still writable; the folder becomes read-only
    // in the last step of this function.
    dir.write(rel + "/ro/c.txt", "c");
    fs::create_symlink("a.txt", dir.path() / rel / "link");
    // Seen from inside the folder, this leads to "outside" next to it. A move that followed the
    // link would copy or delete files which do not belong to the tree.
    fs::create_symlink("../outside", dir.path() / rel / "outlink");
    fs::create_symlink("nowhere", dir.path() / rel / "dangling");
    ::mkfifo((dir.path() / rel / "fifo").c_str(), 0620);
    // A fixed time far in the past shows whether a copy preserves times, since a new file would
    // carry the current one. It is set after the entries are created, because adding an entry to a
    // folder updates that folder's time.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (dir.path() / rel / "sub/deep/b.bin").c_str(), old, 0);
    ::utimensat(AT_FDCWD, (dir.path() / rel / "sub").c_str(), old, 0);
    ::chmod((dir.path() / rel / "ro").c_str(), 0555);
}

TEST_F(CrossDevice, FolderMovesWholeAcrossFileSystemsAndBack) {
    write("outside/keep.txt", "outside");
    make_tree(dir_, "folder");
    // Taken before the move, as the source is gone afterwards. The same string is compared again
    // after the way back, so losses from either direction show.
    const std::string before = snapshot(path("folder"));

    const CommandResult r = route("path.rename", {{"input_file", path("folder")}, {"output_file", other("moved")}});
    EXPECT_EQ(r.output_paths, Strings{other("moved")});
    // symlink_status does not follow links, so even a link left at the old place would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("folder"))));
    EXPECT_EQ(snapshot(other("moved")), before);
    EXPECT_EQ(names_in(other_), Strings{"moved"});  // no temporary copy left
    EXPECT_EQ(mvtest::read_file(path("outside/keep.txt")), "outside");

    // A second run takes it back, into a folder that exists and is empty.
    dir_.mkdir("back");
    // An ordinary rename of a folder may replace an empty one, and the copying path has to allow
    // the same. This direction also reads from the other file system instead of writing to it.
    route("file.rename", {{"input_path", other("moved")}, {"output_path", path("back")}});
    EXPECT_EQ(snapshot(path("back")), before);
    EXPECT_FALSE(fs::exists(other("moved")));
}

// A copy could easily merge into a folder or overwrite a file where a rename would refuse. The
// rows hold the errors that rename itself gives, 39 for a folder with content and 20 for a file in
// the way.
TEST_F(CrossDevice, FolderMoveMeetsTheTargetAsARenameDoes) {
    struct Case {
        const char* what;
        std::function<void(const std::string& target)> prepare;
        std::string error;  // "" when the move replaces the target
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}, ""},
        {"an empty folder", [](const std::string& t) { fs::create_directory(t); }, ""},
        {"a folder with something in it",
         [](const std::string& t) {
             fs::create_directory(t);
             std::ofstream(t + "/x") << "x";
         },
         "Directory not empty (os error 39)"},
        {"a file", [](const std::string& t) { std::ofstream(t) << "x"; }, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = other("target");
        std::error_code ec;
        // Every row starts without a target and with a full source. Rows that succeed move src
        // away, so it is written again each round.
        fs::remove_all(target, ec);
        write("src/in.txt", "in");
        c.prepare(target);
        // Covers the whole second folder and not just the target, so that a temporary copy left by
        // a refused move would show up too. Only the failing rows use it, and those have a target.
        const std::string there = fs::exists(target) ? snapshot(other("")) : "";
        EXPECT_EQ(error_of("path.rename", {{"input_file", path("src")}, {"output_file", target}}),
                  c.error.empty() ? "<no error>" : c.error);
        if (c.error.empty()) {
            EXPECT_EQ(mvtest::read_file(target + "/in.txt"), "in");
            EXPECT_FALSE(fs::exists(path("src")));
        } else {
            EXPECT_EQ(mvtest::read_file(path("src/in.txt")), "in");
            EXPECT_EQ(snapshot(other("")), there);
        }
    }
    // A file onto a folder fails as well.
    write("file.txt", "f");
    fs::create_directory(other("folder"));
    // Error 21 is the mirror image of the "a file" row above, where a folder meets a file and gets
    // error 20.
    EXPECT_EQ(error_of("path.rename", {{"input_file", path("file.txt")}, {"output_file", other("folder")}}),
              "Is a directory (os error 21)");
    EXPECT_EQ(mvtest::read_file(path("file.txt")), "f");
}

TEST_F(CrossDevice, FailedFolderCopyRemovesOnlyWhatItMade) {
    // A file that cannot be read stops the copy part-way (in a folder the
    // user may write to, so that the move is not refused before it starts).
    mvtest::open_to_others(dir_.path());
    // Moving something out of a folder requires write permission on that folder. Without this the
    // move would be refused at once and the copy would never begin.
    fs::permissions(dir_.path(), fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
    fs::permissions(other_, fs::perms::all);
    make_tree(dir_, "folder");
    write("folder/zz-secret.txt", "secret");
    ::chmod(path("folder/zz-secret.txt").c_str(), 0);
    // make_tree leaves some folders closed to other users, such as ro with 0555. Opening them
    // leaves the unreadable file as the only obstacle.
    for (const char* rel : {"folder", "folder/sub", "folder/sub/deep", "folder/ro", "folder/empty"})
        ::chmod(path(rel).c_str(), 0777);
    fs::create_directory(other("moved"));  // there before: an empty folder stays
    // Must follow the chmod calls, since modes are part of the snapshot.
    const std::string before = snapshot(path("folder"));
    // File permissions do not stop the superuser, so the command runs without privileges to make
    // mode 0 count when the tests are run as root.
    const std::string got = mvtest::run_unprivileged([&] {
        return error_of("path.rename", {{"input_file", path("folder")}, {"output_file", other("moved")}});
    });
    EXPECT_EQ(got, "Permission denied (os error 13)");
    EXPECT_EQ(snapshot(path("folder")), before);
    // The one name shows that no temporary folder remains, and the next check that nothing was put
    // into the target. The target existed before the move, so cleaning up must not delete it.
    EXPECT_EQ(names_in(other_), Strings{"moved"});
    EXPECT_TRUE(fs::is_empty(other("moved")));
}

TEST_F(CrossDevice, AFolderTheUserCouldNotRemoveIsRefusedBeforeTheCopy) {
    // In a folder the user may read but not write to, or holding a folder of
    // that kind: the copy would be made and the original stay.
    mvtest::open_to_others(dir_.path());
    fs::permissions(other_, fs::perms::all);
    make_tree(dir_, "folder");
    // The folder ro is deliberately not in this list. It keeps mode 0555, so c.txt inside it
    // cannot be deleted by the unprivileged user.
    for (const char* rel : {"folder", "folder/sub", "folder/sub/deep", "folder/empty"}) ::chmod(path(rel).c_str(), 0777);
    const std::string before = snapshot(path("folder"));
    const auto move = [&] {
        return mvtest::run_unprivileged(
            [&] { return error_of("path.rename", {{"input_file", path("folder")}, {"output_file", other("moved")}}); });
    };
    // The folder named is the parent, because taking an entry out of it needs write permission
    // there. The second call runs with the parent opened, so the check gets further and stops at
    // the nested ro folder.
    EXPECT_EQ(move(), "Not moved: the original cannot be removed (" + dir_.str() + ": Permission denied (os error 13))");
    fs::permissions(dir_.path(), fs::perms::all);
    EXPECT_EQ(move(), "Not moved: the original cannot be removed (" + path("folder/ro") +
                          ": Permission denied (os error 13))");
    EXPECT_EQ(snapshot(path("folder")), before);
    // An empty second folder proves that both refusals came before anything was copied, not after
    // a copy that was then undone.
    EXPECT_TRUE(names_in(other_).empty());
}

TEST_F(FileCmd, CopyKeepsContentAndModeAndReplacesTheOutput) {
    // Mode 0751 is unlike what a newly created file normally gets, so it can only come from the
    // input.
    const auto in = write("in.sh", "#!/bin/sh\n");
    ::chmod(in.c_str(), 0751);
    const auto out = path("a/b/c/out.sh");
    const CommandResult r = route("file.copy", {{"input_file", in}, {"output_file", out}});
    EXPECT_EQ(r.output_paths, Strings{out});
    EXPECT_EQ(mvtest::read_file(out), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(out), 0751u);
    EXPECT_EQ(mvtest::read_file(in), "#!/bin/sh\n");

    // The old text has 33 bytes and the input 10. If the output were not cut, 23 old bytes would
    // follow the copied ones.
    const auto longer = write("longer.txt", "a much longer text than the input");
    route("file.copy", {{"input_file", in}, {"output_file", longer}});
    EXPECT_EQ(mvtest::read_file(longer), "#!/bin/sh\n");

    // The output exists from the first copy, so the error belongs to the input. A folder as input
    // gets the command's own text instead of a system error.
    EXPECT_EQ(error_of("file.copy", {{"input_file", path("missing")}, {"output_file", out}}),
              "No such file or directory (os error 2)");
    EXPECT_EQ(error_of("file.copy", {{"input_file", dir_.str()}, {"output_file", path("x")}}), "Not a file");
}

TEST_F(FileCmd, CopyOntoTheSameFileIsRefusedAndLosesNothing) {
    const auto in = write("data.txt", "precious");
    fs::create_hard_link(in, path("hard"));
    fs::create_symlink(in, path("soft"));
    // Four ways to reach one file: its own path, a hard link, a symbolic link and a path with an
    // extra dot. Comparing the strings would catch only the first, and opening the output for
    // writing would empty the input, so identity has to be settled before that.
    for (const auto& out : {in, path("hard"), path("soft"), dir_.str() + "/./data.txt"}) {
        EXPECT_EQ(error_of("file.copy", {{"input_file", in}, {"output_file", out}}),
                  "Source and destination are the same file")
            << out;
        EXPECT_EQ(mvtest::read_file(in), "precious");
    }
}

// ---- files.clear -------------------------------------------------------------------------

TEST_F(FileCmd, ClearParameterErrors) {
    struct Case {
        Json params;
        // A null message marks the row whose text contains details of the pattern error; only its
        // beginning is compared.
        const char* message;
    };
    // The list parameters must be arrays even when empty, and a null is not treated as absent
    // here. Patterns are checked before paths, since the path /nonexistent raises no error of its
    // own. Rejected values are quoted with their JSON type, for instance String("") or Number(5).
    const Case cases[] = {
        {{{"input_paths", "x"}}, "input_paths must be an array"},
        {{{"input_paths", nullptr}}, "input_paths must be an array"},
        {{{"input_paths", Json::array()}, {"paths", 5}}, "paths must be an array"},
        {{{"input_paths", Json::array()}}, "Missing parameter `input_paths`"},
        {Json::object(), "Missing parameter `input_paths`"},
        {{{"paths", Json::array()}, {"includes", {{"name_patterns", {"x"}}}}}, "Missing parameter `input_paths`"},
        {{{"input_paths", {"/nonexistent"}}, {"includes", {{"name_patterns", {""}}}}},
         "Invalid include name patterns:String(\"\")"},
        {{{"input_paths", {"/nonexistent"}}, {"includes", {{"name_patterns", {"ok", 5}}}}},
         "Invalid include name patterns:Number(5)"},
        {{{"input_paths", {"/nonexistent"}}, {"includes", {{"path_patterns", {nullptr}}}}},
         "Invalid include path patterns:Null"},
        {{{"input_paths", {"/nonexistent"}}, {"includes", {{"name_patterns", {"a"}}, {"path_patterns", {"(?=x)"}}}}},
         nullptr},
    };
    // Searching backwards from position 0 can only match at the start, so rfind(text, 0) == 0 is a
    // prefix test. The lookahead (?=x) is refused as a pattern.
    for (const auto& c : cases) {
        const std::string got = error_of("files.clear", c.params);
        if (c.message)
            EXPECT_EQ(got, c.message) << c.params;
        else
            EXPECT_EQ(got.rfind("Invalid include path patterns:String(\"(?=x)\"),error:Syntax(\n", 0), 0u) << got;
    }
    // The error text is framed by two lines of 79 tildes. Only the frame is checked, because the
    // part between them depends on the pattern.
    const std::string tilde(79, '~');
    const Json bad = {{"input_dir", "/nonexistent"}, {"includes", {{"name_patterns", {"a("}}}}};
    const std::string got = error_of("files.clear", bad);
    EXPECT_EQ(got.rfind("Invalid include name patterns:String(\"a(\"),error:Syntax(\n" + tilde + "\n", 0), 0u) << got;
    // The expected ending is 79 + 3 = 82 bytes: a newline, the tildes, a newline and the closing
    // bracket.
    EXPECT_EQ(got.substr(got.size() - tilde.size() - 3), "\n" + tilde + "\n)") << got;
}

TEST_F(FileCmd, ClearDeletesMatchingFilesAtAnyDepthAndKeepsFolders) {
    write("d/a.tmp", "");
    write("d/keep.txt", "");
    write("d/sub/b.tmp", "");
    write("d/sub/deeper/c.tmp", "");
    write("d/sub/deeper/c.tmp.bak", "");
    write("d/cache/all.bin", "");
    // A file is deleted when either kind of pattern matches. Three names end in .tmp, and all.bin
    // goes only because its path contains /cache/, which makes four. The $ keeps c.tmp.bak.
    const Json includes = {{"name_patterns", {"\\.tmp$"}}, {"path_patterns", {"/cache/"}}};
    const CommandResult r = route("files.clear", {{"input_paths", {path("d")}}, {"includes", includes}});
    // The count comes back twice, as a number in content and as text in message.
    EXPECT_EQ(r.content, 4);
    EXPECT_EQ(r.message, "4");
    EXPECT_EQ(names_in(path("d")), (Strings{"cache", "keep.txt", "sub"}));
    EXPECT_EQ(names_in(path("d/sub/deeper")), Strings{"c.tmp.bak"});
    EXPECT_TRUE(names_in(path("d/cache")).empty());

    // Nothing left to match, a missing path, or no patterns at all: 0.
    const Json again = {{"input_paths", {path("d"), path("missing")}}, {"includes", includes}};
    EXPECT_EQ(route("files.clear", again).message, "0");
    // Without patterns nothing matches. Treating their absence as "match everything" would empty
    // the folder.
    EXPECT_EQ(route("files.clear", {{"input_paths", {path("d")}}}).content, 0);
    EXPECT_TRUE(fs::exists(path("d/keep.txt")));
}

TEST_F(FileCmd, ClearTakesTheFirstNonEmptySourceOfPaths) {
    struct Case {
        Json params;
        int deleted;
    };
    const Json inc = {{"name_patterns", {"^x"}}};
    // The first list that has entries is used, even when those entries are unusable like 5 and "".
    // input_dir wins over input_file, while an input_file that names a folder is not walked and
    // deletes nothing.
    const Case cases[] = {
        {{{"input_paths", Json::array()}, {"paths", {path("p")}}, {"includes", inc}}, 1},
        {{{"input_paths", {5, ""}}, {"paths", {path("p")}}, {"includes", inc}}, 0},  // not empty: no fallback
        {{{"input_dir", path("p")}, {"input_file", "ignored"}, {"includes", inc}}, 1},
        {{{"input_dir", nullptr}, {"input_file", path("p")}, {"includes", inc}}, 0},
        {{{"input_file", path("p/x1")}, {"includes", inc}}, 1},
    };
    for (const auto& c : cases) {
        // Rows that delete x1 would leave nothing for the next one, so it is restored each time.
        write("p/x1", "");
        EXPECT_EQ(route("files.clear", c.params).content, c.deleted) << c.params;
    }
}

TEST_F(FileCmd, ClearNeverWalksThroughFolderLinksAndRemovesLinksThemselves) {
    write("outside/inner.tmp", "keep inner");
    write("target.tmp", "keep target");
    dir_.mkdir("d");
    // Three links with different risks: linked leads to a matching file outside, link.tmp matches
    // by its own name, and loop points back at the folder being walked, which would never end if
    // links were followed.
    fs::create_directory_symlink(path("outside"), path("d/linked"));
    fs::create_symlink(path("target.tmp"), path("d/link.tmp"));
    fs::create_directory_symlink(path("d"), path("d/loop"));
    const CommandResult r =
        route("files.clear", {{"input_paths", {path("d")}}, {"includes", {{"name_patterns", {"\\.tmp$"}}}}});
    // Only link.tmp counts. Its removal must take the link and leave target.tmp, which lies
    // outside the searched folder.
    EXPECT_EQ(r.content, 1);
    EXPECT_EQ(mvtest::read_file(path("outside/inner.tmp")), "keep inner");
    EXPECT_FALSE(fs::is_symlink(path("d/link.tmp")));
    EXPECT_EQ(mvtest::read_file(path("target.tmp")), "keep target");
    EXPECT_TRUE(fs::is_symlink(path("d/linked")));
}

TEST_F(FileCmd, ClearFailsOnAFileItCannotRemove) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    write("ro/a.tmp", "");
    ::chmod(path("ro").c_str(), 0555);
    // Deleting a file needs write permission on its folder, not on the file. The check is
    // non-fatal, so the mode is restored even when it fails, and the folder can be cleaned up.
    EXPECT_EQ(error_of("files.clear", {{"input_paths", {path("ro")}}, {"includes", {{"name_patterns", {"tmp"}}}}}),
              "Permission denied (os error 13)");
    ::chmod(path("ro").c_str(), 0755);
}

// ---- names ------------------------------------------------------------------------------------

TEST_F(FileCmd, NamesAndExtensions) {
    struct Case {
        const char* in;
        const char* name;  // nullptr: "Invalid file name"
        const char* ext;
    };
    // The extension is what follows the last dot, with its case kept; a leading dot as in .bashrc
    // starts no extension. A trailing slash is ignored. Paths that end in no name, / and a/..,
    // fail for the name but merely give an empty extension.
    const Case cases[] = {
        {"/a/b.txt", "b.txt", "txt"},  {"a/b/", "b", ""},          {"photo.JPG", "photo.JPG", "JPG"},
        {"archive.tar.gz", "archive.tar.gz", "gz"}, {"README", "README", ""}, {".bashrc", ".bashrc", ""},
        {"/", nullptr, ""},            {"a/..", nullptr, ""},
    };
    for (const auto& c : cases) {
        if (c.name)
            EXPECT_EQ(route("file.get_name", {{"input_file", c.in}}).content, c.name) << c.in;
        else
            EXPECT_EQ(error_of("file.get_name", {{"input_file", c.in}}), "Invalid file name") << c.in;
        EXPECT_EQ(route("file.get_extension", {{"input_path", c.in}}).content, c.ext) << c.in;
    }
}

// ---- read and write --------------------------------------------------------------------------

TEST_F(FileCmd, ReadAnswersTextBase64OrBytes) {
    // The length is passed because the content has a zero byte in it, where a plain C string would
    // end.
    const auto f = write("f.bin", std::string("a\0\xff", 3));
    const auto t = write("t.txt", "h\xC3\xA9llo");
    const auto empty = write("empty", "");
    struct Case {
        std::string file;
        Json format;  // null: absent
        Json content;
    };
    // The three bytes 97, 0, 255 split into the six-bit values 24, 16, 3 and 63, which are written
    // YQD/. An empty file gives an empty string or an empty array, not null.
    const Case cases[] = {
        {t, nullptr, "h\xC3\xA9llo"},
        {t, "text", "h\xC3\xA9llo"},
        {f, "base64", "YQD/"},
        {f, "bytes", {97, 0, 255}},
        {empty, "base64", ""},
        {empty, "bytes", Json::array()},
        {empty, "text", ""},
    };
    for (const auto& c : cases) {
        Json params = {{"input_file", c.file}};
        // Null in the table stands for leaving the key out. Sending it would test something else,
        // as an explicit null is rejected.
        if (!c.format.is_null()) params["format"] = c.format;
        EXPECT_EQ(route("file.read", params).content, c.content) << params;
    }
}

TEST_F(FileCmd, ReadErrors) {
    const auto f = write("f.bin", std::string("a\xff", 2));
    struct Case {
        Json params;
        std::string message;
    };
    // A folder is reported as not found, like a missing path. Format names are case-sensitive, and
    // without a format the file is read as text, so the byte 0xff fails as invalid UTF-8.
    const Case cases[] = {
        {{{"input_file", path("missing")}}, "File not found: '" + path("missing") + "'"},
        {{{"input_file", dir_.str()}}, "File not found: '" + dir_.str() + "'"},
        {{{"input_file", f}, {"format", "TEXT"}}, "Invalid format: 'TEXT'. Must be 'text', 'base64' or 'bytes'"},
        {{{"input_file", f}, {"format", nullptr}}, "format must be a string"},
        {{{"input_file", f}, {"format", 1}}, "format must be a string"},
        {{{"input_file", f}}, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("file.read", c.params), c.message) << c.params;
}

TEST_F(FileCmd, ReadRefusesFilesOverTheSizeLimit) {
    const auto big = path("big");
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Setting the length makes a file one byte over the limit without writing data. The limit is
    // thus 536870912 bytes, and the message gives the actual size.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(dalvern::commands::file_cmd::kMaxReadSize + 1)), 0);  // sparse
    ::close(fd);
    for (const char* format : {"text", "base64", "bytes"})
        EXPECT_EQ(error_of("file.read", {{"input_file", big}, {"format", format}}), "File too large: 536870913 bytes");
}

TEST_F(FileCmd, WriteByFormat) {
    struct Case {
        Json format;  // null: absent
        Json content;
        std::string bytes;
    };
    // In the bytes row an integer keeps its low eight bits: 300 becomes 300 - 256 = 44, a comma,
    // and 256 becomes 0. Negative numbers, fractions and other types become 0 instead of failing,
    // so nine entries always give nine bytes.
    const Case cases[] = {
        {nullptr, "h\xC3\xA9", "h\xC3\xA9"},
        {"text", "", ""},
        {"base64", "YQD/", std::string("a\0\xff", 3)},
        {"base64", "", ""},
        {"bytes", {65, 300, -1, "x", 2.5, nullptr, Json::array(), 256, 255}, std::string("A,\0\0\0\0\0\0\xff", 9)},
        {"bytes", Json::array(), ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name per row keeps the content of one row from hiding a failure of the next. The
        // folder w is created by the first write.
        const auto out = path("w/" + std::to_string(n++));
        Json params = {{"output_file", out}, {"content", c.content}};
        if (!c.format.is_null()) params["format"] = c.format;
        EXPECT_EQ(route("file.write", params).output_paths, Strings{out});
        EXPECT_EQ(mvtest::read_file(out), c.bytes) << params;
    }
    // An existing file is truncated.
    const auto existing = write("existing", "long old content");
    route("file.write", {{"output_path", existing}, {"content", "new"}});
    EXPECT_EQ(mvtest::read_file(existing), "new");
}

TEST_F(FileCmd, WriteErrors) {
    struct Case {
        Json params;
        const char* message;
        // Tells how far the command got. The type of format and the presence of content are
        // checked before the parent folders are made; the type of content, the format name and the
        // decoding come after.
        bool dirs_created;
    };
    const std::string out = path("made/by/write/out");
    const Case cases[] = {
        {{{"output_file", out}, {"format", 5}, {"content", "x"}}, "format must be a string", false},
        {{{"output_file", out}}, "content is required", false},
        {{{"output_file", out}, {"format", "text"}, {"content", nullptr}}, "content must be a string", true},
        {{{"output_file", out}, {"format", "base64"}, {"content", 5}}, "content must be a string", true},
        {{{"output_file", out}, {"format", "bytes"}, {"content", "AAA"}}, "content must be an array", true},
        {{{"output_file", out}, {"format", "hex"}, {"content", "AAA"}},
         "Invalid format: 'hex'. Must be 'text', 'base64' or 'bytes'", true},
        {{{"output_file", out}, {"format", "base64"}, {"content", "YQ"}}, "Invalid padding", true},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Folders made by an earlier row would make dirs_created look true, so they are removed
        // first.
        fs::remove_all(path("made"), ec);
        EXPECT_EQ(error_of("file.write", c.params), c.message) << c.params;
        EXPECT_EQ(fs::is_directory(path("made/by/write")), c.dirs_created) << c.params;
        // Even when the folders were created, a bad parameter must not leave an empty output file.
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(error_of("file.write", {{"output_file", "/"}, {"content", ""}}), "Failed to get parent dir");
}

TEST(Base64, EncodesWithPadding) {
    using dalvern::commands::file_cmd::base64_encode;
    // Lengths 0 to 6 go through each remainder of a division by three, and so through no, two and
    // one padding characters.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
    // Holds every byte value once. As 256 = 85 * 3 + 1, the round trip also covers a padded
    // ending.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(dalvern::commands::file_cmd::base64_decode(base64_encode(all)), all);
    // The bits of fb ff give the values 62, 63 and 60, so both non-alphanumeric symbols of the
    // standard alphabet appear.
    EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, DecoderAcceptsOnlyCanonicalInput) {
    using dalvern::commands::file_cmd::base64_decode;
    struct Case {
        const char* in;
        const char* out;    // decoded bytes when valid
        const char* error;  // the message otherwise
    };
    // Symbols are reported by character code: 61 is =, 10 a newline, 32 a space and 45 a minus. A
    // wrong = is reported at the first one, so QQ=== gives offset 2, but a bad final newline is
    // reported before an earlier =. In QR== the R stands for 17, binary 010001, whose last four
    // bits fit no byte and must be zero; R is therefore an invalid last symbol.
    const Case cases[] = {
        {"", "", nullptr},
        {"QQ==", "A", nullptr},
        {"QUI=", "AB", nullptr},
        {"QUJD", "ABC", nullptr},
        {"Zm9vYmFyYmF6cXV4eA==", "foobarbazquxx", nullptr},
        {"+/8=", "\xfb\xff", nullptr},
        {"QQ", nullptr, "Invalid padding"},
        {"QQ=", nullptr, "Invalid padding"},
        {"QUI", nullptr, "Invalid padding"},
        {"QQ===", nullptr, "Invalid symbol 61, offset 2."},
        {"R", nullptr, "Invalid input length: 1"},
        {"QUJDR", nullptr, "Invalid input length: 5"},
        {"QUJD\n", nullptr, "Invalid symbol 10, offset 4."},
        {"Q=JD\n", nullptr, "Invalid symbol 10, offset 4."},
        {"QUJD QUJD", nullptr, "Invalid symbol 32, offset 4."},
        {"Q=JD", nullptr, "Invalid symbol 61, offset 1."},
        {"====", nullptr, "Invalid symbol 61, offset 0."},
        {"=", nullptr, "Invalid symbol 61, offset 0."},
        {"QUJD=", nullptr, "Invalid symbol 61, offset 4."},
        {"AB=C", nullptr, "Invalid symbol 61, offset 2."},
        {"QQ==QQ==", nullptr, "Invalid symbol 61, offset 2."},
        {"QUJD-_==", nullptr, "Invalid symbol 45, offset 4."},
        {"QR==", nullptr, "Invalid last symbol 82, offset 1."},
        {"QUJ=", nullptr, "Invalid last symbol 74, offset 2."},
        {"QUJDQR==", nullptr, "Invalid last symbol 82, offset 5."},
    };
    for (const auto& c : cases) {
        // The marks = and ! keep decoded text and error messages apart, so a decoder that returned
        // the message as data would still fail.
        std::string got;
        try {
            got = "=" + base64_decode(c.in);
        } catch (const dalvern::Error& e) {
            got = std::string("!") + e.what();
        }
        EXPECT_EQ(got, c.error ? std::string("!") + c.error : std::string("=") + c.out) << c.in;
    }
}

// ---- hash -------------------------------------------------------------------------------------

TEST_F(FileCmd, HashAnswersTheHexDigest) {
    const auto f = write("abc.txt", "abc");
    struct Case {
        Json type;  // null: absent
        const char* digest;
    };
    // Without a type the answer equals that for md5, which makes md5 the default that callers may
    // depend on.
    const Case cases[] = {
        {nullptr, "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        Json params = {{"input_file", f}};
        if (!c.type.is_null()) params["hash_type"] = c.type;
        EXPECT_EQ(route("file.hash", params).content, c.digest) << params;
    }
}

TEST_F(FileCmd, HashErrors) {
    struct Case {
        Json params;
        const char* message;
    };
    const std::string missing = path("missing");
    // The path is missing in the first four rows, and only a valid type gets as far as the file.
    // Type names are case-sensitive and null does not select the default.
    const Case cases[] = {
        {{{"input_file", missing}, {"hash_type", "SHA256"}}, "Invalid hash type: 'SHA256'"},  // before the file
        {{{"input_file", missing}, {"hash_type", 5}}, "hash_type must be a string"},
        {{{"input_file", missing}, {"hash_type", nullptr}}, "hash_type must be a string"},
        {{{"input_file", missing}, {"hash_type", "sha256"}}, "No such file or directory (os error 2)"},
        {{{"input_file", dir_.str()}}, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("file.hash", c.params), c.message) << c.params;
}

// ---- count, info ------------------------------------------------------------------------------

TEST_F(FileCmd, CountFilesParameters) {
    EXPECT_EQ(error_of("file.count_files", Json::object()), "`input_paths` is required");
    EXPECT_EQ(error_of("file.count_files", {{"input_paths", nullptr}}), "`input_paths` must be an array");
    EXPECT_EQ(error_of("file.count_files", {{"input_paths", "x"}}), "`input_paths` must be an array");
    // Empty and non-string entries are passed over without an error. The total is present even
    // when nothing was counted, and it is then the only member.
    const Json zero = route("file.count_files", {{"input_paths", {"", 7}}}).content;
    EXPECT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero["total"]["file_quantity"], 0);
    write("c/a.txt", "12345");
    const Json counted = route("file.count_files", {{"input_paths", {path("c")}}}).content;
    EXPECT_EQ(counted["total"]["file_size_sum"], 5);
    // One missing path fails the whole command, although the other could be counted; no partial
    // total is returned.
    EXPECT_EQ(error_of("file.count_files", {{"input_paths", {path("c"), path("nope")}}}),
              "No such file or directory (os error 2)");
}

TEST_F(FileCmd, InfoCommandsAnswerTheObjects) {
    const auto f = write("x.txt", "1234");
    const Json basic = route("file.info.basic", {{"input_file", f}}).content;
    // The size is answered as text, not as a number, and PathName holds just the file name without
    // its folders.
    EXPECT_EQ(basic["FileSize"], "4");
    EXPECT_EQ(basic["PathName"], "x.txt");
    EXPECT_TRUE(route("file.info.metadata", {{"input_path", dir_.str()}}).content.is_object());
    // The two commands word the same failure differently, so the texts cannot be checked with a
    // shared constant.
    EXPECT_EQ(error_of("file.info.basic", {{"input_file", path("missing")}}), "File not found");
    EXPECT_EQ(error_of("file.info.metadata", {{"input_file", path("missing")}}), "Path not exist");
}

// ---- split and join ---------------------------------------------------------------------------

TEST_F(FileCmd, SplitChunkSizeMustBeANonNegativeInteger) {
    const auto f = write("big.iso", std::string(2500000, 'z'));
    // 1000.0 is refused although it is whole, because JSON keeps it as a floating-point value.
    // Null is refused as well; only leaving the key out selects the default.
    for (const Json& bad : {Json(nullptr), Json("5"), Json(-1), Json(1.5), Json(1000.0), Json::array()})
        EXPECT_EQ(error_of("file.binary.split", {{"input_file", f}, {"chunk_size", bad}, {"output_dir", path("o")}}),
                  "chunk_size must be an integer")
            << bad;
    EXPECT_EQ(error_of("file.binary.split", {{"input_file", dir_.str()}, {"output_dir", path("o")}}), "Not a file");

    const CommandResult r = route("file.binary.split", {{"input_file", f}, {"output_dir", path("o")}});
    EXPECT_EQ(r.output_paths, (Strings{path("o/big.iso.001"), path("o/big.iso.002"), path("o/big.iso.003")}));
    EXPECT_EQ(r.content, nullptr);
    EXPECT_EQ(r.message, "");
    // The default chunk is 1048576 bytes: 2500000 - 2 * 1048576 = 402848 remain for the third
    // part.
    EXPECT_EQ(fs::file_size(path("o/big.iso.003")), 402848u);
    const CommandResult zero =
        route("file.binary.split", {{"input_file", f}, {"chunk_size", 0}, {"output_dir", path("z")}});
    // A chunk size of 0 passes as a non-negative integer and gives no parts, where a naive loop
    // would never advance.
    EXPECT_TRUE(zero.output_paths.empty());
}

TEST_F(FileCmd, JoinRebuildsTheFileBesideItsParts) {
    std::string data(2500000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk size. The parts
    // therefore start with 0, 149 and 47, and parts joined in the wrong order would not equal the
    // data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    const auto f = write("src/big.iso", data);
    route("file.binary.split", {{"input_file", f}, {"output_dir", path("o")}});

    // Null again means that the key is left out. An absent or empty output_file gives the default,
    // the input path without .001, and the second round replaces the file made by the first.
    for (const Json& output : {Json(nullptr), Json("")}) {
        Json params = {{"input_file", path("o/big.iso.001")}};
        if (!output.is_null()) params["output_file"] = output;
        const CommandResult r = route("file.binary.join", params);
        EXPECT_EQ(r.output_paths, Strings{path("o/big.iso")});
        EXPECT_EQ(mvtest::read_file(path("o/big.iso")), data);
    }
    const CommandResult named =
        route("file.binary.join", {{"input_path", path("o/big.iso.001")}, {"output_file", path("else/where.iso")}});
    EXPECT_EQ(named.output_paths, Strings{path("else/where.iso")});
    EXPECT_EQ(mvtest::read_file(path("else/where.iso")), data);
}

TEST_F(FileCmd, JoinRefusesASetWithAPartMissingFromTheMiddle) {
    struct Case {
        const char* what;
        Strings present;  // beside the first part, film.mkv.001
        std::string answer;  // the joined content, or the error with the missing part's number
    };
    // Parts are read in order until one is absent; a later number then proves a gap. Suffixes such
    // as 0004 and 1000 count as later parts, while 05, bak and 004.txt do not. A set that just
    // stops cannot be told from a complete one, so it is joined. A link without a target counts as
    // a missing part.
    const Case cases[] = {
        {"second part missing", {"film.mkv.003", "film.mkv.004"}, "missing 002"},
        {"third part missing", {"film.mkv.002", "film.mkv.004"}, "missing 003"},
        {"a part far beyond the gap", {"film.mkv.002", "film.mkv.1000"}, "missing 003"},
        {"a part numbered with more digits", {"film.mkv.002", "film.mkv.0004"}, "missing 003"},
        {"a set that simply ends", {"film.mkv.002", "film.mkv.003"}, "123"},
        {"other files of similar names", {"film.mkv.002", "film.mkv.004.txt", "film.mkv.bak", "film.mkv.05"}, "12"},
        {"a link to a part that is gone", {"film.mkv.002", "film.mkv.003 -> gone"}, "missing 003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mvtest::TempDir set;
        set.write("film.mkv.001", "1");
        // An arrow in the name asks for a link, whose target starts four characters after the
        // arrow. Otherwise the content is the third character of the suffix: 003 gives "3", and 05
        // gives an empty file, as its suffix has only two characters.
        for (const auto& name : c.present) {
            const auto arrow = name.find(" -> ");
            if (arrow != std::string::npos)
                fs::create_symlink(name.substr(arrow + 4), set.path() / name.substr(0, arrow));
            else
                set.write(name, name.substr(name.rfind('.') + 1).substr(2, 1));
        }
        const std::string first = (set.path() / "film.mkv.001").string();
        const std::string got = error_of("file.binary.join", {{"input_file", first}});
        // Dropping the eight characters of "missing " leaves the number, for example 002, which
        // completes the path in the message. The gap has to be found before the output is created.
        if (c.answer.rfind("missing ", 0) == 0) {
            EXPECT_EQ(got, "Missing part: '" + (set.path() / "film.mkv.").string() + c.answer.substr(8) + "'");
            EXPECT_FALSE(fs::exists(set.path() / "film.mkv"));
        } else {
            EXPECT_EQ(got, "<no error>");
            EXPECT_EQ(mvtest::read_file(set.path() / "film.mkv"), c.answer);
        }
    }
}

TEST_F(FileCmd, JoinErrorsLeaveTheOutputAlone) {
    // This file bears a name like a first part, but its content must not appear in the joined
    // output at the end of the test.
    write("x.001.001", "not a part of x");
    write("x.001", "1");
    write("x.002", "2");
    write("x", "old");
    write("lone.001.bak", "");
    struct Case {
        Json params;
        std::string message;
    };
    // A name must end in .001; containing it is not enough. An explicit null output is an error,
    // unlike an absent one. Writing to x.002 would destroy a part before it was read, so that
    // output is refused.
    const Case cases[] = {
        {{{"input_file", path("lone.001.bak")}}, "Not found .001 file"},
        {{{"input_file", path("x.001")}, {"output_file", 5}}, "Invalid parameter `output_file`"},
        {{{"input_file", path("x.001")}, {"output_file", nullptr}}, "Invalid parameter `output_file`"},
        {{{"input_file", path("nothing.001")}, {"output_file", path("x")}}, "Not found .001 file"},
        {{{"input_file", path("x.001")}, {"output_file", path("x.002")}},
         "Output file is one of the parts: " + path("x.002")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("file.binary.join", c.params), c.message) << c.params;
        // Checked after every row, since opening the output too early would already have emptied
        // it.
        EXPECT_EQ(mvtest::read_file(path("x")), "old");
        EXPECT_EQ(mvtest::read_file(path("x.002")), "2");
    }
    // x.001.001 names the group x.001, x.002, ... and the default output x.
    const CommandResult r = route("file.binary.join", {{"input_file", path("x.001.001")}});
    EXPECT_EQ(r.output_paths, Strings{path("x")});
    // The content "12" comes from x.001 and x.002 and replaces "old". The file named as input only
    // supplied the name of the group.
    EXPECT_EQ(mvtest::read_file(path("x")), "12");
}

}  // namespace
