// A writer killed half-way never destroys what the user had: mv-invoke runs one
// command under strace, which kills it at the system call that writes the
// data; the file it was replacing must still hold its original bytes, no final
// file may be half-written, and the next run removes the temporary file left
// behind.
#include "support/test_support.h"
#include "thelib/io/atomic_file.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::thelib::json::to_string;
using dalvern::thelib::shell::ExecOutput;
using dalvern::thelib::shell::run_program;

const fs::path kHarness = fs::path(MV_BINARY_DIR) / "mv-invoke";

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// The temporary files of interrupted writes in `dir`.
std::vector<std::string> leftovers_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (dalvern::thelib::atomic_file::temp_name_owner(name)) names.push_back(name);
    }
    return names;
}

class InterruptedWrite : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kHarness)) GTEST_SKIP() << "mv-invoke is not built";
        if (::access("/usr/bin/strace", X_OK) != 0)
            GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
        // Settings that exist already, and no log file: the first write of the
        // run is the command's own.
        tmp_.write("data/Merrowvane/settings/user/ui.json", "{\n  \"lang\": \"de\"\n}");
        tmp_.write("data/Merrowvane/settings/user/file_function.json", "{}");
    }

    static ExecOutput invoke(const std::vector<std::string>& args) {
        return run_program(kHarness.string(), args, std::chrono::seconds(60));
    }

    // Runs mv-invoke under strace, killed at the `when`-th call of `syscall`
    // (counted in each thread).
    static ExecOutput killed_at(const std::string& syscall, int when, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-f", "-o", "/dev/null", "-e", "trace=" + syscall,
                                        "-e", "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(when),
                                        kHarness.string()};
        all.insert(all.end(), args.begin(), args.end());
        return run_program("/usr/bin/strace", all, std::chrono::seconds(60));
    }

    static std::vector<std::string> command(const char* name, const Json& params) {
        return {"file_function_command_invoke", name, to_string(params)};
    }

    std::string at(const std::string& rel) const { return (tmp_.path() / rel).string(); }

    // A new folder on a second writable file system (/dev/shm); "" when there is none.
    std::string folder_on_another_file_system() const {
        struct stat shm, here;
        if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 ||
            ::stat(tmp_.str().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
            return "";
        char other[] = "/dev/shm/mvtest-XXXXXX";
        return ::mkdtemp(other) ? std::string(other) : std::string();
    }

    mvtest::TempDir tmp_;
    mvtest::ScopedEnv data_{"XDG_DATA_HOME", tmp_.str() + "/data"};
    mvtest::ScopedEnv quiet_{"MERROWVANE_LOG", "off"};
};

TEST_F(InterruptedWrite, TheReplacedFileKeepsItsBytesAndTheNextRunTidiesUp) {
    const std::string original = random_bytes(8 << 20, 1);
    const std::string source = random_bytes(8 << 20, 2);
    tmp_.write("in/source.bin", source);
    const struct Case {
        const char* what;
        const char* syscall;
        const char* command;
        Json params;
        std::string file;       // the user's file being replaced
        std::string new_bytes;  // what it holds after the run that is not interrupted
    } cases[] = {
        {"file.copy over an existing file", "copy_file_range", "file.copy",
         {{"input_file", at("in/source.bin")}, {"output_file", at("out/copy.bin")}}, at("out/copy.bin"), source},
        {"file.write over an existing file", "write", "file.write",
         {{"output_file", at("out/write.txt")}, {"content", "the new text"}}, at("out/write.txt"), "the new text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tmp_.write(fs::path(c.file).lexically_relative(tmp_.path()).string(), original);
        const auto args = command(c.command, c.params);

        const ExecOutput killed = killed_at(c.syscall, 1, args);
        ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
        EXPECT_TRUE(mvtest::read_file(c.file) == original) << "the file was changed";
        EXPECT_EQ(leftovers_in(fs::path(c.file).parent_path()).size(), 1u) << "killed before the write began";

        const ExecOutput next = invoke(args);
        ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
        EXPECT_TRUE(mvtest::read_file(c.file) == c.new_bytes);
        EXPECT_TRUE(leftovers_in(fs::path(c.file).parent_path()).empty());
    }
}

TEST_F(InterruptedWrite, AnInterruptedSplitLeavesNoGroupThatJoinsWrong) {
    const std::string first = random_bytes((3 << 20) + 5, 3);
    tmp_.write("in/movie.bin", first);
    const Json split{{"input_file", at("in/movie.bin")}, {"chunk_size", 1 << 20}, {"output_dir", at("parts")}};
    const Json join{{"input_file", at("parts/movie.bin.001")}, {"output_file", at("joined.bin")}};
    auto named_parts = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(at("parts")))
            if (!dalvern::thelib::atomic_file::temp_name_owner(e.path().filename().string()))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    // Killed while the second part is written: no part has its name yet.
    ExecOutput killed = killed_at("copy_file_range", 2, command("file.binary.split", split));
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
    EXPECT_TRUE(named_parts().empty());
    ExecOutput joined = invoke(command("file.binary.join", join));
    EXPECT_EQ(joined.exit_code, 1);
    EXPECT_EQ(joined.stderr_text, "Not found .001 file\n");
    EXPECT_FALSE(fs::exists(at("joined.bin")));

    // The next split tidies up and makes the whole group.
    ASSERT_EQ(invoke(command("file.binary.split", split)).exit_code, 0);
    const std::vector<std::string> group = {"movie.bin.001", "movie.bin.002", "movie.bin.003", "movie.bin.004"};
    EXPECT_EQ(named_parts(), group);
    EXPECT_TRUE(leftovers_in(at("parts")).empty());
    std::vector<std::string> old_parts;
    for (const auto& name : group) old_parts.push_back(mvtest::read_file(at("parts/" + name)));

    // A split of new content over that group, killed at its third part, leaves
    // the group as it was: it still joins into the first file.
    tmp_.write("in/movie.bin", random_bytes(5 << 20, 4));
    killed = killed_at("copy_file_range", 3, command("file.binary.split", split));
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
    EXPECT_EQ(named_parts(), group);
    for (std::size_t i = 0; i < group.size(); ++i)
        EXPECT_TRUE(mvtest::read_file(at("parts/" + group[i])) == old_parts[i]) << group[i];
    joined = invoke(command("file.binary.join", join));
    ASSERT_EQ(joined.exit_code, 0) << joined.stderr_text;
    EXPECT_TRUE(mvtest::read_file(at("joined.bin")) == first);
}

// Every file below `root` with its content, one line each, sorted.
std::string files_in(const fs::path& root) {
    std::vector<std::string> lines;
    if (!fs::exists(root)) return "<none>";
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) lines.push_back(e.path().lexically_relative(root).string() + "=" + mvtest::read_file(e));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + ";";
    return out;
}

TEST_F(InterruptedWrite, AFolderMovedToAnotherFileSystemIsNeverLost) {
    const std::string other = folder_on_another_file_system();
    if (other.empty()) GTEST_SKIP() << "no second writable file system";
    const fs::path target = fs::path(other) / "moved";
    const struct Case {
        const char* what;
        const char* syscall;
        int when;
        bool placed;  // the copy was complete and in place when the move was killed
    } cases[] = {
        {"while the folders are copied", "mkdirat", 2, false},
        {"with the copy complete but not in place", "syncfs", 1, false},
        {"while the source is removed", "unlinkat", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(at("src"), ec);
        fs::remove_all(target, ec);
        tmp_.write("src/a.txt", random_bytes(3 << 20, 5));
        tmp_.write("src/sub/b.txt", "b");
        tmp_.write("src/sub/deep/c.txt", "c");
        tmp_.write("src/z/d.txt", "d");
        const std::string all = files_in(at("src"));
        const auto args = command("path.rename", {{"input_file", at("src")}, {"output_file", target.string()}});

        const ExecOutput killed = killed_at(c.syscall, c.when, args);
        ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
        // Every file is whole in one place or the other.
        if (c.placed) {
            EXPECT_EQ(files_in(target), all);
            EXPECT_TRUE(fs::exists(at("src")));  // killed before the source was gone
            continue;
        }
        EXPECT_EQ(files_in(at("src")), all);
        EXPECT_FALSE(fs::exists(target));
        // Killed during the move: its copy was under way beside the target.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(other)) beside.push_back(e.path().filename().string());
        ASSERT_EQ(beside.size(), 1u);
        EXPECT_EQ(beside[0].rfind(".moved.merrowvane-", 0), 0u) << beside[0];

        // The next run moves it and removes that partial copy.
        const ExecOutput next = invoke(args);
        ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
        EXPECT_EQ(files_in(target), all);
        EXPECT_FALSE(fs::exists(at("src")));
        EXPECT_EQ(mvtest::names_in(other), std::vector<std::string>{"moved"});
    }
    // A single file killed half-way through its copy: the next move into that
    // folder removes the partial copy.
    std::error_code gone;
    fs::remove_all(target, gone);
    tmp_.write("one.bin", random_bytes(4 << 20, 6));
    const auto file_args = command("path.rename", {{"input_file", at("one.bin")}, {"output_file", target.string()}});
    const ExecOutput killed = killed_at("syncfs", 1, file_args);
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
    EXPECT_EQ(leftovers_in(other).size(), 1u);
    tmp_.write("two.bin", "two");
    const ExecOutput next = invoke(command("path.rename", {{"input_file", at("two.bin")},
                                                           {"output_file", (fs::path(other) / "two.bin").string()}}));
    ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_EQ(mvtest::names_in(other), std::vector<std::string>{"two.bin"});
    EXPECT_EQ(mvtest::read_file(at("one.bin")), random_bytes(4 << 20, 6));
    std::error_code ec;
    fs::remove_all(other, ec);
}

TEST_F(InterruptedWrite, ASettingsWriteKilledHalfWayKeepsTheDocument) {
    const fs::path settings = tmp_.path() / "data/Merrowvane/settings/user";
    const std::string before = mvtest::read_file(settings / "ui.json");
    const ExecOutput killed = killed_at("write", 1, {"config_call", "ui", "set", R"({"theme":"dark"})"});
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.stderr_text;
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), before);
    EXPECT_EQ(leftovers_in(settings).size(), 1u);

    // The next start removes the temporary file and reads the document whole.
    const ExecOutput next = invoke({"config_call", "ui", "get_all", "{}"});
    EXPECT_EQ(next.stdout_text, "{\"lang\":\"de\"}\n");
    EXPECT_TRUE(leftovers_in(settings).empty());
}

// The names in `dir` that are not temporary files of ours.
std::vector<std::string> named_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& n : mvtest::names_in(dir))
        if (!dalvern::thelib::atomic_file::temp_name_owner(n)) names.push_back(n);
    return names;
}

TEST_F(InterruptedWrite, AKilledUnzipLeavesNoFolderThatLooksWhole) {
    // Six entries of 3 MB packed by the zip program; the harness is killed when
    // it names the third of them.
    if (::access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip is not installed (scripts/setup.sh installs it)";
    for (int i = 0; i < 6; ++i) tmp_.write("pack/f" + std::to_string(i) + ".bin", random_bytes(3 << 20, 10 + i));
    tmp_.mkdir("in");
    const ExecOutput zipped =
        run_program("/bin/sh", {"-c", "cd \"$0\" && zip -q -r -1 \"$1\" .", at("pack"), at("in/photos.zip")});
    ASSERT_EQ(zipped.exit_code, 0) << zipped.stdout_text << zipped.stderr_text;
    const fs::path out = tmp_.path() / "out";
    tmp_.mkdir("out");
    const auto args = command("zip.unzip_file", {{"input_file", at("in/photos.zip")}, {"output_dir", at("out/photos")}});

    const ExecOutput killed = killed_at("linkat", 4, args);
    ASSERT_TRUE(killed.term_signal == SIGKILL || killed.exit_code == 128 + SIGKILL) << killed.stderr_text;
    EXPECT_TRUE(named_in(out).empty()) << "a folder that looks whole is left: " << mvtest::names_in(out).front();
    EXPECT_EQ(leftovers_in(out).size(), 1u);

    // The next run unpacks it whole and removes the leftover.
    const ExecOutput next = invoke(args);
    ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_EQ(mvtest::names_in(out), std::vector<std::string>{"photos"});
    EXPECT_EQ(files_in(at("out/photos")), files_in(at("pack")));

    // A run that fails takes its temporary folder away with it.
    tmp_.write("in/broken.zip", "not a zip archive");
    const ExecOutput failed =
        invoke(command("zip.unzip_file", {{"input_file", at("in/broken.zip")}, {"output_dir", at("out/broken")}}));
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(mvtest::names_in(out), std::vector<std::string>{"photos"});
}

// Runs mv-invoke in a process group of its own; once `ready` answers true
// (looked at every millisecond, for at most 30 s), waits `delay` and kills the
// whole group, the programs it started with it. Answers whether the group was
// still there to be killed.
bool kill_group_when(const std::vector<std::string>& args, const std::function<bool()>& ready,
                     std::chrono::microseconds delay) {
    std::vector<std::string> all = {kHarness.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool running = true;
    while (!ready() && std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            running = false;
            break;
        }
        ::usleep(1000);
    }
    if (running) {
        ::usleep(static_cast<useconds_t>(delay.count()));
        running = ::waitpid(pid, &status, WNOHANG) == 0;
        ::kill(-pid, SIGKILL);
        if (running) ::waitpid(pid, &status, 0);
    }
    ::kill(-pid, SIGKILL);  // what it started, if it ended first
    return running;
}

TEST_F(InterruptedWrite, AClearOfMetadataKilledWithExifToolNeverBlocksTheNextRun) {
    if (run_program("exiftool", {"-ver"}).exit_code != 0) GTEST_SKIP() << "ExifTool is not installed";
    // A photo of some megabytes with metadata, made by ImageMagick and ExifTool.
    const std::string photo = at("album/photo.jpg");
    tmp_.mkdir("album");
    ASSERT_EQ(run_program("convert", {"-size", "2400x1800", "plasma:", "-quality", "95", photo}).exit_code, 0);
    ASSERT_EQ(run_program("exiftool", {"-q", "-overwrite_original", "-Artist=Someone", "-GPSLatitude=48.1",
                                       "-GPSLatitudeRef=N", "-Comment=holiday", photo})
                  .exit_code,
              0);
    ::chmod(photo.c_str(), 0640);
    const std::string original = mvtest::read_file(photo);
    ASSERT_EQ(run_program("exiftool", {"-q", "-all=", "-o", at("clean.jpg"), photo}).exit_code, 0);
    const std::string clean = mvtest::read_file(at("clean.jpg"));
    const auto args = command("file.exiftool.write",
                              {{"input_file", photo}, {"output_file", photo}, {"arguments", Json::array({"-q", "-all="})}});

    // Killed at random moments while ExifTool runs, ExifTool with it.
    std::mt19937 rng(20240611);
    int killed_while_running = 0;
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        tmp_.write("album/photo.jpg", original);
        ::chmod(photo.c_str(), 0640);
        const auto exiftool_started = [&] {
            return !leftovers_in(at("album")).empty() || fs::exists(photo + "_exiftool_tmp");
        };
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng));
        killed_while_running += kill_group_when(args, exiftool_started, delay);
        const std::string now = mvtest::read_file(photo);
        EXPECT_TRUE(now == original || now == clean) << "the photo was damaged";

        // The next run clears it and leaves nothing else in the folder.
        const ExecOutput next = invoke(args);
        ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
        EXPECT_TRUE(mvtest::read_file(photo) == clean);
        EXPECT_EQ(mvtest::names_in(at("album")), std::vector<std::string>{"photo.jpg"});
        struct stat st;
        ASSERT_EQ(::stat(photo.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_GT(killed_while_running, 0);

    // What ExifTool's own in-place write left when it was killed: a file that
    // no process holds is removed; one that ExifTool still writes is kept.
    tmp_.write("album/photo.jpg", original);
    tmp_.write("album/photo.jpg_exiftool_tmp", "half of a photo");
    const struct timespec old_times[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, (photo + "_exiftool_tmp").c_str(), old_times, 0);
    const ExecOutput blocked = run_program(
        "exiftool", {"-q", "-all=", "-overwrite_original", "--", photo});
    EXPECT_NE(blocked.stderr_text.find("Temporary file already exists"), std::string::npos) << blocked.stderr_text;
    const int holder = ::open((photo + "_exiftool_tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(invoke(args).exit_code, 0);
    EXPECT_TRUE(fs::exists(photo + "_exiftool_tmp"));
    ::close(holder);
    tmp_.write("album/photo.jpg", original);
    ::utimensat(AT_FDCWD, (photo + "_exiftool_tmp").c_str(), old_times, 0);
    const ExecOutput tidy = invoke(args);
    ASSERT_EQ(tidy.exit_code, 0) << tidy.stderr_text;
    EXPECT_EQ(mvtest::names_in(at("album")), std::vector<std::string>{"photo.jpg"});
    EXPECT_TRUE(mvtest::read_file(photo) == clean);

    // A clean copy beside it goes the same way, under its new name.
    const ExecOutput copy = invoke(command("file.exiftool.write", {{"input_file", at("clean.jpg")},
                                                                   {"output_file", at("album/copy.jpg")},
                                                                   {"arguments", Json::array({"-q", "-all="})}}));
    ASSERT_EQ(copy.exit_code, 0) << copy.stderr_text;
    EXPECT_EQ(mvtest::names_in(at("album")), (std::vector<std::string>{"copy.jpg", "photo.jpg"}));
}

// The flags of chattr: immutable, append-only. Answers whether they were set.
bool set_inode_flags(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int now = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    now = (now & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    ::close(fd);
    return ok;
}

TEST_F(InterruptedWrite, AMoveThatCouldNotRemoveTheOriginalSaysSoBeforeCopying) {
    const std::string other = folder_on_another_file_system();
    if (other.empty()) GTEST_SKIP() << "no second writable file system";
    struct Cleanup {
        std::string other;
        std::vector<fs::path> flagged;
        std::string mounted;
        ~Cleanup() {
            for (const auto& p : flagged) set_inode_flags(p, 0);
            if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(other, ec);
        }
    } cleanup{other, {}, {}};
    const auto move = [&](const std::string& from, const std::string& name) {
        return invoke(command("path.rename", {{"input_file", from}, {"output_file", other + "/" + name}}));
    };
    const auto refused = [](const std::string& why) {
        return "Not moved: the original cannot be removed (" + why + ")\n";
    };

    // A folder on a read-only file system: a read-only mount (root may write
    // anywhere else).
    const fs::path ro = tmp_.mkdir("ro");
    if (::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=16m") == 0) {
        cleanup.mounted = ro.string();
        tmp_.write("ro/album/a.jpg", "a");
        tmp_.write("ro/album/sub/b.jpg", "b");
        ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        for (int run = 0; run < 2; ++run) {
            const ExecOutput out = move(at("ro/album"), "album");
            EXPECT_EQ(out.exit_code, 1);
            EXPECT_EQ(out.stderr_text, refused(at("ro") + ": Read-only file system (os error 30)"));
            EXPECT_TRUE(mvtest::names_in(other).empty());
        }
    } else {
        std::cerr << "[ SKIPPED ] the read-only mount case: " << std::strerror(errno) << " (needs root)\n";
    }

    // An immutable file deep in the folder, an append-only folder, an immutable file.
    tmp_.write("src/a.txt", "a");
    tmp_.write("src/sub/deep/b.txt", "b");
    tmp_.write("log/c.txt", "c");
    tmp_.write("single.txt", "s");
    const struct Case {
        fs::path flagged;
        int flags;
        std::string from, name, why;
    } cases[] = {
        {at("src/sub/deep/b.txt"), FS_IMMUTABLE_FL, at("src"), "src", at("src/sub/deep/b.txt")},
        {at("log"), FS_APPEND_FL, at("log"), "log", at("log")},
        {at("single.txt"), FS_IMMUTABLE_FL, at("single.txt"), "single.txt", at("single.txt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!set_inode_flags(c.flagged, c.flags)) {
            std::cerr << "[ SKIPPED ] " << c.name << ": this file system has no chattr flags\n";
            continue;
        }
        cleanup.flagged.push_back(c.flagged);
        const ExecOutput out = move(c.from, c.name);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.stderr_text, refused(c.why + ": Operation not permitted (os error 1)"));
        EXPECT_TRUE(mvtest::names_in(other).empty());
        EXPECT_TRUE(fs::exists(c.from));
        set_inode_flags(c.flagged, 0);
    }

    // A removal that fails all the same after the copy (here made to fail by
    // strace) leaves the copy and says so.
    const std::string target = other + "/src";
    const ExecOutput out = run_program(
        "/usr/bin/strace",
        {"-f", "-o", "/dev/null", "-e", "trace=unlink,unlinkat,rmdir", "-e", "inject=unlink,unlinkat,rmdir:error=EBUSY",
         kHarness.string(), "file_function_command_invoke", "path.rename",
         to_string(Json{{"input_file", at("src")}, {"output_file", target}})},
        std::chrono::seconds(60));
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.stderr_text, "Copied to " + target + ", but the original could not be removed: " + at("src") +
                                   ": Device or resource busy (os error 16)\n");
    EXPECT_EQ(files_in(target), files_in(at("src")));
}

}  // namespace
