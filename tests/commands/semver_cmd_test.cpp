/*
 * Exercises the version comparison command in two ways: by calling compare directly, and by
 * routing the name "semver.compare". A comparison that works out puts its boolean in content,
 * whether true or false. Bad parameters and bad versions surface as a thrown Error, which error_of
 * turns into text for the table test.
 */
#include "commands/semver_cmd.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using dalvern::Error;
using dalvern::Json;
using dalvern::commands::semver_cmd::compare;

// Hands back a marker text when nothing is thrown, so a missed failure shows up as a mismatch
// beside the expected message. Only Error is caught; another exception type fails the test by
// escaping.
std::string error_of(const Json& params) {
    try {
        compare(params);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(SemverCmd, AnswersTheComparisonAsContent) {
    // Compared as text, "1.10.0" would sort before "1.9.9"; the true answer needs 10 > 9 as
    // numbers.
    auto yes = compare({{"version1", "1.10.0"}, {"operator", ">"}, {"version2", "1.9.9"}});
    EXPECT_EQ(yes.status, "ok");
    EXPECT_EQ(yes.message, "");
    EXPECT_TRUE(yes.output_paths.empty());
    EXPECT_EQ(yes.content, Json(true));

    auto no = compare({{"version1", "0.7.3"}, {"operator", "le"}, {"version2", "0.7"}});
    EXPECT_EQ(no.content, Json(false));
}

TEST(SemverCmd, ParameterChecksInOrder) {
    struct Case {
        Json params;
        const char* message;
    };
    // Rows with several faults pin the order: "x" with "==" has a bad version and a bad operator,
    // and the version is reported. 4294967296 is 2^32, one more than 32 unsigned bits hold.
    const Case cases[] = {
        {Json::object(), "`version1` is required"},
        {Json::array(), "`version1` is required"},
        {Json("1.0"), "`version1` is required"},
        {{{"version2", "1.0"}, {"operator", "="}}, "`version1` is required"},
        {{{"version1", nullptr}, {"version2", "1.0"}, {"operator", "="}}, "`version1` must be a string"},
        {{{"version1", 1.0}, {"version2", "1.0"}, {"operator", "="}}, "`version1` must be a string"},
        {{{"version1", "1.0"}, {"operator", "="}}, "`version2` is required"},
        {{{"version1", "1.0"}, {"version2", Json::array({"1.0"})}, {"operator", "="}}, "`version2` must be a string"},
        {{{"version1", "1.0"}, {"version2", "2.0"}}, "`operator` is required"},
        {{{"version1", "1.0"}, {"version2", "2.0"}, {"operator", nullptr}}, "`operator` must be a string"},
        {{{"version1", "1.0"}, {"version2", "2.0"}, {"operator", true}}, "`operator` must be a string"},
        // Only then the comparison itself, whose messages pass through unchanged.
        {{{"version1", "x"}, {"version2", "2.0"}, {"operator", "=="}}, "Invalid version format"},
        {{{"version1", "1.0"}, {"version2", "2.0"}, {"operator", "=="}}, "Invalid operator"},
        {{{"version1", "1.0"}, {"version2", "4294967296.1"}, {"operator", "="}},
         "number too large to fit in target type"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.message) << c.params.dump();
}

TEST(SemverCmd, ReachableThroughTheRouter) {
    using namespace dalvern::commands::command_router;
    auto names = registered_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "semver.compare"), names.end());
    // "1.2" equals "1.2.0" because a missing last part counts as zero.
    auto result = route("semver.compare", {{"version1", "1.2"}, {"operator", "="}, {"version2", "1.2.0"}});
    EXPECT_EQ(result.content, Json(true));
}

}  // namespace
