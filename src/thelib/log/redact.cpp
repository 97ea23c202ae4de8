#include "thelib/log/redact.h"

#include "thelib/base/error.h"
#include "thelib/log/logger.h"

#include <fmt/format.h>

namespace dalvern::thelib::redact {

namespace {

constexpr size_t kLogParamsLimit = 1024;
constexpr const char* kMask = "***";

bool is_headers_key(std::string_view key) {
    constexpr std::string_view name = "headers";
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// A key whose value is taken as one URL: "url", "URL", "release_url", ...
bool is_url_key(std::string_view key) {
    for (size_t i = 0; i + 3 <= key.size(); ++i) {
        std::string word(key.substr(i, 3));
        for (char& c : word)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (word == "url") return true;
    }
    return false;
}

void mask_headers(Json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (is_headers_key(key)) {
                if (member.is_object())
                    for (auto& [name, header] : member.items()) header = kMask;
                else if (!member.is_null())
                    member = kMask;
            } else if (is_url_key(key) && member.is_string()) {
                // Also a URL without a scheme ("user:pass@host/x?token=t").
                member = logger::mask_url(member.get_ref<const std::string&>());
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

Json masked(const Json& value) {
    Json copy = value;
    mask_headers(copy);
    return copy;
}

std::string params_for_log(const std::string& params) {
    Json value;
    try {
        value = json::parse(params);
    } catch (const Error&) {
        // The call fails on it and its error names the place; the text itself
        // may hold anything, so only its length is shown.
        return fmt::format("(not valid JSON, {} bytes)", params.size());
    }
    std::string shown = params;
    // The text as it came, unless a header value is in it, or an escape, which
    // can spell a key or a URL so that no plain search finds it.
    Json safe = masked(value);
    if (shown.find('\\') != std::string::npos || safe != value) shown = json::to_string(safe);
    shown = escape_controls(shown);
    if (shown.size() > kLogParamsLimit) {
        size_t cut = kLogParamsLimit;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = fmt::format("{}... ({} bytes in all)", shown.substr(0, cut), params.size());
    }
    return shown;
}

}  // namespace dalvern::thelib::redact
