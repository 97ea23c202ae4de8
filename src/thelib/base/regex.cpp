/*
 * Gives RE2 a regex dialect whose shorthands are Unicode-wide and which has the (?x) flag. A Regex
 * is built by running the pattern through Translator, which rewrites or refuses what RE2 reads
 * differently, and compiling the result; RE2's complaints are mapped back to the text the user
 * wrote. Searches then work on byte offsets into the subject, and the calls that visit all matches
 * share one walk, each_match, which settles how empty matches are treated. The UTF-8 decoder at
 * the end serves both the translation and the walk.
 */
#include "thelib/base/regex.h"

#include <fmt/format.h>
#include <glib.h>
#include <re2/re2.h>

#include <algorithm>
#include <utility>

namespace dalvern::thelib::regex {

namespace {

// ---- UTF-8 -----------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
    // Surrogates are not checked for, so the caller must leave them out. U+00E9 takes the second
    // branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits, 0x29, give 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The byte offset of the character that ends right before `pos` (pos > 0).
std::size_t previous_char_start(std::string_view text, std::size_t pos) {
    // Steps back over continuation bytes, four bytes at most. In "aé" (61 C3 A9) with pos 3 it
    // goes from A9 to C3, where a two-byte character starts, and answers 1.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The length must reach exactly to pos. For "a" followed by a stray 0x80, the walk lands on
    // "a", whose length 1 is not 2, so the stray byte stands alone.
    if (decode_utf8(text, start).length == pos - start) return start;
    return pos - 1;  // not a whole character: the last byte on its own
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// ---- the Unicode classes that replace RE2's ASCII shorthands ----------------

// Letters, marks, decimal digits and connector punctuation: the items of a class.
constexpr const char* kWordItems = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
// The White_Space property, and its complement (surrogates aside).
constexpr const char* kSpaceItems =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Written out by hand because a negated union has no form inside brackets. Each range starts right
// after a white-space character or run, as 200B follows 2000-200A, so it must change together with
// kSpaceItems and is_white_space.
constexpr const char* kNotSpaceItems =
    R"(\x{0}-\x{8}\x{E}-\x{1F}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF})"
    R"(\x{200B}-\x{2027}\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";

// Shared by the user's patterns and the helper expressions of not_word_items. Logging is off
// because errors reach the caller as RegexError, and longest_match is off so that the first
// alternative that matches wins, as in Perl.
RE2::Options re2_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_posix_syntax(false);
    options.set_longest_match(false);
    options.set_log_errors(false);
    options.set_case_sensitive(true);
    // RE2 counts the compiled program against this budget; a pattern that exceeds it fails with
    // ErrorPatternTooLarge, which the Regex constructor reports as CompiledTooBig.
    options.set_max_mem(static_cast<int64_t>(kSizeLimit));
    return options;
}

// The complement of the word class as explicit ranges, for \W inside a bracketed
// class (where a negated union cannot be written). Worked out once, by RE2 itself,
// so that [\w\W] covers every character exactly as \w and \W do apart.
const std::string& not_word_items() {
    // A function-local static is initialised once even with several threads, so only the first \W
    // inside brackets pays for the scan of all characters.
    static const std::string items = [] {
        std::string all;
        all.reserve(4u << 20);
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            // Surrogates have no valid UTF-8 form. A range below may therefore span the gap, which
            // changes nothing for valid text.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            append_utf8(all, c);
        }
        // Runs of word and of non-word characters alternate; each is matched
        // anchored where the previous one ended.
        RE2 word_run(std::string("[") + kWordItems + "]+", re2_options());
        RE2 other_run(std::string("[^") + kWordItems + "]+", re2_options());
        std::string out;
        re2::StringPiece input = piece(all);
        re2::StringPiece m;
        std::size_t pos = 0;
        while (pos < all.size()) {
            if (word_run.Match(input, pos, all.size(), RE2::ANCHOR_START, &m, 1)) {
                pos += m.size();
                continue;
            }
            // The two expressions are complements, so one of them should match at each position;
            // the break keeps a failed match from looping forever.
            if (!other_run.Match(input, pos, all.size(), RE2::ANCHOR_START, &m, 1)) break;
            std::size_t end = pos + m.size();
            char32_t first = decode_utf8(all, pos).code_point;
            char32_t last = decode_utf8(all, previous_char_start(all, end)).code_point;
            // A run becomes a range, a lone character a single item: the first run gives
            // \x{0}-\x{2F}, ending before the digit 0, and the backtick between "_" and "a" gives
            // just \x{60}.
            out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(first));
            if (last != first) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(last));
            pos = end;
        }
        return out;
    }();
    return items;
}

// ---- the dialect's pattern, rewritten for RE2 ---------------------------------

// The rewritten pattern, and for each of its bytes the part of the original
// pattern it stands for (so that RE2's messages can quote the original).
struct Translation {
    std::string text;
    // Always as long as text, because Translator::emit is the one place that appends to either;
    // describe_re2_error indexes it by byte position in text.
    std::vector<std::pair<std::size_t, std::size_t>> origin;  // [start, end) in the original
};

// One pass from left to right with i_ as the read position. Malformed syntax is mostly copied as
// it stands so that RE2 judges it; only what would get a poor message or another meaning is
// refused here. An object serves for one run, which moves the result out.
class Translator {
public:
    explicit Translator(std::string_view pattern) : p_(pattern) {}

    Translation run() {
        while (i_ < p_.size()) {
            char c = p_[i_];
            // RE2 has no x flag, so its effect is applied here by dropping text: "(?x)a b # note"
            // becomes "ab". An escaped space or "#" survives, since the backslash sends both bytes
            // to escape().
            if (extended_) {
                Decoded d = decode_utf8(p_, i_);
                if (is_white_space(d.code_point)) {
                    i_ += d.length;
                    continue;
                }
                if (c == '#') {
                    std::size_t nl = p_.find('\n', i_);
                    i_ = nl == std::string_view::npos ? p_.size() : nl + 1;
                    continue;
                }
            }
            switch (c) {
            case '\\':
                escape(false);
                break;
            case '[':
                // The whole class is taken in one call, so spaces and "#" inside brackets stay
                // literal even under (?x).
                bracket_class();
                break;
            case '(':
                group_open();
                break;
            case ')':
                emit(")", 1);
                // The end of a group brings back the (?x) state from before it. An unmatched ")"
                // finds the stack empty and is left for RE2 to report.
                if (!saved_.empty()) {
                    extended_ = saved_.back();
                    saved_.pop_back();
                }
                break;
            default:
                copy(decode_utf8(p_, i_).length);
            }
        }
        return std::move(out_);
    }

private:
    std::string_view p_;
    std::size_t i_ = 0;
    Translation out_;
    bool extended_ = false;
    std::vector<bool> saved_;         // the (?x) state outside each open group
    std::vector<std::string> names_;  // group names met so far

    // i_ + offset must not pass the end of the pattern, as substr would throw. Offset 2 is asked
    // for only once offset 1 has matched.
    bool at(std::size_t offset, std::string_view s) const { return p_.substr(i_ + offset).starts_with(s); }

    // Writes `text` in place of the next `consumed` bytes of the pattern.
    void emit(std::string_view text, std::size_t consumed) {
        // Each byte written gets the same source span: \d at the start becomes the six bytes
        // \p{Nd}, all marked [0, 2). An empty text drops the consumed bytes.
        out_.text.append(text);
        out_.origin.insert(out_.origin.end(), text.size(), {i_, i_ + consumed});
        i_ += consumed;
    }

    void copy(std::size_t n) { emit(p_.substr(i_, n), n); }

    // Copies from i_ through the first `close` (included); everything left when
    // there is none, so that RE2 reports the unfinished item.
    void copy_through(char close) {
        std::size_t end = p_.find(close, i_);
        copy(end == std::string_view::npos ? p_.size() - i_ : end + 1 - i_);
    }

    [[noreturn]] void refuse_back_reference(std::size_t start, std::size_t end) const {
        throw RegexError(ErrorKind::Syntax,
                         fmt::format("back-references are not supported: {}", p_.substr(start, end - start)));
    }

    [[noreturn]] void refuse_look_around(std::string_view opener) const {
        throw RegexError(ErrorKind::Syntax, fmt::format("look-around is not supported: {}", opener));
    }

    // The end of a back-reference's name or number after \k or \g at `pos`.
    std::size_t reference_end(std::size_t pos) const {
        // Used only to quote the reference in the error. \k<name> ends after ">", \g-12 after the
        // digits, and a bare \k right after the letter. An opener that is never closed takes the
        // rest of the pattern.
        if (pos >= p_.size()) return pos;
        char open = p_[pos];
        char close = open == '<' ? '>' : open == '{' ? '}' : open == '\'' ? '\'' : 0;
        if (close) {
            std::size_t end = p_.find(close, pos + 1);
            return end == std::string_view::npos ? p_.size() : end + 1;
        }
        std::size_t end = pos;
        if (end < p_.size() && p_[end] == '-') ++end;
        while (end < p_.size() && p_[end] >= '0' && p_[end] <= '9') ++end;
        return end;
    }

    // in_class tells whether the escape stands inside brackets, where a shorthand must become bare
    // items because classes do not nest.
    void escape(bool in_class) {
        if (i_ + 1 >= p_.size()) {  // a trailing backslash: RE2 reports it
            copy(1);
            return;
        }
        char c = p_[i_ + 1];
        switch (c) {
        case 'd':
            emit(R"(\p{Nd})", 2);
            return;
        case 'D':
            emit(R"(\P{Nd})", 2);
            return;
        case 'w':
            // So \w alone becomes a bracketed class, while [\w-] receives only the four items and
            // keeps its own brackets.
            emit(in_class ? std::string(kWordItems) : fmt::format("[{}]", kWordItems), 2);
            return;
        case 'W':
            emit(in_class ? not_word_items() : fmt::format("[^{}]", kWordItems), 2);
            return;
        case 's':
            emit(in_class ? std::string(kSpaceItems) : fmt::format("[{}]", kSpaceItems), 2);
            return;
        case 'S':
            emit(in_class ? std::string(kNotSpaceItems) : fmt::format("[^{}]", kSpaceItems), 2);
            return;
        case 'C':
            // Any single byte: a match could end inside a character.
            throw RegexError(ErrorKind::Syntax, R"(invalid escape sequence: \C)");
        case 'k':
        case 'g':
            // This call never returns, so control does not run on into the cases below.
            refuse_back_reference(i_, reference_end(i_ + 2));
        case 'p':
        case 'P':
        case 'x':
            if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
                copy_through('}');
            } else {
                // \pL, \xHH: the letter or the two digits after the escape.
                std::size_t n = 2;
                // Counts whole characters, so the copy never ends inside one: \pL takes 3 bytes,
                // \x41 takes 4. At the end of the pattern it copies what there is.
                for (std::size_t k = 0, count = c == 'x' ? 2 : 1; k < count && i_ + n < p_.size(); ++k)
                    n += decode_utf8(p_, i_ + n).length;
                copy(n);
            }
            return;
        case 'Q': {
            // Literal text up to \E, left to RE2 so that (?x) does not touch it.
            std::size_t end = p_.find("\\E", i_ + 2);
            copy(end == std::string_view::npos ? p_.size() - i_ : end + 2 - i_);
            return;
        }
        default:
            if (c >= '1' && c <= '9') {
                // The whole number is quoted, so \12 is refused as "\12". \0 does not come here;
                // it is copied for RE2 to judge.
                std::size_t end = i_ + 2;
                while (end < p_.size() && p_[end] >= '0' && p_[end] <= '9') ++end;
                refuse_back_reference(i_, end);
            }
            // The backslash and the full character after it go together, even when that character
            // has several bytes.
            copy(1 + decode_utf8(p_, i_ + 1).length);
        }
    }

    // Copies the class as written except for the shorthands. Without a closing bracket the loop
    // runs to the end and RE2 reports the class.
    void bracket_class() {
        copy(1);
        if (i_ < p_.size() && p_[i_] == '^') copy(1);
        if (i_ < p_.size() && p_[i_] == ']') copy(1);  // a leading ] is a literal
        while (i_ < p_.size()) {
            char c = p_[i_];
            if (c == '\\') {
                escape(true);
            } else if (c == '[' && at(1, ":")) {
                // The "]" of a named class such as [:alpha:] must not close the outer class, so
                // the item is copied whole. Without ":]" the bracket is an ordinary character.
                std::size_t end = p_.find(":]", i_ + 2);
                copy(end == std::string_view::npos ? 1 : end + 2 - i_);
            } else if (c == ']') {
                copy(1);
                return;
            } else {
                copy(decode_utf8(p_, i_).length);
            }
        }
    }

    void open_plain_group(std::size_t consumed) {
        // Matched by the pop in run() when the group's ")" comes. Every "(" that is copied needs
        // this push, or later groups would get back the wrong state.
        saved_.push_back(extended_);
        copy(consumed);
    }

    void group_open() {
        if (!at(1, "?")) {
            open_plain_group(1);
            return;
        }
        // The look-around tests come before the one for named groups, because "(?<=" and "(?<!"
        // also begin with "(?<".
        if (at(2, "=")) refuse_look_around("(?=");
        if (at(2, "!")) refuse_look_around("(?!");
        if (at(2, "<=")) refuse_look_around("(?<=");
        if (at(2, "<!")) refuse_look_around("(?<!");
        if (at(2, "P=")) refuse_back_reference(i_, std::min(p_.size(), p_.find(')', i_) + 1));
        if (at(2, "<") || at(2, "P<")) {
            // Named group: the name is copied as it is, (?x) or not.
            std::size_t opener = at(2, "<") ? 3 : 4;
            std::size_t close = p_.find('>', i_ + opener);
            // A name that is never closed is not recorded; copy_through then passes on the rest
            // for RE2 to report.
            if (close != std::string_view::npos) {
                std::string name(p_.substr(i_ + opener, close - i_ - opener));
                if (std::find(names_.begin(), names_.end(), name) != names_.end())
                    throw RegexError(ErrorKind::Syntax, fmt::format("duplicate capture group name: {}", name));
                names_.push_back(std::move(name));
            }
            saved_.push_back(extended_);
            // Both spellings come out as "(?P<": (?<year>\d) becomes (?P<year>\p{Nd}). The opener
            // is consumed first, so that copy_through starts at the name.
            emit("(?P<", opener);
            copy_through('>');
            return;
        }
        // Flags: (?flags) or (?flags:...), with x taken out and applied here.
        std::size_t j = i_ + 2;
        std::string on, off;
        // x_value starts as the current state and changes only when an x is met; an x after the
        // dash turns the mode off.
        bool negated = false, bad = false, has_x = false, x_value = extended_;
        for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
            char f = p_[j];
            if (f == '-') {
                if (negated) bad = true;
                negated = true;
            } else if (f == 'x') {
                has_x = true;
                x_value = !negated;
            } else if (f == 'i' || f == 'm' || f == 's' || f == 'U') {
                (negated ? off : on) += f;
            } else {
                bad = true;
                break;
            }
        }
        // RE2 rejects a dash with no flag after it. Taking x out of "(?x-)" would hide that
        // mistake, so such a group is left as written.
        bool dangling_dash = negated && p_[j - 1] == '-';
        if (bad || j >= p_.size() || !has_x || dangling_dash) {
            // Not a flag group we change: RE2 reads (and judges) it as written.
            open_plain_group(2);
            return;
        }
        // What remains without x: "(?x-i)" becomes "(?-i)", and "(?i-x:" becomes "(?i:".
        std::string flags = on;
        if (!off.empty()) flags += "-" + off;
        if (p_[j] == ')') {
            // Nothing is pushed, because the ")" is consumed here and never reaches run(). The new
            // mode then lasts until the enclosing group closes.
            emit(flags.empty() ? "" : "(?" + flags + ")", j + 1 - i_);
        } else {
            saved_.push_back(extended_);
            emit("(?" + flags + ":", j + 1 - i_);
        }
        // Set after the push above, so that the saved value is the state outside the group.
        extended_ = x_value;
    }
};

// RE2's message, quoting the original pattern where RE2 quotes the rewritten one.
std::string describe_re2_error(const RE2& re, const Translation& translation, std::string_view pattern) {
    const std::string& message = re.error();
    const std::string& arg = re.error_arg();
    // Only a message that ends with its argument can have that part swapped; others go out
    // unchanged.
    if (arg.empty() || !message.ends_with(arg)) return message;
    std::size_t at = translation.text.find(arg);
    if (at == std::string::npos) return message;
    // From the source of the first quoted byte to the source of the last: if RE2 quotes "[\p{Nd}"
    // for the pattern "[\d", the spans [0, 1) and [1, 3) give back "[\d".
    std::size_t start = translation.origin[at].first;
    std::size_t end = translation.origin[at + arg.size() - 1].second;
    return message.substr(0, message.size() - arg.size()).append(pattern.substr(start, end - start));
}

}  // namespace

// ---- errors --------------------------------------------------------------------

RegexError::RegexError(ErrorKind kind, const std::string& description) : Error(description), kind_(kind) {}

// For an oversized pattern only the limit is shown; for a syntax error the message stands between
// two rules of 79 tildes.
std::string RegexError::debug() const {
    if (kind_ == ErrorKind::CompiledTooBig) return fmt::format("CompiledTooBig({})", kSizeLimit);
    std::string rule(79, '~');
    return fmt::format("Syntax(\n{}\n{}\n{}\n)", rule, what(), rule);
}

// ---- Captures --------------------------------------------------------------------

std::optional<Match> Captures::get(std::size_t index) const {
    // An index beyond the last group and a group that took no part in the match both answer
    // nullopt.
    if (index >= groups_.size()) return std::nullopt;
    return groups_[index];
}

std::optional<Match> Captures::name(std::string_view group_name) const {
    // Captures not filled by Regex::captures have no expression to look names up in. Those that
    // are filled share ownership of it, so names still resolve after the Regex is gone.
    if (!re_) return std::nullopt;
    const auto& names = re_->NamedCapturingGroups();
    auto it = names.find(std::string(group_name));
    if (it == names.end()) return std::nullopt;
    return get(static_cast<std::size_t>(it->second));
}

// ---- Regex -------------------------------------------------------------------------

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
    // Throws for constructs refused during translation, before RE2 sees anything. A constructed
    // Regex therefore always holds an expression that compiled.
    Translation translation = Translator(pattern).run();
    auto re = std::make_shared<const RE2>(piece(translation.text), re2_options());
    if (!re->ok()) {
        if (re->error_code() == RE2::ErrorPatternTooLarge)
            throw RegexError(ErrorKind::CompiledTooBig,
                             fmt::format("compiled pattern exceeds the size limit of {} bytes", kSizeLimit));
        throw RegexError(ErrorKind::Syntax, describe_re2_error(*re, translation, pattern));
    }
    re_ = std::move(re);
}

// One more than RE2's count, because group 0, the whole match, is included.
std::size_t Regex::captures_len() const { return static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1; }

std::vector<std::pair<std::string, std::size_t>> Regex::group_names() const {
    std::vector<std::pair<std::string, std::size_t>> out;
    // RE2 keys this map by group number, so the names come in group order and unnamed groups are
    // absent.
    for (const auto& [index, name] : re_->CapturingGroupNames()) out.emplace_back(name, static_cast<std::size_t>(index));
    return out;
}

bool Regex::is_match(std::string_view text) const {
    // Asking for no groups lets RE2 skip working out where the match lies.
    return re_->Match(piece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<Match> Regex::find(std::string_view text, std::size_t from) const {
    // from equal to the size is allowed, since an empty match can still stand at the end.
    if (from > text.size()) return std::nullopt;
    re2::StringPiece m;
    // The full text is passed with a start position instead of a cut-off tail, so anchors see what
    // comes before: "^a" does not match "aa" from 1.
    if (!re_->Match(piece(text), from, text.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
    // RE2 answers with a pointer into the caller's bytes; the distance from their start is the
    // offset.
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    return Match{start, start + m.size(), text.substr(start, m.size())};
}

std::optional<Captures> Regex::captures(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    std::size_t n = captures_len();
    std::vector<re2::StringPiece> groups(n);
    if (!re_->Match(piece(text), from, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(n)))
        return std::nullopt;
    Captures caps;
    caps.re_ = re_;
    caps.groups_.reserve(n);
    for (const auto& g : groups) {
        // RE2 marks a group that took no part with a null pointer, whereas one that matched
        // nothing points into the text with size 0. For (a)|(b) on "b", group 1 is nullopt and
        // group 2 is 0 to 1.
        if (g.data() == nullptr) {
            caps.groups_.emplace_back(std::nullopt);
        } else {
            std::size_t start = static_cast<std::size_t>(g.data() - text.data());
            caps.groups_.emplace_back(Match{start, start + g.size(), text.substr(start, g.size())});
        }
    }
    return caps;
}

namespace {

// Walks the matches in the order find_all reports them.
template <typename Next, typename Visit>
void each_match(std::string_view text, Next next, Visit visit) {
    // next searches from an offset and remembers its match in the caller's variable; visit then
    // takes it from there. For a* on "baac" the visits are 0-0, 1-3 and 4-4: the empty match at 3
    // is dropped because it touches the end of 1-3.
    std::size_t from = 0;
    std::optional<std::size_t> last_end;
    // The end itself is searched too, which finds the last empty match; from then becomes size + 1
    // and the loop stops.
    while (from <= text.size()) {
        auto found = next(from);
        if (!found) break;
        auto [start, end] = *found;
        if (start == end) {
            // Step over one character so that the search moves on.
            from = end < text.size() ? end + decode_utf8(text, end).length : end + 1;
            // from has already moved on, so skipping here cannot repeat the same search.
            if (last_end && *last_end == end) continue;
        } else {
            from = end;
        }
        last_end = end;
        visit();
    }
}

}  // namespace

std::vector<Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> out;
    std::optional<Match> current;
    each_match(
        text,
        [&](std::size_t from) -> std::optional<std::pair<std::size_t, std::size_t>> {
            current = find(text, from);
            if (!current) return std::nullopt;
            return std::make_pair(current->start, current->end);
        },
        [&] { out.push_back(*current); });
    return out;
}

std::vector<Captures> Regex::captures_all(std::string_view text) const {
    std::vector<Captures> out;
    std::optional<Captures> current;
    each_match(
        text,
        [&](std::size_t from) -> std::optional<std::pair<std::size_t, std::size_t>> {
            current = captures(text, from);
            if (!current) return std::nullopt;
            // Group 0 is set whenever captures() finds a match, so it can be read without a test.
            const Match& whole = *current->groups_[0];
            return std::make_pair(whole.start, whole.end);
        },
        [&] { out.push_back(std::move(*current)); });
    return out;
}

// The replacement is inserted as it is, with no $1 or \1 expanded; use the overload with a
// function to build it from groups. Replacing a* in "baac" with "-" gives "-b-c-".
std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    for (const Match& m : find_all(text)) {
        out.append(text.substr(copied, m.start - copied));
        out.append(replacement);
        copied = m.end;
    }
    // Adds the text after the last match, or all of it when nothing matched.
    out.append(text.substr(copied));
    return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Captures&)>& replacer) const {
    std::string out;
    std::size_t copied = 0;
    // All matches are collected before the first replacer call, and the calls follow the order of
    // the text.
    for (const Captures& caps : captures_all(text)) {
        const Match whole = *caps.get(0);
        out.append(text.substr(copied, whole.start - copied));
        out.append(replacer(caps));
        copied = whole.end;
    }
    out.append(text.substr(copied));
    return out;
}

Regex compile(std::string_view pattern) { return Regex(pattern); }

std::string escape(std::string_view literal) { return RE2::QuoteMeta(piece(literal)); }

// Translates without compiling: it throws for what Translator refuses, but not for errors that
// only RE2 would find.
std::string to_re2_syntax(std::string_view pattern) { return Translator(pattern).run().text; }

// ---- Unicode tests ------------------------------------------------------------------

bool is_word_char(char32_t c) {
    // The categories below are those of kWordItems (letters, marks, decimal digits, connector
    // punctuation), and the two lists must stay in step.
    if (c > 0x10FFFF) return false;
    switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_CONNECT_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

bool is_white_space(char32_t c) {
    // The same characters as kSpaceItems. Translator also uses this test to decide what (?x)
    // drops.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool word_boundary(std::string_view text, std::size_t pos) {
    // The side beyond either end of the text counts as no word character. In "hi you", position 2
    // has "i" before it and a space after, so it is a boundary; a position past the end never is.
    bool before = false, after = false;
    if (pos > 0 && pos <= text.size()) {
        Decoded d = decode_utf8(text, previous_char_start(text, pos));
        // Invalid bytes decode to U+FFFD and count as no word character.
        before = d.code_point != 0xFFFD && is_word_char(d.code_point);
    }
    if (pos < text.size()) {
        Decoded d = decode_utf8(text, pos);
        after = d.code_point != 0xFFFD && is_word_char(d.code_point);
    }
    return before != after;
}

// pos must be below text.size(), because the first byte is read unchecked. Bad input always
// answers length 1, so loops that add the length keep moving.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
    constexpr Decoded kInvalid{0xFFFD, 1};
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest value that needs this many bytes. It exposes overlong forms: C0 80
        // decodes to 0, below 0x80, and is refused further down.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kInvalid;
    }
    if (pos + len > text.size()) return kInvalid;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(k);
        if ((b & 0xC0) != 0x80) return kInvalid;
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    return {cp, len};
}

std::string_view trim_white_space(std::string_view text) {
    // Moves by whole characters from both ends. For a no-break space (C2 A0), a space, "hi" and a
    // space, start goes from 0 to 2 to 3 and end from 6 to 5.
    std::size_t start = 0;
    while (start < text.size()) {
        Decoded d = decode_utf8(text, start);
        if (!is_white_space(d.code_point)) break;
        start += d.length;
    }
    std::size_t end = text.size();
    // Stopping at start keeps the length from wrapping; text made only of white space gives an
    // empty view.
    while (end > start) {
        std::size_t prev = previous_char_start(text, end);
        if (!is_white_space(decode_utf8(text, prev).code_point)) break;
        end = prev;
    }
    return text.substr(start, end - start);
}

}  // namespace dalvern::thelib::regex
