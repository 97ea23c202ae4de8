// A writer killed half-way never destroys what the user had: mv-invoke runs one
// command under strace, which kills it at the system call that writes the
// data; the file it was replacing must still hold its original bytes, no final
// file may be half-written, and the next run removes the temporary file left
// behind.
#include "support/test_support.h"
#include "thelib/io/atomic_file.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
    struct stat shm, here;
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 || ::stat(tmp_.str().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second writable file system";
    char other[] = "/dev/shm/mvtest-XXXXXX";
    ASSERT_NE(::mkdtemp(other), nullptr);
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
        fs::remove_all(fs::path(other) / beside[0]);

        // The next run moves it.
        const ExecOutput next = invoke(args);
        ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
        EXPECT_EQ(files_in(target), all);
        EXPECT_FALSE(fs::exists(at("src")));
    }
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

}  // namespace
