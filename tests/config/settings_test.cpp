#include "config/caller.h"
#include "config/init.h"
#include "support/test_support.h"
#include "thelib/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using dalvern::Error;
using dalvern::config::caller::load_user_config;
using dalvern::config::caller::route;
namespace init = dalvern::config::init;

// Each test gets its own data directory and fresh in-memory documents.
class Settings : public ::testing::Test {
protected:
    mvtest::TempDir tmp;
    mvtest::ScopedEnv xdg{"XDG_DATA_HOME", tmp.str()};
    fs::path settings = tmp.path() / "Merrowvane" / "settings" / "user";

    void SetUp() override {
        for (auto* rec : {&init::USER_UI_CONFIG(), &init::USER_VANE_CONFIG()}) {
            auto g = rec->lock();
            g->config_data = dalvern::Json::object();
            g->keep_aside_on_save = false;
        }
    }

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
    EXPECT_EQ(route("ui", "set", R"({"obj":{"b":2}})"), R"({"obj":{"b":2}})");
    EXPECT_EQ(route("ui", "get_all", "{}"), R"({"lang":"en","obj":{"b":2}})");
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), "{\n  \"lang\": \"en\",\n  \"obj\": {\n    \"b\": 2\n  }\n}");
    // The other scope is a separate document.
    EXPECT_EQ(route("file_function", "get_all", "{}"), "{}");
}

TEST_F(Settings, GetAnswersRequestedKeysOnly) {
    route("ui", "set", R"({"lang":"de","other":1})");
    EXPECT_EQ(route("ui", "get", R"(["lang",5,"absent","lang"])"), R"({"absent":null,"lang":"de"})");
    EXPECT_EQ(route("ui", "set", "{}"), "{}");
}

TEST_F(Settings, SetAllStoresAnyValue) {
    EXPECT_EQ(route("file_function", "set_all", R"([1,2])"), R"({"all":"ok"})");
    EXPECT_EQ(route("file_function", "get", R"(["a"])"), R"({"a":null})");
    EXPECT_EQ(error_of("file_function", "set", R"({"a":1})").rfind("Failed to set config: ", 0), 0u);
    // The failed set left the lock usable.
    EXPECT_EQ(route("file_function", "set_all", R"({"a":1})"), R"({"all":"ok"})");
    EXPECT_EQ(route("file_function", "get_all", "null"), R"({"a":1})");
}

TEST_F(Settings, ErrorTexts) {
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
    EXPECT_EQ(route("ui", "get_all", "{}"), "{}");
    // Not touched until the next write.
    EXPECT_EQ(mvtest::read_file(settings / "ui.json"), "{ not json");
    route("ui", "set", R"({"lang":"en"})");
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(settings)) {
        std::string name = entry.path().filename().string();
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
    load_user_config();
    EXPECT_EQ(route("ui", "get_all", "{}"), "[1,2]");
    EXPECT_EQ(route("ui", "get", R"(["lang"])"), R"({"lang":null})");
}

TEST_F(Settings, UnwritableFileFailsTheSetButKeepsTheValueInMemory) {
    load_user_config();
    // A folder where the file should be makes every write fail.
    fs::remove(settings / "ui.json");
    fs::create_directories(settings / "ui.json");
    std::string err = error_of("ui", "set", R"({"lang":"fr"})");
    EXPECT_EQ(err.rfind("Failed to set config: ", 0), 0u) << err;
    EXPECT_EQ(route("ui", "get", R"(["lang"])"), R"({"lang":"fr"})");
}

TEST_F(Settings, PoisonedLockFailsAfterTheRetryWindow) {
    auto& rec = init::USER_VANE_CONFIG();
    rec.poison();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of("file_function", "get_all", "{}"), "Failed to acquire lock file_function");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    // The other document is unaffected.
    EXPECT_EQ(route("ui", "get_all", "{}"), "{}");
    rec.clear_poison_for_testing();
}

}  // namespace
