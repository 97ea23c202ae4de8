/*
 * Answers a page's request path with the bytes and MIME type of a UI file kept Brotli-compressed
 * in a table. serve() decodes the path and tries a few keys in turn; each goes through lookup(),
 * which searches the table, unpacks the entry and derives the type from both name and content.
 * get() takes an exact key and skips the path rules and the type. The table is only read and
 * nothing is cached, so every request unpacks its file anew.
 */
#include "shell/ui_files.h"

#include "thelib/shell.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace dalvern::shell::ui_files {

namespace {

// Binary search, so the entries must be sorted by key in byte order; in an unsorted table existing
// keys would be missed. lower_bound gives the first key not less than the wanted one, hence the
// test for equality.
const Entry* find(const Table& table, std::string_view key) {
    const Entry* begin = table.entries;
    const Entry* end = table.entries + table.count;
    const Entry* it = std::lower_bound(begin, end, key, [](const Entry& e, std::string_view k) {
        return std::string_view(e.key) < k;
    });
    if (it != end && std::string_view(it->key) == key) return it;
    return nullptr;
}

// Unpacks one entry; nullopt when the decoder cannot be created or the data is damaged.
std::optional<std::string> decode(const Entry& entry) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    // entry.size is the compressed size, so this is only a first guess and the string grows as
    // needed.
    out.reserve(entry.size);
    const uint8_t* next_in = entry.data;
    size_t avail_in = entry.size;
    uint8_t buffer[4096];
    // Starts with this value just to enter the loop. All input is supplied at once, so a request
    // for more input means a truncated stream; it ends the loop and is refused below.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is the room left in the buffer: with 4096 bytes offered and 1000 left, 3096
        // are appended.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early or carries bytes after its end is broken.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// Looks only behind the last slash, so a dot in a folder name does not count. "/a.b/Logo.PNG"
// gives "png"; "/a.b/readme" and "/.hidden" give an empty string.
std::string lower_extension(std::string_view key) {
    size_t slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// Types that content shows by a signature of its own.
std::optional<std::string> sniff(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv)) return "image/gif";
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF"sv && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
    // The sv suffix keeps the zero bytes; as a plain C string this signature would be empty and
    // match everything.
    if (starts_with_bytes(bytes, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (starts_with_bytes(bytes, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(bytes, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(bytes, "\0asm"sv)) return "application/wasm";
    return std::nullopt;
}

// Skips a UTF-8 byte order mark and white space, then compares without regard to case. 15 bytes
// are enough, as the longer mark, "<!doctype html", has 14.
bool looks_like_html(std::string_view bytes) {
    size_t i = 0;
    if (starts_with_bytes(bytes, "\xef\xbb\xbf")) i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    std::string head(bytes.substr(i, 15));
    for (char& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0;
}

// A damaged entry counts as absent, so serve() moves on to its next candidate.
std::optional<Served> lookup(const Table& table, const std::string& key) {
    const Entry* entry = find(table, key);
    if (!entry) return std::nullopt;
    auto bytes = decode(*entry);
    if (!bytes) return std::nullopt;
    Served served;
    served.key = key;
    served.mime = mime_type(key, *bytes);
    served.bytes = std::move(*bytes);
    return served;
}

}  // namespace

std::optional<std::string> get(const Table& table, std::string_view key) {
    const Entry* entry = find(table, key);
    if (!entry) return std::nullopt;
    return decode(*entry);
}

// The pointers lead into the table's own array and are valid only as long as it is.
std::vector<const Entry*> entries(const Table& table) {
    std::vector<const Entry*> out;
    out.reserve(table.count);
    for (size_t i = 0; i < table.count; ++i) out.push_back(&table.entries[i]);
    return out;
}

// The page key is not used; all pages get the same list.
std::vector<std::string> script_hashes_for(const Table& table, std::string_view /*page_key*/) {
    return std::vector<std::string>(table.script_hashes, table.script_hashes + table.script_hash_count);
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text. An incomplete or invalid escape such as "%4" or
        // "%zz" stays as it is, while "%41" becomes "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Converted only once all bytes are joined, since one character may be spread over several
    // escapes, as in "%C3%A9".
    return thelib::shell::to_utf8_lossy(bytes);
}

std::string mime_type(std::string_view key, std::string_view bytes) {
    std::string ext = lower_extension(key);
    // Text types show no signature of their own: a script is a script whatever
    // its first characters look like.
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    // Content outranks the extension from here on: JPEG data under a .png name is sent as
    // image/jpeg.
    if (auto type = sniff(bytes)) return *type;
    if (ext == "html" || ext == "htm" || (ext.empty() && looks_like_html(bytes))) return "text/html";
    static const std::pair<const char*, const char*> kByExtension[] = {
        {"png", "image/png"},        {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"webp", "image/webp"},        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},     {"json", "application/json"},  {"txt", "text/plain"},
        {"woff2", "font/woff2"},     {"woff", "font/woff"},         {"ttf", "font/ttf"},
        {"otf", "font/otf"},         {"wasm", "application/wasm"},  {"xml", "application/xml"},
        {"webmanifest", "application/manifest+json"},
    };
    for (const auto& [e, type] : kByExtension)
        if (ext == e) return type;
    return "application/octet-stream";
}

// "/docs/" becomes "docs" and is tried as "/docs", "/docs.html" and "/docs/index.html". The last
// candidate is the start page, so an unknown path gets that page, and nullopt remains only when it
// cannot be read either.
std::optional<Served> serve(const Table& table, std::string_view request_path) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) {
        path = "index.html";
    } else {
        // Drop the leading character (the "/"); a key always begins with "/".
        path.erase(0, 1);
    }
    auto as_key = [](std::string p) { return p.rfind('/', 0) == 0 ? p : "/" + p; };
    for (const std::string& candidate :
         {as_key(path), as_key(path + ".html"), as_key(path + "/index.html"), std::string("/index.html")}) {
        if (auto served = lookup(table, candidate)) return served;
    }
    return std::nullopt;
}

}  // namespace dalvern::shell::ui_files
