/*
 * These tests pin down how version text is parsed and how two versions are compared, including the
 * exact error messages. Each test walks a table of rows and prints the row's input on a mismatch,
 * so a new case is normally just one more row. The parsing tests check the three numbers or the
 * thrown message directly, while the comparison tests go through a helper that turns either
 * outcome into text.
 */
#include "thelib/version.h"

#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dalvern::Error;
using dalvern::thelib::version::compare_semver;
using dalvern::thelib::version::parse_version;
using dalvern::thelib::version::Version;

// Folds the three possible outcomes into one string: "true", "false" or the message of a thrown
// Error. A table row can therefore expect a result or a failure in the same column. An exception
// of another type that is not derived from Error passes through and fails the test.
std::string compare_text(const std::string& a, const std::string& op, const std::string& b) {
    try {
        return compare_semver(a, op, b) ? "true" : "false";
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(VersionParse, ReadsTheFirstMajorMinorPatchRun) {
    struct Case {
        const char* text;
        Version expected;
    };
    const Case cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"0.7", {0, 7, 0}},
        {"v1.2.3-beta+5", {1, 2, 3}},
        {"release 2.4 final", {2, 4, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {"1.2.x", {1, 2, 0}},
        {"1.2.", {1, 2, 0}},
        {"1..2.3", {2, 3, 0}},         // the first run with a digit after its dot
        {"12 then 3.4", {3, 4, 0}},
        {"ab12.34.56cd", {12, 34, 56}},
        {"007.010.0009", {7, 10, 9}},  // leading zeros are ignored
        {"4294967295.0.4294967295", {4294967295u, 0, 4294967295u}},
        {"00000000000000000001.2", {1, 2, 0}},
        {"tool version 10.20.30 (build 1.2)", {10, 20, 30}},
        {"\xC3\xA9t\xC3\xA9 3.1", {3, 1, 0}},
        {"1.2\xE2\x80\x8B.3", {1, 2, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

TEST(VersionParse, Failures) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Some literals are split, as in "\xFF" "1", because a hex escape takes in every hex digit
    // that follows it; joined up, the 1 would become part of the escape. The limit is tested from
    // both sides: 4294967295 parses in the test above, and 4294967296 must fail here in each of
    // the three positions.
    const Case cases[] = {
        {"12", "Invalid version format"},
        {"latest", "Invalid version format"},
        {"1..2", "Invalid version format"},
        {"", "Invalid version format"},
        {".1", "Invalid version format"},
        {"1.", "Invalid version format"},
        {"\xFF" "1", "Invalid version format"},
        {"4294967296.0", "number too large to fit in target type"},
        {"1.99999999999", "number too large to fit in target type"},
        {"1.2.4294967296", "number too large to fit in target type"},
        // Digits of other scripts match but do not convert. U+0663 ARABIC-INDIC THREE.
        {"\xD9\xA3.1", "invalid digit found in string"},
        {"1.2\xD9\xA3", "invalid digit found in string"},
        {"1.2.\xD9\xA3", "invalid digit found in string"},
        // U+FF11 FULLWIDTH ONE, U+0E53 THAI THREE.
        {"\xEF\xBC\x91.\xE0\xB9\x93", "invalid digit found in string"},
        // The first failing digit decides, left to right.
        {"99999999999\xD9\xA3.1", "number too large to fit in target type"},
        {"1\xD9\xA3" "99999999999.1", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        try {
            auto v = parse_version(c.text);
            // Reached only when no exception came. The failure is non-fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << c.text << " read as " << v.major << "." << v.minor << "." << v.patch;
        } catch (const Error& e) {
            // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(VersionCompare, OperatorsAndAliases) {
    struct Case {
        const char* a;
        const char* op;
        const char* b;
        const char* expected;
    };
    // Parts compare as numbers, not as text: 1.10.0 is above 1.9.9 because 10 > 9. Missing parts
    // count as 0, so 0.7.3 is above 0.7, and a suffix carries no weight, so 1.2 equals v1.2.0-rc1.
    const Case cases[] = {
        {"0.7.3", ">=", "0.7", "true"},   {"0.7.3", "<=", "0.7", "false"},
        {"1.2", "=", "1.2.0", "true"},     {"1.10.0", ">", "1.9.9", "true"},
        {"1.2.3", "!=", "1.2.4", "true"}, {"1.2.4", "ne", "1.2.3", "true"},
        {"1.2", "!=", "1.2.0", "false"},  {"1.2", "eq", "v1.2.0-rc1", "true"},
        {"2.0", "gt", "1.99.99", "true"}, {"1.0.0", "gt", "1.0.0", "false"},
        {"1.0.0", "lt", "1.0.1", "true"}, {"1.1.0", "<", "1.0.9", "false"},
        {"3.0", "ge", "3.0.0", "true"},   {"2.9", "ge", "3.0", "false"},
        {"0.7", "le", "0.7.0", "true"},   {"0.8", "le", "0.7.9", "false"},
        {"1.0.1", ">=", "1.0.0", "true"}, {"1.0.0", ">", "1.0.0", "false"},
        {"0.9", "<", "0.10", "true"},     {"4294967295.0", ">", "4294967294.9", "true"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_text(c.a, c.op, c.b), c.expected) << c.a << " " << c.op << " " << c.b;
}

TEST(VersionCompare, ErrorsInTheirOrder) {
    struct Case {
        const char* a;
        const char* op;
        const char* b;
        const char* expected;
    };
    // The rows fix the precedence of errors: first version, second version, then operator. With
    // "bogus" and 1.99999999999 the overflow is reported, not the operator. Operators must match
    // exactly, so "GT" and " =" are rejected.
    const Case cases[] = {
        {"1.0", "==", "1.0", "Invalid operator"},
        {"1.0", "<>", "1.0", "Invalid operator"},
        {"1.0", "GT", "1.0", "Invalid operator"},
        {"1.0", "", "1.0", "Invalid operator"},
        {"1.0", " =", "1.0", "Invalid operator"},
        {"x", "??", "1.0", "Invalid version format"},  // a bad version comes before a bad operator
        {"1.0", "??", "x", "Invalid version format"},
        {"1.0", "=", "", "Invalid version format"},
        {"4294967296.0", "=", "x", "number too large to fit in target type"},  // first version first
        {"x", "=", "4294967296.0", "Invalid version format"},
        {"1.0", "bogus", "1.99999999999", "number too large to fit in target type"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_text(c.a, c.op, c.b), c.expected) << c.a << " " << c.op << " " << c.b;
}

}  // namespace
