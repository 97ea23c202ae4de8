/*
 * Runs the two translation commands through the command router, so that parameter checks, file
 * access and error texts are tested as a caller meets them. The tests that route a command first
 * set up a DataHome with an i18n pack, then compare the answer with the same JSON files read
 * directly or with literal values. Failures arrive as the text of a thrown Error, and some tests
 * also look for the matching log line. The last test checks the path rule on its own, without
 * files.
 */
#include "commands/command_router.h"
#include "commands/i18n_cmd.h"
#include "support/net_support.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
namespace i18n_cmd = dalvern::commands::i18n_cmd;
namespace json = dalvern::thelib::json;

constexpr const char* kTarget = "dalvern::commands::i18n_cmd";

// Answers "" when the command succeeds, so a comparison with an expected text fails if nothing is
// thrown. Other exception types pass through and fail the test.
std::string error_of(const char* command, const Json& params) {
    try {
        dalvern::commands::command_router::route(command, params);
        return "";
    } catch (const dalvern::Error& e) {
        return e.what();
    }
}

// Lets an Error escape, so it suits only calls that are expected to succeed.
Json content_of(const char* command, const Json& params) {
    return dalvern::commands::command_router::route(command, params).content;
}

TEST(I18nLanguages, AnswersTheDocumentUnchanged) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    const fs::path pack = home.install_fixture_pack("i18n");
    const auto result = dalvern::commands::command_router::route("i18n.load.languages", Json::object());
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(result.output_paths.empty());
    // The expected value is read from the installed file, so editing the fixture does not break
    // the test.
    EXPECT_EQ(result.content, json::load_json_file(pack / "languages.json"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Loading languages from: \"" + (pack / "languages.json").string() + "\""));

    // Whatever the document holds, also when it is not a list; the parameters are not read.
    home.home().write("Merrowvane/i18n/v0.7/languages.json", R"({"not": "a list"})");
    EXPECT_EQ(content_of("i18n.load.languages", "ignored"), Json({{"not", "a list"}}));
}

TEST(I18nLanguages, MissingOrInvalidDocumentFails) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    // Only the folder is made: what fails is opening the file in it.
    fs::create_directories(home.pack_dir("i18n"));
    EXPECT_EQ(error_of("i18n.load.languages", Json::object()), "No such file or directory (os error 2)");
    EXPECT_TRUE(log.has("ERROR", kTarget, "Failed to load languages: No such file or directory (os error 2)"));

    // The comma promises another value, but the input ends after its third character, hence column
    // 3 below.
    home.home().write("Merrowvane/i18n/v0.7/languages.json", "[1,");
    const std::string error = error_of("i18n.load.languages", Json::object());
    EXPECT_EQ(error, "EOF while parsing a value at line 1 column 3");
    EXPECT_TRUE(log.has("ERROR", kTarget, "Failed to load languages: " + error));
}

TEST(I18nTranslation, AnswersTheDocumentsThatExist) {
    mvtest::DataHome home;
    const fs::path pack = home.install_fixture_pack("i18n");
    struct Case {
        const char* code;
        Json expected;
    };
    // A document that does not exist is left out of the answer: "de" has only the key "app", with
    // no empty "raw" beside it.
    const Case cases[] = {
        {"en",
         {{"app", json::load_json_file(pack / "en/app.json")},
          {"file-info", json::load_json_file(pack / "en/file-info.json")},
          {"raw", json::load_json_file(pack / "en/raw.json")}}},
        {"de", {{"app", json::load_json_file(pack / "de/app.json")}}},
        {"xx", Json::object()},  // no folder for that language
    };
    for (const auto& c : cases) {
        const auto result = dalvern::commands::command_router::route("i18n.load.translation", {{"lang_code", c.code}});
        EXPECT_EQ(result.status, "ok") << c.code;
        EXPECT_EQ(result.content, c.expected) << c.code;
        EXPECT_TRUE(result.output_paths.empty());
    }
}

TEST(I18nTranslation, AnUnreadableDocumentBecomesAnEmptyObject) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    const fs::path pack = home.install_fixture_pack("i18n");
    // The fixture's file has to go first, because a folder cannot be created where a regular file
    // stands.
    fs::remove(pack / "broken" / "file-info.json");
    fs::create_directories(pack / "broken" / "file-info.json" / "inner");  // a folder where a file should be
    const Json content = content_of("i18n.load.translation", {{"lang_code", "broken"}});
    // One failing document does not spoil the others: "app" keeps its content while the two that
    // fail become {} and are logged.
    EXPECT_EQ(content, Json({{"app", {{"menu", Json::object()}}}, {"file-info", Json::object()}, {"raw", Json::object()}}));
    EXPECT_TRUE(log.has("ERROR", kTarget, "Failed to load language data: EOF while parsing a value at line 1 column 16"));
    EXPECT_TRUE(log.has("ERROR", kTarget, "Failed to load language data: Is a directory (os error 21)"));
}

TEST(I18nTranslation, ParameterErrors) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    home.install_fixture_pack("i18n");
    struct Case {
        Json params;
        const char* error;
    };
    // A null is a value of the wrong type here, not an absent parameter.
    const Case cases[] = {
        {{{"lang_code", 5}}, "`lang_code` must be a string"},
        {{{"lang_code", nullptr}}, "`lang_code` must be a string"},
        {{{"lang_code", Json::array({"en"})}}, "`lang_code` must be a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("i18n.load.translation", c.params), c.error) << c.params;
    // Must stand before the next call, which writes this very line to the same capture.
    EXPECT_FALSE(log.has("ERROR", kTarget, "fn load_translation: `lang_code` is required"));

    EXPECT_EQ(error_of("i18n.load.translation", Json::object()), "`lang_code` is required");
    EXPECT_TRUE(log.has("ERROR", kTarget, "fn load_translation: `lang_code` is required"));
}

TEST(I18nTranslation, ACodeThatLeavesThePackIsRefused) {
    mvtest::DataHome home;
    home.install_fixture_pack("i18n");
    // Documents the refused codes would reach.
    home.home().write("Merrowvane/i18n/x/app.json", R"({"outside": true})");
    // "en/.." never leaves the pack, yet it is refused below: a ".." component is enough, wherever
    // the path ends up.
    home.home().write("Merrowvane/i18n/v0.7/en/x/app.json", R"({"inside": true})");
    for (const char* code : {"../x", "/tmp", "en/../../x", "..", "en/.."}) {
        EXPECT_EQ(error_of("i18n.load.translation", {{"lang_code", code}}),
                  "`lang_code` must be a folder name inside the translation pack")
            << code;
    }
    // Names that merely contain dots stay inside.
    EXPECT_EQ(content_of("i18n.load.translation", {{"lang_code", "en/x"}}), Json({{"app", {{"inside", true}}}}));
    // No such folder exists, so the name passes the check and gives the empty answer of an unknown
    // language.
    EXPECT_EQ(content_of("i18n.load.translation", {{"lang_code", "..en"}}), Json::object());
}

TEST(I18nTranslation, EscapesDir) {
    // A path escapes when it is absolute or has a component that is exactly "..". So "a/../b"
    // counts although it leads to "b", while "a..b" and "..." are plain names.
    const std::pair<const char*, bool> cases[] = {
        {"en", false}, {"en/x", false}, {"a..b", false}, {"...", false}, {"", false}, {"./en", false},
        {"..", true},  {"../x", true},  {"a/..", true},  {"a/../b", true}, {"/abs", true}, {"a//../b", true},
    };
    for (const auto& [text, escapes] : cases) EXPECT_EQ(i18n_cmd::escapes_dir(text), escapes) << text;
}

}  // namespace
