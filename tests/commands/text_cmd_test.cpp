/*
 * Checks the text commands with tables of requests and expected results, sent through the router
 * under their registered names. Each test passes its rows to run_ok, which compares the answered
 * content, or to run_err, which compares the whole text of the thrown Error. The rows share no
 * state, so they can be added or reordered freely; the order that matters is the one inside a
 * command, where the first failing check decides the message. Many rows use accented, combining or
 * non-Latin characters, to pin down that the commands work on characters and not on bytes.
 */
#include "commands/text_cmd.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using dalvern::Error;
using dalvern::Json;
using dalvern::commands::command_router::route;

// Every call goes through the router, so the registered names are tested too.
Json content_of(const std::string& command, const Json& params) {
    auto result = route(command, params);
    // These are EXPECT_ and not ASSERT_ checks because gtest's ASSERT_ macros return without a
    // value, which a function returning Json cannot do. The content is handed back even when one
    // of them fails.
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(result.output_paths.empty());
    return result.content;
}

// Drops the answer of a call that succeeds.
std::string error_of(const std::string& command, const Json& params) {
    try {
        route(command, params);
    } catch (const Error& e) {
        return e.what();
    }
    // A marker instead of an empty string, so an unexpected success shows up plainly in the
    // failure output.
    return "<no error>";
}

// A braced list of string-keyed pairs becomes a Json object. Rows spell out Json::object() and
// Json::array() for empty values, where bare braces would not say which is meant.
struct OkCase {
    Json params;
    Json expected;
};

// The message is compared as a whole, so its exact wording, backquotes included, is part of what
// is tested.
struct ErrCase {
    Json params;
    std::string message;
};

// A failing row is reported and the loop goes on, so one run shows all the rows that fail.
void run_ok(const std::string& command, const std::vector<OkCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(command + " " + c.params.dump());
        try {
            EXPECT_EQ(content_of(command, c.params), c.expected);
        } catch (const Error& e) {
            // Catching the Error here keeps it from ending the test at this row; the trace above
            // adds the command and its parameters to the report.
            ADD_FAILURE() << "failed: " << e.what();
        }
    }
}

void run_err(const std::string& command, const std::vector<ErrCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(error_of(command, c.params), c.message) << command << " " << c.params.dump();
}

// Pairs are applied one after the other, each to the text the previous one left. The order comes
// from the sorted keys and not from how the row writes them.
TEST(TextCmd, ReplaceAppliesPairsInKeyOrderOnTheWorkingText) {
    // In the first row "ab" becomes "bb" through the key a, then "cc" through b. In the last, "A"
    // sorts first, so "Aa" becomes "aa" and then "AA"; the other order would end in "aa". An empty
    // key matches before each character and at the end, so "ab" takes three insertions and the
    // empty text takes one.
    run_ok("text.replace",
           {
               {{{"text", "ab"}, {"map", {{"b", "c"}, {"a", "b"}}}}, "cc"},  // a first, then the b it made
               {{{"text", "aa"}, {"map", {{"a", "aa"}}}}, "aaaa"},           // inserted values not searched again
               {{{"text", "aaa"}, {"map", {{"aa", "x"}}}}, "xa"},            // left to right, no overlap
               {{{"text", "keep"}, {"map", Json::object()}}, "keep"},
               {{{"text", ""}, {"map", {{"", "-"}}}}, "-"},
               {{{"text", "ab"}, {"map", {{"", "-"}}}}, "-a-b-"},
               {{{"text", "\u00E9t\u00E9"}, {"map", {{"", "|"}}}}, "|\u00E9|t|\u00E9|"},  // whole characters
               {{{"text", "caf\u00E9 caf\u00E9"}, {"map", {{"\u00E9", "e"}}}}, "cafe cafe"},
               {{{"text", "a.b.c"}, {"map", {{".", "\\"}}}}, "a\\b\\c"},  // literal, no pattern
               // Keys sort by bytes: upper case before lower case.
               {{{"text", "Aa"}, {"map", {{"a", "A"}, {"A", "a"}}}}, "AA"},
           });
}

// A match counts only with a word boundary at both its ends, that is, a word character on one side
// and something else, or the end of the text, on the other.
TEST(TextCmd, ReplaceWordsOnlyTouchesWholeWords) {
    // In "a-b - c" the first hyphen has letters on both sides and is replaced, while the second
    // stands between spaces, has no boundary and stays. The combining accent in the third row
    // counts as part of the word, so "cafe" followed by it is not a whole word. An empty text has
    // no word boundary, so the empty key leaves it empty, unlike in text.replace.
    run_ok("text.replace_words",
           {
               {{{"text", "cat concat cat_s cat."}, {"map", {{"cat", "dog"}}}}, "dog concat cat_s dog."},
               // Unicode letters and marks are word characters, so are other scripts' digits.
               {{{"text", "\u00E9t\u00E9 \u00E9t\u00E9s l'\u00E9t\u00E9"}, {"map", {{"\u00E9t\u00E9", "summer"}}}},
                "summer \u00E9t\u00E9s l'summer"},
               {{{"text", "cafe\u0301 cafe"}, {"map", {{"cafe", "bar"}}}}, "cafe\u0301 bar"},
               {{{"text", "\u00FCber uber"}, {"map", {{"uber", "x"}}}}, "\u00FCber x"},
               {{{"text", "x1 x\u0661 x"}, {"map", {{"x", "y"}}}}, "x1 x\u0661 y"},
               {{{"text", "\u65E5\u672C \u65E5\u672C\u8A9E"}, {"map", {{"\u65E5\u672C", "JP"}}}}, "JP \u65E5\u672C\u8A9E"},
               // Sequential working text, as with text.replace.
               {{{"text", "a b"}, {"map", {{"a", "b"}, {"b", "c"}}}}, "c c"},
               {{{"text", "aa aa"}, {"map", {{"a", "x"}}}}, "aa aa"},
               // A key that starts or ends with a non-word character needs a word next to it.
               {{{"text", "a-b - c"}, {"map", {{"-", "+"}}}}, "a+b - c"},
               {{{"text", "a.b"}, {"map", {{".", "*"}}}}, "a*b"},
               // The empty key stands at every word boundary.
               {{{"text", "ab, c"}, {"map", {{"", "|"}}}}, "|ab|, |c|"},
               {{{"text", ""}, {"map", {{"", "|"}}}}, ""},
           });
}

// Both commands must give the same messages. The text is checked before the map, a missing
// parameter reads like a mistyped one, and a bad map value fails the whole call, so no
// half-replaced text is answered.
TEST(TextCmd, ReplaceMessages) {
    for (const char* command : {"text.replace", "text.replace_words"}) {
        run_err(command, {
                             {Json::object(), "text must be a string"},
                             {Json::array({"a"}), "text must be a string"},
                             {{{"text", nullptr}, {"map", Json::object()}}, "text must be a string"},
                             {{{"text", 5}, {"map", Json::object()}}, "text must be a string"},
                             {{{"text", "a"}}, "map must be a object"},
                             {{{"text", "a"}, {"map", nullptr}}, "map must be a object"},
                             {{{"text", "a"}, {"map", Json::array()}}, "map must be a object"},
                             {{{"text", "a"}, {"map", {{"a", 1}}}}, "map value must be a string"},
                             // Even after earlier pairs were applied.
                             {{{"text", "a b"}, {"map", {{"a", "x"}, {"b", nullptr}}}}, "map value must be a string"},
                         });
    }
}

// The captures are group numbers, with 0 for the whole match, answered in the order asked and with
// repeats: {3, 1, 2, 1} on "2024-10-11" gives 11, 2024, 10, 2024. Named groups are numbered along
// with the plain ones.
TEST(TextCmd, RegexExtract) {
    // Captured texts are trimmed, and white space includes the ideographic and no-break spaces. A
    // group that matched nothing but took part gives an empty string; one that took no part is an
    // error, tested below.
    run_ok("text.regex.extract",
           {
               {{{"text", "b"}, {"pattern", "(a)|(b)"}, {"captures", {0, 2}}}, Json::array({"b", "b"})},
               {{{"text", "x=  7  "}, {"pattern", "x=(.*)"}, {"captures", {1}}}, Json::array({"7"})},
               {{{"text", "size:\u3000 12\u00A0kB"}, {"pattern", R"(size:(\s*\d+\s))"}, {"captures", {1}}},
                Json::array({"12"})},
               {{{"text", "2024-10-11"}, {"pattern", R"((?<y>\d+)-(?P<m>\d+)-(\d+))"}, {"captures", {3, 1, 2, 1}}},
                Json::array({"11", "2024", "10", "2024"})},
               {{{"text", "ab"}, {"pattern", "b"}, {"captures", Json::array()}}, Json::array()},
               {{{"text", "a1 b2"}, {"pattern", R"(\w(\d))"}, {"captures", {1}}}, Json::array({"1"})},  // first match
               {{{"text", "x"}, {"pattern", "x()"}, {"captures", {1}}}, Json::array({""})},  // empty but taking part
           });
}

// The rows pin down the order of checks: text, then pattern, then captures being an array, then
// compiling, then matching, and only then the elements of captures. That is why captures {"x"}
// with a pattern that does not match reports the match and not the index.
TEST(TextCmd, RegexExtractMessagesInOrder) {
    // Group 1 of (a)|(b) exists but took no part in matching "b", and it gets the same message as
    // group 3, which does not exist. An index must be a non-negative integer: 1.0 and -1 are
    // refused as not being numbers, while UINT64_MAX is a proper number and is merely out of
    // range. Elements are checked one by one, so {0, 5, -1} fails at 5.
    run_err("text.regex.extract",
            {
                {Json::object(), "`text` is required"},
                {Json("text"), "`text` is required"},
                {{{"text", nullptr}}, "`text` must be a string"},
                {{{"text", 1}, {"pattern", "a"}, {"captures", {0}}}, "`text` must be a string"},
                {{{"text", "a"}}, "`pattern` is required"},
                {{{"text", "a"}, {"pattern", nullptr}}, "`pattern` must be a string"},
                {{{"text", "a"}, {"pattern", "a"}}, "`captures` is required"},
                {{{"text", "a"}, {"pattern", "a"}, {"captures", nullptr}}, "`captures` must be a array"},
                {{{"text", "a"}, {"pattern", "a"}, {"captures", 0}}, "`captures` must be a array"},
                {{{"text", "a"}, {"pattern", "("}, {"captures", {0}}}, "pattern error: missing ): ("},
                {{{"text", "aa"}, {"pattern", R"((a)\1)"}, {"captures", {0}}},
                 R"(pattern error: back-references are not supported: \1)"},
                {{{"text", "ab"}, {"pattern", "a(?=b)"}, {"captures", {0}}}, "pattern error: look-around is not supported: (?="},
                {{{"text", "a"}, {"pattern", "b"}, {"captures", {"x"}}}, "pattern not match"},
                {{{"text", "b"}, {"pattern", "(a)|(b)"}, {"captures", {1}}}, "capture index out of range"},
                {{{"text", "b"}, {"pattern", "(a)|(b)"}, {"captures", {3}}}, "capture index out of range"},
                {{{"text", "b"}, {"pattern", "b"}, {"captures", {1.0}}}, "capture index must be a number"},
                {{{"text", "b"}, {"pattern", "b"}, {"captures", {-1}}}, "capture index must be a number"},
                {{{"text", "b"}, {"pattern", "b"}, {"captures", {"0"}}}, "capture index must be a number"},
                {{{"text", "b"}, {"pattern", "b"}, {"captures", {nullptr}}}, "capture index must be a number"},
                {{{"text", "b"}, {"pattern", "b"}, {"captures", {UINT64_MAX}}}, "capture index out of range"},
                // The first failing element decides.
                {{{"text", "b"}, {"pattern", "b"}, {"captures", {0, 5, -1}}}, "capture index out of range"},
                {{{"text", "b"}, {"pattern", "b"}, {"captures", {0, -1, 5}}}, "capture index must be a number"},
            });
}

// No match answers an empty array, where text.regex.extract raises an error.
TEST(TextCmd, RegexFindAll) {
    // With "a*" on "baaa" there is an empty match before b, then "aaa"; the empty one right at the
    // end of "aaa" is not reported again. The empty pattern on two characters matches three times,
    // at both ends and between them, never inside the two bytes of the accented letter.
    run_ok("text.regex.find_all",
           {
               {{{"text", "baaa"}, {"pattern", "a*"}}, Json::array({"", "aaa"})},
               {{{"text", "a1b22"}, {"pattern", R"(\d+)"}}, Json::array({"1", "22"})},
               {{{"text", "abc"}, {"pattern", "x"}}, Json::array()},
               {{{"text", " a  b "}, {"pattern", R"(\s+\w)"}}, Json::array({" a", "  b"})},  // not trimmed
               {{{"text", "\u0661\u0662 and 3"}, {"pattern", R"(\d+)"}}, Json::array({"\u0661\u0662", "3"})},
               {{{"text", "a\u00E9"}, {"pattern", ""}}, Json::array({"", "", ""})},
               {{{"text", "Id: 7, ID: 8"}, {"pattern", R"((?x) (?i) id : \s (\d))"}}, Json::array({"Id: 7", "ID: 8"})},
           });
    // The first failing check decides here too: a wrong text is reported even when the pattern is
    // missing.
    run_err("text.regex.find_all",
            {
                {Json::object(), "`text` is required"},
                {{{"text", false}}, "`text` must be a string"},
                {{{"text", "a"}}, "`pattern` is required"},
                {{{"text", "a"}, {"pattern", Json::array()}}, "`pattern` must be a string"},
                {{{"text", "a"}, {"pattern", "[a"}}, "pattern error: missing ]: [a"},
                {{{"text", "a"}, {"pattern", "(?<!b)a"}}, "pattern error: look-around is not supported: (?<!"},
            });
}

// The patterns are tried in order and the first that matches settles the answer. The single
// pattern is used only when patterns is empty or not an array.
TEST(TextCmd, RegexMatch) {
    // Each pattern is compiled when its turn comes, so a broken one after a match does no harm. An
    // element that is not a string acts as the empty pattern, which matches any text, hence true
    // for {5}.
    run_ok("text.regex.match",
           {
               {{{"text", "x"}, {"patterns", Json::array({"x", "("})}}, true},  // stops before compiling the second
               {{{"text", "x"}, {"patterns", Json::array({"a", "b"})}}, false},
               {{{"text", "x"}, {"patterns", {5}}}, true},  // not a text: the empty pattern
               {{{"text", "x"}, {"patterns", Json::array({"a", nullptr})}}, true},
               {{{"text", "abc"}, {"pattern", "^b"}}, false},
               {{{"text", "abc"}, {"pattern", "b"}}, true},
               {{{"text", "abc"}, {"patterns", Json::array()}, {"pattern", "c$"}}, true},
               {{{"text", "abc"}, {"patterns", "a"}, {"pattern", "z"}}, false},  // not an array: pattern used
               {{{"text", "\u00C9T\u00C9"}, {"pattern", "(?i)^\u00E9t\u00E9$"}}, true},
           });
    // A value of the wrong type counts as missing here, unlike in extract and find_all, which have
    // a separate message for it. An empty pattern beside an empty patterns array counts as missing
    // as well. In the last row "a" does not match "x", so the second pattern is compiled and its
    // error comes out.
    run_err("text.regex.match",
            {
                {Json::object(), "Missing `text` parameter"},
                {{{"text", nullptr}, {"pattern", "a"}}, "Missing `text` parameter"},
                {{{"text", "x"}}, "Missing `patterns` or `pattern` parameter"},
                {{{"text", "x"}, {"patterns", Json::array()}, {"pattern", ""}}, "Missing `patterns` or `pattern` parameter"},
                {{{"text", "x"}, {"pattern", 5}}, "Missing `patterns` or `pattern` parameter"},
                {{{"text", "x"}, {"patterns", Json::array({"(", "x"})}}, "pattern error: missing ): ("},
                {{{"text", "x"}, {"patterns", Json::array({"a", "\\1"})}}, R"(pattern error: back-references are not supported: \1)"},
            });
}

// The answer has one part more than there are separators, with empty parts kept, so joining the
// parts with the separator gives the text back.
TEST(TextCmd, Split) {
    // Separators are taken from the left without overlap: in "b:::c" the first two colons separate
    // and the third stays with c. An empty separator stands at each character boundary, both ends
    // included, so "ab" gives four parts and the empty text two.
    run_ok("text.split",
           {
               {{{"text", "a,,b,"}, {"separator", ","}}, Json::array({"a", "", "b", ""})},
               {{{"text", ""}, {"separator", ","}}, Json::array({""})},
               {{{"text", "abc"}, {"separator", ","}}, Json::array({"abc"})},
               {{{"text", ",a"}, {"separator", ","}}, Json::array({"", "a"})},
               {{{"text", "a::b:::c"}, {"separator", "::"}}, Json::array({"a", "b", ":c"})},
               {{{"text", "a.b"}, {"separator", "."}}, Json::array({"a", "b"})},  // literal
               {{{"text", "ab"}, {"separator", ""}}, Json::array({"", "a", "b", ""})},
               {{{"text", "\u00E9\u65E5"}, {"separator", ""}}, Json::array({"", "\u00E9", "\u65E5", ""})},
               {{{"text", ""}, {"separator", ""}}, Json::array({"", ""})},
           });
    // The text is checked first, and a missing separator gets the same message as one of the wrong
    // type.
    run_err("text.split", {
                              {Json::object(), "text must be a string"},
                              {{{"text", nullptr}, {"separator", ","}}, "text must be a string"},
                              {{{"text", "a"}}, "separator must be a string"},
                              {{{"text", "a"}, {"separator", 1}}, "separator must be a string"},
                          });
}

// Builds the expected answer. The braces belong to the key names, except for timezone, which is
// written without them.
Json datetime(const char* y, const char* mo, const char* d, const char* h, const char* mi, const char* s,
              const char* tz) {
    return {{"{year}", y},   {"{month}", mo},  {"{day}", d},      {"{hour}", h},
            {"{minute}", mi}, {"{second}", s}, {"timezone", tz}};
}

// The parts are copied as written, so "2024-1-5 7:8" keeps its single digits. Only the seconds
// have a default, "00" when the time has no third part; an absent timezone stays empty, and so
// does one given as Z or UTC.
TEST(TextCmd, DatetimeSplit) {
    run_ok("text.datetime.split",
           {
               {{{"datetime", "2024-10-11T10:21:41+08:00"}}, datetime("2024", "10", "11", "10", "21", "41", "+08:00")},
               {{{"datetime", "2024-10-11 10:21:41 -05:00"}}, datetime("2024", "10", "11", "10", "21", "41", "-05:00")},
               {{{"datetime", "2024-10-11T10:21:41-05:00"}}, datetime("2024", "10", "11", "10", "21", "41-05", "")},
               {{{"datetime", "2024-10-11T10:21:41.123+08:00"}}, datetime("2024", "10", "11", "10", "21", "41", "")},
               {{{"datetime", "2024-10-11T10:21:41Z"}}, datetime("2024", "10", "11", "10", "21", "41", "")},
               {{{"datetime", "2024-1-5 7:8"}}, datetime("2024", "1", "5", "7", "8", "00", "")},
               {{{"datetime", "  2024-10-11\u3000\t10:21:41:99  UTC  x"}},
                datetime("2024", "10", "11", "10", "21", "41", "")},
               {{{"datetime", "2024-10-11 10:21:41 x-05-30-1"}}, datetime("2024", "10", "11", "10", "21", "41", "-05")},
               {{{"datetime", "--  :"}}, datetime("", "", "", "", "", "00", "")},  // texts are copied, never checked
           });
    // The value must first fall into a date and a time, which a date alone does not. The date then
    // needs exactly three parts between hyphens, so four are refused like one, and the time needs
    // at least an hour and a minute between colons. A value that is not a string counts as
    // missing.
    run_err("text.datetime.split",
            {
                {Json::object(), "Missing `datetime` parameter"},
                {{{"datetime", 20241011}}, "Missing `datetime` parameter"},
                {{{"datetime", "2024-10-11"}}, "Invalid datetime format"},
                {{{"datetime", "  "}}, "Invalid datetime format"},
                {{{"datetime", "2024:10:11 10:21:41"}}, "Invalid date format"},
                {{{"datetime", "2024-10-11-1 10:21"}}, "Invalid date format"},
                {{{"datetime", "2024-10-11 1021"}}, "Invalid time format"},
            });
}

}  // namespace
