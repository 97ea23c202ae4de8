#include "thelib/json.h"

#include "thelib/base/error.h"
#include "thelib/json/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace dalvern::thelib::json {

namespace {

using namespace utf8;

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Nesting allowed: 127 arrays/objects inside one another.
constexpr int kRecursionBudget = 128;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A single pass over the text with a plain pointer; values are built straight
// into Json nodes. Positions are worked out only when an error is raised.
//
// Two kinds of error position: `fail` reports the place after the characters
// consumed so far, `fail_peek` the place after the character being looked at
// (the end of the text when there is none).
class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Json parse_document() {
        skip_whitespace();
        if (p_ == end_) fail_peek(kEofValue);
        Json value = parse_value();
        skip_whitespace();
        if (p_ != end_) fail_peek(kTrailingCharacters);
        return value;
    }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    int remaining_depth_ = kRecursionBudget;

    [[noreturn]] void fail_at(std::size_t index, const char* reason) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < index; ++i) {
            if (begin_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        std::string msg = reason;
        msg += " at line ";
        msg += std::to_string(line);
        msg += " column ";
        msg += std::to_string(index - line_start);
        throw Error(msg);
    }
    [[noreturn]] void fail(const char* reason) const {
        fail_at(static_cast<std::size_t>(p_ - begin_), reason);
    }
    [[noreturn]] void fail_peek(const char* reason) const {
        const std::size_t len = static_cast<std::size_t>(end_ - begin_);
        fail_at(std::min(len, static_cast<std::size_t>(p_ - begin_) + 1), reason);
    }

    void skip_whitespace() {
        while (p_ < end_) {
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++p_;
        }
    }

    // Expects the characters of a literal after its first one.
    void parse_ident(std::string_view rest) {
        for (char expected : rest) {
            if (p_ == end_) fail(kEofValue);
            if (*p_++ != expected) fail(kExpectedIdent);
        }
    }

    // At a character that is not whitespace.
    Json parse_value() {
        switch (*p_) {
            case 'n':
                ++p_;
                parse_ident("ull");
                return Json(nullptr);
            case 't':
                ++p_;
                parse_ident("rue");
                return Json(true);
            case 'f':
                ++p_;
                parse_ident("alse");
                return Json(false);
            case '-': {
                const char* start = p_;
                ++p_;
                return parse_number(false, start);
            }
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                return parse_number(true, p_);
            case '"': {
                ++p_;
                std::string s;
                parse_string(s);
                return Json(std::move(s));
            }
            case '[': {
                if (--remaining_depth_ == 0) fail_peek(kRecursionLimit);
                ++p_;
                Json value = parse_array();
                ++remaining_depth_;
                return value;
            }
            case '{': {
                if (--remaining_depth_ == 0) fail_peek(kRecursionLimit);
                ++p_;
                Json value = parse_object();
                ++remaining_depth_;
                return value;
            }
            default:
                fail_peek(kExpectedValue);
        }
    }

    // After '['.
    Json parse_array() {
        Json value(Json::value_t::array);
        auto& items = *value.get_ptr<Json::array_t*>();
        bool first = true;
        for (;;) {
            skip_whitespace();
            if (p_ == end_) fail_peek(kEofList);
            if (*p_ == ']') {
                ++p_;
                return value;
            }
            if (!first) {
                if (*p_ != ',') fail_peek(kExpectedListCommaOrEnd);
                ++p_;
                skip_whitespace();
                if (p_ == end_) fail_peek(kEofValue);
                if (*p_ == ']') fail_peek(kTrailingComma);
            }
            first = false;
            items.push_back(parse_value());
        }
    }

    // After '{'. Of a key given twice the last value stays.
    Json parse_object() {
        Json value(Json::value_t::object);
        auto& members = *value.get_ptr<Json::object_t*>();
        std::string key;  // one per level: nested objects read their own keys
        bool first = true;
        for (;;) {
            skip_whitespace();
            if (p_ == end_) fail_peek(kEofObject);
            if (*p_ == '}') {
                ++p_;
                return value;
            }
            if (!first) {
                if (*p_ != ',') fail_peek(kExpectedObjectCommaOrEnd);
                ++p_;
                skip_whitespace();
                if (p_ == end_) fail_peek(kEofValue);
                if (*p_ == '}') fail_peek(kTrailingComma);
            }
            first = false;
            if (*p_ != '"') fail_peek(kKeyMustBeString);
            ++p_;
            parse_string(key);
            skip_whitespace();
            if (p_ == end_) fail_peek(kEofObject);
            if (*p_ != ':') fail_peek(kExpectedColon);
            ++p_;
            skip_whitespace();
            if (p_ == end_) fail_peek(kEofValue);
            Json member = parse_value();
            // Keys of a written document usually come sorted: hint at the end.
            members.insert_or_assign(members.end(), key, std::move(member));
        }
    }

    // After the opening quote; leaves `out` holding the decoded text.
    // Invalid UTF-8 is reported once the closing quote has been read. The text
    // as written must be UTF-8; bytes that are not come as escapes (see
    // parse_unicode_escape), so each stretch between escapes is checked alone.
    void parse_string(std::string& out) {
        out.clear();
        bool invalid = false;
        const char* start = p_;
        for (;;) {
            unsigned char high = 0;
            const char* q = p_;
            while (q < end_) {
                const auto c = static_cast<unsigned char>(*q);
                if (c == '"' || c == '\\' || c < 0x20) break;
                high |= c;
                ++q;
            }
            if (q == end_) {
                p_ = end_;
                fail(kEofString);
            }
            if ((high & 0x80) && !is_valid_utf8(std::string_view(start, static_cast<std::size_t>(q - start))))
                invalid = true;
            out.append(start, q);
            const char c = *q;
            p_ = q + 1;
            if (c == '"') {
                if (invalid) fail(kInvalidCodePoint);
                return;
            }
            if (c != '\\') fail(kControlCharacter);
            parse_escape(out);
            start = p_;
        }
    }

    // After a backslash inside a string.
    void parse_escape(std::string& out) {
        if (p_ == end_) fail(kEofString);
        switch (*p_++) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': parse_unicode_escape(out); break;
            default: fail(kInvalidEscape);
        }
    }

    // The four hex digits of a \u escape. A bad digit is reported at its own
    // column: the position just after it, as every other consumed character.
    char32_t decode_hex_escape() {
        if (end_ - p_ < 4) {
            p_ = end_;
            fail(kEofString);
        }
        int n = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hex_value(p_[i]);
            if (v < 0) fail_at(static_cast<std::size_t>(p_ - begin_) + i + 1, kInvalidEscape);
            n = (n << 4) | v;
        }
        p_ += 4;
        return static_cast<char32_t>(n);
    }

    // After "\u". A surrogate must come as a leading one followed by an
    // escaped trailing one, with one exception: a lone trailing surrogate
    // U+DC80..U+DCFF stands for the byte 0x80..0xFF that is no part of valid
    // UTF-8 (a file name that is not UTF-8), as the writer puts it.
    void parse_unicode_escape(std::string& out) {
        const char32_t n = decode_hex_escape();
        if (n >= 0xDC80 && n <= 0xDCFF) {
            out += static_cast<char>(n - 0xDC00);
            return;
        }
        if (n >= 0xDC00 && n <= 0xDFFF) fail(kLoneLeadingSurrogate);
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return;
        }
        if (p_ == end_) fail(kEofString);
        if (*p_++ != '\\') fail(kUnexpectedEndOfHexEscape);
        if (p_ == end_) fail(kEofString);
        if (*p_++ != 'u') fail(kUnexpectedEndOfHexEscape);
        const char32_t n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail(kLoneLeadingSurrogate);
        append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    // At the first digit; `start` is where the number's text begins (its minus
    // sign, if any). Integers that fit stay integers: negative ones signed,
    // others unsigned; larger ones, fractions and exponents become floats.
    Json parse_number(bool positive, const char* start) {
        if (p_ == end_) fail(kEofValue);
        const char first = *p_++;
        std::uint64_t significand = 0;
        bool is_float = false;
        bool nonzero = false;  // any digit of the significand other than 0
        if (first == '0') {
            if (p_ < end_ && is_digit(*p_)) fail_peek(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            nonzero = true;
            significand = static_cast<std::uint64_t>(first - '0');
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            while (p_ < end_ && is_digit(*p_)) {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (significand >= kMax / 10 &&
                    (significand > kMax / 10 || digit > kMax % 10)) {
                    is_float = true;
                    while (p_ < end_ && is_digit(*p_)) ++p_;
                    break;
                }
                ++p_;
                significand = significand * 10 + digit;
            }
        } else {
            fail(kInvalidNumber);
        }

        if (p_ < end_ && *p_ == '.') {
            ++p_;
            const char* digits = p_;
            while (p_ < end_ && is_digit(*p_)) {
                if (*p_ != '0') nonzero = true;
                ++p_;
            }
            if (p_ == digits) fail_peek(p_ < end_ ? kInvalidNumber : kEofValue);
            is_float = true;
        }

        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool positive_exp = true;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                positive_exp = *p_ == '+';
                ++p_;
            }
            if (p_ == end_) fail(kEofValue);
            const char c = *p_++;
            if (!is_digit(c)) fail(kInvalidNumber);
            std::int32_t exp = c - '0';
            constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
            while (p_ < end_ && is_digit(*p_)) {
                const std::int32_t digit = *p_ - '0';
                ++p_;
                if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
                    // An exponent beyond any range: infinity is an error,
                    // anything else comes out as zero.
                    if (nonzero && positive_exp) fail(kNumberOutOfRange);
                    while (p_ < end_ && is_digit(*p_)) ++p_;
                    return Json(positive ? 0.0 : -0.0);
                }
                exp = exp * 10 + digit;
            }
            is_float = true;
        }

        if (!is_float) {
            if (positive) return Json(significand);
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (significand == 0) return Json(-0.0);
            if (significand < kMinMagnitude) return Json(-static_cast<std::int64_t>(significand));
            if (significand == kMinMagnitude) return Json(std::numeric_limits<std::int64_t>::min());
            return Json(-static_cast<double>(significand));
        }

        double value = 0.0;
        const auto res = std::from_chars(start, p_, value);
        if (res.ec == std::errc::result_out_of_range) {
            if (overflows(start)) fail(kNumberOutOfRange);
            value = positive ? 0.0 : -0.0;
        } else if (res.ec != std::errc() || res.ptr != p_ || !std::isfinite(value)) {
            fail(kNumberOutOfRange);
        }
        return Json(value);
    }

    // For a number text [start, p_) out of the range of a double: whether it
    // is too large (rather than too small). Only the order of magnitude counts.
    bool overflows(const char* start) const {
        const char* q = start;
        if (*q == '-') ++q;
        std::int64_t magnitude = 0;  // exponent of the leading nonzero digit, before 'e'
        bool seen = false;
        std::int64_t int_digits = 0;
        while (q < p_ && is_digit(*q)) {
            ++int_digits;
            ++q;
        }
        if (!(int_digits == 1 && start[start[0] == '-' ? 1 : 0] == '0')) {
            magnitude = int_digits - 1;
            seen = true;
        }
        if (q < p_ && *q == '.') {
            ++q;
            std::int64_t pos = 0;
            while (q < p_ && is_digit(*q)) {
                ++pos;
                if (!seen && *q != '0') {
                    magnitude = -pos;
                    seen = true;
                }
                ++q;
            }
        }
        std::int64_t exp = 0;
        if (q < p_ && (*q == 'e' || *q == 'E')) {
            ++q;
            bool neg = false;
            if (*q == '+' || *q == '-') neg = *q++ == '-';
            while (q < p_) exp = exp * 10 + (*q++ - '0');
            if (neg) exp = -exp;
        }
        return magnitude + exp > 0;
    }
};

}  // namespace

Json parse(std::string_view text) { return Reader(text).parse_document(); }

}  // namespace dalvern::thelib::json
