#include "thelib/json.h"

#include "thelib/error.h"
#include "thelib/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// ---------------------------------------------------------------------------
// UTF-8 helpers
// ---------------------------------------------------------------------------

// Looks at the sequence that starts at `p` (which holds a byte >= 0x80).
// Answers the number of bytes it takes and sets `cp` when it is well formed;
// otherwise answers 0 and sets `bad_len` to the length of its maximal subpart
// (the lead byte plus the continuation bytes that still fit), the stretch that
// becomes one U+FFFD.
std::size_t decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp,
                        std::size_t& bad_len) {
    const unsigned char b0 = p[0];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad_len = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (p + i >= end) break;
        const unsigned char b = p[i];
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (i <= need) {
        bad_len = i;
        return 0;
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    const auto end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_utf8(p, end, cp, bad);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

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
    // Invalid UTF-8 is reported once the closing quote has been read.
    void parse_string(std::string& out) {
        out.clear();
        unsigned char high = 0;
        const char* start = p_;
        for (;;) {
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
            out.append(start, q);
            const char c = *q;
            p_ = q + 1;
            if (c == '"') {
                if ((high & 0x80) && !is_valid_utf8(out)) fail(kInvalidCodePoint);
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
    // escaped trailing one.
    void parse_unicode_escape(std::string& out) {
        const char32_t n = decode_hex_escape();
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

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Shortest digits that read back as the same double, laid out as:
//   digits then zeros then ".0"         when the value is an integer below 1e16
//   digits with a point inside          when 1 <= |v| < 1e16
//   "0." then zeros then digits         when 1e-5 <= |v| < 1
//   "De<exp>" or "D.DDDe<exp>"          otherwise (exponent without '+')
// Zero is "0.0" or "-0.0"; a value that is not finite is written as null.
void append_f64(std::string& out, double f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    if (f == 0.0) {
        out += std::signbit(f) ? "-0.0" : "0.0";
        return;
    }
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const char* q = buf;
    if (*q == '-') {
        out += '-';
        ++q;
    }
    char digits[24];
    int length = 0;
    while (q < r.ptr && *q != 'e') {
        if (*q != '.') digits[length++] = *q;
        ++q;
    }
    int e10 = 0;
    std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), r.ptr, e10);
    const int k = e10 - (length - 1);  // exponent of the last digit
    const int kk = length + k;         // 10^(kk-1) <= |v| < 10^kk
    if (0 <= k && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out += 'e';
        append_i64(out, kk - 1);
    }
}

void append_number(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer:
            append_i64(out, v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            append_u64(out, v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            append_f64(out, v.get<double>());
            break;
        default:
            break;
    }
}

constexpr char kHexLower[] = "0123456789abcdef";

void append_string_body(std::string& out, std::string_view text) {
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    const unsigned char* run = p;
    auto flush = [&](const unsigned char* upto) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
    };
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            char32_t cp;
            std::size_t bad = 0;
            const std::size_t n = decode_utf8(p, end, cp, bad);
            if (n != 0) {
                p += n;
                continue;
            }
            flush(p);
            out += kReplacement;
            p += bad;
            run = p;
            continue;
        }
        flush(p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHexLower[c >> 4];
                out += kHexLower[c & 0xF];
                break;
        }
        ++p;
        run = p;
    }
    flush(p);
}

void append_indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

template <bool Pretty>
void write_value(std::string& out, const Json& v, int level) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            append_number(out, v);
            return;
        case Json::value_t::string:
            write_string(out, *v.get_ptr<const Json::string_t*>());
            return;
        case Json::value_t::binary: {
            // Not produced by the reader; written as its bytes.
            out += '[';
            bool first = true;
            for (std::uint8_t b : *v.get_ptr<const Json::binary_t*>()) {
                if (!first) out += ',';
                first = false;
                append_u64(out, b);
            }
            out += ']';
            return;
        }
        case Json::value_t::array: {
            const auto& items = *v.get_ptr<const Json::array_t*>();
            out += '[';
            bool first = true;
            for (const auto& item : items) {
                if (!first) out += ',';
                first = false;
                if constexpr (Pretty) {
                    out += '\n';
                    append_indent(out, level + 1);
                }
                write_value<Pretty>(out, item, level + 1);
            }
            if constexpr (Pretty) {
                if (!items.empty()) {
                    out += '\n';
                    append_indent(out, level);
                }
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            const auto& members = *v.get_ptr<const Json::object_t*>();
            out += '{';
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out += ',';
                first = false;
                if constexpr (Pretty) {
                    out += '\n';
                    append_indent(out, level + 1);
                }
                write_string(out, key);
                out += Pretty ? ": " : ":";
                write_value<Pretty>(out, member, level + 1);
            }
            if constexpr (Pretty) {
                if (!members.empty()) {
                    out += '\n';
                    append_indent(out, level);
                }
            }
            out += '}';
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Debug rendering
// ---------------------------------------------------------------------------

// Code points from U+0080 up that the debug form writes as \u{...}: control,
// format, surrogate, private-use, unassigned and separator characters (blank
// U+0020 aside) and the grapheme extenders (combining marks and the like).
// Unicode 15.0 data, taken from ICU's general categories and Grapheme_Extend.
struct CodeRange {
    char32_t first;
    char32_t last;
};
constexpr CodeRange kDebugEscaped[] = {
    {0x80, 0xA0}, {0xAD, 0xAD}, {0x300, 0x36F}, {0x378, 0x379}, {0x380, 0x383}, {0x38B, 0x38B},
    {0x38D, 0x38D}, {0x3A2, 0x3A2}, {0x483, 0x489}, {0x530, 0x530}, {0x557, 0x558}, {0x58B, 0x58C},
    {0x590, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2}, {0x5C4, 0x5C5}, {0x5C7, 0x5CF}, {0x5EB, 0x5EE},
    {0x5F5, 0x605}, {0x610, 0x61A}, {0x61C, 0x61C}, {0x64B, 0x65F}, {0x670, 0x670}, {0x6D6, 0x6DD},
    {0x6DF, 0x6E4}, {0x6E7, 0x6E8}, {0x6EA, 0x6ED}, {0x70E, 0x70F}, {0x711, 0x711}, {0x730, 0x74C},
    {0x7A6, 0x7B0}, {0x7B2, 0x7BF}, {0x7EB, 0x7F3}, {0x7FB, 0x7FD}, {0x816, 0x819}, {0x81B, 0x823},
    {0x825, 0x827}, {0x829, 0x82F}, {0x83F, 0x83F}, {0x859, 0x85D}, {0x85F, 0x85F}, {0x86B, 0x86F},
    {0x88F, 0x89F}, {0x8CA, 0x902}, {0x93A, 0x93A}, {0x93C, 0x93C}, {0x941, 0x948}, {0x94D, 0x94D},
    {0x951, 0x957}, {0x962, 0x963}, {0x981, 0x981}, {0x984, 0x984}, {0x98D, 0x98E}, {0x991, 0x992},
    {0x9A9, 0x9A9}, {0x9B1, 0x9B1}, {0x9B3, 0x9B5}, {0x9BA, 0x9BC}, {0x9BE, 0x9BE}, {0x9C1, 0x9C6},
    {0x9C9, 0x9CA}, {0x9CD, 0x9CD}, {0x9CF, 0x9DB}, {0x9DE, 0x9DE}, {0x9E2, 0x9E5}, {0x9FE, 0xA02},
    {0xA04, 0xA04}, {0xA0B, 0xA0E}, {0xA11, 0xA12}, {0xA29, 0xA29}, {0xA31, 0xA31}, {0xA34, 0xA34},
    {0xA37, 0xA37}, {0xA3A, 0xA3D}, {0xA41, 0xA58}, {0xA5D, 0xA5D}, {0xA5F, 0xA65}, {0xA70, 0xA71},
    {0xA75, 0xA75}, {0xA77, 0xA82}, {0xA84, 0xA84}, {0xA8E, 0xA8E}, {0xA92, 0xA92}, {0xAA9, 0xAA9},
    {0xAB1, 0xAB1}, {0xAB4, 0xAB4}, {0xABA, 0xABC}, {0xAC1, 0xAC8}, {0xACA, 0xACA}, {0xACD, 0xACF},
    {0xAD1, 0xADF}, {0xAE2, 0xAE5}, {0xAF2, 0xAF8}, {0xAFA, 0xB01}, {0xB04, 0xB04}, {0xB0D, 0xB0E},
    {0xB11, 0xB12}, {0xB29, 0xB29}, {0xB31, 0xB31}, {0xB34, 0xB34}, {0xB3A, 0xB3C}, {0xB3E, 0xB3F},
    {0xB41, 0xB46}, {0xB49, 0xB4A}, {0xB4D, 0xB5B}, {0xB5E, 0xB5E}, {0xB62, 0xB65}, {0xB78, 0xB82},
    {0xB84, 0xB84}, {0xB8B, 0xB8D}, {0xB91, 0xB91}, {0xB96, 0xB98}, {0xB9B, 0xB9B}, {0xB9D, 0xB9D},
    {0xBA0, 0xBA2}, {0xBA5, 0xBA7}, {0xBAB, 0xBAD}, {0xBBA, 0xBBE}, {0xBC0, 0xBC0}, {0xBC3, 0xBC5},
    {0xBC9, 0xBC9}, {0xBCD, 0xBCF}, {0xBD1, 0xBE5}, {0xBFB, 0xC00}, {0xC04, 0xC04}, {0xC0D, 0xC0D},
    {0xC11, 0xC11}, {0xC29, 0xC29}, {0xC3A, 0xC3C}, {0xC3E, 0xC40}, {0xC45, 0xC57}, {0xC5B, 0xC5C},
    {0xC5E, 0xC5F}, {0xC62, 0xC65}, {0xC70, 0xC76}, {0xC81, 0xC81}, {0xC8D, 0xC8D}, {0xC91, 0xC91},
    {0xCA9, 0xCA9}, {0xCB4, 0xCB4}, {0xCBA, 0xCBC}, {0xCBF, 0xCBF}, {0xCC2, 0xCC2}, {0xCC5, 0xCC6},
    {0xCC9, 0xCC9}, {0xCCC, 0xCDC}, {0xCDF, 0xCDF}, {0xCE2, 0xCE5}, {0xCF0, 0xCF0}, {0xCF4, 0xD01},
    {0xD0D, 0xD0D}, {0xD11, 0xD11}, {0xD3B, 0xD3C}, {0xD3E, 0xD3E}, {0xD41, 0xD45}, {0xD49, 0xD49},
    {0xD4D, 0xD4D}, {0xD50, 0xD53}, {0xD57, 0xD57}, {0xD62, 0xD65}, {0xD80, 0xD81}, {0xD84, 0xD84},
    {0xD97, 0xD99}, {0xDB2, 0xDB2}, {0xDBC, 0xDBC}, {0xDBE, 0xDBF}, {0xDC7, 0xDCF}, {0xDD2, 0xDD7},
    {0xDDF, 0xDE5}, {0xDF0, 0xDF1}, {0xDF5, 0xE00}, {0xE31, 0xE31}, {0xE34, 0xE3E}, {0xE47, 0xE4E},
    {0xE5C, 0xE80}, {0xE83, 0xE83}, {0xE85, 0xE85}, {0xE8B, 0xE8B}, {0xEA4, 0xEA4}, {0xEA6, 0xEA6},
    {0xEB1, 0xEB1}, {0xEB4, 0xEBC}, {0xEBE, 0xEBF}, {0xEC5, 0xEC5}, {0xEC7, 0xECF}, {0xEDA, 0xEDB},
    {0xEE0, 0xEFF}, {0xF18, 0xF19}, {0xF35, 0xF35}, {0xF37, 0xF37}, {0xF39, 0xF39}, {0xF48, 0xF48},
    {0xF6D, 0xF7E}, {0xF80, 0xF84}, {0xF86, 0xF87}, {0xF8D, 0xFBD}, {0xFC6, 0xFC6}, {0xFCD, 0xFCD},
    {0xFDB, 0xFFF}, {0x102D, 0x1030}, {0x1032, 0x1037}, {0x1039, 0x103A}, {0x103D, 0x103E},
    {0x1058, 0x1059}, {0x105E, 0x1060}, {0x1071, 0x1074}, {0x1082, 0x1082}, {0x1085, 0x1086},
    {0x108D, 0x108D}, {0x109D, 0x109D}, {0x10C6, 0x10C6}, {0x10C8, 0x10CC}, {0x10CE, 0x10CF},
    {0x1249, 0x1249}, {0x124E, 0x124F}, {0x1257, 0x1257}, {0x1259, 0x1259}, {0x125E, 0x125F},
    {0x1289, 0x1289}, {0x128E, 0x128F}, {0x12B1, 0x12B1}, {0x12B6, 0x12B7}, {0x12BF, 0x12BF},
    {0x12C1, 0x12C1}, {0x12C6, 0x12C7}, {0x12D7, 0x12D7}, {0x1311, 0x1311}, {0x1316, 0x1317},
    {0x135B, 0x135F}, {0x137D, 0x137F}, {0x139A, 0x139F}, {0x13F6, 0x13F7}, {0x13FE, 0x13FF},
    {0x1680, 0x1680}, {0x169D, 0x169F}, {0x16F9, 0x16FF}, {0x1712, 0x1714}, {0x1716, 0x171E},
    {0x1732, 0x1733}, {0x1737, 0x173F}, {0x1752, 0x175F}, {0x176D, 0x176D}, {0x1771, 0x177F},
    {0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x17DD, 0x17DF},
    {0x17EA, 0x17EF}, {0x17FA, 0x17FF}, {0x180B, 0x180F}, {0x181A, 0x181F}, {0x1879, 0x187F},
    {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x18AB, 0x18AF}, {0x18F6, 0x18FF}, {0x191F, 0x1922},
    {0x1927, 0x1928}, {0x192C, 0x192F}, {0x1932, 0x1932}, {0x1939, 0x193F}, {0x1941, 0x1943},
    {0x196E, 0x196F}, {0x1975, 0x197F}, {0x19AC, 0x19AF}, {0x19CA, 0x19CF}, {0x19DB, 0x19DD},
    {0x1A17, 0x1A18}, {0x1A1B, 0x1A1D}, {0x1A56, 0x1A56}, {0x1A58, 0x1A60}, {0x1A62, 0x1A62},
    {0x1A65, 0x1A6C}, {0x1A73, 0x1A7F}, {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F}, {0x1AAE, 0x1B03},
    {0x1B34, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42}, {0x1B4D, 0x1B4F}, {0x1B6B, 0x1B73},
    {0x1B7F, 0x1B81}, {0x1BA2, 0x1BA5}, {0x1BA8, 0x1BA9}, {0x1BAB, 0x1BAD}, {0x1BE6, 0x1BE6},
    {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BF1}, {0x1BF4, 0x1BFB}, {0x1C2C, 0x1C33},
    {0x1C36, 0x1C3A}, {0x1C4A, 0x1C4C}, {0x1C89, 0x1C8F}, {0x1CBB, 0x1CBC}, {0x1CC8, 0x1CD2},
    {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9},
    {0x1CFB, 0x1CFF}, {0x1DC0, 0x1DFF}, {0x1F16, 0x1F17}, {0x1F1E, 0x1F1F}, {0x1F46, 0x1F47},
    {0x1F4E, 0x1F4F}, {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A}, {0x1F5C, 0x1F5C}, {0x1F5E, 0x1F5E},
    {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5}, {0x1FC5, 0x1FC5}, {0x1FD4, 0x1FD5}, {0x1FDC, 0x1FDC},
    {0x1FF0, 0x1FF1}, {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F}, {0x20C1, 0x20FF}, {0x218C, 0x218F},
    {0x2427, 0x243F}, {0x244B, 0x245F}, {0x2B74, 0x2B75}, {0x2B96, 0x2B96}, {0x2CEF, 0x2CF1},
    {0x2CF4, 0x2CF8}, {0x2D26, 0x2D26}, {0x2D28, 0x2D2C}, {0x2D2E, 0x2D2F}, {0x2D68, 0x2D6E},
    {0x2D71, 0x2D7F}, {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7}, {0x2DAF, 0x2DAF}, {0x2DB7, 0x2DB7},
    {0x2DBF, 0x2DBF}, {0x2DC7, 0x2DC7}, {0x2DCF, 0x2DCF}, {0x2DD7, 0x2DD7}, {0x2DDF, 0x2DFF},
    {0x2E5E, 0x2E7F}, {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF}, {0x2FD6, 0x2FEF}, {0x2FFC, 0x3000},
    {0x302A, 0x302F}, {0x3040, 0x3040}, {0x3097, 0x309A}, {0x3100, 0x3104}, {0x3130, 0x3130},
    {0x318F, 0x318F}, {0x31E4, 0x31EF}, {0x321F, 0x321F}, {0xA48D, 0xA48F}, {0xA4C7, 0xA4CF},
    {0xA62C, 0xA63F}, {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1},
    {0xA6F8, 0xA6FF}, {0xA7CB, 0xA7CF}, {0xA7D2, 0xA7D2}, {0xA7D4, 0xA7D4}, {0xA7DA, 0xA7F1},
    {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826}, {0xA82C, 0xA82F},
    {0xA83A, 0xA83F}, {0xA878, 0xA87F}, {0xA8C4, 0xA8CD}, {0xA8DA, 0xA8F1}, {0xA8FF, 0xA8FF},
    {0xA926, 0xA92D}, {0xA947, 0xA951}, {0xA954, 0xA95E}, {0xA97D, 0xA982}, {0xA9B3, 0xA9B3},
    {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD}, {0xA9CE, 0xA9CE}, {0xA9DA, 0xA9DD}, {0xA9E5, 0xA9E5},
    {0xA9FF, 0xA9FF}, {0xAA29, 0xAA2E}, {0xAA31, 0xAA32}, {0xAA35, 0xAA3F}, {0xAA43, 0xAA43},
    {0xAA4C, 0xAA4C}, {0xAA4E, 0xAA4F}, {0xAA5A, 0xAA5B}, {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0},
    {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAC3, 0xAADA},
    {0xAAEC, 0xAAED}, {0xAAF6, 0xAB00}, {0xAB07, 0xAB08}, {0xAB0F, 0xAB10}, {0xAB17, 0xAB1F},
    {0xAB27, 0xAB27}, {0xAB2F, 0xAB2F}, {0xAB6C, 0xAB6F}, {0xABE5, 0xABE5}, {0xABE8, 0xABE8},
    {0xABED, 0xABEF}, {0xABFA, 0xABFF}, {0xD7A4, 0xD7AF}, {0xD7C7, 0xD7CA}, {0xD7FC, 0xF8FF},
    {0xFA6E, 0xFA6F}, {0xFADA, 0xFAFF}, {0xFB07, 0xFB12}, {0xFB18, 0xFB1C}, {0xFB1E, 0xFB1E},
    {0xFB37, 0xFB37}, {0xFB3D, 0xFB3D}, {0xFB3F, 0xFB3F}, {0xFB42, 0xFB42}, {0xFB45, 0xFB45},
    {0xFBC3, 0xFBD2}, {0xFD90, 0xFD91}, {0xFDC8, 0xFDCE}, {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F},
    {0xFE1A, 0xFE2F}, {0xFE53, 0xFE53}, {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F}, {0xFE75, 0xFE75},
    {0xFEFD, 0xFF00}, {0xFF9E, 0xFF9F}, {0xFFBF, 0xFFC1}, {0xFFC8, 0xFFC9}, {0xFFD0, 0xFFD1},
    {0xFFD8, 0xFFD9}, {0xFFDD, 0xFFDF}, {0xFFE7, 0xFFE7}, {0xFFEF, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x1000C, 0x1000C}, {0x10027, 0x10027}, {0x1003B, 0x1003B}, {0x1003E, 0x1003E},
    {0x1004E, 0x1004F}, {0x1005E, 0x1007F}, {0x100FB, 0x100FF}, {0x10103, 0x10106},
    {0x10134, 0x10136}, {0x1018F, 0x1018F}, {0x1019D, 0x1019F}, {0x101A1, 0x101CF},
    {0x101FD, 0x1027F}, {0x1029D, 0x1029F}, {0x102D1, 0x102E0}, {0x102FC, 0x102FF},
    {0x10324, 0x1032C}, {0x1034B, 0x1034F}, {0x10376, 0x1037F}, {0x1039E, 0x1039E},
    {0x103C4, 0x103C7}, {0x103D6, 0x103FF}, {0x1049E, 0x1049F}, {0x104AA, 0x104AF},
    {0x104D4, 0x104D7}, {0x104FC, 0x104FF}, {0x10528, 0x1052F}, {0x10564, 0x1056E},
    {0x1057B, 0x1057B}, {0x1058B, 0x1058B}, {0x10593, 0x10593}, {0x10596, 0x10596},
    {0x105A2, 0x105A2}, {0x105B2, 0x105B2}, {0x105BA, 0x105BA}, {0x105BD, 0x105FF},
    {0x10737, 0x1073F}, {0x10756, 0x1075F}, {0x10768, 0x1077F}, {0x10786, 0x10786},
    {0x107B1, 0x107B1}, {0x107BB, 0x107FF}, {0x10806, 0x10807}, {0x10809, 0x10809},
    {0x10836, 0x10836}, {0x10839, 0x1083B}, {0x1083D, 0x1083E}, {0x10856, 0x10856},
    {0x1089F, 0x108A6}, {0x108B0, 0x108DF}, {0x108F3, 0x108F3}, {0x108F6, 0x108FA},
    {0x1091C, 0x1091E}, {0x1093A, 0x1093E}, {0x10940, 0x1097F}, {0x109B8, 0x109BB},
    {0x109D0, 0x109D1}, {0x10A01, 0x10A0F}, {0x10A14, 0x10A14}, {0x10A18, 0x10A18},
    {0x10A36, 0x10A3F}, {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F}, {0x10AA0, 0x10ABF},
    {0x10AE5, 0x10AEA}, {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38}, {0x10B56, 0x10B57},
    {0x10B73, 0x10B77}, {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8}, {0x10BB0, 0x10BFF},
    {0x10C49, 0x10C7F}, {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9}, {0x10D24, 0x10D2F},
    {0x10D3A, 0x10E5F}, {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAC}, {0x10EAE, 0x10EAF},
    {0x10EB2, 0x10EFF}, {0x10F28, 0x10F2F}, {0x10F46, 0x10F50}, {0x10F5A, 0x10F6F},
    {0x10F82, 0x10F85}, {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF}, {0x10FF7, 0x10FFF},
    {0x11001, 0x11001}, {0x11038, 0x11046}, {0x1104E, 0x11051}, {0x11070, 0x11070},
    {0x11073, 0x11074}, {0x11076, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA},
    {0x110BD, 0x110BD}, {0x110C2, 0x110CF}, {0x110E9, 0x110EF}, {0x110FA, 0x11102},
    {0x11127, 0x1112B}, {0x1112D, 0x11135}, {0x11148, 0x1114F}, {0x11173, 0x11173},
    {0x11177, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC}, {0x111CF, 0x111CF},
    {0x111E0, 0x111E0}, {0x111F5, 0x111FF}, {0x11212, 0x11212}, {0x1122F, 0x11231},
    {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1123E}, {0x11241, 0x1127F},
    {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128E, 0x1128E}, {0x1129E, 0x1129E},
    {0x112AA, 0x112AF}, {0x112DF, 0x112DF}, {0x112E3, 0x112EF}, {0x112FA, 0x11301},
    {0x11304, 0x11304}, {0x1130D, 0x1130E}, {0x11311, 0x11312}, {0x11329, 0x11329},
    {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133A, 0x1133C}, {0x1133E, 0x1133E},
    {0x11340, 0x11340}, {0x11345, 0x11346}, {0x11349, 0x1134A}, {0x1134E, 0x1134F},
    {0x11351, 0x1135C}, {0x11364, 0x113FF}, {0x11438, 0x1143F}, {0x11442, 0x11444},
    {0x11446, 0x11446}, {0x1145C, 0x1145C}, {0x1145E, 0x1145E}, {0x11462, 0x1147F},
    {0x114B0, 0x114B0}, {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BD, 0x114BD},
    {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x114C8, 0x114CF}, {0x114DA, 0x1157F},
    {0x115AF, 0x115AF}, {0x115B2, 0x115B7}, {0x115BC, 0x115BD}, {0x115BF, 0x115C0},
    {0x115DC, 0x115FF}, {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},
    {0x11645, 0x1164F}, {0x1165A, 0x1165F}, {0x1166D, 0x1167F}, {0x116AB, 0x116AB},
    {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x116BA, 0x116BF},
    {0x116CA, 0x116FF}, {0x1171B, 0x1171F}, {0x11722, 0x11725}, {0x11727, 0x1172F},
    {0x11747, 0x117FF}, {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x1183C, 0x1189F},
    {0x118F3, 0x118FE}, {0x11907, 0x11908}, {0x1190A, 0x1190B}, {0x11914, 0x11914},
    {0x11917, 0x11917}, {0x11930, 0x11930}, {0x11936, 0x11936}, {0x11939, 0x1193C},
    {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x11947, 0x1194F}, {0x1195A, 0x1199F},
    {0x119A8, 0x119A9}, {0x119D4, 0x119DB}, {0x119E0, 0x119E0}, {0x119E5, 0x119FF},
    {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A4F},
    {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99},
    {0x11AA3, 0x11AAF}, {0x11AF9, 0x11AFF}, {0x11B0A, 0x11BFF}, {0x11C09, 0x11C09},
    {0x11C30, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F},
    {0x11C90, 0x11CA8}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CFF},
    {0x11D07, 0x11D07}, {0x11D0A, 0x11D0A}, {0x11D31, 0x11D45}, {0x11D47, 0x11D4F},
    {0x11D5A, 0x11D5F}, {0x11D66, 0x11D66}, {0x11D69, 0x11D69}, {0x11D8F, 0x11D92},
    {0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF},
    {0x11EF3, 0x11EF4}, {0x11EF9, 0x11F01}, {0x11F11, 0x11F11}, {0x11F36, 0x11F3D},
    {0x11F40, 0x11F40}, {0x11F42, 0x11F42}, {0x11F5A, 0x11FAF}, {0x11FB1, 0x11FBF},
    {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF}, {0x1246F, 0x1246F}, {0x12475, 0x1247F},
    {0x12544, 0x12F8F}, {0x12FF3, 0x12FFF}, {0x13430, 0x13440}, {0x13447, 0x143FF},
    {0x14647, 0x167FF}, {0x16A39, 0x16A3F}, {0x16A5F, 0x16A5F}, {0x16A6A, 0x16A6D},
    {0x16ABF, 0x16ABF}, {0x16ACA, 0x16ACF}, {0x16AEE, 0x16AF4}, {0x16AF6, 0x16AFF},
    {0x16B30, 0x16B36}, {0x16B46, 0x16B4F}, {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62},
    {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F}, {0x16E9B, 0x16EFF}, {0x16F4B, 0x16F4F},
    {0x16F88, 0x16F92}, {0x16FA0, 0x16FDF}, {0x16FE4, 0x16FEF}, {0x16FF2, 0x16FFF},
    {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF}, {0x18D09, 0x1AFEF}, {0x1AFF4, 0x1AFF4},
    {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF}, {0x1B123, 0x1B131}, {0x1B133, 0x1B14F},
    {0x1B153, 0x1B154}, {0x1B156, 0x1B163}, {0x1B168, 0x1B16F}, {0x1B2FC, 0x1BBFF},
    {0x1BC6B, 0x1BC6F}, {0x1BC7D, 0x1BC7F}, {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B},
    {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1CF4F}, {0x1CFC4, 0x1CFFF}, {0x1D0F6, 0x1D0FF},
    {0x1D127, 0x1D128}, {0x1D165, 0x1D165}, {0x1D167, 0x1D169}, {0x1D16E, 0x1D182},
    {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D1EB, 0x1D1FF}, {0x1D242, 0x1D244},
    {0x1D246, 0x1D2BF}, {0x1D2D4, 0x1D2DF}, {0x1D2F4, 0x1D2FF}, {0x1D357, 0x1D35F},
    {0x1D379, 0x1D3FF}, {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D}, {0x1D4A0, 0x1D4A1},
    {0x1D4A3, 0x1D4A4}, {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD}, {0x1D4BA, 0x1D4BA},
    {0x1D4BC, 0x1D4BC}, {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506}, {0x1D50B, 0x1D50C},
    {0x1D515, 0x1D515}, {0x1D51D, 0x1D51D}, {0x1D53A, 0x1D53A}, {0x1D53F, 0x1D53F},
    {0x1D545, 0x1D545}, {0x1D547, 0x1D549}, {0x1D551, 0x1D551}, {0x1D6A6, 0x1D6A7},
    {0x1D7CC, 0x1D7CD}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75},
    {0x1DA84, 0x1DA84}, {0x1DA8C, 0x1DEFF}, {0x1DF1F, 0x1DF24}, {0x1DF2B, 0x1E02F},
    {0x1E06E, 0x1E0FF}, {0x1E12D, 0x1E136}, {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D},
    {0x1E150, 0x1E28F}, {0x1E2AE, 0x1E2BF}, {0x1E2EC, 0x1E2EF}, {0x1E2FA, 0x1E2FE},
    {0x1E300, 0x1E4CF}, {0x1E4EC, 0x1E4EF}, {0x1E4FA, 0x1E7DF}, {0x1E7E7, 0x1E7E7},
    {0x1E7EC, 0x1E7EC}, {0x1E7EF, 0x1E7EF}, {0x1E7FF, 0x1E7FF}, {0x1E8C5, 0x1E8C6},
    {0x1E8D0, 0x1E8FF}, {0x1E944, 0x1E94A}, {0x1E94C, 0x1E94F}, {0x1E95A, 0x1E95D},
    {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00}, {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04},
    {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23}, {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28},
    {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38}, {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41},
    {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48}, {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C},
    {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53}, {0x1EE55, 0x1EE56}, {0x1EE58, 0x1EE58},
    {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C}, {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60},
    {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66}, {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73},
    {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D}, {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A},
    {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4}, {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF},
    {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F}, {0x1F094, 0x1F09F}, {0x1F0AF, 0x1F0B0},
    {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0}, {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5},
    {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F},
    {0x1F266, 0x1F2FF}, {0x1F6D8, 0x1F6DB}, {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF},
    {0x1F777, 0x1F77A}, {0x1F7DA, 0x1F7DF}, {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF},
    {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F},
    {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF}, {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F},
    {0x1FA7D, 0x1FA7F}, {0x1FA89, 0x1FA8F}, {0x1FABE, 0x1FABE}, {0x1FAC6, 0x1FACD},
    {0x1FADC, 0x1FADF}, {0x1FAE9, 0x1FAEF}, {0x1FAF9, 0x1FAFF}, {0x1FB93, 0x1FB93},
    {0x1FBCB, 0x1FBEF}, {0x1FBFA, 0x1FFFF}, {0x2A6E0, 0x2A6FF}, {0x2B73A, 0x2B73F},
    {0x2B81E, 0x2B81F}, {0x2CEA2, 0x2CEAF}, {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF},
    {0x3134B, 0x3134F}, {0x323B0, 0x10FFFF},
};

bool needs_debug_escape(char32_t cp) {
    const auto it = std::upper_bound(std::begin(kDebugEscaped), std::end(kDebugEscaped), cp,
                                     [](char32_t c, const CodeRange& r) { return c < r.first; });
    if (it == std::begin(kDebugEscaped)) return false;
    return cp <= std::prev(it)->last;
}

void append_debug_unicode(std::string& out, char32_t cp) {
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += '}';
}

void append_debug_str(std::string& out, std::string_view text) {
    out += '"';
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '\0': out += "\\0"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_debug_unicode(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++p;
            continue;
        }
        char32_t cp;
        std::size_t bad = 0;
        const std::size_t n = decode_utf8(p, end, cp, bad);
        if (n == 0) {
            out += kReplacement;
            p += bad;
        } else {
            if (needs_debug_escape(cp)) {
                append_debug_unicode(out, cp);
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
            }
            p += n;
        }
    }
    out += '"';
}

void append_debug(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "Null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            out += "Number(";
            append_number(out, v);
            out += ')';
            return;
        case Json::value_t::string:
            out += "String(";
            append_debug_str(out, *v.get_ptr<const Json::string_t*>());
            out += ')';
            return;
        case Json::value_t::binary: {
            out += "Array [";
            bool first = true;
            for (std::uint8_t b : *v.get_ptr<const Json::binary_t*>()) {
                if (!first) out += ", ";
                first = false;
                out += "Number(";
                append_u64(out, b);
                out += ')';
            }
            out += ']';
            return;
        }
        case Json::value_t::array: {
            out += "Array [";
            bool first = true;
            for (const auto& item : *v.get_ptr<const Json::array_t*>()) {
                if (!first) out += ", ";
                first = false;
                append_debug(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += "Object {";
            bool first = true;
            for (const auto& [key, member] : *v.get_ptr<const Json::object_t*>()) {
                if (!first) out += ", ";
                first = false;
                append_debug_str(out, key);
                out += ": ";
                append_debug(out, member);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

Json parse(std::string_view text) { return Reader(text).parse_document(); }

std::string to_string(const Json& value) {
    std::string out;
    write_value<false>(out, value, 0);
    return out;
}

std::string to_string_pretty(const Json& value) {
    std::string out;
    write_value<true>(out, value, 0);
    return out;
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    append_string_body(out, text);
    out += '"';
}

std::string number_to_string(const Json& number) {
    if (!number.is_number()) return to_string(number);
    std::string out;
    append_number(out, number);
    return out;
}

std::string debug(const Json& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

std::string debug_str(std::string_view text) {
    std::string out;
    append_debug_str(out, text);
    return out;
}

Json load_json_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno);
    const fd::UniqueFd closer(fd);

    std::string content;
    if (const int err = fd::read_to_end(fd, content)) throw_os_error(err);
    return parse(content);
}

const Json* find_key(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void merge_json_value(Json& base, const Json& patch) {
    if (base.is_object() && patch.is_object()) {
        for (const auto& [key, member] : *patch.get_ptr<const Json::object_t*>()) {
            merge_json_value(base[key], member);
        }
        return;
    }
    base = patch;
}

}  // namespace dalvern::thelib::json
