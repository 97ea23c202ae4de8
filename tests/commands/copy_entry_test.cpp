// file.copy with no_follow copies an entry as `cp -r` copies what lies inside a
// folder: a link as a link with the same target text, a folder with its
// permission bits, a file with its content and bits; a FIFO or a socket is
// left out with its kind in the answer. The tree of
// tests/fixtures/copy-links/make_tree.py copied entry by entry, as Copy to
// folder copies it, is compared with `cp -r` of the same tree. path.remove
// takes back one entry of such a copy.
#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::CommandResult;
using dalvern::Json;
using dalvern::commands::command_router::route;

// The error text of a command, or "<no error>".
std::string error_of(const std::string& command, const Json& params) {
    return mvtest::error_of([&] { route(command, params); });
}
void make_tree(const fs::path& into) {
    const auto made = dalvern::thelib::shell::run_program(
        "/usr/bin/python3", {(fs::path(MV_TEST_SOURCE_DIR) / "fixtures/copy-links/make_tree.py").string(), into.string()},
        std::chrono::seconds(30));
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
}

// Every entry below `root` (links not followed), one line each: its path, its
// kind, its permission bits, and a link's target or a file's content.
std::map<std::string, std::string> describe(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        const std::string rel = p.lexically_relative(root).string();
        char bits[8];
        std::snprintf(bits, sizeof bits, "%04o", st.st_mode & 07777);
        if (S_ISLNK(st.st_mode))
            out[rel] = "link -> " + fs::read_symlink(p).string();
        else if (S_ISDIR(st.st_mode))
            out[rel] = std::string("dir ") + bits;
        else if (S_ISREG(st.st_mode))
            out[rel] = std::string("file ") + bits + " " + mvtest::read_file(p);
        else
            out[rel] = S_ISFIFO(st.st_mode) ? "fifo" : S_ISSOCK(st.st_mode) ? "socket" : "other";
    }
    return out;
}

TEST(CopyEntry, AFolderCopiedEntryByEntryIsWhatCpMakesLeavingOutSpecialFiles) {
    mvtest::TempDir tmp;
    make_tree(tmp.path());
    const fs::path source = tmp.path() / "linked";
    const auto cp = dalvern::thelib::shell::run_program("/bin/cp", {"-r", source.string(), (tmp.path() / "by-cp").string()},
                                                       std::chrono::seconds(30));
    ASSERT_EQ(cp.exit_code, 0) << cp.stderr_text;

    // Folders before what they hold, as the worker goes.
    std::vector<fs::path> entries = {source};
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it)
        entries.push_back(it->path());
    std::map<std::string, std::string> left_out;
    for (const auto& entry : entries) {
        const fs::path target = entry == source ? tmp.path() / "ours" : tmp.path() / "ours" / entry.lexically_relative(source);
        SCOPED_TRACE(entry.string());
        const CommandResult r =
            route("file.copy", {{"input_file", entry.string()}, {"output_file", target.string()}, {"no_follow", true}});
        if (r.status == "ignored") {
            left_out[entry.lexically_relative(source).string()] = r.content.get<std::string>();
            EXPECT_TRUE(r.output_paths.empty());
            continue;
        }
        EXPECT_EQ(r.status, "ok");
        EXPECT_EQ(r.output_paths, std::vector<std::string>{target.string()});
    }

    auto expected = describe(tmp.path() / "by-cp");
    // cp makes the FIFO and the socket anew; they are left out here, each with its kind.
    EXPECT_EQ(expected.at("pipe"), "fifo");
    EXPECT_EQ(expected.at("sock"), "socket");
    expected.erase("pipe");
    expected.erase("sock");
    EXPECT_EQ(left_out, (std::map<std::string, std::string>{{"pipe", "fifo"}, {"sock", "socket"}}));
    const auto ours = describe(tmp.path() / "ours");
    EXPECT_EQ(ours, expected);
    // The points of the tree, spelled out.
    EXPECT_EQ(ours.at("rootlink"), "link -> /");
    EXPECT_EQ(ours.at("pw"), "link -> /etc/passwd");
    EXPECT_EQ(ours.at("d/loop"), "link -> ..");
    EXPECT_EQ(ours.at("dangling"), "link -> nowhere/at/all");
    EXPECT_EQ(ours.at("private"), "dir 0700");
    EXPECT_EQ(ours.at("private/secret.txt"), "file 0600 kept to myself\n");
}

TEST(CopyEntry, WhatIsThereAlready) {
    mvtest::TempDir tmp;
    const fs::path link = tmp.path() / "link";
    fs::create_symlink("new/target", link);
    tmp.write("out/link", "a file of that name");
    tmp.mkdir("out/dir-link");
    tmp.mkdir("src/dir");
    tmp.write("out/dir/kept.txt", "kept");
    auto copy = [&](const fs::path& in, const std::string& out) {
        return route("file.copy",
                     {{"input_file", in.string()}, {"output_file", (tmp.path() / out).string()}, {"no_follow", true}});
    };

    // A file or a link of the name is replaced by the link; a folder is not.
    EXPECT_EQ(copy(link, "out/link").content, "link");
    EXPECT_EQ(fs::read_symlink(tmp.path() / "out/link"), "new/target");
    EXPECT_EQ(error_of("file.copy", {{"input_file", link.string()},
                                     {"output_file", (tmp.path() / "out/dir-link").string()},
                                     {"no_follow", true}}),
              "Is a directory (os error 21)");
    // A folder that is there already is kept with what it holds.
    EXPECT_EQ(copy(tmp.path() / "src/dir", "out/dir").content, "dir");
    EXPECT_EQ(mvtest::read_file(tmp.path() / "out/dir/kept.txt"), "kept");
    // A folder given with a slash at its end is the folder a link leads to.
    fs::create_symlink(tmp.path() / "src/dir", tmp.path() / "to-dir");
    EXPECT_EQ(copy((tmp.path() / "to-dir").string() + "/", "out/from-link").content, "dir");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp.path() / "out/from-link")));
    // Nothing was left beside them.
    EXPECT_EQ(mvtest::names_in(tmp.path() / "out"), (std::vector<std::string>{"dir", "dir-link", "from-link", "link"}));
    // Without the option a link is followed, as before.
    tmp.write("real.txt", "real");
    fs::create_symlink(tmp.path() / "real.txt", tmp.path() / "to-real");
    route("file.copy", {{"input_file", (tmp.path() / "to-real").string()},
                        {"output_file", (tmp.path() / "followed.txt").string()}});
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "followed.txt"));
    EXPECT_EQ(mvtest::read_file(tmp.path() / "followed.txt"), "real");
    EXPECT_EQ(error_of("file.copy", {{"input_file", link.string()}, {"output_file", "x"}, {"no_follow", "yes"}}),
              "no_follow must be a boolean");
}

TEST(PathRemove, RemovesOneFileLinkOrEmptyFolderAndNothingElse) {
    mvtest::TempDir tmp;
    tmp.write("full/inside.txt", "stays");
    tmp.mkdir("empty");
    tmp.write("file.txt", "x");
    fs::create_symlink(tmp.path() / "full", tmp.path() / "to-full");
    fs::create_symlink("nowhere", tmp.path() / "dangling");
    const auto at = [&](const char* rel) { return (tmp.path() / rel).string(); };

    for (const char* gone : {"file.txt", "to-full", "dangling", "empty"}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(route("path.remove", {{"path", at(gone)}}).content, true);
        EXPECT_FALSE(fs::exists(fs::symlink_status(at(gone))));
    }
    // The link went, never what it led to; a folder with something in it stays.
    EXPECT_EQ(mvtest::read_file(at("full/inside.txt")), "stays");
    EXPECT_EQ(error_of("path.remove", {{"path", at("full")}}), "Directory not empty (os error 39)");
    EXPECT_EQ(error_of("path.remove", {{"path", at("missing")}}), "No such file or directory (os error 2)");
    EXPECT_EQ(error_of("path.remove", Json::object()), "Missing parameter: input_path");
    EXPECT_EQ(mvtest::names_in(tmp.path()), (std::vector<std::string>{"full"}));
}

}  // namespace
