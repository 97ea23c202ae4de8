/*
 * Prepares parameter text for a log line in an order that matters: header values are masked while
 * the text still parses as JSON, then control characters are escaped, and the cut comes last so
 * that the limit counts escaped bytes. Only text containing the quoted key is parsed and written
 * anew.
 */
#include "thelib/redact.h"

#include "thelib/error.h"
#include "thelib/json.h"

#include <fmt/format.h>

namespace dalvern::thelib::redact {

namespace {

constexpr size_t kLogParamsLimit = 1024;

// Searches nested objects and arrays. Header names stay visible, and a null stays null.
void mask_headers(Json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "headers") {
                if (member.is_object())
                    for (auto& [name, header] : member.items()) header = "***";
                else if (!member.is_null())
                    member = "***";
            } else {
                mask_headers(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_headers(element);
    }
}

// Escapes the control characters of `text`, so that one call is one log line.
std::string escape_controls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, because UTF-8 bytes above 0x7f could otherwise be negative and pass for control
    // characters.
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string params_for_log(const std::string& params) {
    std::string shown = params;
    if (shown.find("\"headers\"") != std::string::npos) {
        try {
            Json value = json::parse(shown);
            mask_headers(value);
            shown = json::to_string(value);
        } catch (const Error&) {
            // Not JSON: logged as it came, the call itself fails on it.
        }
    }
    shown = escape_controls(shown);
    if (shown.size() > kLogParamsLimit) {
        // Steps back over UTF-8 continuation bytes: a two-byte character at 1023 and 1024 is
        // dropped whole, with the cut at 1023.
        size_t cut = kLogParamsLimit;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = fmt::format("{}... ({} bytes in all)", shown.substr(0, cut), params.size());
    }
    return shown;
}

}  // namespace dalvern::thelib::redact
