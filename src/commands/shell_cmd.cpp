/*
 * Turns a JSON argument list into flat texts, runs a program with them and wraps its output or its
 * failure in a result. `execute` converts all arguments before the program starts, going through
 * `convert_args_to_strings` and the recursive `process_arg`, which sends fractions and negative
 * integers to `format_plain_double`. No state is kept between calls.
 */
#include "commands/shell_cmd.h"

#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/shell.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dalvern::commands::shell_cmd {

namespace {

constexpr const char* kTarget = "dalvern::commands::shell_cmd";

std::string debug_list(const Json& values) {
    std::string out = "[";
    bool first = true;
    for (const auto& v : values) {
        if (!first) out += ", ";
        first = false;
        out += thelib::json::debug(v);
    }
    out += "]";
    return out;
}

}  // namespace

std::string format_plain_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char buf[64];
    // The result is not checked for an error because the shortest scientific form of a double
    // takes at most 24 characters, which fits the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);

    std::string out;
    size_t i = 0;
    if (sci[i] == '-') {
        out += '-';
        ++i;
    }
    size_t e = sci.find('e', i);
    std::string digits;
    for (size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    // Starts after the 'e'; atoi accepts the sign and leading zeros, so "e+01" gives 1 and "e-07"
    // gives -7.
    int exp = std::atoi(sci.c_str() + e + 1);
    // Remove trailing zeros of the mantissa (keeps at least one digit).
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    // The value is 0.digits * 10^(exp + 1); `point` digits lie before the point.
    long point = static_cast<long>(exp) + 1;
    long n = static_cast<long>(digits.size());
    // All digits are fractional here: 1.5e-7 has digits "15" and point -6, so six zeros go between
    // "0." and "15".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // A whole number, padded up to the point: 1.2e+03 has digits "12" and point 4, so two
        // zeros follow and the text is "1200".
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        // The point falls among the digits: 1.25e+01 has digits "125" and point 2, giving "12.5".
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

// Nested arrays are flattened depth first in their own order: ["a", [1, ["b"]]] appends "a", "1",
// "b", and an empty array appends nothing. Null, booleans and objects throw, leaving in `out` what
// was appended before them.
void process_arg(const Json& value, std::vector<std::string>& out) {
    switch (value.type()) {
        case Json::value_t::string:
            out.push_back(value.get<std::string>());
            return;
        case Json::value_t::number_unsigned:
            out.push_back(std::to_string(value.get<uint64_t>()));
            return;
        case Json::value_t::number_integer: {
            auto n = value.get<int64_t>();
            // Negative integers go through a double, as every fractional number does.
            out.push_back(n >= 0 ? std::to_string(n) : format_plain_double(static_cast<double>(n)));
            return;
        }
        case Json::value_t::number_float:
            out.push_back(format_plain_double(value.get<double>()));
            return;
        case Json::value_t::array:
            for (const auto& item : value) process_arg(item, out);
            return;
        default: {
            std::string text = thelib::json::to_string(value);
            DV_ERROR(kTarget, "Invalid type of command argument: {}", text);
            throw Error(fmt::format("Invalid type of command argument : {}", text));
        }
    }
}

std::vector<std::string> convert_args_to_strings(const Json& arguments) {
    std::vector<std::string> out;
    if (!arguments.is_array()) return out;
    for (const auto& item : arguments) process_arg(item, out);
    return out;
}

CommandResult execute(const std::string& program, const Json& params) {
    Json arguments = Json::array();
    bool ignore_error = false;
    if (params.is_object()) {
        auto it = params.find("arguments");
        if (it != params.end() && it->is_array()) arguments = *it;
        ignore_error = params.contains("ignore_error");
    }
    // The level is tested first so that the argument list is not rendered when debug logging is
    // off.
    if (log::enabled(log::Level::Debug, kTarget))
        DV_DEBUG(kTarget, "run shell command: {}, args: {}", program, debug_list(arguments));

    // Kept outside the try block: inside it, `ignore_error` would turn a bad argument value into
    // an "ok" answer.
    std::vector<std::string> args = convert_args_to_strings(arguments);

    CommandResult result;
    try {
        result.content = thelib::shell::exec_command(program, args);
    } catch (const Error& e) {
        if (!ignore_error) {
            DV_ERROR(kTarget, "Failed to executing command: {}", e.what());
            throw;
        }
        DV_WARN(kTarget, "Ignoring error: {}", e.what());
        result.content = std::string(e.what());
    }
    return result;
}

}  // namespace dalvern::commands::shell_cmd
