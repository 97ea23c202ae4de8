#pragma once
// Loose version texts: the first major.minor[.patch] run anywhere in a text.
#include <compare>
#include <cstdint>
#include <string>

namespace dalvern::thelib::version {

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;  // 0 when the text gives only two numbers
    auto operator<=>(const Version&) const = default;
};

// Reads the first run of decimal digits, ".", digits and optionally ".", digits
// (digits of any script) found in `text`; the rest of the text is ignored.
// Errors: "Invalid version format" without such a run; "number too large to fit
// in target type" for a number above 4294967295; "invalid digit found in string"
// for a digit outside ASCII.
Version parse_version(const std::string& text);

// Compares two version texts with one of "=", "!=", ">", "<", ">=", "<=" or their
// aliases "eq", "ne", "gt", "lt", "ge", "le". Both versions are read first, so a
// bad version is reported before "Invalid operator".
bool compare_semver(const std::string& version1, const std::string& op, const std::string& version2);

}  // namespace dalvern::thelib::version
