/*
 * Pins down the JSON reader, the compact and pretty writers, the debug rendering, file loading and
 * merging by comparing results with exact text, types or bit patterns. Most tests walk a table of
 * inputs and expected results and add the input or expected text to the failure output. Failing
 * input goes through two small helpers that turn a thrown error into its message, so wording, line
 * and column are compared as one string. Reader and writer are also tied together by round trips,
 * where what is written has to parse back to the same value. The tests share no state and can run
 * in any order; those that need files create them in a temporary directory of their own.
 */
#include "thelib/json.h"

#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace json = dalvern::thelib::json;
using dalvern::Json;

// Returns the message of the library's error, or a marker text when parsing succeeds. The marker
// equals no expected message, so input that is wrongly accepted shows up as an ordinary mismatch.
// Only dalvern::Error is caught: an exception of another type leaves the helper and fails the test
// by itself.
std::string parse_error(std::string_view text) {
    try {
        json::parse(text);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Works like parse_error but goes through the file loader, so the message may come from the
// operating system or from the parser.
std::string load_error(const std::filesystem::path& path) {
    try {
        json::load_json_file(path);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The input is a std::string rather than a C string so that a case can contain a zero byte. The
// expected text is the whole message, position included.
struct ErrorCase {
    std::string input;
    std::string expected;
};

// ---------------------------------------------------------------------------
// Reader errors
// ---------------------------------------------------------------------------

TEST(JsonParseErrors, LiteralsAndDocumentLevel) {
    const std::vector<ErrorCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {"n", "EOF while parsing a value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"nulla", "trailing characters at line 1 column 5"},
        {"t", "EOF while parsing a value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"truea", "trailing characters at line 1 column 5"},
        {"faz", "expected ident at line 1 column 3"},
        {"falsea", "trailing characters at line 1 column 6"},
        {"True", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"Infinity", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1\n\n  x", "trailing characters at line 3 column 3"},
        // Only blank, tab, line feed and carriage return are whitespace.
        {"\f1", "expected value at line 1 column 1"},
        {"\xC2\xA0" "1", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        // Columns count bytes, not characters.
        {"\"\xC3\xA9\" x", "trailing characters at line 1 column 6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.input), c.expected) << "input: " << c.input;
    }
}

// A number stops at the first byte that cannot continue it. After a complete number that byte is a
// trailing character, as in "0x80" at column 2; after a sign, point or exponent mark a digit is
// required, so the byte makes the number invalid. With no byte left the fault is end of input:
// "1." fails at column 2, but "[1.]" is invalid at column 4, where the bracket stands.
TEST(JsonParseErrors, Numbers) {
    // The name counts the zeros. With the leading 1 the text has 310 digits and means 1e309, above
    // the largest double of about 1.8e308, so the error comes at column 310, after the last digit.
    const std::string digits309 = "1" + std::string(309, '0');
    // 1e304 still fits a double, so it is the exponent that pushes the value out of range. Adding
    // "e5" gives 1e309 and 305 + 2 = 307 bytes; adding ".0e9" gives 1e313 and 305 + 4 = 309 bytes.
    const std::string digits304 = "1" + std::string(304, '0');
    // A value that is too large is normally reported after its last byte, but a huge exponent is
    // reported before it has been read in full. In "100e777..." the error comes at column 14: four
    // bytes for "100e" and ten digits, and 7777777777 is the first prefix above the 32-bit signed
    // maximum of 2147483647.
    const std::vector<ErrorCase> cases = {
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"--1", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"00", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"0x80", "trailing characters at line 1 column 2"},
        {"1a", "trailing characters at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"0.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1.e1", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1e999", "number out of range at line 1 column 5"},
        {"-1e999", "number out of range at line 1 column 6"},
        {"[1e999]", "number out of range at line 1 column 6"},
        {"1.8e308", "number out of range at line 1 column 7"},
        {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
        {"-100e777777777777777777777777777", "number out of range at line 1 column 15"},
        {digits309, "number out of range at line 1 column 310"},
        {digits304 + ".0e9", "number out of range at line 1 column 309"},
        {digits304 + "e5", "number out of range at line 1 column 307"},
        {"100000000000000000000.", "EOF while parsing a value at line 1 column 22"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.input), c.expected) << "input: " << c.input;
    }
}

// The message depends on what the reader was waiting for. After "[1" it needs a comma or bracket,
// so the list is unfinished; after "[1," it needs another value, so the value is unfinished. A
// closing bracket right after a comma has its own message, placed at the bracket. In the last case
// the nested "tru" fails at column 17, where the closing brace stands in place of the "e".
TEST(JsonParseErrors, ArraysAndObjects) {
    const std::vector<ErrorCase> cases = {
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[ ", "EOF while parsing a list at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1, ]", "trailing comma at line 1 column 5"},
        {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1:2]", "expected `,` or `]` at line 1 column 3"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[]a", "trailing characters at line 1 column 3"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{ ", "EOF while parsing an object at line 1 column 2"},
        {"{1", "key must be a string at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
        {"{\"a\" ", "EOF while parsing an object at line 1 column 5"},
        {"{\"a\" 1", "expected `:` at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"{}a", "trailing characters at line 1 column 3"},
        {"{\"a\":[1,{\"b\":tru}]}", "expected ident at line 1 column 17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(JsonParseErrors, Strings) {
    const std::vector<ErrorCase> cases = {
        {"\"", "EOF while parsing a string at line 1 column 1"},
        {"\"lol", "EOF while parsing a string at line 1 column 4"},
        {"\"lol\"a", "trailing characters at line 1 column 6"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\'\"", "invalid escape at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        // A bad hex digit is reported at its own column.
        {"\"\\uZZZZ\"", "invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\u123\"", "invalid escape at line 1 column 7"},
        {"\"\\uD800\\uDZ00\"", "invalid escape at line 1 column 11"},
        {"[1,\n\"\\uFFFx\"]", "invalid escape at line 2 column 7"},
        {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        // Only U+DC80..U+DCFF stand for bytes; other lone surrogates stay errors.
        {"\"\\uDC7F\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uDD00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uDFFF\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\uDC7\"", "invalid escape at line 1 column 13"},
        {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
        {"\"\n\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\x1F\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"[\"a\tb\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {std::string("\"a\0\"", 4),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{\"k\x01\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        // Invalid UTF-8 is reported once the string is closed.
        {"\"a\xFF" "b\"", "invalid unicode code point at line 1 column 5"},
        {"[\"\xC3\"]", "invalid unicode code point at line 1 column 4"},
        {"{\"\xED\xA0\x80\":1}", "invalid unicode code point at line 1 column 6"},
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xC3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
        // Raw bytes stay errors next to escaped ones: only escapes carry them.
        {"\"\xE9\\udce9\"", "invalid unicode code point at line 1 column 9"},
        {"\"\\udcc3\xA9\"", "invalid unicode code point at line 1 column 9"},
        // An earlier fault in the same string comes first.
        {"\"\xFF\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xFF", "EOF while parsing a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.input), c.expected) << "input: " << c.input;
    }
}

// Each open array or object uses one level, and the 128th fails as soon as its opening byte is
// read, whether or not closing brackets follow. A change to the limit has to be matched in the
// columns expected here.
TEST(JsonParseErrors, RecursionLimitAllows127Levels) {
    // 127 open arrays is the deepest nesting accepted, so this text sits exactly on the limit.
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_NO_THROW(json::parse(ok));
    EXPECT_EQ(parse_error(std::string(128, '[')),
              "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");

    // Objects draw on the same budget as arrays. One opening takes 5 bytes, so 127 of them end at
    // column 635 and the brace of the 128th is at column 636.
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");

    // Siblings do not add up: the budget is given back when a level closes.
    std::string siblings = "[";
    // The nesting never goes beyond 1 + 100 = 101 levels, although 30000 inner arrays are opened
    // in total. If closing a level did not give it back, the second sibling would already pass
    // 127.
    for (int i = 0; i < 300; ++i) siblings += std::string(100, '[') + std::string(100, ']') + ",";
    // The last sibling leaves a comma behind, so one more value is needed before the bracket;
    // without it the text would fail with a trailing comma.
    siblings += "1]";
    EXPECT_NO_THROW(json::parse(siblings));

    // Far deeper input fails cleanly rather than exhausting the stack.
    EXPECT_EQ(parse_error(std::string(100000, '[')),
              "recursion limit exceeded at line 1 column 128");
}

// ---------------------------------------------------------------------------
// Reader values
// ---------------------------------------------------------------------------

TEST(JsonParseValues, IntegersKeepTheirKind) {
    // The written text alone cannot tell a signed from an unsigned integer, so the stored type is
    // a separate field.
    struct Case {
        std::string text;
        Json::value_t type;
        std::string written;
    };
    // Integers without a sign become unsigned, even small ones, and negative ones become signed.
    // One step past 18446744073709551615 or below -9223372036854775808 the reader falls back to a
    // float instead of failing, with the rounding a double brings. A fraction or an exponent makes
    // a float even when the value is whole, so "1e2" is written back as "100.0".
    const std::vector<Case> cases = {
        {"0", Json::value_t::number_unsigned, "0"},
        {"42", Json::value_t::number_unsigned, "42"},
        {"-1", Json::value_t::number_integer, "-1"},
        {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
        {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
        // Beyond the 64-bit ranges: floats.
        {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
        {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
        {"-18446744073709551615", Json::value_t::number_float, "-1.8446744073709552e19"},
        {"123456789012345678901234567890", Json::value_t::number_float,
         "1.2345678901234568e29"},
        // Minus zero is not an integer.
        {"-0", Json::value_t::number_float, "-0.0"},
        {"1.0", Json::value_t::number_float, "1.0"},
        {"1e2", Json::value_t::number_float, "100.0"},
        {"1E+2", Json::value_t::number_float, "100.0"},
        {"1e-2", Json::value_t::number_float, "0.01"},
        {"-0.0", Json::value_t::number_float, "-0.0"},
        {"0e0", Json::value_t::number_float, "0.0"},
    };
    for (const auto& c : cases) {
        const Json v = json::parse(c.text);
        EXPECT_EQ(v.type(), c.type) << c.text;
        EXPECT_EQ(json::to_string(v), c.written) << c.text;
    }
    // The two extremes are also fetched as C++ integers. Had they passed through a double, the low
    // digits would be gone: 2^64 - 1 would round to 2^64.
    EXPECT_EQ(json::parse("18446744073709551615").get<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::parse("-9223372036854775808").get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
    // The sign bit has to be read directly, since -0.0 == 0.0 holds and a comparison would not
    // notice a lost sign.
    EXPECT_TRUE(std::signbit(json::parse("-0").get<double>()));
}

// Decimal text has to give the nearest double, with ties going to the even neighbour. Too large a
// number is an error, but too small a number quietly becomes a zero that keeps its sign.
TEST(JsonParseValues, FloatsAreCorrectlyRounded) {
    struct Case {
        std::string text;
        double expected;
    };
    // The long decimals differ only in the last digit: the one ending in 5 is exactly 1 + 2^-53
    // and goes down to 1.0, the one ending in 6 is just above and goes up to 1.0000000000000002.
    // 9007199254740993 is 2^53 + 1, midway between ...992 and ...994, and takes the even ...992.
    // The ".0" keeps these from being read as integers. A zero with an enormous exponent is still
    // zero, not out of range.
    const std::vector<Case> cases = {
        {"0.1", 0.1},
        {"0.30000000000000004", 0.1 + 0.2},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        // Exactly halfway between 1 and the next double: ties to even.
        {"1.00000000000000011102230246251565404236316680908203125", 1.0},
        {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
        {"9007199254740993.0", 9007199254740992.0},
        {"9007199254740995.0", 9007199254740996.0},
        {"123456789012345678901234567890e-10", 12345678901234567890.1234567890},
        {"0.000000000000000000000000000000000000001e39", 1.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"1e-99999999999999", 0.0},
        {"-1e-99999999999999", -0.0},
        {"0e99999999999999", 0.0},
        {"0.000e+99999999999999", 0.0},
    };
    for (const auto& c : cases) {
        const Json v = json::parse(c.text);
        // get<double>() would also convert an integer, so the kind is checked first.
        ASSERT_TRUE(v.is_number_float()) << c.text;
        // Comparing bits shows an error of a single unit in the last place and tells -0.0 from
        // 0.0, which == does not.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v.get<double>()),
                  std::bit_cast<std::uint64_t>(c.expected))
            << c.text << " gave " << v.get<double>();
    }
}

TEST(JsonParseValues, StringsAndEscapes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u00E9")", "A\xC3\xA9\xC3\xA9"},
        {R"("\u0000")", std::string("\0", 1)},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {"\"raw \xF0\x9F\x98\x80 \xE6\x97\xA5\"", "raw \xF0\x9F\x98\x80 \xE6\x97\xA5"},
        {"\"\x7F\"", "\x7F"},
    };
    for (const auto& c : cases) {
        const Json v = json::parse(c.text);
        ASSERT_TRUE(v.is_string()) << c.text;
        EXPECT_EQ(v.get<std::string>(), c.expected) << c.text;
    }
}

// Blanks are placed between the tokens and around the document, so one parse covers skipping
// whitespace at these places as well as the nine elements of the array.
TEST(JsonParseValues, StructuresAndDuplicateKeys) {
    const Json v = json::parse(
        " \t\r\n{ \"b\" : [ 1 , -2 , 3.5 , true , false , null , \"s\" , [ ] , { } ] ,"
        " \"a\" : { \"x\" : 1 , \"x\" : 2 } } \n");
    ASSERT_TRUE(v.is_object());
    // A repeated key replaces the earlier member instead of adding one.
    EXPECT_EQ(v.size(), 2u);
    // A braced list whose entries are pairs starting with a string builds an object, so the
    // expected value here is {"x":2} and not an array.
    EXPECT_EQ(v["a"], Json({{"x", 2}}));  // the last of a repeated key wins
    const Json& b = v["b"];
    ASSERT_TRUE(b.is_array());
    // The indexes up to 8 below rely on this size, so a mismatch ends the test instead of reading
    // past the array.
    ASSERT_EQ(b.size(), 9u);
    EXPECT_EQ(b[0].get<std::uint64_t>(), 1u);
    EXPECT_EQ(b[1].get<std::int64_t>(), -2);
    EXPECT_EQ(b[2].get<double>(), 3.5);
    EXPECT_EQ(b[3], Json(true));
    EXPECT_EQ(b[4], Json(false));
    EXPECT_TRUE(b[5].is_null());
    EXPECT_EQ(b[6], Json("s"));
    EXPECT_TRUE(b[7].is_array() && b[7].empty());
    EXPECT_TRUE(b[8].is_object() && b[8].empty());

    // The writer puts "a" first although "b" was read first: keys come out sorted, not in input
    // order.
    EXPECT_EQ(json::to_string(v),
              R"({"a":{"x":2},"b":[1,-2,3.5,true,false,null,"s",[],{}]})");
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

TEST(JsonNumberLayout, FloatsAsTheWriterLaysThemOut) {
    struct Case {
        double value;
        std::string text;
    };
    // The writer uses the fewest digits that read back as the same double. The nearest double to
    // 1234567890123456.7 is 1234567890123456.75, since doubles are 0.25 apart there, and one
    // decimal is enough to find it again, written as .8. Decimal layout covers 1e-5 up to just
    // below 1e16; outside that an exponent is used, so 1e15 has its zeros spelled out and 1e16
    // does not. A whole value gets ".0" in decimal layout, which makes it read back as a float.
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {1e16, "1e16"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {1e100, "1e100"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {0.00012345, "0.00012345"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-10, "-2.5e-10"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
    };
    for (const auto& c : cases) {
        // The number function and the general writer have to agree, so both are held to the same
        // text.
        EXPECT_EQ(json::number_to_string(Json(c.value)), c.text) << c.text;
        EXPECT_EQ(json::to_string(Json(c.value)), c.text) << c.text;
    }
}

TEST(JsonNumberLayout, IntegersAndNonFiniteValues) {
    // The lowest signed value has no positive counterpart in std::int64_t, and the highest
    // unsigned value does not fit a signed type, so each integer kind needs its own path to the
    // text.
    EXPECT_EQ(json::number_to_string(Json(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(json::number_to_string(Json(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
    EXPECT_EQ(json::number_to_string(Json(0)), "0");
    EXPECT_EQ(json::number_to_string(Json(-7)), "-7");
    // JSON has no notation for NaN or infinity, so the writer puts null in their place. Such a
    // value does not survive a round trip.
    EXPECT_EQ(json::to_string(Json(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(json::to_string(Json(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(json::to_string(Json::array({-std::numeric_limits<double>::infinity()})),
              "[null]");
}

TEST(JsonNumberLayout, WrittenFloatsReadBackExactly) {
    // The seed is fixed and the standard defines the output of this generator, so a failing value
    // turns up again on the next run.
    std::mt19937_64 rng(20240611);
    // Fixed values come first: repeating fractions, large powers of ten, the smallest subnormal
    // and the border between subnormal and normal numbers.
    std::vector<double> values = {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e23, 8.41e21, 5e-324,
                                  2.2250738585072009e-308, 9007199254740993.0};
    for (int i = 0; i < 20000; ++i) {
        // Random bits spread the values over the whole exponent range. NaN and infinity are
        // skipped because they are written as null.
        const double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) values.push_back(d);
    }
    // Random bits seldom give numbers of everyday size, so these add values from 0 to 99999.999
    // with at most three decimals, which use the decimal layout.
    for (int i = 0; i < 2000; ++i) {
        values.push_back(static_cast<double>(rng() % 100000000) / 1000.0);
    }
    for (double d : values) {
        const std::string text = json::to_string(Json(d));
        const Json back = json::parse(text);
        // A whole number such as 12.0 would come back as an integer if the writer dropped the
        // ".0".
        ASSERT_TRUE(back.is_number_float()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()), std::bit_cast<std::uint64_t>(d))
            << text;
    }
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string raw;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"\x7F/<>'", "\"\x7F/<>'\""},
        {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_string(Json(c.raw)), c.written);
        // The text already in the buffer shows that write_string appends and keeps what was there.
        std::string out = "x";
        json::write_string(out, c.raw);
        EXPECT_EQ(out, "x" + c.written);
    }
}

TEST(JsonWriter, BytesOutsideUtf8BecomeLoneSurrogateEscapes) {
    struct Case {
        std::string raw;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"a\xFF" "b", R"("a\udcffb")"},
        {"caf\xE9.jpg", R"("caf\udce9.jpg")"},                  // Latin-1
        {"\xC3", R"("\udcc3")"},                                 // truncated at the end
        {"\xE2\x82" "x", R"("\udce2\udc82x")"},                 // a cut-off sequence, byte by byte
        {"\xF0\x9F\x98", R"("\udcf0\udc9f\udc98")"},
        {"\xE0\x80", R"("\udce0\udc80")"},                      // E0 needs A0..BF next
        {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},            // surrogate code point
        {"\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // above U+10FFFF
        {"\xC0\xAF", R"("\udcc0\udcaf")"},                      // overlong
        {"\x80\x80", R"("\udc80\udc80")"},                      // stray continuation bytes
        {"\xC3\"", R"("\udcc3\"")"},                            // the quote is still escaped
        {"\xFF\xFE.txt", R"("\udcff\udcfe.txt")"},
        {"ok\xF0\x9F\x98\x80", "\"ok\xF0\x9F\x98\x80\""},       // valid 4-byte kept
        {"\xE9\xC3\xA9", "\"\\udce9\xC3\xA9\""},                // valid UTF-8 right after a bad byte stays
    };
    for (const auto& c : cases) {
        const std::string out = json::to_string(Json(c.raw));
        EXPECT_EQ(out, c.written);
        // What is written reads back as the same bytes.
        EXPECT_EQ(json::parse(out), Json(c.raw)) << out;
    }
    // Keys too.
    EXPECT_EQ(json::to_string(Json({{"k\xFF", 1}})), R"({"k\udcff":1})");
    // The escape works for keys in both directions, since a key may hold the same kind of bytes as
    // a value.
    EXPECT_EQ(json::parse(R"({"k\udcff":1})"), Json({{"k\xFF", 1}}));
}

// Every byte 0x80..0xFF, alone, at the start, in the middle and at the end of
// a text, next to valid multi-byte characters and pairs: written and read
// back, the bytes are the same, through the compact and the pretty writer.
TEST(JsonRoundTrip, EveryByteOutsideAsciiAtEveryPlace) {
    const std::string e_acute = "\xC3\xA9", smile = "\xF0\x9F\x98\x80";
    // The counter is an int because an 8-bit one would wrap from 0xFF to 0 and never end the loop.
    for (int b = 0x80; b <= 0xFF; ++b) {
        const std::string byte(1, static_cast<char>(b));
        // The forms place the byte alone, first, in the middle and last, between valid characters,
        // doubled, and around a quote and a backslash, where byte escapes and ordinary escapes
        // meet.
        for (const std::string& raw : {byte, byte + "x.jpg", "caf" + byte + ".jpg", "/d/name" + byte,
                                       e_acute + byte + e_acute, smile + byte + byte + smile, byte + "\"\\" + byte}) {
            // The same text is used as an array element, as a key and as a member value, so one
            // document covers the three places.
            const Json value = Json::array({raw, Json{{raw, raw}}});
            EXPECT_EQ(json::parse(json::to_string(value)), value) << b;
            EXPECT_EQ(json::parse(json::to_string_pretty(value)), value) << b;
            // What goes out is ASCII or valid UTF-8: a page's JSON.parse takes it.
            EXPECT_TRUE(dalvern::thelib::file_path::is_valid_utf8(json::to_string(value))) << b;
        }
    }
}

TEST(JsonParseValues, LoneTrailingSurrogatesStandForBytes) {
    struct Case {
        std::string text;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"("\udc80")", "\x80"},
        {R"("\uDCFF")", "\xFF"},                                  // upper-case hex too
        {R"("caf\udce9.jpg")", "caf\xE9.jpg"},
        {R"("\udcff\udcfe.txt")", "\xFF\xFE.txt"},
        {R"("\udcc3\udca9")", "\xC3\xA9"},                        // two bytes that spell e-acute are those bytes
        {"\"\xC3\xA9\\udce9\xC3\xA9\"", "\xC3\xA9\xE9\xC3\xA9"},  // raw UTF-8 around an escaped byte
        // A trailing surrogate right after a leading one is their pair, not a byte.
        {R"("\ud83d\udca9")", "\xF0\x9F\x92\xA9"},
        {R"("\ud800\udc80")", "\xF0\x90\x82\x80"},
        {R"("\ud83d\ude00\udce9")", "\xF0\x9F\x98\x80\xE9"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(c.text), Json(c.value)) << c.text;
}

TEST(JsonWriter, CompactSortsKeysAndHasNoBlanks) {
    // Keys are added out of order so that the sorting is visible. The order is by bytes: "Beta"
    // comes before "alpha" because 0x42 is less than 0x61, and a key starting with 0xC3 comes
    // last.
    Json v;
    v["zeta"] = 1;
    v["alpha"] = Json::array({true, nullptr, "x", Json::object(), Json::array()});
    v["Beta"] = Json({{"b", 2.5}, {"a", -1}});
    v["\xC3\xA9"] = 0;  // non-ASCII sorts after ASCII by bytes
    EXPECT_EQ(json::to_string(v),
              "{\"Beta\":{\"a\":-1,\"b\":2.5},\"alpha\":[true,null,\"x\",{},[]],\"zeta\":1,"
              "\"\xC3\xA9\":0}");
    // A default-constructed Json is null, not an empty object.
    EXPECT_EQ(json::to_string(Json()), "null");
    EXPECT_EQ(json::to_string(Json::object()), "{}");
    EXPECT_EQ(json::to_string(Json::array()), "[]");
}

TEST(JsonWriter, PrettyNestedValues) {
    // The source has its keys out of order and contains empty and nested containers, so sorting,
    // indentation and the short form for empty containers show in one result.
    const Json v = json::parse(
        R"({"name":"x","list":[1,[],{},[2,{"k":null}]],"empty":{},"obj":{"b":false,"a":1.5}})");
    // A level is indented by two blanks, a colon is followed by one blank, and the text ends
    // without a line feed. Empty arrays and objects stay on one line at any depth shown here.
    EXPECT_EQ(json::to_string_pretty(v),
              "{\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [],\n"
              "    {},\n"
              "    [\n"
              "      2,\n"
              "      {\n"
              "        \"k\": null\n"
              "      }\n"
              "    ]\n"
              "  ],\n"
              "  \"name\": \"x\",\n"
              "  \"obj\": {\n"
              "    \"a\": 1.5,\n"
              "    \"b\": false\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::to_string_pretty(Json::array()), "[]");
    EXPECT_EQ(json::to_string_pretty(Json::object()), "{}");
    EXPECT_EQ(json::to_string_pretty(Json("a\nb")), "\"a\\nb\"");
    EXPECT_EQ(json::to_string_pretty(Json::array({1})), "[\n  1\n]");
}

TEST(JsonWriter, RoundTrips) {
    // These texts are already in the writer's own form: keys sorted, no blanks, shortest numbers
    // and the escapes it would choose. Only such text can come back byte for byte, so a new entry
    // has to follow the same rules.
    const std::vector<std::string> canonical = {
        "null",
        "true",
        "0",
        "-5",
        "1.5e-7",
        "\"\"",
        "\"tab\\tquote\\\"\\u0001\xC3\xA9\"",
        "[]",
        "{}",
        R"([1,-1,1.0,-0.0,1e21,0.00001,"s",[null,[true]],{"a":{}}])",
        R"({"":0,"a":[{"b":[1,2,{"c":"d"}]}],"b":18446744073709551615,"c":-9223372036854775808})",
    };
    for (const auto& text : canonical) {
        const Json v = json::parse(text);
        EXPECT_EQ(json::to_string(v), text);
        // Pretty text differs from the input, so it is the value that is compared after reading it
        // back.
        EXPECT_EQ(json::parse(json::to_string_pretty(v)), v) << text;
    }
    // Non-canonical input reads to the same value as its canonical form.
    EXPECT_EQ(json::to_string(json::parse(" { \"b\" : 1E2 , \"a\" : \"\\u0041\\/\" } ")),
              R"({"a":"A/","b":100.0})");
}

// ---------------------------------------------------------------------------
// Debug rendering
// ---------------------------------------------------------------------------

TEST(JsonDebug, ScalarsAndStructures) {
    struct Case {
        Json value;
        std::string expected;
    };
    // "b" is inserted first to show that the debug form lists keys in sorted order too.
    Json unsorted;
    unsorted["b"] = Json::array({nullptr});
    unsorted["a"] = 1;
    // Scalars are wrapped in the name of their kind, containers use the name, a blank and
    // brackets, and entries are separated by a comma and a blank. Numbers keep the writer's
    // layout, so 1e15 is spelled out and 1e21 is not. Keys are escaped like strings but are not
    // wrapped in String(...).
    const std::vector<Case> cases = {
        {Json(), "Null"},
        {Json(true), "Bool(true)"},
        {Json(false), "Bool(false)"},
        {Json(1), "Number(1)"},
        {Json(-1), "Number(-1)"},
        {Json(1.5), "Number(1.5)"},
        {Json(1.0), "Number(1.0)"},
        {Json(1e21), "Number(1e21)"},
        {Json(1e15), "Number(1000000000000000.0)"},
        {Json("a\"b"), R"(String("a\"b"))"},
        {Json::array(), "Array []"},
        {Json::object(), "Object {}"},
        {Json::array({1, "x", Json::array({true})}),
         R"(Array [Number(1), String("x"), Array [Bool(true)]])"},
        {unsorted, R"(Object {"a": Number(1), "b": Array [Null]})"},
        {Json({{"k\n", Json::object()}}), R"(Object {"k\n": Object {}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::debug(c.value), c.expected);
    }
}

TEST(JsonDebug, StringEscapes) {
    struct Case {
        std::string raw;
        std::string expected;
    };
    // Printable non-ASCII text is kept, while characters that are invisible, combining, private or
    // unassigned are shown by number. An invalid byte becomes the replacement character U+FFFD, so
    // unlike the writer's output this form does not preserve the original bytes.
    const std::vector<Case> cases = {
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        {"\b\f", R"("\u{8}\u{c}")"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
        {"e\xCC\x81", R"("e\u{301}")"},             // combining acute accent
        {"\xC2\x85", R"("\u{85}")"},                 // C1 control
        {"\xC2\xA0", R"("\u{a0}")"},                 // no-break space
        {"\xC2\xAD", R"("\u{ad}")"},                 // soft hyphen
        {"\xE2\x80\x8B", R"("\u{200b}")"},           // zero width space
        {"\xE2\x80\xA8", R"("\u{2028}")"},           // line separator
        {"\xE2\x80\x8C", R"("\u{200c}")"},           // zero width non-joiner
        {"\xEF\xBB\xBF", R"("\u{feff}")"},           // byte order mark
        {"\xEE\x80\x80", R"("\u{e000}")"},           // private use
        {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},     // noncharacter
        {"\xCD\xB8", R"("\u{378}")"},                // unassigned
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},        // euro sign stays
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},      // invalid UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::debug_str(c.raw), c.expected) << c.expected;
        // debug has to wrap exactly what debug_str returns, quotes included.
        EXPECT_EQ(json::debug(Json(c.raw)), "String(" + c.expected + ")");
    }
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

TEST(JsonLoadFile, ReadsAnyKindOfValue) {
    mvtest::TempDir dir;
    // The reader stores 1 as unsigned while the literal builds a signed integer; Json compares
    // numbers by value across kinds, so the two are equal.
    EXPECT_EQ(json::load_json_file(dir.write("a.json", "[1, \"two\"]\n")),
              Json::array({1, "two"}));
    // The document may be a lone scalar, and blanks around it are accepted just as in parsed text.
    EXPECT_EQ(json::load_json_file(dir.write("s.json", "  \"text\"  ")), Json("text"));
    EXPECT_EQ(json::load_json_file(dir.write("o.json", "{\"k\": {\"n\": null}}")),
              Json({{"k", {{"n", nullptr}}}}));
    // The borrowed-text form of a path behaves the same.
    const std::string text_path = (dir.path() / "o.json").string();
    EXPECT_EQ(json::load_json_file(text_path), Json({{"k", {{"n", nullptr}}}}));
}

// Failures of the file system carry the system's text and its Linux error number, while bad
// content gives the same message as parsing the text directly. Neither kind expected here contains
// the path, so the loop adds it to the failure output.
TEST(JsonLoadFile, Errors) {
    mvtest::TempDir dir;
    // The link's target is the relative name "loop", resolved in the link's own directory, so it
    // points to itself and opening it can never reach a file.
    std::filesystem::create_symlink("loop", dir.path() / "loop");
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {dir.path() / "missing.json", "No such file or directory (os error 2)"},
        {dir.mkdir("folder"), "Is a directory (os error 21)"},
        {dir.write("missing-parent.json", "{}") / "x", "Not a directory (os error 20)"},
        {dir.path() / "loop", "Too many levels of symbolic links (os error 40)"},
        {dir.write("empty.json", ""), "EOF while parsing a value at line 1 column 0"},
        {dir.write("blank.json", "  \n\t\n "), "EOF while parsing a value at line 3 column 1"},
        {dir.write("two.json", "{\"a\":1}\n{\"b\":2}"), "trailing characters at line 2 column 1"},
        {dir.write("comma.json", "{\n  \"a\": 1,\n}\n"), "trailing comma at line 3 column 1"},
        {dir.write("bad-utf8.json", "[\"\xFF\"]"), "invalid unicode code point at line 1 column 4"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(load_error(path), expected) << path;
    }
}

TEST(JsonLoadFile, LargeDocumentRoundTrips) {
    Json doc = Json::object();
    // Each item mixes an integer, a fraction that seldom ends in decimal, text with a multi-byte
    // character, quotes and a line feed, and an array with a negative number. Equality after
    // loading therefore also needs exact floats and correct escapes.
    for (int i = 0; i < 20000; ++i) {
        doc["item" + std::to_string(i)] = {
            {"id", i},
            {"ratio", i / 7.0},
            {"name", "caf\xC3\xA9 \"" + std::to_string(i) + "\"\n"},
            {"tags", Json::array({"a", "b", -i})},
        };
    }
    const std::string text = json::to_string_pretty(doc);
    // Guards the purpose of the test: if the items were made smaller, the file might no longer be
    // large.
    ASSERT_GT(text.size(), 2'000'000u);
    mvtest::TempDir dir;
    EXPECT_EQ(json::load_json_file(dir.write("big.json", text)), doc);
    // Reading the pretty text and writing it compactly has to give the same text as writing the
    // original directly, so no layout leaks into the value.
    EXPECT_EQ(json::to_string(json::parse(text)), json::to_string(doc));
}

// ---------------------------------------------------------------------------
// Merging
// ---------------------------------------------------------------------------

TEST(JsonMerge, Cases) {
    struct Case {
        std::string name;
        std::string base;
        std::string patch;
        std::string expected;
    };
    // Two objects are merged key by key at every depth; otherwise the patch replaces the base. In
    // the deep case "c" keeps 1 because the patch does not name it, while "d" goes from 2 to
    // {"e":5}. Arrays are replaced whole. A null in the patch is stored as a value and does not
    // remove the member, and an empty object patch leaves an object as it was.
    const std::vector<Case> cases = {
        {"members merge key by key", R"({"b":{"x":1,"y":2},"c":3})",
         R"({"a":1,"b":{"y":20,"z":30}})", R"({"a":1,"b":{"x":1,"y":20,"z":30},"c":3})"},
        {"deep merge", R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":{"e":5}}}})",
         R"({"a":{"b":{"c":1,"d":{"e":5}}}})"},
        {"arrays replace, not concatenate", R"({"k":[1,2,3,4]})", R"({"k":[9]})",
         R"({"k":[9]})"},
        {"object into null", "null", R"({"a":1})", R"({"a":1})"},
        {"object into string", R"("s")", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {"object into array", "[1,2]", R"({"a":1})", R"({"a":1})"},
        {"null into object", R"({"a":1})", "null", "null"},
        {"string into object", R"({"a":1})", R"("s")", R"("s")"},
        {"array into object", R"({"a":1})", "[1]", "[1]"},
        {"number into object", R"({"a":1})", "2.5", "2.5"},
        {"empty object changes nothing", R"({"a":1,"b":{"c":2}})", "{}",
         R"({"a":1,"b":{"c":2}})"},
        {"null member writes null", R"({"a":1,"b":2})", R"({"a":null})",
         R"({"a":null,"b":2})"},
        {"new member holding an object", R"({"a":1})", R"({"n":{"m":{}}})",
         R"({"a":1,"n":{"m":{}}})"},
        {"object member replaces a scalar member", R"({"a":1})", R"({"a":{"b":2}})",
         R"({"a":{"b":2}})"},
        {"scalar member replaces an object member", R"({"a":{"b":2}})", R"({"a":false})",
         R"({"a":false})"},
    };
    for (const auto& c : cases) {
        // The base is changed in place, so a fresh one is parsed for each case.
        Json base = json::parse(c.base);
        const Json patch = json::parse(c.patch);
        json::merge_json_value(base, patch);
        EXPECT_EQ(json::to_string(base), c.expected) << c.name;
        EXPECT_EQ(json::to_string(patch), json::to_string(json::parse(c.patch))) << c.name;
    }
}

// After a merge the base owns its data: later changes to the patch must not reach it, and the
// patch may even be a part of the base.
TEST(JsonMerge, PatchIsCopiedNotShared) {
    Json base = json::parse(R"({"a":1})");
    Json patch = json::parse(R"({"b":{"c":[1]}})");
    json::merge_json_value(base, patch);
    // Changes the patch at depth, where a shallow copy would still share the array; the base has
    // to keep [1].
    patch["b"]["c"].push_back(2);
    EXPECT_EQ(json::to_string(base), R"({"a":1,"b":{"c":[1]}})");

    // A patch taken from inside the base itself.
    Json self = json::parse(R"({"x":{"y":1},"z":2})");
    // The patch refers to a member of the very object being changed, so it has to stay readable
    // while members are added. Merging {"y":1} into the top level adds "y" beside "x", and "x"
    // itself stays as it was.
    json::merge_json_value(self, self["x"]);
    EXPECT_EQ(json::to_string(self), R"({"x":{"y":1},"y":1,"z":2})");
}

}  // namespace
