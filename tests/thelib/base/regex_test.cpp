/*
 * Pins down the behaviour of the regex wrapper: its Unicode-aware syntax, its matches and
 * captures, its error texts and its character helpers. Tables of pattern, text and expected result
 * go through the small helpers at the top, which compile the pattern afresh for each case. Other
 * tests use the compiled object directly, to check byte offsets, group numbers and use from
 * several threads.
 */
#include "thelib/base/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rx = dalvern::thelib::regex;

// No match comes back as nullopt, which keeps it apart from an empty match: the pattern "" on
// "abc" gives "".
std::optional<std::string> first_match(const std::string& pattern, const std::string& text) {
    auto m = rx::compile(pattern).find(text);
    if (!m) return std::nullopt;
    return std::string(m->text);
}

std::vector<std::string> all_matches(const std::string& pattern, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& m : rx::compile(pattern).find_all(text)) out.emplace_back(m.text);
    return out;
}

struct MatchCase {
    const char* pattern;
    const char* text;
    std::optional<std::string> expected;  // the leftmost-first match, or none
};

// The exception is caught inside the loop, so a pattern that does not compile fails its own case
// and the later ones still run.
void check_matches(const std::vector<MatchCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " on \"" + c.text + "\"");
        try {
            EXPECT_EQ(first_match(c.pattern, c.text), c.expected);
        } catch (const rx::RegexError& e) {
            ADD_FAILURE() << "did not compile: " << e.what();
        }
    }
}

// The greedy + makes the first match a whole run, so a character wrongly in or out of a class
// moves an edge of the result. With ASCII digits only, \d+ would find just "5" in the first text.
TEST(Regex, ShorthandClassesAreUnicodeAware) {
    check_matches({
        // \d: every decimal digit, Arabic-Indic and fullwidth ones included.
        {R"(\d+)", "x\u0663\u0664" "5\uFF17y", "\u0663\u0664" "5\uFF17"},
        {R"(\D+)", "\u0661\u0662abc", "abc"},
        // \w: letters, combining marks, digits, connector punctuation.
        {R"(\w+)", "\u00A1h\u00E9llo_w\u00F6rld!", "h\u00E9llo_w\u00F6rld"},
        {R"(\w+)", " e\u0301t\u00E9\u203F\u0967 ", "e\u0301t\u00E9\u203F\u0967"},
        {R"(\w+)", "--\u65E5\u672C\u8A9E--", "\u65E5\u672C\u8A9E"},
        {R"(\W+)", "ab\u2014\u00AB\u00BBcd", "\u2014\u00AB\u00BB"},
        {R"(\w)", "\u00BD\u2460", std::nullopt},  // vulgar fraction, circled digit: numbers but not decimal
        // \s: the White_Space property, line breaks included.
        {R"(\s+)", "a\u00A0\u2003\u3000\u0085\x0B\nb", "\u00A0\u2003\u3000\u0085\x0B\n"},
        {R"(\s)", "a\u200Bb", std::nullopt},  // zero width space is not white space
        {R"(\S+)", " \u3000 \u65E5\u672C\u2028", "\u65E5\u672C"},
    });
}

// A class is the union of its parts, and a leading ^ negates the whole union. So [^\W\d] means
// word characters that are not digits and finds "üb" in "12üb3", while [\W\d] takes digits as well
// as non-word characters.
TEST(Regex, ShorthandsInsideBracketedClasses) {
    check_matches({
        {R"([\d]+)", "a\u0663\u0664b", "\u0663\u0664"},
        {R"([\w.-]+)", "  \u00E9t\u00E9.x-y z", "\u00E9t\u00E9.x-y"},
        {R"([^\w]+)", "ab\u00AB !\u00BBcd", "\u00AB !\u00BB"},
        {R"([^\W]+)", "!!\u00FCber_1!!", "\u00FCber_1"},
        {R"([^\W\d]+)", "12\u00FCb3", "\u00FCb"},
        {R"([\W\d]+)", "ab\u00AB1\u0663 c", "\u00AB1\u0663 "},
        {R"([\s,]+)", "a,\u00A0 ,b", ",\u00A0 ,"},
        {R"([^\s]+)", "\u2003\u00E9t\u00E9\u2003", "\u00E9t\u00E9"},
        {R"([\S]+)", "\u3000x\u3000", "x"},
        {R"([^\S]+)", "x\u3000\u00A0y", "\u3000\u00A0"},
        {R"([\D]+)", "\u0663ab\u0664", "ab"},
        {R"([\w\W]+)", "a\n\u00AB", "a\n\u00AB"},
        // ] first in a class, and POSIX classes, keep their meaning.
        {R"([]a]+)", "x]a]y", "]a]"},
        {R"([[:digit:]x]+)", "ax12x", "x12x"},
    });
}

// Without (?m), ^ and $ hold only at the very ends of the text, so "a$" does not match before a
// final newline as it would in Perl. (?U) swaps greedy and lazy: a+ then takes one "a" of "aaa",
// and a+? takes all three.
TEST(Regex, DefaultsAndInlineFlags) {
    check_matches({
        {"A", "a", std::nullopt},
        {"(?i)\u00C9T\u00C9", "l'\u00E9t\u00E9", "\u00E9t\u00E9"},
        {"^b", "a\nb", std::nullopt},
        {"(?m)^b$", "a\nb\nc", "b"},
        {"a$", "a\n", std::nullopt},
        {"a.b", "a\nb", std::nullopt},
        {"(?s)a.b", "a\nb", "a\nb"},
        {"a+", "aaa", "aaa"},
        {"a+?", "aaa", "a"},
        {"(?U)a+", "aaa", "a"},
        {"(?U)a+?", "aaa", "aaa"},
        // Leftmost-first: the first alternative that matches wins.
        {"a|ab", "ab", "a"},
        {"ab|a", "xab", "ab"},
        {"b+", "abbb", "bbb"},
        {"", "abc", ""},
        {R"(\p{Greek}+)", "abc\u03B1\u03B2\u03B3", "\u03B1\u03B2\u03B3"},
        {"x{2,3}", "xxxxx", "xxx"},
    });
}

// A comment runs from # to the end of its line, so the "c" after the newline in the first pattern
// still counts, while "(?x)a#b" is left as just "a". In "(?x)a (?-x) b" the space before the
// switch is dropped and the one after it must match.
TEST(Regex, ExtendedModeDropsWhiteSpaceAndComments) {
    check_matches({
        {"(?x) a b  # a comment\n c", "abc", "abc"},
        {"(?x) \\d+ \\s* - \\s* \\d+ # range", "pages 10 - 12", "10 - 12"},
        {"(?x)a\\ b", "a b", "a b"},
        {"(?x)a\\#b", "a#b", "a#b"},
        {"(?x)a#b", "a", "a"},
        {"(?x)[ ]", "x y", " "},            // white space inside a class is kept
        {"(?x)[#]", "a#", "#"},             // and so is #
        {"(?x)\\Qa b\\E", "a b", "a b"},    // quoted text is taken as it is
        {"(?x)a\u3000b", "ab", "ab"},       // Unicode white space is dropped too
        {"(?x:a b)c d", "abc d", "abc d"},  // scoped to the group
        {"((?x)a b) c", "ab c", "ab c"},    // set inside a group ends with it
        {"(?x)(?-x:a b)c d", "a bcd", "a bcd"},
        {"(?x)a (?-x) b", "a b", "a b"},
        {"(?ix)A B", "ab", "ab"},
        {"(?xi:A B)", "AB", "AB"},
        {"(?x)(?<y> \\d{4} )-", "in 2024-", "2024-"},
    });
}

TEST(Regex, NamedGroupsInBothForms) {
    auto re = rx::compile(R"((?<year>\d{4})-(?P<month>\d\d)(?:-(?<day>\d\d))?)");
    // The count includes group 0, the whole match, so three named groups give 4. group_names lists
    // only the named ones, with their numbers.
    EXPECT_EQ(re.captures_len(), 4u);
    auto names = re.group_names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], (std::pair<std::string, std::size_t>{"year", 1}));
    EXPECT_EQ(names[1], (std::pair<std::string, std::size_t>{"month", 2}));
    EXPECT_EQ(names[2], (std::pair<std::string, std::size_t>{"day", 3}));

    // The text has no second "-dd", so the optional part is skipped and "day" takes no part in the
    // match.
    auto caps = re.captures("on 2024-10 at");
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->get(0)->text, "2024-10");
    EXPECT_EQ(caps->name("year")->text, "2024");
    EXPECT_EQ(caps->name("month")->text, "10");
    EXPECT_FALSE(caps->name("day"));  // did not take part
    EXPECT_FALSE(caps->name("week"));
    // The highest group number is 3. A number past it gives an empty result, as an unknown name
    // does, and does not throw.
    EXPECT_FALSE(caps->get(4));
}

// On "xb" the second alternative matches, so group 1 is absent. Group 3 did take part and matched
// nothing at byte 2, just after the "b", so it is present with an empty text.
TEST(Regex, CapturesTellAbsentGroupsFromEmptyOnes) {
    auto caps = rx::compile("(a)|(b)()").captures("xb");
    ASSERT_TRUE(caps);
    ASSERT_EQ(caps->size(), 4u);
    EXPECT_FALSE(caps->get(1));
    EXPECT_EQ(caps->get(2)->text, "b");
    ASSERT_TRUE(caps->get(3));
    EXPECT_EQ(caps->get(3)->text, "");
    EXPECT_EQ(caps->get(3)->start, 2u);
}

// Each message is compared in full, since it names the refused construct or quotes the pattern.
// The escape is taken with all its digits: \12 is reported whole, not as \1 followed by "2".
TEST(Regex, RefusesBackReferencesAndLookAround) {
    struct Case {
        const char* pattern;
        const char* message;
    };
    const Case cases[] = {
        {R"((a)\1)", R"(back-references are not supported: \1)"},
        {R"((a)x\12)", R"(back-references are not supported: \12)"},
        {R"((?<n>a)\k<n>)", R"(back-references are not supported: \k<n>)"},
        {R"((a)\g{1})", R"(back-references are not supported: \g{1})"},
        {R"((a)\g-1)", R"(back-references are not supported: \g-1)"},
        {R"((?P<n>a)(?P=n))", R"(back-references are not supported: (?P=n))"},
        {"a(?=b)", "look-around is not supported: (?="},
        {"a(?!b)", "look-around is not supported: (?!"},
        {"(?<=a)b", "look-around is not supported: (?<="},
        {"(?<!a)b", "look-around is not supported: (?<!"},
        // Inside a class the same escapes are still refused, never read as octal.
        {R"([\1])", R"(back-references are not supported: \1)"},
        // Errors of the pattern's syntax come from the engine.
        {"(", "missing ): ("},
        {"a)", "unexpected ): a)"},
        {"[a", "missing ]: [a"},
        // Quoting the pattern as written, not as rewritten for the engine.
        {R"(x(\d+)", R"(missing ): x(\d+)"},
        {"(?x) a ) # c", "unexpected ): a )"},
        {R"([\W)", R"(missing ]: [\W)"},
        {"*", "no argument for repetition operator: *"},
        {"a{1001}", "invalid repetition size: {1001}"},
        {R"(\Z)", R"(invalid escape sequence: \Z)"},
        {R"(a\C)", R"(invalid escape sequence: \C)"},  // would cut characters apart
        {"(?z)", "invalid perl operator: (?z"},
        {"(?P<a>x)(?P<a>y)", "duplicate capture group name: a"},
        {"a\\", "trailing \\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        try {
            rx::compile(c.pattern);
            // ADD_FAILURE records the failure without leaving the loop, so one pattern that
            // wrongly compiles does not hide the remaining cases.
            ADD_FAILURE() << "compiled";
        } catch (const rx::RegexError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.kind(), rx::ErrorKind::Syntax);
        }
    }
}

TEST(Regex, ErrorsHaveADebugRendering) {
    try {
        rx::compile("(?=x)");
        FAIL() << "compiled";
    } catch (const rx::RegexError& e) {
        // The debug form sets the message of what() between two rules of 79 tildes.
        std::string rule(79, '~');
        EXPECT_EQ(e.debug(), "Syntax(\n" + rule + "\nlook-around is not supported: (?=\n" + rule + "\n)");
    }
    try {
        // 1000 is still an allowed repeat count ({1001} is the refused one above), so this is no
        // syntax error. The Unicode-aware \w is a large class, and a thousand copies of it outgrow
        // the limit of 10 * 1024 * 1024 bytes.
        rx::compile(R"(\w{1000})");
        FAIL() << "compiled";
    } catch (const rx::RegexError& e) {
        EXPECT_EQ(e.kind(), rx::ErrorKind::CompiledTooBig);
        EXPECT_EQ(std::string(e.what()), "compiled pattern exceeds the size limit of 10485760 bytes");
        EXPECT_EQ(e.debug(), "CompiledTooBig(10485760)");
    }
    // A RegexError is the program's one error type.
    EXPECT_THROW(rx::compile("("), dalvern::Error);
}

// On "baaa", a* matches empty at 0 and then "aaa" from 1 to 4. The empty match at 4 is dropped
// because the last match ended there, leaving two results. On "aab" the empty match at 2 is
// dropped for the same reason, but the one at 3, after the "b", is kept.
TEST(Regex, FindAllSkipsAnEmptyMatchWhereTheLastOneEnded) {
    struct Case {
        const char* pattern;
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a*", "baaa", {"", "aaa"}},
        {"a*", "", {""}},
        {"a*", "aab", {"aa", ""}},
        {R"(\d+)", "a1b22", {"1", "22"}},
        {"", "a\u00E9", {"", "", ""}},  // never inside a character
        {"x", "abc", {}},
        {"(?m)^", "a\nb\n", {"", "", ""}},
        {R"(\w+)", "\u00E9t\u00E9 d'hiver", {"\u00E9t\u00E9", "d", "hiver"}},
        {"a|", "ba", {"", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        EXPECT_EQ(all_matches(c.pattern, c.text), c.expected);
    }
    // "é" fills bytes 1 and 2, so the empty matches start at 0, 1 and 3; offset 2 would lie inside
    // the character.
    auto spans = rx::compile("").find_all("a\u00E9");
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[1].start, 1u);
    EXPECT_EQ(spans[2].start, 3u);
}

// The offset moves only the start of the search: ^ still means the start of the whole text, so
// "^a" fails from offset 1 although an "a" stands there. An offset past the end finds nothing and
// is no error. Reported positions also count from the start of the text, hence 3 and not 1 for
// "abab".
TEST(Regex, SearchesFromAnOffsetKeepTheTextBefore) {
    auto re = rx::compile("^a");
    EXPECT_TRUE(re.find("aa", 0));
    EXPECT_FALSE(re.find("aa", 1));
    EXPECT_FALSE(re.find("aa", 3));
    auto m = rx::compile("b").find("abab", 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 3u);
    EXPECT_EQ(m->end, 4u);
}

TEST(Regex, ReplaceAll) {
    auto re = rx::compile(R"((\d+))");
    // A replacement string goes in as it is, so $1 and \0 are not expanded; the function form is
    // the way to use captures.
    EXPECT_EQ(re.replace_all("a1b22c", "<$1\\0>"), "a<$1\\0>b<$1\\0>c");
    EXPECT_EQ(re.replace_all("a1b22c",
                             [](const rx::Captures& c) { return "[" + std::string(c.get(1)->text) + "]"; }),
              "a[1]b[22]c");
    // Follows the same rule as find_all: a dash for the empty match at 0, one for "aaa", none at 4
    // where that match ended, and one at the end of the text.
    EXPECT_EQ(rx::compile("a*").replace_all("baaac", "-"), "-b-c-");
    EXPECT_EQ(rx::compile("x").replace_all("abc", "-"), "abc");
}

TEST(Regex, EscapeMakesALiteralPattern) {
    // Holds operators, a \1 that would be refused as a back-reference if left unescaped, a
    // non-ASCII letter, a space and a #.
    const std::string literal = "a.b*(c)[d]\\1 $^ \u00E9 #";
    EXPECT_EQ(first_match("x" + rx::escape(literal), "yx" + literal + "z"), "x" + literal);
    // Extended mode drops a bare space, so this matches only if escape also protects white space.
    EXPECT_EQ(first_match("(?x)" + rx::escape("a b"), "a b"), "a b");
}

// The first literal is split after \xff because "b" is a hex digit and would otherwise be read as
// part of the escape.
TEST(Regex, OddInputNeverBreaksTheSearch) {
    // Invalid UTF-8 in the text is searched without trouble.
    EXPECT_EQ(all_matches("b", "\xff" "b\xc3"), std::vector<std::string>{"b"});
    // The invalid byte is stepped over as one character, so there is an empty match before it and
    // one after it.
    EXPECT_EQ(all_matches("", "\xff").size(), 2u);
    // In a pattern it is a compile error.
    EXPECT_THROW(rx::compile("a\xff"), rx::RegexError);
    // Patterns are usable from several threads at once.
    auto re = rx::compile(R"(\w+)");
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized later. Each thread writes only its own
    // element, so no lock is needed, and the joins come before the counts are read.
    std::vector<std::size_t> counts(4);
    for (std::size_t t = 0; t < counts.size(); ++t)
        threads.emplace_back([&, t] { counts[t] = re.find_all("un deux trois quatre").size(); });
    for (auto& th : threads) th.join();
    for (auto n : counts) EXPECT_EQ(n, 4u);
}

// The two predicates are checked side by side because a character may be neither: "-", the
// fraction one half and the zero width space are not word characters and not white space.
TEST(Regex, WordCharactersAndBoundaries) {
    struct CharCase {
        char32_t c;
        bool word;
        bool space;
    };
    const CharCase chars[] = {
        {U'a', true, false},       {U'\u00E9', true, false}, {U'\u0301', true, false},  // combining acute
        {U'\u0663', true, false},  {U'_', true, false},      {U'\u203F', true, false},  // undertie
        {U'\u65E5', true, false},  {U'-', false, false},     {U'\u00BD', false, false},
        {U' ', false, true},       {U'\u00A0', false, true}, {U'\u3000', false, true},
        {U'\u200B', false, false}, {U'\n', false, true},     {U'\u0085', false, true},
    };
    for (const auto& c : chars) {
        EXPECT_EQ(rx::is_word_char(c.c), c.word) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(rx::is_white_space(c.c), c.space) << std::hex << static_cast<unsigned>(c.c);
    }

    const std::string text = "\u00E9t\u00E9, caf\u00E9";  // été, café
    // Byte offsets: é=0..2 t=2 é=3..5 ,=5 ' '=6 c=7 a=8 f=9 é=10..12 end=12
    struct BoundaryCase {
        std::size_t pos;
        bool boundary;
    };
    // A boundary needs a word character on exactly one side, and beyond the ends of the text
    // counts as non-word. So 0 and 12 are boundaries, 2 has letters on both sides, and 6 lies
    // between a comma and a space.
    const BoundaryCase cases[] = {{0, true}, {2, false}, {5, true}, {6, false}, {7, true}, {10, false}, {12, true}};
    for (const auto& c : cases) EXPECT_EQ(rx::word_boundary(text, c.pos), c.boundary) << c.pos;
    // With no text, or with invalid bytes on both sides, there is no word character next to the
    // position and so no boundary.
    EXPECT_FALSE(rx::word_boundary("", 0));
    EXPECT_FALSE(rx::word_boundary("\xff\xfe", 1));
}

TEST(Regex, TrimAndDecode) {
    // Only the ends are trimmed, so the inner space stays. The set is that of \s, which is why the
    // no-break space goes and the zero width space below remains.
    EXPECT_EQ(rx::trim_white_space("\u3000 \t a b\u00A0\n"), "a b");
    EXPECT_EQ(rx::trim_white_space(" \u2003 "), "");
    EXPECT_EQ(rx::trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");
    auto d = rx::decode_utf8("\u20AC", 0);
    EXPECT_EQ(d.code_point, U'\u20AC');
    EXPECT_EQ(d.length, 3u);
    // Overlong, surrogate and cut-off forms are single invalid bytes.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\x80"}) {
        // A length of 1 lets a caller step on by one byte and try again. It also tells a bad byte
        // from a real U+FFFD in the text, which takes three bytes.
        auto b = rx::decode_utf8(bad, 0);
        EXPECT_EQ(b.code_point, U'\uFFFD');
        EXPECT_EQ(b.length, 1u);
    }
}

}  // namespace
