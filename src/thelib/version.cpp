#include "thelib/version.h"

#include "thelib/base/error.h"

#include <glib.h>

#include <string_view>

namespace dalvern::thelib::version {

namespace {

struct CodePoint {
    gunichar value;  // (gunichar)-1 for a byte that does not start valid UTF-8
    size_t length;
};

CodePoint code_point_at(std::string_view text, size_t pos) {
    const char* p = text.data() + pos;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - pos));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {static_cast<gunichar>(-1), 1};
    return {c, static_cast<size_t>(g_unichar_to_utf8(c, nullptr))};
}

// A decimal digit of any script (general category Nd).
bool digit_at(std::string_view text, size_t pos) {
    if (pos >= text.size()) return false;
    CodePoint cp = code_point_at(text, pos);
    return cp.value != static_cast<gunichar>(-1) && g_unichar_isdigit(cp.value);
}

// End of the run of digits that begins at `pos`.
size_t skip_digits(std::string_view text, size_t pos) {
    while (digit_at(text, pos)) pos += code_point_at(text, pos).length;
    return pos;
}

// True when "." and a digit follow at `pos`.
bool dot_digit_at(std::string_view text, size_t pos) {
    return pos < text.size() && text[pos] == '.' && digit_at(text, pos + 1);
}

// Reads a run of digits as an unsigned 32-bit number, byte by byte; the first
// failing byte decides the message.
uint32_t to_u32(std::string_view digits) {
    uint32_t value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') throw Error("invalid digit found in string");
        uint32_t d = static_cast<uint32_t>(ch - '0');
        if (value > (UINT32_MAX - d) / 10) throw Error("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

Version parse_version(const std::string& text_in) {
    std::string_view text = text_in;
    size_t pos = 0;
    while (pos < text.size()) {
        if (!digit_at(text, pos)) {
            pos += code_point_at(text, pos).length;
            continue;
        }
        // Every start inside this run of digits ends where the run ends, so the
        // run's first digit is the only start worth trying.
        size_t major_end = skip_digits(text, pos);
        if (!dot_digit_at(text, major_end)) {
            pos = major_end;
            continue;
        }
        size_t minor_begin = major_end + 1;
        size_t minor_end = skip_digits(text, minor_begin);
        Version v;
        v.major = to_u32(text.substr(pos, major_end - pos));
        v.minor = to_u32(text.substr(minor_begin, minor_end - minor_begin));
        if (dot_digit_at(text, minor_end)) {
            size_t patch_begin = minor_end + 1;
            v.patch = to_u32(text.substr(patch_begin, skip_digits(text, patch_begin) - patch_begin));
        }
        return v;
    }
    throw Error("Invalid version format");
}

bool compare_semver(const std::string& version1, const std::string& op, const std::string& version2) {
    Version a = parse_version(version1);
    Version b = parse_version(version2);
    if (op == "=" || op == "eq") return a == b;
    if (op == "!=" || op == "ne") return a != b;
    if (op == ">" || op == "gt") return a > b;
    if (op == "<" || op == "lt") return a < b;
    if (op == ">=" || op == "ge") return a >= b;
    if (op == "<=" || op == "le") return a <= b;
    throw Error("Invalid operator");
}

}  // namespace dalvern::thelib::version
