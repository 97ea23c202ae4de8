/*
 * Runs the template commands through the router against a fixture pack and checks what they
 * answer, which error text they raise and what they log. Each test creates a DataHome, installs
 * the pack into it and only then calls route; where log lines matter, a LogCapture is set up
 * before the calls. Failures go through error_of, which turns a thrown Error into its text, and
 * listings through names_of, which reduces the answer to its names in order. Files and links a
 * test needs beyond the fixtures are written straight into the same home.
 */
#include "commands/command_router.h"
#include "commands/template_cmd.h"
#include "support/net_support.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::commands::command_router::route;

// Passed to every has and has_part check below, so the expected log lines must carry this target
// as well as the right level and text.
constexpr const char* kTarget = "dalvern::commands::template_cmd";

// An empty string means the command succeeded, so a comparison with a real message also fails when
// nothing was thrown. Only dalvern::Error is caught; another exception type passes through and
// ends the test.
std::string error_of(const char* command, const Json& params) {
    try {
        route(command, params);
        return "";
    } catch (const dalvern::Error& e) {
        return e.what();
    }
}

// Keeps the order of the answer, so comparing the result checks the sorting as well as which
// templates are listed. An item without a name makes at() throw instead of being skipped.
std::vector<std::string> names_of(const Json& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.at("name").get<std::string>());
    return names;
}

// Byte order is what puts "B" (0x42) ahead of "a" (0x61) and "b" (0x62); a comparison that ignored
// case would not.
TEST(TemplateList, ListsTemplateFoldersSortedByBytes) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    const fs::path pack = home.install_fixture_pack("templates");
    const auto result = route("template.list_templates", {{"scope", "svg"}, {"category", "icons"}});
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(result.output_paths.empty());
    // The plain file notes.txt and the folder with a broken meta.json are left out.
    ASSERT_EQ(names_of(result.content), (std::vector<std::string>{"B", "a", "b"}));
    // A preview is answered as an array of numbers, one per byte.
    EXPECT_EQ(result.content[0], Json({{"meta", {{"title", "Big"}}}, {"name", "B"}, {"preview", {82, 73, 70, 70}}}));
    // A template whose preview cannot be read stays in the list with an empty array; the warning
    // checked below is the only trace of it.
    EXPECT_EQ(result.content[1],
              Json({{"meta", {{"title", "Circle"}, {"tags", {"round"}}}}, {"name", "a"}, {"preview", Json::array()}}));
    // The value 255 shows that bytes are answered unsigned: read as signed char it would come out
    // as -1.
    EXPECT_EQ(result.content[2], Json({{"meta", {{"title", "Box"}}}, {"name", "b"}, {"preview", {0, 127, 255}}}));

    // A broken meta.json costs the template its place in the list, but the command still answers
    // "ok", so this log line is where the reason shows up.
    EXPECT_TRUE(log.has_part("ERROR", kTarget, "load_json_file error: EOF while parsing a value at line 1 column 10"));
    EXPECT_TRUE(log.has_part("WARN", kTarget,
                             "failed to read preview file: \"" + (pack / "svg/icons/a/preview.webp").string() +
                                 "\", error: No such file or directory (os error 2"));
}

TEST(TemplateList, FollowsLinksAndMendsNames) {
    mvtest::DataHome home;
    const fs::path pack = home.install_fixture_pack("templates");
    const fs::path icons = pack / "svg" / "icons";
    // The linked folder is listed under the link's own name, "linked", and not as a second "b".
    fs::create_directory_symlink(icons / "b", icons / "linked");
    // The byte 0xff can never occur in UTF-8, so the name cannot go into a JSON text as it is. The
    // listing is expected to put U+FFFD (ef bf bd) in its place.
    fs::create_directory(icons / "bad\xff");
    fs::copy_file(icons / "b" / "meta.json", icons / "bad\xff" / "meta.json");
    // The target does not exist, and the link is expected to be left out without failing the
    // listing.
    fs::create_symlink(icons / "missing", icons / "dangling");
    EXPECT_EQ(names_of(route("template.list_templates", {{"scope", "svg"}, {"category", "icons"}}).content),
              (std::vector<std::string>{"B", "a", "b", "bad\xef\xbf\xbd", "linked"}));
}

// A category that exists but holds no templates answers an empty array, while one that does not
// exist is an error. Callers can tell the two apart.
TEST(TemplateList, EmptyAndMissingCategories) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    const fs::path pack = home.install_fixture_pack("templates");
    EXPECT_EQ(route("template.list_templates", {{"scope", "svg"}, {"category", "empty"}}).content, Json::array());

    EXPECT_EQ(error_of("template.list_templates", {{"scope", "svg"}, {"category", "nope"}}),
              "Template category not found");
    // The full path goes to the log only; the caller gets the message without it.
    EXPECT_TRUE(log.has("ERROR", kTarget, "Template category not found: \"" + (pack / "svg/nope").string() + "\""));

    // A plain file where the category folder should be cannot be listed.
    EXPECT_EQ(error_of("template.list_templates", {{"scope", "svg"}, {"category", "icons/notes.txt"}}),
              "Not a directory (os error 20)");
}

// The file comes back as one string with its final newline kept.
TEST(TemplateContent, AnswersTheText) {
    mvtest::DataHome home;
    home.install_fixture_pack("templates");
    const auto result = route("template.get_template_content",
                              {{"scope", "svg"}, {"category", "icons"}, {"template", "b"}, {"content_file", "content.svg"}});
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.content, "<svg><rect/></svg>\n");
    EXPECT_TRUE(result.output_paths.empty());
}

TEST(TemplateContent, MissingFoldersAndUnreadableFiles) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    const fs::path pack = home.install_fixture_pack("templates");
    const fs::path a = pack / "svg" / "icons" / "a";
    // The path leads into template a of the installed pack. The byte 0xe9 is a whole letter in
    // Latin-1, but in UTF-8 it opens a sequence that never gets its remaining bytes, so the file
    // exists and still cannot be read as text.
    home.home().write("Merrowvane/templates/v0.7/svg/icons/a/latin1.txt", "caf\xe9");
    auto params = [](const char* file) {
        return Json{{"scope", "svg"}, {"category", "icons"}, {"template", "a"}, {"content_file", file}};
    };
    // A missing file has its own message. The folder and the Latin-1 file below share another one,
    // and only the log tells those two causes apart.
    EXPECT_EQ(error_of("template.get_template_content", params("nothing.svg")), "Template content file not found");
    EXPECT_TRUE(log.has("ERROR", kTarget, "Template content file not found: \"" + (a / "nothing.svg").string() + "\""));

    // A folder passes the existence test, then cannot be read.
    EXPECT_EQ(error_of("template.get_template_content", params("sub")), "read content file error");
    EXPECT_TRUE(log.has_part("ERROR", kTarget, "read content file error: Is a directory (os error 21"));

    EXPECT_EQ(error_of("template.get_template_content", params("latin1.txt")), "read content file error");
    EXPECT_TRUE(log.has_part("ERROR", kTarget, "read content file error: stream did not contain valid UTF-8"));
}

// A missing parameter is logged as well as raised, a mistyped one is only raised. The logged name
// need not follow the command: get_template_content logs as load_template.
TEST(TemplateParams, MissingAndMistypedInOrder) {
    mvtest::DataHome home;
    mvtest::LogCapture log;
    home.install_fixture_pack("templates");
    struct Case {
        const char* command;
        Json params;
        const char* error;
        const char* log_line;  // nullptr: nothing logged
    };
    // A complete request. The two helpers below copy it and change one key, so such a row can fail
    // for that key alone.
    const Json full = {{"scope", "svg"}, {"category", "icons"}, {"template", "a"}, {"content_file", "content.svg"}};
    auto without = [&](const char* key) {
        Json p = full;
        p.erase(key);
        return p;
    };
    auto with = [&](const char* key, Json value) {
        Json p = full;
        p[key] = std::move(value);
        return p;
    };
    const std::vector<Case> cases = {
        {"template.list_templates", Json::object(), "`scope` is required", "fn list_templates: `scope` is required"},
        {"template.list_templates", {{"scope", "svg"}}, "`category` is required",
         "fn list_templates: `category` is required"},
        {"template.list_templates", {{"scope", 1}}, "`scope` must be a string", nullptr},
        {"template.list_templates", {{"scope", "svg"}, {"category", nullptr}}, "`category` must be a string", nullptr},
        {"template.get_template_content", without("scope"), "`scope` is required",
         "fn load_template: `scope` is required"},
        {"template.get_template_content", without("category"), "`category` is required",
         "fn load_template: `category` is required"},
        {"template.get_template_content", without("template"), "`template` is required",
         "fn load_template: `template` is required"},
        {"template.get_template_content", without("content_file"), "`content_file` is required",
         "fn load_template: `content_file` is required"},
        {"template.get_template_content", with("template", false), "`template` must be a string", nullptr},
        {"template.get_template_content", with("content_file", Json::object()), "`content_file` must be a string",
         nullptr},
        // The first problem in key order decides.
        {"template.get_template_content", {{"scope", 1}}, "`scope` must be a string", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.command, c.params), c.error) << c.params;
        if (c.log_line) {
            EXPECT_TRUE(log.has("ERROR", kTarget, c.log_line)) << c.log_line;
        }
    }
    // Runs after the whole table, so it covers the rows with a null log_line together: none of
    // their type errors may have reached the log.
    EXPECT_FALSE(log.text().find("must be a string") != std::string::npos);
}

TEST(TemplateParams, NamesThatLeaveThePackAreRefused) {
    mvtest::DataHome home;
    home.install_fixture_pack("templates");
    // Gives the climbing paths something real to find. From the pack folder v0.7, "../secret" is
    // this folder, so a listing that followed it would answer template "a" instead of failing as
    // not found.
    home.home().write("Merrowvane/templates/secret/icons/a/meta.json", "{}");
    home.home().write("Merrowvane/outside.txt", "outside");
    const Json full = {{"scope", "svg"}, {"category", "icons"}, {"template", "a"}, {"content_file", "content.svg"}};
    // Covers each of the four names, with climbing and absolute paths. Five steps up from
    // v0.7/svg/icons/a reach the Merrowvane folder, where outside.txt lies. Absolute values need
    // their own rows because joining one to a std::filesystem path discards the left side.
    const std::pair<const char*, const char*> bad[] = {
        {"scope", "../secret"}, {"category", "/etc"}, {"template", ".."}, {"content_file", "../../../../../outside.txt"},
        {"content_file", "/etc/hostname"},
    };
    for (const auto& [key, value] : bad) {
        Json p = full;
        p[key] = value;
        EXPECT_EQ(error_of("template.get_template_content", p),
                  std::string("`") + key + "` must be a folder name inside the template pack")
            << key << "=" << value;
    }
    // The listing command must refuse such names as well. Its category climbs two levels, out of
    // svg and then v0.7, to reach the same secret folder.
    EXPECT_EQ(error_of("template.list_templates", {{"scope", "../secret"}, {"category", "icons"}}),
              "`scope` must be a folder name inside the template pack");
    EXPECT_EQ(error_of("template.list_templates", {{"scope", "svg"}, {"category", "../../secret/icons"}}),
              "`category` must be a folder name inside the template pack");
}

}  // namespace
