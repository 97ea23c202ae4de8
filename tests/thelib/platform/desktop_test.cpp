// Moving to the Trash and revealing paths on the Linux desktop.
//
// GLib reads HOME and XDG_DATA_HOME once per process, so every Trash operation
// here runs in a forked child that sets them to a temporary folder first; the
// child refuses to touch anything when GLib would still use another Trash.
#include "thelib/platform/desktop.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Checks trash_path and reveal_path by their effects outside the process: files under a temporary
// Trash, and a record of what was opened or asked over D-Bus. The Trash tests send the path into a
// forked child and get one string back through a pipe, "ok" or "error: " plus the message, then
// look at the disk from the parent. The reveal tests run in the test process itself, with the
// environment changed so that a script stands in for xdg-open and the session bus is absent,
// private or unreachable. On the private bus a fake file manager records requests on its own
// thread while the test thread is inside reveal_path. The opener's effect may come after
// reveal_path returns, so the tests poll for it or wait a moment before they assert that nothing
// was opened.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::thelib::desktop::kTrashErrorPrefix;
using dalvern::thelib::desktop::reveal_path;
using dalvern::thelib::desktop::trash_path;
using namespace std::chrono_literals;

// ---- Trash ------------------------------------------------------------------

// Runs `body` in a child whose GLib sees HOME=<root>/home and
// XDG_DATA_HOME=<root>/data; answers what the body answered.
std::string in_isolated_child(const fs::path& root, const std::function<std::string()>& body) {
    // Both folders exist before the fork, so the child starts with a complete home and data
    // folder.
    fs::create_directories(root / "home");
    fs::create_directories(root / "data");
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        std::string out;
        // A forked child inherits whatever GLib had already cached in the parent, and setenv
        // cannot change that. Comparing GLib's own answers with the wanted folders is what keeps
        // the body away from another Trash.
        if (g_get_user_data_dir() != (root / "data").string() || g_get_home_dir() != (root / "home").string()) {
            out = "GLib reads another Trash in this process; nothing was done";
        } else {
            // No exception may leave the child's branch: it would unwind into the parent's copy of
            // the test code and run it a second time. The text becomes the answer, and its "error:
            // " prefix tells it from a success.
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("error: ") + e.what();
            }
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads until the end of the pipe, which comes only because the parent has closed its own copy
    // of the write end. Reading goes before waitpid: an answer larger than the pipe's buffer would
    // otherwise leave the child blocked in write and the parent blocked in waiting.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that dies before it writes gives an empty string, which matches neither "ok" nor the
    // "error: " prefix, so the test that asked for it fails.
    return out;
}

// trash_path reports failure by throwing, so reaching the return means success. The lambda can
// capture by reference because the child has its own copy of this stack.
std::string trash_in_child(const fs::path& root, const std::string& path) {
    return in_isolated_child(root, [&] {
        trash_path(path);
        return std::string("ok");
    });
}

// key=value lines of a .trashinfo file.
std::string trashinfo_value(const fs::path& info, const std::string& key) {
    // The key must stand at the start of a line and be followed by "=", and everything after that
    // first "=" is the value, further "=" signs included. A missing key gives a text that no
    // expected path equals, so the failure message names the key.
    std::istringstream in(mvtest::read_file(info));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<missing " + key + ">";
}

// Fixture whose Trash lies under <tmp>/data, the same folder that in_isolated_child makes
// XDG_DATA_HOME; the two must agree, or the tests would look in the wrong place. "files" holds the
// trashed items and "info" one "<name>.trashinfo" record for each, as the freedesktop.org layout
// has it.
class Trash : public ::testing::Test {
protected:
    fs::path trash_files() const { return tmp_.path() / "data" / "Trash" / "files"; }
    fs::path trash_info() const { return tmp_.path() / "data" / "Trash" / "info"; }
    std::set<std::string> trashed_names() const {
        std::set<std::string> names;
        // directory_iterator throws on a folder that does not exist, and the Trash folder may
        // never have been made, as when every move failed. That case counts as no names.
        if (fs::exists(trash_files()))
            for (const auto& e : fs::directory_iterator(trash_files())) names.insert(e.path().filename().string());
        return names;
    }
    mvtest::TempDir tmp_;
};

TEST_F(Trash, FileCanBePutBack) {
    const fs::path file = tmp_.write("work/report.txt", "quarterly");
    EXPECT_EQ(trash_in_child(tmp_.path(), file.string()), "ok");

    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(mvtest::read_file(trash_files() / "report.txt"), "quarterly");
    const fs::path info = trash_info() / "report.txt.trashinfo";
    ASSERT_TRUE(fs::exists(info));
    // rfind with position 0 can match only at the start, so this is a "begins with" test; the same
    // form is used on the error prefix below.
    EXPECT_EQ(mvtest::read_file(info).rfind("[Trash Info]\n", 0), 0u);
    EXPECT_EQ(trashinfo_value(info, "Path"), file.string());
    EXPECT_EQ(trashinfo_value(info, "DeletionDate").size(), 19u);  // 2024-01-31T12:00:00
}

// A folder is moved as one item: a single record names its old place, and the nested file is found
// at the same relative path inside the Trash.
TEST_F(Trash, DirectoryGoesWithItsContents) {
    tmp_.write("work/album/a.jpg", "A");
    tmp_.write("work/album/deep/b.jpg", "B");
    EXPECT_EQ(trash_in_child(tmp_.path(), (tmp_.path() / "work/album").string()), "ok");
    EXPECT_FALSE(fs::exists(tmp_.path() / "work/album"));
    EXPECT_EQ(mvtest::read_file(trash_files() / "album/deep/b.jpg"), "B");
    EXPECT_EQ(trashinfo_value(trash_info() / "album.trashinfo", "Path"), (tmp_.path() / "work/album").string());
}

TEST_F(Trash, SameNameTwiceKeepsBoth) {
    const fs::path first = tmp_.write("one/note.txt", "first");
    const fs::path second = tmp_.write("two/note.txt", "second");
    EXPECT_EQ(trash_in_child(tmp_.path(), first.string()), "ok");
    EXPECT_EQ(trash_in_child(tmp_.path(), second.string()), "ok");

    std::set<std::string> contents;
    // The name given to the second note.txt in the Trash is not fixed here, so the items are
    // compared by content. The two contents differ, so a set of two proves that neither replaced
    // the other.
    for (const auto& name : trashed_names()) contents.insert(mvtest::read_file(trash_files() / name));
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

TEST_F(Trash, SymbolicLinkGoesItselfNotItsTarget) {
    const fs::path target = tmp_.write("keep/target.txt", "precious");
    fs::create_directories(tmp_.path() / "links");
    fs::create_symlink(target, tmp_.path() / "links" / "shortcut");
    EXPECT_EQ(trash_in_child(tmp_.path(), (tmp_.path() / "links" / "shortcut").string()), "ok");

    EXPECT_EQ(mvtest::read_file(target), "precious");
    // symlink_status looks at the link itself, where a plain exists would follow it to the target,
    // which is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_.path() / "links" / "shortcut")));
    EXPECT_TRUE(fs::is_symlink(trash_files() / "shortcut"));
}

TEST_F(Trash, ParentIsResolvedSoTheRecordNamesTheRealPlace) {
    const fs::path file = tmp_.write("real/dir/x.txt", "x");
    fs::create_directory_symlink(tmp_.path() / "real" / "dir", tmp_.path() / "alias");
    // "." and ".." pieces and a link on the way.
    tmp_.mkdir("real/other");
    // The path walks real/other, up to real, stays there for ".", up to the temporary folder, then
    // through alias into real/dir. The record must therefore name real/dir/x.txt. The comparison
    // holds only while the temporary folder's own path contains no link.
    const std::string path = (tmp_.path() / "real" / "other" / ".." / "." / ".." / "alias" / "x.txt").string();
    EXPECT_EQ(trash_in_child(tmp_.path(), path), "ok");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(trashinfo_value(trash_info() / "x.txt.trashinfo", "Path"), file.string());
}

// Each case runs in its own child with the same root, so a wrongly trashed item from any of them
// would still show in the checks after the loop.
TEST_F(Trash, FailuresKeepEverythingInPlace) {
    const fs::path keep = tmp_.write("work/keep.txt", "k");
    struct Case {
        std::string path;
        std::string message_part;  // after the prefix
    };
    // The cases fail at different points: the item is missing, its parent is missing, its parent
    // is a regular file, or the path ends in nothing that names an entry ("/", ".." and ".").
    const Case cases[] = {
        {(tmp_.path() / "work" / "missing.txt").string(), "missing.txt"},
        {(tmp_.path() / "nowhere" / "missing.txt").string(),
         "Failed to resolve the parent directory of \"" + (tmp_.path() / "nowhere" / "missing.txt").string() +
             "\": No such file or directory (os error 2)"},
        {(tmp_.path() / "work" / "keep.txt" / "inner").string(), "Not a directory"},
        // No file name: nothing is guessed.
        {"/", "\"/\" does not name a file or a directory"},
        {(tmp_.path() / "work" / "..").string(), "does not name a file or a directory"},
        {".", "\".\" does not name a file or a directory"},
    };
    for (const auto& c : cases) {
        const std::string answer = trash_in_child(tmp_.path(), c.path);
        EXPECT_EQ(answer.rfind(std::string("error: ") + kTrashErrorPrefix, 0), 0u) << c.path << " -> " << answer;
        EXPECT_NE(answer.find(c.message_part), std::string::npos) << c.path << " -> " << answer;
    }
    EXPECT_EQ(mvtest::read_file(keep), "k");
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "work"));
    EXPECT_TRUE(trashed_names().empty());
}

TEST_F(Trash, NoTrashOnTheVolumeMeansNoDeletion) {
    // /dev/shm is a system mount without a trash: the move is refused and the
    // file must stay, never be deleted in its place.
    struct stat shm, here;
    // Moving into the Trash is a plain rename when both places are on one device. With equal
    // st_dev values the refusal could not occur, so the test is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp_.str().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no separate /dev/shm";
    // The file lies outside the fixture's folder, so the test removes it itself; the process id
    // keeps runs at the same time from sharing a name.
    const fs::path file = fs::path("/dev/shm") / ("mvtest-trash-" + std::to_string(::getpid()));
    std::ofstream(file) << "stay";
    const std::string answer = trash_in_child(tmp_.path(), file.string());
    // The content is read before the clean-up and checked after it, so a failed expectation leaves
    // nothing behind in /dev/shm.
    const std::string content = mvtest::read_file(file);
    fs::remove(file);
    EXPECT_EQ(answer.rfind(std::string("error: ") + kTrashErrorPrefix, 0), 0u) << answer;
    EXPECT_EQ(content, "stay");
}

// ---- revealing ----------------------------------------------------------------

// Waits up to `limit` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and makes sure `done` is asked at least once even with a limit of zero.
    return done();
}

// A record that nobody has written yet has to read as no lines: the tests poll it before the
// opener has run, and some expect it to stay empty.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(mvtest::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A session without a bus, and an xdg-open on PATH that only writes down its
// arguments.
class RevealEnv {
public:
    // The script's folder goes in front of the old PATH, so its xdg-open is found before an
    // installed one. XDG_RUNTIME_DIR points at a fresh folder, so no real session bus is found
    // there either; RevealOnBus later puts its own socket in it.
    RevealEnv()
        : path_("PATH", (tmp_.path() / "bin").string() + ":" + std::getenv("PATH")),
          bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
          runtime_("XDG_RUNTIME_DIR", tmp_.mkdir("runtime").string()) {
        // "$*" joins the arguments into one line, so each run adds exactly one line, even for a
        // folder with spaces. An extra argument would appear on that line and break the
        // comparison.
        const fs::path opener = tmp_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record().string() + "'\n");
        // Without the execute permission the search along PATH would not accept the script.
        fs::permissions(opener, fs::perms::owner_all);
    }
    fs::path record() const { return tmp_.path() / "opened.txt"; }
    std::vector<std::string> opened() const { return lines_of(record()); }
    const mvtest::TempDir& tmp() const { return tmp_; }

private:
    // Must stay the first member: path_ and runtime_ are built from its folder, and members are
    // initialised in the order of declaration. It is also destroyed last.
    mvtest::TempDir tmp_;
    mvtest::ScopedEnv path_;
    mvtest::ScopedEnv bus_;
    mvtest::ScopedEnv runtime_;
};

TEST(RevealWithoutBus, OpensTheFolderThatHoldsThePath) {
    RevealEnv env;
    const fs::path file = env.tmp().write("docs/a b.txt", "");
    struct Case {
        std::string path;
        std::string folder;
    };
    // The folder is the parent of the last named piece: a trailing slash is ignored, so "docs/"
    // opens the folder above docs, and "/" has no parent and opens itself.
    const Case cases[] = {
        {file.string(), (env.tmp().path() / "docs").string()},
        {(env.tmp().path() / "docs").string() + "/", env.tmp().path().string()},
        // A path that does not exist returns normally too.
        {(env.tmp().path() / "gone" / "x").string(), (env.tmp().path() / "gone").string()},
        {"/", "/"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        reveal_path(cases[i].path);
        // Waiting for line i + 1 before the next call keeps the record in the order of the cases,
        // so back() belongs to this one.
        ASSERT_TRUE(eventually([&] { return env.opened().size() == i + 1; })) << cases[i].path;
        EXPECT_EQ(env.opened().back(), cases[i].folder) << cases[i].path;
    }
}

TEST(RevealWithoutBus, RelativePathOpensAnAbsoluteFolder) {
    RevealEnv env;
    const fs::path cwd = fs::current_path();
    fs::current_path(env.tmp().path());
    // A name with a leading dash would look like an option if it were handed to the opener as it
    // stands; the folder's absolute path begins with "/".
    env.tmp().write("sub/-dash.txt", "");
    reveal_path("sub/-dash.txt");
    // The working folder belongs to the whole process and is put back before the ASSERT, which
    // would leave the test on failure. The opener does not need it, as it must receive an absolute
    // path.
    fs::current_path(cwd);
    ASSERT_TRUE(eventually([&] { return !env.opened().empty(); }));
    EXPECT_EQ(env.opened(), std::vector<std::string>{(env.tmp().path() / "sub").string()});
}

TEST(RevealWithoutBus, MissingOpenerIsIgnored) {
    mvtest::TempDir tmp;
    // PATH holds only an empty folder, so the search for xdg-open finds nothing.
    mvtest::ScopedEnv path("PATH", tmp.str());
    mvtest::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    mvtest::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    reveal_path(tmp.str());  // returns, throws nothing
    reveal_path("");
    SUCCEED();
}

// A private session bus (dbus-daemon) for the length of a test.
class PrivateBus {
public:
    // Writes a configuration that listens on `socket` and lets any client own names and send
    // messages, starts the daemon on it and returns when the socket appears or the wait of five
    // seconds runs out. It does not throw when the daemon fails to start; callers ask up().
    explicit PrivateBus(const fs::path& socket) : socket_(socket) {
        const fs::path conf = tmp_.write("bus.conf",
                                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                         "<busconfig><type>session</type><listen>unix:path=" +
                                             socket.string() +
                                             "</listen><auth>EXTERNAL</auth>"
                                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                             "</policy></busconfig>\n");
        // Kept in a named variable because argv only points into it, and it has to live until the
        // spawn call returns.
        const std::string config_arg = "--config-file=" + conf.string();
        // With --nofork the daemon stays in the process that was spawned, so pid_ is the one the
        // destructor must stop and reap.
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                        const_cast<char*>("--nofork"), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        // -1 marks a daemon that was not started: up() then answers false and the destructor
        // signals nobody, since kill with -1 would address every process it may signal.
        if (::posix_spawnp(&pid_, "dbus-daemon", &quiet, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
        if (pid_ > 0)
            eventually([&] {
                // The daemon makes its socket some time after the spawn returns; a client that
                // connected earlier would find no bus.
                struct stat st;
                return ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            });
    }
    // waitpid follows the signal so that the daemon has really ended, and leaves no zombie, before
    // the folders are removed.
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const {
        struct stat st;
        return pid_ > 0 && ::stat(socket_.c_str(), &st) == 0;
    }
    std::string address() const { return "unix:path=" + socket_.string(); }

private:
    mvtest::TempDir tmp_;
    fs::path socket_;
    pid_t pid_ = -1;
};

// org.freedesktop.FileManager1 on the bus, answering ShowItems (or, when
// `silent`, never answering), served from a thread of its own.
class FakeFileManager {
public:
    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
    };

    // Connects, exports the object, asks for the bus name and only then starts the thread. The
    // object comes before the name, so a caller that finds the name also finds ShowItems behind
    // it, and the members set here are complete before the thread runs.
    FakeFileManager(const std::string& address, bool silent) : silent_(silent) {
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        // owned_ stays false, so ready() tells the test; the destructor copes with a missing
        // connection and a thread that never started.
        if (!connection_) return;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
        // GDBus delivers the calls of a registered object to the context that is the thread
        // default at registration. Making it context_ sends them to thread_, which can answer
        // while the test thread is blocked in reveal_path.
        g_main_context_push_thread_default(context_);
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (reply) {
            owned_ = true;
            g_variant_unref(reply);
        }
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
    }

    // The loop is stopped and joined first; after that nothing else touches pending_. Held-back
    // calls are answered while the connection is still open, which also releases the invocations.
    // The loop and its context go last, because the registration used them.
    ~FakeFileManager() {
        if (thread_.joinable()) {
            g_main_loop_quit(loop_);
            thread_.join();
        }
        for (GDBusMethodInvocation* pending : pending_)
            g_dbus_method_invocation_return_value(pending, nullptr);
        if (connection_) {
            if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool ready() const { return owned_; }
    // Gives a copy made under the lock, as the service thread may add a call at any moment.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Static because GDBus takes a plain function pointer; the object comes back through `data`,
    // the `this` given at registration. Runs on the service thread.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        Call call;
        GVariantIter* iter = nullptr;
        const gchar* startup = nullptr;
        // "&s" lends pointers into `parameters`, so the strings are not freed but copied into the
        // Call. The iterator made for "as" is allocated and must be freed.
        g_variant_get(parameters, "(as&s)", &iter, &startup);
        for (const gchar* uri; g_variant_iter_next(iter, "&s", &uri);) call.uris.emplace_back(uri);
        g_variant_iter_free(iter);
        call.startup_id = startup;
        {
            std::lock_guard lock(self->mutex_);
            if (std::string(method) == "ShowItems") self->calls_.push_back(call);
        }
        // The call was recorded before the answer goes out, so once reveal_path has its reply,
        // calls() already contains it. A silent manager keeps the invocation unanswered, and the
        // caller runs into its own timeout.
        if (self->silent_)
            self->pending_.push_back(invocation);
        else
            g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool silent_;
    // Declared before loop_, whose initialiser uses it.
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<GDBusMethodInvocation*> pending_;  // touched only on the service thread, then after join
};

class RevealOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can count on a
        // working bus.
        if (!bus_.up()) GTEST_SKIP() << "dbus-daemon is not available";
    }
    // Must come before bus_, whose socket path is taken from its folder. In the reverse order of
    // destruction the daemon stops before that folder goes.
    RevealEnv env_;
    // The per-user socket that XDG_RUNTIME_DIR points at: found without
    // DBUS_SESSION_BUS_ADDRESS.
    PrivateBus bus_{env_.tmp().path() / "runtime" / "bus"};
};

TEST_F(RevealOnBus, FileManagerShowsTheItemAndNoFolderIsOpened) {
    FakeFileManager manager(bus_.address(), false);
    ASSERT_TRUE(manager.ready());
    const fs::path file = env_.tmp().write("docs/a b.txt", "");
    reveal_path(file.string());

    const auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The item itself is sent, not its folder, as a file URI in which the space is written %20.
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file://" + (env_.tmp().path() / "docs" / "a%20b.txt").string()});
    EXPECT_EQ(calls[0].startup_id, "");
    // Gives an unwanted opener time to write its line; checking at once could pass before the
    // script had run.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(env_.opened().empty());
}

// The bus is reachable here but nobody owns the file manager's name, so the call fails and the
// folder is opened instead.
TEST_F(RevealOnBus, NoFileManagerOnTheBusOpensTheFolder) {
    const fs::path file = env_.tmp().write("docs/x.txt", "");
    reveal_path(file.string());
    ASSERT_TRUE(eventually([&] { return !env_.opened().empty(); }));
    EXPECT_EQ(env_.opened(), std::vector<std::string>{(env_.tmp().path() / "docs").string()});
}

TEST_F(RevealOnBus, SilentFileManagerIsWaitedForOnlyBriefly) {
    FakeFileManager manager(bus_.address(), true);
    ASSERT_TRUE(manager.ready());
    const fs::path file = env_.tmp().write("x.txt", "");
    const auto start = std::chrono::steady_clock::now();
    reveal_path(file.string());
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound proves that the reply was waited for, with 100 ms of tolerance; the upper
    // one leaves 1.5 s for a slow machine.
    EXPECT_GE(waited, dalvern::thelib::desktop::kRevealBusTimeout - 100ms);
    EXPECT_LT(waited, dalvern::thelib::desktop::kRevealBusTimeout + 1500ms);
    EXPECT_EQ(manager.calls().size(), 1u);
    // The request was handed over: no second window through the fallback.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(env_.opened().empty());
}

TEST_F(RevealOnBus, UnreachableAddressFallsBackToTheFolder) {
    // The address names a socket that does not exist, so the connection itself fails, before any
    // call can be made.
    mvtest::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env_.tmp().path() / "no-bus").string());
    const fs::path file = env_.tmp().write("docs/y.txt", "");
    reveal_path(file.string());
    ASSERT_TRUE(eventually([&] { return !env_.opened().empty(); }));
    EXPECT_EQ(env_.opened(), std::vector<std::string>{(env_.tmp().path() / "docs").string()});
}

}  // namespace
