// The profile and matching-rule records and the admission check of definitions.
#include "functions/catalogue_test_support.h"
#include "functions/common/structures.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using dalvern::Json;
using dalvern::functions::common::structures::check_function_config;
using dalvern::functions::common::structures::FunctionMatches;
using dalvern::functions::common::structures::FunctionProfile;
using dalvern::thelib::json::parse;
using dalvern::thelib::json::to_string;
using Set = std::set<std::string>;

// Each expected text is the result of a full round trip: parse, from_json, to_json, to_string. The
// keys stand in alphabetical order because the writer puts them out that way, so a document that
// starts with title comes back with authors first. Absent authors, summary and title are written
// as null, absent version and website as "", and an unknown key such as extra is dropped.
TEST(FunctionProfile, ReadsTextsAndFallsBackToDefaults) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // A document that is not an object, such as "x" or [1,2], reads like {} and raises no error.
    // The admission cases further down count on this when a profile of "x" is let through.
    const Case cases[] = {
        {R"({})", R"({"authors":null,"summary":null,"title":null,"version":"","website":""})"},
        {R"("x")", R"({"authors":null,"summary":null,"title":null,"version":"","website":""})"},
        {R"([1,2])", R"({"authors":null,"summary":null,"title":null,"version":"","website":""})"},
        {R"({"title":{"en":"Resize","de":"Skalieren"},"summary":"S","version":"1.2.0","website":"https://w","authors":["A","B"],"extra":1})",
         R"({"authors":["A","B"],"summary":"S","title":{"de":"Skalieren","en":"Resize"},"version":"1.2.0","website":"https://w"})"},
        // Wrongly typed texts read as "", the free-form values are copied as they are.
        {R"({"title":7,"summary":[1],"version":3,"website":null,"authors":"me"})",
         R"({"authors":"me","summary":[1],"title":7,"version":"","website":""})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(FunctionProfile::from_json(parse(c.input)).to_json()), c.expected) << c.input;
    }
}

// Lower-casing also merges entries: PNG and png both become png, so three entries leave a set of
// two. Entries that are not strings are kept as "" and not skipped, so [1,null,"png"] gives {"",
// "png"}, with 1 and null sharing the one empty entry.
TEST(FunctionMatches, ReadsLowerCasedSetsAndBounds) {
    struct Case {
        const char* input;
        Set extensions;
        Set platforms;
        std::string min;
        std::string max;
    };
    // A lone string or an object where an array belongs gives an empty set. In the same way an app
    // that is no object, or a bound that is no string, leaves "", which the admission check takes
    // as no limit.
    const Case cases[] = {
        {R"({"extensions":["PNG","Jpg","png"]})", {"png", "jpg"}, {}, "", ""},
        {R"({"extensions":"png","platforms":{"linux":1}})", {}, {}, "", ""},
        {R"({"extensions":[1,null,"png"]})", {"", "png"}, {}, "", ""},
        {R"({"extensions":["/DIR","!/Files","*"],"platforms":["Linux","MacOS","*"]})",
         {"/dir", "!/files", "*"}, {"linux", "macos", "*"}, "", ""},
        // Full Unicode lower-case mapping, not only ASCII.
        {R"({"extensions":["ÄÖÜ","\u0130"]})", {"äöü", "i\u0307"}, {}, "", ""},
        {R"({"app":{"min":"0.7.0","max":"0.9"}})", {}, {}, "0.7.0", "0.9"},
        {R"({"app":{"min":0.5,"max":null}})", {}, {}, "", ""},
        {R"({"app":"0.7"})", {}, {}, "", ""},
        {R"("matches")", {}, {}, "", ""},
    };
    for (const auto& c : cases) {
        const auto m = FunctionMatches::from_json(parse(c.input));
        EXPECT_EQ(m.extensions, c.extensions) << c.input;
        EXPECT_EQ(m.platforms, c.platforms) << c.input;
        EXPECT_EQ(m.app_min, c.min) << c.input;
        EXPECT_EQ(m.app_max, c.max) << c.input;

        // Written back, the arrays hold exactly the members (in some order).
        const Json out = m.to_json();
        EXPECT_EQ(out["extensions"].get<Set>(), c.extensions) << c.input;
        // Reading the array into a set hides repeated entries, so the length is compared as well:
        // ["png","png"] would pass the line above and fail here.
        EXPECT_EQ(out["extensions"].size(), c.extensions.size()) << c.input;
        EXPECT_EQ(out["platforms"].get<Set>(), c.platforms) << c.input;
        // Compared as JSON values and not as text, so the order in which the two keys are written
        // plays no part.
        EXPECT_EQ(out["app"], (Json{{"max", c.max}, {"min", c.min}})) << c.input;
    }
}

TEST(FunctionMatches, EmptyRulesWriteEmptyTextsAndArrays) {
    // With both sets empty there is no element order to vary, so here the whole output can be
    // pinned as one text. It also shows that empty sets are written as [] and empty bounds as "",
    // not left out.
    EXPECT_EQ(to_string(FunctionMatches::from_json(Json::object()).to_json()),
              R"({"app":{"max":"","min":""},"extensions":[],"platforms":[]})");
}

// The application version outlives a single test, so it is set on both sides: SetUp gives the
// cases a known 0.7.3 to compare with, and TearDown puts that back after a test that changed it.
class FunctionAdmission : public ::testing::Test {
protected:
    void SetUp() override { cattest::set_app_version("0.7.3"); }
    void TearDown() override { cattest::set_app_version("0.7.3"); }
};

// Answers "" when admitted, else the refusal's message.
std::string admission_of(const std::string& config_text) {
    // Only dalvern::Error is turned into text. An exception of another type passes through and
    // fails the test, so it can't be mistaken for a refusal.
    try {
        check_function_config(parse(config_text));
        return "";
    } catch (const dalvern::Error& e) {
        return e.what();
    }
}

TEST_F(FunctionAdmission, AdmitsOrRefusesWithTheReason) {
    struct Case {
        const char* config;
        const char* expected;  // "" = admitted
    };
    // The rows follow the order of the checks: profile, matches, a non-empty platforms list, the
    // platform itself, then the version bounds. A null counts as missing, while an empty object
    // counts as present. A short bound is no prefix match: with 0.7.3 running, max 0.7 refuses.
    // The messages name linux, so the table holds on that platform only.
    const Case cases[] = {
        {R"({})", "Not found `profile` key in config data"},
        {R"([1])", "Not found `profile` key in config data"},
        {R"({"profile":null,"matches":{"platforms":["*"]}})", "Not found `profile` key in config data"},
        {R"({"profile":{}})", "Not found `matches` key in config data"},
        {R"({"profile":{},"matches":null})", "Not found `matches` key in config data"},
        {R"({"profile":{},"matches":{}})", "Ignore the function, not found platforms in matches"},
        {R"({"profile":{},"matches":{"platforms":[]}})", "Ignore the function, not found platforms in matches"},
        {R"({"profile":{},"matches":{"platforms":["macos"]}})",
         "Ignore the function, not match current platform: linux"},
        {R"({"profile":{},"matches":{"platforms":["windows","linux-arm"]}})",
         "Ignore the function, not match current platform: linux"},
        {R"({"profile":{},"matches":{"platforms":["LINUX"]}})", ""},
        {R"({"profile":{},"matches":{"platforms":["macos","*"]}})", ""},
        {R"({"profile":"x","matches":{"platforms":["*"]}})", ""},
        // Application version bounds (inclusive) against 0.7.3.
        {R"({"profile":{},"matches":{"platforms":["*"],"app":{"min":"0.7.0"}}})", ""},
        {R"({"profile":{},"matches":{"platforms":["*"],"app":{"min":"0.7.3","max":"0.7.3"}}})", ""},
        {R"({"profile":{},"matches":{"platforms":["*"],"app":{"min":"0.8"}}})",
         "Ignore the function, current app version is lower than min version: 0.7.3 < 0.8"},
        {R"({"profile":{},"matches":{"platforms":["*"],"app":{"max":"0.7"}}})",
         "Ignore the function, current app version is higher than max version: 0.7.3 > 0.7"},
        {R"({"profile":{},"matches":{"platforms":["*"],"app":{"min":"latest"}}})", "Invalid version format"},
        {R"({"profile":{},"matches":{"platforms":["*"],"app":{"max":"v-next"}}})", "Invalid version format"},
        {R"({"profile":{},"matches":{"platforms":["*"],"app":{"min":0.5}}})", ""},
        // The platform is tested before the versions.
        {R"({"profile":{},"matches":{"platforms":["macos"],"app":{"min":"latest"}}})",
         "Ignore the function, not match current platform: linux"},
    };
    for (const auto& c : cases) EXPECT_EQ(admission_of(c.config), c.expected) << c.config;
}

TEST_F(FunctionAdmission, AnswersTheRecordsReadFromTheDocument) {
    // The call hands back both records it read on the way, so a caller need not parse the document
    // again. PNG arriving as png shows that they went through the same from_json conversions.
    const auto [profile, matches] = check_function_config(parse(
        R"({"profile":{"title":"T","version":"2.0"},"matches":{"extensions":["PNG"],"platforms":["*"],"app":{"min":"0.7"}}})"));
    EXPECT_EQ(profile.title, "T");
    EXPECT_EQ(profile.version, "2.0");
    EXPECT_EQ(matches.extensions, Set{"png"});
    EXPECT_EQ(matches.app_min, "0.7");
}

TEST_F(FunctionAdmission, UnreadableAppVersionMattersOnlyWithBounds) {
    // An empty text can't be read as a version. Without bounds it is not looked at and the
    // definition is admitted; with min 0.1 the comparison has to read it and fails with the same
    // message as an unreadable bound.
    cattest::set_app_version("");
    EXPECT_EQ(admission_of(R"({"profile":{},"matches":{"platforms":["*"]}})"), "");
    EXPECT_EQ(admission_of(R"({"profile":{},"matches":{"platforms":["*"],"app":{"min":"0.1"}}})"),
              "Invalid version format");
}

}  // namespace
