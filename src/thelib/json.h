#pragma once
// JSON values are nlohmann::json (objects keep their keys sorted by bytes;
// integers stay apart from floats). Reading and writing are our own.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace dalvern {
using Json = nlohmann::json;
}

namespace dalvern::thelib::json {

// Parses one JSON document; only whitespace may follow it. Throws dalvern::Error
// whose text is the reader's description and position, for instance
// "EOF while parsing a value at line 1 column 0". A lone trailing surrogate
// escape \udc80..\udcff gives the byte 0x80..0xFF, as the writer writes it.
Json parse(std::string_view text);

// Compact text: no blanks between tokens, keys sorted.
std::string to_string(const Json& value);
// Pretty text: two-space indent, "key": value, no trailing newline.
std::string to_string_pretty(const Json& value);
// Appends the JSON string literal (quotes and escapes) of `text` to `out`;
// a byte that is no part of valid UTF-8 becomes the escape \udcXX (XX the
// byte), which parse turns back into that byte.
void write_string(std::string& out, std::string_view text);
// A number as the writer lays it out: 1.0, 1e21, 1.5e-7, -0.0, 1000000000000000.0.
std::string number_to_string(const Json& number);

// Debug rendering used in log lines and some messages:
// Null, Bool(true), Number(1.5), String("a\"b"), Array [..], Object {..}.
std::string debug(const Json& value);
// The debug form of a text alone: "a\"b" with the same escapes.
std::string debug_str(std::string_view text);

// Reads one JSON document from a file. Errors: the OS error text, or the reader's.
Json load_json_file(const std::filesystem::path& path);

// Objects merge key by key at every depth; anything else in `patch` replaces.
void merge_json_value(Json& base, const Json& patch);

// The value under `key`, or nullptr when the key is absent or `object` is no
// object. A key holding null is present.
const Json* find_key(const Json& object, const char* key);

}  // namespace dalvern::thelib::json
