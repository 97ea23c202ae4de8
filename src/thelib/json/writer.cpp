/*
 * Turns Json values into text by appending to a single output string, with no intermediate tree.
 * The public functions start write_value at level 0; it recurses through arrays and objects,
 * sending strings and keys to write_string and numbers to append_number. Escaping and number
 * layout are chosen so that the reader gets back the same bytes and keeps floats apart from
 * integers. The recursion sets no depth limit of its own, unlike the reader, so a deeply nested
 * value built in code uses stack in proportion.
 */
#include "thelib/json/writer.h"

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

namespace writer {

namespace {

using namespace utf8;

void append_i64(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code is not checked.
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
    // Zero has no leading nonzero digit to place, so it is settled here. -0.0 compares equal to
    // 0.0, hence the look at the sign bit; the reader gives -0.0 back for "-0.0".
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
    // Collects the significand without its point; a double needs at most 17 digits in shortest
    // form. 1234.5 arrives as "1.2345e+03" and leaves "12345", length 5.
    char digits[24];
    int length = 0;
    while (q < r.ptr && *q != 'e') {
        if (*q != '.') digits[length++] = *q;
        ++q;
    }
    int e10 = 0;
    // q stands on the 'e'. from_chars does not accept a leading '+', so it is stepped over; a '-'
    // is left for it to read.
    std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), r.ptr, e10);
    // For 1234.5, e10 is 3, so k is -1 and kk is 4: four digits stand before the point.
    const int k = e10 - (length - 1);  // exponent of the last digit
    const int kk = length + k;         // 10^(kk-1) <= |v| < 10^kk
    // 1e15 has k 15 and kk 16, giving "1", fifteen zeros and ".0". 1e16 has kk 17 and falls
    // through to "1e16". The ".0" makes the reader store a float again, not an integer.
    if (0 <= k && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        // k is negative here, so length is greater than kk and at least one digit follows the
        // point: "1234" and "5" for 1234.5.
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.00012 has digits "12" and kk -3: "0.", three zeros, "12". The smallest decade kept in
        // this form is 1e-5, with kk -4.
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
        // kk - 1 equals e10, printed again as a plain integer to drop the padding zero of
        // to_chars: "1.5e-07" becomes "1.5e-7".
        append_i64(out, kk - 1);
    }
}

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Goes by the stored type, not the value: unsigned integers need their own branch because those
// above 9223372036854775807 do not fit the signed one. Anything that is not a number appends
// nothing, so callers check the type first.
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

namespace {

using namespace utf8;

constexpr char kHexLower[] = "0123456789abcdef";

// Bytes that need no escape are not copied one at a time: `run` marks the first byte not yet
// written, and flush appends the stretch from there. After each escape, `run` must move past the
// escaped input, or those bytes would be written twice.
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
                // A well-formed sequence stays in the current run and goes out as raw UTF-8, not
                // as an escape.
                p += n;
                continue;
            }
            // A byte that is no part of valid UTF-8 goes as a lone low
            // surrogate U+DC80..U+DCFF, which the reader turns back into that
            // byte: a file name carries through as the same bytes.
            flush(p);
            for (const unsigned char* b = p; b < p + bad; ++b) {
                out += "\\udc";
                out += kHexLower[*b >> 4];
                out += kHexLower[*b & 0xF];
            }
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
    // Writes the tail after the last escape, or the whole text when nothing needed one.
    flush(p);
}

void append_indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Both layouts share this body. `level` is the depth of `v` itself and matters only for
// indentation: members are indented one level deeper, the closing bracket at `level`.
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
                // Each byte is widened to a decimal number, so 1 and 255 give [1,255], on one line
                // even in the pretty form.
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
                // An empty array stays "[]", with no line break between the brackets; empty
                // objects are treated alike below.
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

}  // namespace

}  // namespace writer

using writer::append_number;
using writer::append_string_body;
using writer::write_value;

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
    // A value that is not a number falls back to its compact JSON text, so a string comes back
    // quoted.
    if (!number.is_number()) return to_string(number);
    std::string out;
    append_number(out, number);
    return out;
}

}  // namespace dalvern::thelib::json
