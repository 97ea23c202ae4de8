/*
 * Exercises the user settings store through its text interface: a scope, an action and JSON
 * parameters go in, and JSON text or an error comes out. The two documents, ui and file_function,
 * live in process-wide records and in files below the data directory, so the fixture must reset
 * the records and redirect the directory before each test. Later tests add competing writers,
 * first with a file lock and then with a helper program, to check that concurrent writes are
 * merged and not lost.
 */
#include "config/caller.h"
#include "config/init.h"
#include "config/structures.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::config::caller::load_user_config;
using dalvern::config::caller::route;
namespace init = dalvern::config::init;

// Each test gets its own data directory and fresh in-memory documents.
class Settings : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in the order of declaration, and the
    // next two read its path.
    mvtest::TempDir tmp;
    mvtest::ScopedEnv xdg{"XDG_DATA_HOME", tmp.str()};
    fs::path settings = tmp.path() / "Merrowvane" / "settings" / "user";

    void SetUp() override {
        for (auto* rec : {&init::USER_UI_CONFIG(), &init::USER_VANE_CONFIG()}) {
            auto g = rec->lock();
            g->config_data = dalvern::Json::object();
            // Reset along with the data, so that a broken file met by an earlier test has no
            // effect on the first save of this one.
            g->keep_aside_on_save = false;
        }
    }

    // Static, so that the lambda run on another thread in the lock test can call it without
    // capturing the fixture.
    static std::string error_of(const std::string& scope, const std::string& action, const std::string& params) {
        try {
            route(scope, action, params);
        } catch (const Error& e) {
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(Settings, FirstStartCreatesBothDocuments) {
    load_user_config();
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), "{}");
    EXPECT_EQ(mvtest::read_file(settings / "file_function.json"), "{}");
    EXPECT_EQ(route("ui", "get_all", "{}"), "{}");
}

TEST_F(Settings, SetReplacesTopLevelMembersAndWritesPrettyText) {
    load_user_config();
    EXPECT_EQ(route("ui", "set", R"({"lang":"en","obj":{"a":1}})"), R"({"lang":"en","obj":{"a":1}})");
    // Members are replaced whole, not merged in depth: obj was {"a":1} and becomes {"b":2},
    // without a. The answer repeats only what this call set, while lang stays in the document.
    EXPECT_EQ(route("ui", "set", R"({"obj":{"b":2}})"), R"({"obj":{"b":2}})");
    EXPECT_EQ(route("ui", "get_all", "{}"), R"({"lang":"en","obj":{"b":2}})");
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), "{\n  \"lang\": \"en\",\n  \"obj\": {\n    \"b\": 2\n  }\n}");
    // The other scope is a separate document.
    EXPECT_EQ(route("file_function", "get_all", "{}"), "{}");
}

TEST_F(Settings, GetAnswersRequestedKeysOnly) {
    // Comes without load_user_config, so a set has to work when neither the folder nor the file
    // exists yet.
    route("ui", "set", R"({"lang":"de","other":1})");
    // The entry 5 is skipped because it is no string, the repeated lang is answered once, and an
    // absent key is answered with null instead of being left out.
    EXPECT_EQ(route("ui", "get", R"(["lang",5,"absent","lang"])"), R"({"absent":null,"lang":"de"})");
    EXPECT_EQ(route("ui", "set", "{}"), "{}");
}

TEST_F(Settings, SetAllStoresAnyValue) {
    EXPECT_EQ(route("file_function", "set_all", R"([1,2])"), R"({"all":"ok"})");
    // The document is now an array, which has no members, so a key reads as null and is no error.
    EXPECT_EQ(route("file_function", "get", R"(["a"])"), R"({"a":null})");
    // A set merges into an object, and the array [1,2] cannot take the member a. Only set_all can
    // replace such a document.
    EXPECT_EQ(error_of("file_function", "set", R"({"a":1})").rfind("Failed to set config: ", 0), 0u);
    // The failed set left the lock usable.
    EXPECT_EQ(route("file_function", "set_all", R"({"a":1})"), R"({"all":"ok"})");
    EXPECT_EQ(route("file_function", "get_all", "null"), R"({"a":1})");
}

TEST_F(Settings, ErrorTexts) {
    // The scope is judged first: "nope" is reported although the action and the JSON are bad too.
    // The parameters must be valid JSON even for get_all, which makes no use of them. In "[1,]"
    // the bracket after the comma is the fourth character, hence column 4.
    struct Case {
        const char *scope, *action, *params, *error;
    } cases[] = {
        {"uix", "get", "[]", "Invalid scope: uix"},
        {"UI", "get", "[]", "Invalid scope: UI"},
        {"ui", "delete", "[]", "Invalid action: delete"},
        {"nope", "delete", "[", "Invalid scope: nope"},
        {"ui", "get_all", "", "Failed to unpack action_params: EOF while parsing a value at line 1 column 0"},
        {"ui", "get", "{}", "Failed to get config: Invalid args, require an array"},
        {"ui", "set", "[]", "Failed to set config: Invalid args, require an object"},
        {"ui", "set", "[1,]", "Failed to unpack action_params: trailing comma at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_of(c.scope, c.action, c.params), c.error);
    }
}

TEST_F(Settings, BrokenFileIsKeptAsideBeforeItIsReplaced) {
    fs::create_directories(settings);
    std::ofstream(settings / "ui.json") << "{ not json";
    load_user_config();
    // A load that cannot parse the file does not throw; the answer is the empty object that SetUp
    // put in memory.
    EXPECT_EQ(route("ui", "get_all", "{}"), "{}");
    // Not touched until the next write.
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), "{ not json");
    route("ui", "set", R"({"lang":"en"})");
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(settings)) {
        std::string name = entry.path().filename().string();
        // The rest of the name varies, so copies are found by prefix and counted; one write must
        // leave exactly one.
        if (name.rfind("ui.json.broken-", 0) == 0) {
            ++kept;
            EXPECT_EQ(mvtest::read_file(entry.path()), "{ not json");
        }
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "temporary file left behind: " << name;
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), "{\n  \"lang\": \"en\"\n}");
}

TEST_F(Settings, NonObjectFileLoadsAsItsValue) {
    fs::create_directories(settings);
    std::ofstream(settings / "ui.json") << "[1, 2]";
    // Valid JSON that is not an object does not count as broken: it is taken over as it stands.
    load_user_config();
    EXPECT_EQ(route("ui", "get_all", "{}"), "[1,2]");
    EXPECT_EQ(route("ui", "get", R"(["lang"])"), R"({"lang":null})");
}

TEST_F(Settings, UnwritableFileFailsTheSetButKeepsTheValueInMemory) {
    load_user_config();
    // A folder where the file should be makes every write fail.
    fs::remove(settings / "ui.json");
    // The file has to be removed first, since a folder cannot be created under a name that a file
    // holds.
    fs::create_directories(settings / "ui.json");
    std::string err = error_of("ui", "set", R"({"lang":"fr"})");
    EXPECT_EQ(err.rfind("Failed to set config: ", 0), 0u) << err;
    // The change in memory is not rolled back when saving fails, so the caller gets an error and
    // yet later reads see the new value.
    EXPECT_EQ(route("ui", "get", R"(["lang"])"), R"({"lang":"fr"})");
}

TEST_F(Settings, PoisonedLockFailsAfterTheRetryWindow) {
    auto& rec = init::USER_VANE_CONFIG();
    rec.poison();
    // The call retries for the window, then gives up by itself. The bound is far
    // beyond the window: it only tells a call that retries for ever from a slow one.
    auto start = std::chrono::steady_clock::now();
    // Runs on its own thread so that the wait can be bounded here.
    auto call = std::async(std::launch::async, [] { return error_of("file_function", "get_all", "{}"); });
    const bool ended = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The future of std::async waits for its task when destroyed, so leaving at the assertion
    // below with the call still retrying would block the test.
    if (!ended) rec.clear_poison_for_testing();  // so that a call retrying for ever ends
    ASSERT_TRUE(ended) << "the call never gave up";
    EXPECT_EQ(call.get(), "Failed to acquire lock file_function");
    // The lower bound shows that the call did retry, and did not give up at the first look.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The other document is unaffected.
    EXPECT_EQ(route("ui", "get_all", "{}"), "{}");
    // The record outlives this test, and a mark left on it would make later calls for this scope
    // fail.
    rec.clear_poison_for_testing();
}

TEST_F(Settings, ALinkedFileIsWrittenThroughToItsTarget) {
    // A settings file kept in a dotfiles folder, linked from the data directory.
    const fs::path kept = tmp.write("dotfiles/ui.json", R"({"lang":"en"})");
    fs::create_directories(settings);
    fs::create_symlink(kept, settings / "ui.json");
    load_user_config();
    route("ui", "set", R"({"theme":"dark"})");
    // Replacing the link by a new plain file would give the right content too, so the link itself
    // is checked.
    EXPECT_TRUE(fs::is_symlink(settings / "ui.json"));
    EXPECT_EQ(mvtest::read_file(kept), "{\n  \"lang\": \"en\",\n  \"theme\": \"dark\"\n}");

    // A broken file behind the link is kept aside beside it, and the link stays.
    std::ofstream(kept) << "{ not json";
    load_user_config();
    route("ui", "set", R"({"theme":"light"})");
    EXPECT_TRUE(fs::is_symlink(settings / "ui.json"));
    // lang is still there although the file was unreadable: the failed load left
    // {"lang":"en","theme":"dark"} in memory, and the set changed theme alone.
    EXPECT_EQ(mvtest::read_file(kept), "{\n  \"lang\": \"en\",\n  \"theme\": \"light\"\n}");
    int aside = 0;
    for (const auto& e : fs::directory_iterator(kept.parent_path()))
        aside += e.path().filename().string().rfind("ui.json.broken-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(aside, 1);
}

TEST_F(Settings, FilesAreReadableByTheUserAlone) {
    // Starts out readable by others, so the test covers tightening an existing file as well as
    // creating file_function.json.
    fs::permissions(tmp.write("Merrowvane/settings/user/ui.json", "{}"), fs::perms(0644));
    load_user_config();
    route("ui", "set", R"({"lang":"en"})");
    for (const char* name : {"ui.json", "file_function.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((settings / name).c_str(), &st), 0);
        // The mask drops the file type bits, which st_mode also holds, and keeps the permission
        // and special bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

TEST_F(Settings, AWriteWaitsForTheLockOfAnotherProcess) {
    load_user_config();
    // Another process is in the middle of a write.
    const int other = ::open((settings / ".ui.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto write = std::async(std::launch::async, [] { return route("ui", "set", R"({"lang":"fr"})"); });
    // Still waiting after 300 ms means that the write is blocked. This is no ASSERT because the
    // lock must be released below in either case, or the future would wait for the write in its
    // destructor.
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ::close(other);
    // Closing the descriptor released the lock, so the waiting write goes through without being
    // called again.
    EXPECT_EQ(write.get(), R"({"lang":"fr"})");

    const int holder = ::open((settings / ".ui.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::string timed_out;
    try {
        // The lock is asked for by the path of the document, and the error names that path, not
        // the hidden lock file beside it.
        dalvern::config::structures::DocumentLock lock(settings / "ui.json", std::chrono::milliseconds(50));
    } catch (const Error& e) {
        timed_out = e.what();
    }
    EXPECT_EQ(timed_out, "Timed out waiting for the lock on " + (settings / "ui.json").string());
    ::close(holder);
}

// ---- writers in other processes (the mv-invoke harness) ----------------------

class SettingsWriters : public Settings {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test starts a program
        // that is not there.
        if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
        Settings::SetUp();
    }
    // The child finds the same settings folder through XDG_DATA_HOME, which the fixture has set in
    // the environment of this process.
    static dalvern::thelib::shell::ExecOutput set_by_harness(const std::string& params) {
        return dalvern::thelib::shell::run_program(harness.string(), {"config_call", "ui", "set", params},
                                                   std::chrono::seconds(60));
    }
    // Reads the file and not the record in memory, since a lost write would show only on disk.
    std::size_t keys_on_disk() const {
        return dalvern::thelib::json::parse(mvtest::read_file(settings / "ui.json")).size();
    }
    inline static const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
};

TEST_F(SettingsWriters, AnotherWindowDoesNotWipeWhatThisOneWrote) {
    load_user_config();  // this window starts with an empty document
    ASSERT_EQ(set_by_harness(R"({"lang":"de"})").exit_code, 0);
    // The document in memory is still empty and knows nothing of lang. The set must take in the
    // present file before it writes, or it would wipe the other writer's key.
    route("ui", "set", R"({"theme":"dark"})");
    EXPECT_EQ(route("ui", "get_all", "{}"), R"({"lang":"de","theme":"dark"})");
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), "{\n  \"lang\": \"de\",\n  \"theme\": \"dark\"\n}");
}

TEST_F(SettingsWriters, TwentyParallelWritersKeepEveryKey) {
    std::vector<std::future<dalvern::thelib::shell::ExecOutput>> runs;
    for (int w = 0; w < 20; ++w) {
        dalvern::Json keys = dalvern::Json::object();
        // The names run from w0_0 to w19_9 without repeating: 20 writers with 10 keys each must
        // leave 200, and a smaller count means one writer overwrote another.
        for (int k = 0; k < 10; ++k) keys["w" + std::to_string(w) + "_" + std::to_string(k)] = k;
        runs.push_back(std::async(std::launch::async, set_by_harness, dalvern::thelib::json::to_string(keys)));
    }
    // Also waits for each child to end, so the count below sees the final file.
    for (auto& r : runs) EXPECT_EQ(r.get().exit_code, 0);
    EXPECT_EQ(keys_on_disk(), 200u);
}

TEST_F(SettingsWriters, TwoProcessesWritingAtTheSameTimeKeepEveryKey) {
    load_user_config();
    auto theirs = std::async(std::launch::async, [] {
        int failed = 0;
        // Failures are counted and handed back through the future, so the check is made on the
        // test's own thread. The raw string pieces join to {"b7":1} for i = 7.
        for (int i = 0; i < 100; ++i) failed += set_by_harness(R"({"b)" + std::to_string(i) + R"(":1})").exit_code != 0;
        return failed;
    });
    for (int i = 0; i < 100; ++i) {
        route("ui", "set", R"({"a)" + std::to_string(i) + R"(":1})");
        // Stretches this side's 100 writes over at least two seconds, so that they overlap with
        // the other side, which has to start a process for each of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(theirs.get(), 0);
    // 100 keys starting with a and 100 starting with b; both sides must have survived in full.
    EXPECT_EQ(keys_on_disk(), 200u);
}

}  // namespace
