/*
 * Handles text replacement, regular expressions, splitting and taking a date and time apart. Each
 * command fetches its parameters through `member` and its two wrappers, which differ in how they
 * word errors, and works on whole UTF-8 characters wherever it steps through text. The two replace
 * commands share `replace_by_table` and differ in the pass they give it; `datetime_split` is built
 * from the same replace and split helpers. Nothing is kept between calls.
 */
#include "commands/text_cmd.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"
#include "thelib/base/regex.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::commands::text_cmd {

namespace rx = thelib::regex;

namespace {

// The member `key` of the parameter object; nullptr when it is absent or the
// parameters are not an object.
const Json* member(const Json& params, const char* key) {
    // The pointer returned below leads into `params` and is valid as long as they are. A key
    // holding null is found, so callers still check the type.
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// A text that is required under one message when missing and another when of
// the wrong type (null included).
const std::string& required_text(const Json& params, const char* key) {
    const Json* value = member(params, key);
    if (!value) throw Error(fmt::format("`{}` is required", key));
    if (!value->is_string()) throw Error(fmt::format("`{}` must be a string", key));
    return value->get_ref<const std::string&>();
}

// A text with one message for missing and wrongly typed alike.
const std::string& text_or(const Json& params, const char* key, const char* message) {
    const Json* value = member(params, key);
    if (!value || !value->is_string()) throw Error(message);
    return value->get_ref<const std::string&>();
}

// Turns the regex library's exception into the command error type, so a bad pattern reaches the
// caller as "pattern error: ...".
rx::Regex compile_pattern(const std::string& pattern) {
    try {
        return rx::compile(pattern);
    } catch (const rx::RegexError& e) {
        throw Error(fmt::format("pattern error: {}", e.what()));
    }
}

// Length in bytes of the character at `pos`. The loops that advance by it need at least 1 at each
// position inside the text, or they would not end.
std::size_t char_length(std::string_view text, std::size_t pos) { return rx::decode_utf8(text, pos).length; }

// Every non-overlapping occurrence of `key`, left to right, replaced by
// `value`; the inserted values are not searched again. The empty key stands
// before every character and at the end.
std::string replace_literal(std::string_view text, std::string_view key, std::string_view value) {
    std::string out;
    if (key.empty()) {
        // With value "-", "ab" becomes "-a-b-"; the last one is added after the loop, so an empty
        // text gives "-".
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t n = char_length(text, pos);
            out.append(value);
            out.append(text.substr(pos, n));
            pos += n;
        }
        out.append(value);
        return out;
    }
    // `copied` is the end of the text already dealt with, and the search resumes there. Replacing
    // "aa" by "b" in "aaa" takes the first two letters and gives "ba".
    std::size_t copied = 0;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, copied)) {
        out.append(text.substr(copied, at - copied));
        out.append(value);
        copied = at + key.size();
    }
    out.append(text.substr(copied));
    return out;
}

// The same, but only occurrences with a word boundary right before and right
// after them are replaced.
std::string replace_whole_words(std::string_view text, std::string_view key, std::string_view value) {
    std::string out;
    if (key.empty()) {
        // The end of the text is tested for a boundary too, so the loop breaks after that test and
        // before reading a character. With value "|", "ab c" becomes "|ab| |c|".
        for (std::size_t pos = 0;; pos += char_length(text, pos)) {
            if (rx::word_boundary(text, pos)) out.append(value);
            if (pos >= text.size()) break;
            out.append(text.substr(pos, char_length(text, pos)));
        }
        return out;
    }
    std::size_t copied = 0;
    // `from` is where the search resumes, `copied` where the uncopied text begins. They part when
    // an occurrence is rejected, and the skipped text is then copied along with the next piece.
    std::size_t from = 0;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
        if (rx::word_boundary(text, at) && rx::word_boundary(text, at + key.size())) {
            out.append(text.substr(copied, at - copied));
            out.append(value);
            copied = from = at + key.size();
        } else {
            // Moves on by one character, not by the key's length, because a valid occurrence may
            // overlap the rejected one. For key "a a" in "ba a a", the one at 1 follows a letter
            // and is rejected; the one at 3 overlaps it and is replaced.
            from = at + char_length(text, at);
        }
    }
    out.append(text.substr(copied));
    return out;
}

using Pass = std::string (*)(std::string_view, std::string_view, std::string_view);

// Pairs are applied one after another to the same text, so a later pair also sees what an earlier
// one inserted: {"a": "b", "b": "c"} turns "a" into "c". An empty key sorts first and is applied
// to the original text.
CommandResult replace_by_table(const Json& params, Pass pass) {
    std::string working = text_or(params, "text", "text must be a string");
    const Json* map = member(params, "map");
    if (!map || !map->is_object()) throw Error("map must be a object");
    // Objects keep their keys sorted by bytes: the pairs apply in that order.
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (!it.value().is_string()) throw Error("map value must be a string");
        // The pass reads `working` through a view and builds a new string, so the old text stays
        // intact until the assignment.
        working = pass(working, it.key(), it.value().get_ref<const std::string&>());
    }
    CommandResult result;
    result.content = std::move(working);
    return result;
}

// Pieces of `text` cut at every non-overlapping `separator`, empty pieces kept.
// The empty separator cuts at every character boundary, both ends included.
std::vector<std::string> split_by(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (separator.empty()) {
        // "ab" gives "", "a", "b", "", and an empty text gives two empty pieces.
        pieces.emplace_back();
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t n = char_length(text, pos);
            pieces.emplace_back(text.substr(pos, n));
            pos += n;
        }
        pieces.emplace_back();
        return pieces;
    }
    // "a,,b" cut at "," gives "a", "", "b". The piece after the last separator is added even when
    // empty, so the result has at least one piece.
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        pieces.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// The non-empty pieces between runs of White_Space characters.
std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos <= text.size();) {
        // One step past the last character a space of length 0 is supplied. It closes a token that
        // runs to the end of the text, without decoding beyond it.
        rx::Decoded d = pos < text.size() ? rx::decode_utf8(text, pos) : rx::Decoded{U' ', 0};
        if (rx::is_white_space(d.code_point)) {
            if (pos > start) tokens.emplace_back(text.substr(start, pos - start));
            // Needed to end the loop: the supplied space has length 0, so `pos` would not move any
            // further.
            if (pos == text.size()) break;
            start = pos + d.length;
        }
        pos += d.length;
    }
    return tokens;
}

}  // namespace

CommandResult replace_text(const Json& params) { return replace_by_table(params, replace_literal); }

CommandResult replace_words(const Json& params) { return replace_by_table(params, replace_whole_words); }

// Answers the requested groups in the order of `captures`, repeats included; an empty list gives
// [] provided the pattern matches. One bad index fails the whole command.
CommandResult regex_extract(const Json& params) {
    const std::string& text = required_text(params, "text");
    const std::string& pattern = required_text(params, "pattern");
    const Json* captures = member(params, "captures");
    if (!captures) throw Error("`captures` is required");
    if (!captures->is_array()) throw Error("`captures` must be a array");

    rx::Regex re = compile_pattern(pattern);
    auto caps = re.captures(text);
    if (!caps) throw Error("pattern not match");

    Json out = Json::array();
    for (const Json& element : *captures) {
        std::uint64_t index;
        if (element.is_number_unsigned()) {
            index = element.get<std::uint64_t>();
        } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
            index = static_cast<std::uint64_t>(element.get<std::int64_t>());
        } else {
            throw Error("capture index must be a number");
        }
        // The index is compared in 64 bits before it is narrowed. A group that took no part in the
        // match gives the same error as an index that is too large.
        auto group = index < caps->size() ? caps->get(static_cast<std::size_t>(index)) : std::nullopt;
        if (!group) throw Error("capture index out of range");
        out.push_back(std::string(rx::trim_white_space(group->text)));
    }
    CommandResult result;
    result.content = std::move(out);
    return result;
}

// No match is not an error here, unlike in `regex_extract`: the answer is an empty array. The
// matches are not trimmed.
CommandResult regex_find_all(const Json& params) {
    const std::string& text = required_text(params, "text");
    const std::string& pattern = required_text(params, "pattern");
    rx::Regex re = compile_pattern(pattern);
    Json out = Json::array();
    for (const rx::Match& m : re.find_all(text)) out.push_back(std::string(m.text));
    CommandResult result;
    result.content = std::move(out);
    return result;
}

CommandResult regex_match(const Json& params) {
    const std::string& text = text_or(params, "text", "Missing `text` parameter");
    std::vector<std::string> patterns;
    const Json* list = member(params, "patterns");
    // A non-empty `patterns` array takes precedence. If it is absent, empty or not an array, the
    // single `pattern` is used, which must then be a non-empty text.
    if (list && list->is_array() && !list->empty()) {
        // An element that is not a text is the empty pattern, which matches anything.
        for (const Json& element : *list) patterns.push_back(element.is_string() ? element.get<std::string>() : "");
    } else {
        const Json* one = member(params, "pattern");
        if (!one || !one->is_string() || one->get_ref<const std::string&>().empty())
            throw Error("Missing `patterns` or `pattern` parameter");
        patterns.push_back(one->get<std::string>());
    }
    CommandResult result;
    // Stays in place when no pattern matches. An invalid pattern fails the command if its turn
    // comes, and has no effect when an earlier one matches.
    result.content = false;
    for (const std::string& pattern : patterns) {
        // Compiled only when its turn comes; the first match ends the search.
        if (compile_pattern(pattern).is_match(text)) {
            result.content = true;
            break;
        }
    }
    return result;
}

CommandResult split_text(const Json& params) {
    const std::string& text = text_or(params, "text", "text must be a string");
    const std::string& separator = text_or(params, "separator", "separator must be a string");
    CommandResult result;
    result.content = split_by(text, separator);
    return result;
}

CommandResult datetime_split(const Json& params) {
    std::string normal = text_or(params, "datetime", "Missing `datetime` parameter");
    // Turns the marks between the parts into blanks: "2024-05-06T07:08:09+02:00" becomes
    // "2024-05-06 07:08:09 02:00" and splits into three tokens. A "Z" is dropped, so it leaves no
    // token and the timezone stays empty.
    normal = replace_literal(normal, "Z", "");
    normal = replace_literal(normal, "T", " ");
    normal = replace_literal(normal, "+", " ");
    normal = replace_literal(normal, ".", " ");
    std::vector<std::string> tokens = split_white_space(normal);
    if (tokens.size() < 2) throw Error("Invalid datetime format");

    std::vector<std::string> date = split_by(tokens[0], "-");
    // Exactly three pieces are required; a leading minus adds an empty piece and is refused.
    if (date.size() != 3) throw Error("Invalid date format");
    std::vector<std::string> time = split_by(tokens[1], ":");
    if (time.size() < 2) throw Error("Invalid time format");

    std::string timezone;
    if (tokens.size() > 2) {
        const std::string& zone = tokens[2];
        if (std::size_t dash = zone.find('-'); dash != std::string::npos) {
            std::size_t next = zone.find('-', dash + 1);
            // The token may begin with the fraction of a second: "123-05:00" gives "-05:00". Text
            // from a second dash on is cut off.
            timezone = "-" + zone.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
        } else if (zone.find(':') != std::string::npos) {
            // The plus sign was turned into a blank above, so it is put back here. A token without
            // dash or colon, such as a bare fraction, sets no timezone.
            timezone = "+" + zone;
        }
    }

    CommandResult result;
    // A braced list whose elements are all pairs starting with a text becomes a JSON object. The
    // pieces stay texts as written, without padding: "2024-5-6 7:08" gives day "6", hour "7",
    // second "00" and an empty timezone.
    result.content = Json{
        {"{year}", date[0]},
        {"{month}", date[1]},
        {"{day}", date[2]},
        {"{hour}", time[0]},
        {"{minute}", time[1]},
        {"{second}", time.size() > 2 ? time[2] : std::string("00")},
        {"timezone", timezone},
    };
    return result;
}

}  // namespace dalvern::commands::text_cmd

DV_REGISTER_COMMANDS({
    {"text.replace", dalvern::commands::text_cmd::replace_text},
    {"text.replace_words", dalvern::commands::text_cmd::replace_words},
    {"text.regex.extract", dalvern::commands::text_cmd::regex_extract},
    {"text.regex.find_all", dalvern::commands::text_cmd::regex_find_all},
    {"text.regex.match", dalvern::commands::text_cmd::regex_match},
    {"text.split", dalvern::commands::text_cmd::split_text},
    {"text.datetime.split", dalvern::commands::text_cmd::datetime_split},
});
