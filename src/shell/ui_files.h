#pragma once
// The UI files held in the executable: a table of Brotli-compressed files keyed
// by URL path ("/index.html", "/assets/index-abc.js"), generated at build time
// from the UI's build output, and the rules by which the window's scheme
// handler answers a request path from it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::shell::ui_files {

struct Entry {
    const char* key;            // URL path, begins with "/"
    const unsigned char* data;  // one Brotli stream
    std::size_t size;           // stored (compressed) bytes
};

// Entries sorted by key in byte order; keys are unique.
struct Table {
    const Entry* entries;
    std::size_t count;
    // 'sha256-<base64>' of every JavaScript file, ready for a content security
    // policy. No policy is configured, so the shell does not apply them.
    const char* const* script_hashes;
    std::size_t script_hash_count;
};

// The decoded bytes of the file under `key` (compared byte for byte); nullopt
// when there is no such key or its data does not decode.
std::optional<std::string> get(const Table& table, std::string_view key);

// Every key with its stored data, in key order.
std::vector<const Entry*> entries(const Table& table);

// The script hashes for a page: the table's list; pages have none of their own.
std::vector<std::string> script_hashes_for(const Table& table, std::string_view page_key);

// Percent escapes decoded; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// "text/html", "text/javascript", "text/css", "image/png", ...: the type that
// binary content shows by its signature, else the one its extension names
// (application/octet-stream when neither tells).
std::string mime_type(std::string_view key, std::string_view bytes);

struct Served {
    std::string key;   // the table key that answered
    std::string mime;
    std::string bytes;
};

// Answers the path of a request URL: one trailing "/" dropped, percent escapes
// decoded; the empty path means "index.html". The key is tried as it is, then
// with ".html", then with "/index.html", then "/index.html" itself, so every
// route of the single-page UI gets the start page. nullopt only when the table
// has no start page.
std::optional<Served> serve(const Table& table, std::string_view request_path);

}  // namespace dalvern::shell::ui_files
