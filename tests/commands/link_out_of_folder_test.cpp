// A folder that holds a symbolic link to a folder outside it, as users make
// with `ln -s ../outside cl/ext`: every command that walks a folder handles the
// link as the link and never reaches, deletes, moves or counts what lies
// behind it.
#include "commands/command_router.h"
#include "support/test_support.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::commands::command_router::route;
using Strings = std::vector<std::string>;

// cl/own.log, cl/ext -> ../outside, outside/important.log, outside/sub/deep.log.
struct Tree {
    // Each Tree has a temporary folder of its own, so a command that empties or moves cl changes
    // nothing for the next case.
    mvtest::TempDir tmp;
    Tree() {
        tmp.write("cl/own.log", "own");
        tmp.write("outside/important.log", "important");
        tmp.write("outside/sub/deep.log", "deep");
        // The target is relative to cl/, so the link's text is the same "../outside" whatever the
        // temporary folder is called, and the cases can expect fixed text.
        fs::create_directory_symlink("../outside", tmp.path() / "cl/ext");
    }
    std::string at(const std::string& rel) const { return (tmp.path() / rel).string(); }
    // The files outside, with their content: they must come out of every command untouched.
    bool outside_intact() const {
        // Compares content and not just presence, so a file emptied or overwritten in place counts
        // as damage too.
        return mvtest::read_file(at("outside/important.log")) == "important" &&
               mvtest::read_file(at("outside/sub/deep.log")) == "deep";
    }
};

// The task runner's walk over a selection (walk_path): path.read with
// list_sub_paths, into every folder it lists; answers the files it hands on.
Strings walk_like_the_task_runner(const std::string& root) {
    Strings files;
    // A std::function because the lambda calls itself by name; capturing by reference holds, since
    // every call ends before this function returns.
    std::function<void(const std::string&)> visit = [&](const std::string& path) {
        const Json info = route("path.read", {{"path", path}, {"list_sub_paths", true}}).content;
        if (!info.value("is_exists", false)) return;
        // The walk goes down only where path.read answers is_dir and lists sub_paths, so what
        // path.read says about cl/ext decides whether the outside is reached.
        if (info.value("is_dir", false)) {
            for (const auto& sub : info.value("sub_paths", Json::array())) visit(sub.get<std::string>());
            return;
        }
        if (info.value("is_file", false)) files.push_back(path);
    };
    visit(root);
    std::sort(files.begin(), files.end());
    return files;
}

// Gives the text stored in the link without resolving it, so it also works where the target does
// not exist. A missing path and a plain file or folder both give "<not a link>".
std::string symlink_target(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return ec ? "<not a link>" : target.string();
}

TEST(LinkOutOfFolder, NoCommandWalksThroughIt) {
    struct Case {
        const char* command;
        // Runs the command on the tree; answers what it did, as text.
        std::function<std::string(const Tree&)> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"files.clear by name",
         [](const Tree& t) {
             // own.log is the one match. Following the link would add important.log and deep.log
             // and answer 3.
             const dalvern::CommandResult r = route("files.clear", {{"input_dir", t.at("cl")},
                                                  {"includes", {{"name_patterns", {".*\\.log$"}}}}});
             return dalvern::thelib::json::to_string(r.content) + (fs::exists(t.at("cl/own.log")) ? " own kept" : "") +
                    " link " + symlink_target(t.at("cl/ext"));
         },
         "1 link ../outside"},
        {"files.clear matching the link's own name",
         [](const Tree& t) {
             // Here the link itself matches: it is removed and counted as 1, and outside_intact()
             // then shows that its target stayed.
             const dalvern::CommandResult r =
                 route("files.clear", {{"input_paths", {t.at("cl")}}, {"includes", {{"name_patterns", {"^ext$"}}}}});
             return dalvern::thelib::json::to_string(r.content) + " link " + symlink_target(t.at("cl/ext"));
         },
         "1 link <not a link>"},
        {"files.clear by path pattern",
         [](const Tree& t) {
             // Neither cl/own.log nor cl/ext has "outside" below the temporary folder; only a
             // resolved link would, so 0 means the path is matched as spelled.
             const dalvern::CommandResult r =
                 route("files.clear", {{"input_paths", {t.at("cl")}}, {"includes", {{"path_patterns", {"outside"}}}}});
             return dalvern::thelib::json::to_string(r.content);
         },
         "0"},
        {"path.read as the task runner walks",
         [](const Tree& t) {
             std::string out;
             // Cutting off the temporary folder leaves "/cl/own.log"; a followed link would add
             // "/cl/ext/important.log" and "/cl/ext/sub/deep.log".
             for (const auto& f : walk_like_the_task_runner(t.at("cl"))) out += f.substr(t.tmp.str().size()) + ";";
             return out;
         },
         "/cl/own.log;"},
        {"file.count_files",
         [](const Tree& t) {
             const Json total = route("file.count_files", {{"input_paths", {t.at("cl")}}}).content["total"];
             return "files " + total["file_quantity"].dump() + " dirs " + total["dir_quantity"].dump();
         },
         "files 1 dirs 2"},
        {"path.parse_for_task",
         [](const Tree& t) {
             // With the link followed there would be three log files, so "/files" and true in
             // place of "/file" and false.
             const Json c = route("path.parse_for_task", {{"input_paths", {t.at("cl")}}}).content;
             Strings exts;
             for (const auto& e : c["file_exts"]) exts.push_back(e.get<std::string>());
             std::sort(exts.begin(), exts.end());
             std::string out;
             for (const auto& e : exts) out += e + ",";
             return out + " multiple files " + c["is_multiple_files"].dump();
         },
         "/dirs,/file,log, multiple files false"},
        {"path.rename to another file system",
         [](const Tree& t) {
             struct stat shm, here;
             // A rename cannot cross file systems, so the move has to copy, and a copy is where a
             // link could be replaced by what it points to.
             if (::stat("/dev/shm", &shm) != 0 || ::stat(t.tmp.str().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
                 return std::string("<no second file system>");
             const fs::path to = fs::path("/dev/shm") / ("mvtest-link-" + std::to_string(::getpid()));
             route("path.rename", {{"input_file", t.at("cl")}, {"output_file", to.string()}});
             // Beside the new place there is no ../outside, so the link is read as text and not
             // opened.
             const std::string out = "link " + symlink_target(to.string() + "/ext") + " " +
                                     mvtest::read_file(to / "own.log") + (fs::exists(t.at("cl")) ? " cl stays" : "");
             // Lies outside the Tree's temporary folder, so it is removed by hand, after its state
             // has been put into `out`.
             fs::remove_all(to);
             return out;
         },
         "link ../outside own"},
        {"path.delete (to the Trash)",
         [](const Tree& t) {
             // In a process of its own: GLib reads the Trash's place once per process.
             const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
             if (!fs::exists(harness)) return std::string("<mv-invoke is not built>");
             t.tmp.mkdir("home");
             // The started program inherits HOME and XDG_DATA_HOME, which puts its Trash under
             // this tree; both are restored when the lambda ends.
             mvtest::ScopedEnv home("HOME", t.at("home"));
             mvtest::ScopedEnv data("XDG_DATA_HOME", t.at("data"));
             const auto out = dalvern::thelib::shell::run_program(
                 harness.string(), {"action_call", "path.delete",
                                    dalvern::thelib::json::to_string(Json{{"input_paths", {t.at("cl")}}})});
             // The Trash keeps a moved item under files/ with its own name as long as that name is
             // free, as it is in this new data folder.
             const std::string trashed = t.at("data/Trash/files/cl");
             return out.stdout_text + (fs::exists(t.at("cl")) ? "cl stays" : "cl moved") + " link " +
                    symlink_target(trashed + "/ext") + " " + mvtest::read_file(trashed + "/own.log");
         },
         "{\"content\":1,\"message\":\"\",\"output_paths\":[],\"status\":\"ok\"}\ncl moved link ../outside own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A new tree for each case, made inside the loop, keeps the cases independent of their
        // order.
        const Tree tree;
        EXPECT_EQ(c.run(tree), c.expected);
        // Catches harm behind the link that the answer text alone would not show.
        EXPECT_TRUE(tree.outside_intact());
    }
}

}  // namespace
