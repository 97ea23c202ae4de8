#pragma once
// Regular expressions in the one dialect the whole program uses, on top of RE2.
//
// The dialect: Perl-style syntax (classes, \p{..}, greedy and lazy repetition,
// {m,n}, (?:..), named groups (?P<name>..) and (?<name>..), ^ $ \b \B); no
// back-references and no look-around (both are compile errors); case-sensitive,
// ^ and $ at the ends of the whole text and . not matching a line feed unless the
// inline flags (?i) (?m) (?s) (?x) (?U) say otherwise; \d \w \s and their negations
// are Unicode-aware; searches are unanchored and leftmost-first, and matching
// time is linear in the text.
//
// RE2 lacks some of this, so a pattern is rewritten before RE2 sees it: (?x)
// white space and #-comments are removed here, (?<name>..) becomes (?P<name>..),
// and \d \w \s \D \W \S become Unicode classes. Back-references (\1, \k<..>,
// \g{..}, (?P=..)) and look-around ((?=, (?!, (?<=, (?<!) are refused here with a
// message of our own. RE2's \b and \B stay ASCII-only: word_boundary() below is
// the Unicode test for callers that need it.
//
// Nothing is cached: every Regex is compiled from its pattern when it is made.
// A Regex is cheap to copy and safe to use from several threads at once.
#include "thelib/base/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace dalvern::thelib::regex {

// The size limit of a compiled pattern, in bytes.
inline constexpr std::size_t kSizeLimit = 10u << 20;

enum class ErrorKind {
    Syntax,          // the pattern is not valid in the dialect
    CompiledTooBig,  // the compiled program would exceed kSizeLimit
};

// A pattern that does not compile. what() is the description alone (no prefix).
class RegexError : public Error {
public:
    RegexError(ErrorKind kind, const std::string& description);
    ErrorKind kind() const { return kind_; }
    // Syntax: "Syntax(\n" + 79 "~" + "\n" + description + "\n" + 79 "~" + "\n)".
    // CompiledTooBig: "CompiledTooBig(" + kSizeLimit + ")".
    std::string debug() const;

private:
    ErrorKind kind_;
};

// A matched part of the searched text: byte offsets and the text itself (a view
// into the searched text, valid as long as that text is).
struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view text;
};

// The groups of one match. Group 0 is the whole match.
class Captures {
public:
    // The number of groups, group 0 included.
    std::size_t size() const { return groups_.size(); }
    // nullopt for an index beyond the pattern's groups, or a group that did not
    // take part in the match.
    std::optional<Match> get(std::size_t index) const;
    // The same by group name; nullopt for an unknown name too.
    std::optional<Match> name(std::string_view group_name) const;

private:
    friend class Regex;
    std::vector<std::optional<Match>> groups_;
    std::shared_ptr<const re2::RE2> re_;
};

class Regex {
public:
    // Compiles `pattern`. Throws RegexError.
    explicit Regex(std::string_view pattern);

    // The pattern as it was given.
    const std::string& pattern() const { return pattern_; }
    // The number of groups, group 0 included.
    std::size_t captures_len() const;
    // Group names with their indexes, in index order.
    std::vector<std::pair<std::string, std::size_t>> group_names() const;

    // True when the pattern matches anywhere in `text`.
    bool is_match(std::string_view text) const;
    // The leftmost-first match that begins at or after byte offset `from` (the
    // text before `from` still counts for ^ and \b). `from` must lie on a
    // character boundary; past the end there is no match.
    std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
    // The groups of the leftmost-first match that begins at or after `from`.
    std::optional<Captures> captures(std::string_view text, std::size_t from = 0) const;

    // All successive non-overlapping matches, left to right: after a match the
    // search goes on at its end, and an empty match that begins exactly where the
    // previous match ended is left out.
    std::vector<Match> find_all(std::string_view text) const;
    // The groups of every match find_all would answer.
    std::vector<Captures> captures_all(std::string_view text) const;

    // Every match find_all would answer replaced by `replacement`, taken
    // literally ($ and \ have no meaning in it).
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    // Every match replaced by what `replacer` answers for its groups.
    std::string replace_all(std::string_view text, const std::function<std::string(const Captures&)>& replacer) const;

private:
    std::string pattern_;
    std::shared_ptr<const re2::RE2> re_;
};

// Compiles `pattern`; the same as Regex(pattern). Throws RegexError.
Regex compile(std::string_view pattern);

// The pattern that matches `literal` exactly (every special character escaped).
std::string escape(std::string_view literal);

// The RE2 pattern that `pattern` becomes (see above). Throws RegexError for
// back-references and look-around; anything else RE2 judges itself.
std::string to_re2_syntax(std::string_view pattern);

// ---- Unicode character tests of the dialect ----------------------------------

// A word character: a letter, a mark, a decimal digit or connector punctuation.
bool is_word_char(char32_t c);
// A character with the Unicode White_Space property.
bool is_white_space(char32_t c);
// True when byte offset `pos` of `text` is a word boundary: a word character
// on exactly one side of it (the start and the end of the text count as
// non-word). Invalid UTF-8 bytes count as non-word characters.
bool word_boundary(std::string_view text, std::size_t pos);

// The code point that begins at byte offset `pos` and its length in bytes. An
// invalid or cut-off sequence answers U+FFFD with the length 1. `pos` must be
// less than text.size().
struct Decoded {
    char32_t code_point;
    std::size_t length;
};
Decoded decode_utf8(std::string_view text, std::size_t pos);

// `text` without the White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace dalvern::thelib::regex
