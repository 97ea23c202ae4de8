/*
 * Settles the release server address and the update key text from the environment or built-in
 * defaults, and decides which URLs may be fetched. Both base_url and check_url_allowed split the
 * address with libcurl's URL parser and then apply the same rule in check_parts: https with a
 * host, or http to a loopback host. Nothing is cached, so a changed environment variable takes
 * effect at the next call.
 */
#include "thelib/release/release_server.h"

#include "thelib/base/error.h"
#include "thelib/log/logger.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace dalvern::thelib::release_server {

namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
    bool has_query = false;
    bool has_fragment = false;
};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part out of the handle. libcurl allocates the text it returns, so it is released with
// curl_free; a part the URL lacks comes back as an error code and becomes nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

std::optional<UrlParts> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    // No default scheme: a text without one is not an absolute URL.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    parts.scheme = *scheme;
    // A missing host becomes an empty string rather than a parse failure; the callers' checks
    // refuse it.
    parts.host = url_part(u.get(), CURLUPART_HOST).value_or("");
    parts.has_query = url_part(u.get(), CURLUPART_QUERY).has_value();
    parts.has_fragment = url_part(u.get(), CURLUPART_FRAGMENT).has_value();
    return parts;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void check_parts(const std::string& url, const UrlParts& parts) {
    if (parts.scheme == "https" && !parts.host.empty()) return;
    if (parts.scheme == "http" && is_loopback_host(parts.host)) return;
    throw Error(fmt::format("Only https is allowed for the release server, or http to a loopback host: {}", logger::mask_url(url)));
}

// A variable set to an empty string counts as unset.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && value[0] ? std::string(value) : std::string(fallback);
}

}  // namespace

// Judges the text alone and resolves no name, so another host name is refused even if it points to
// 127.0.0.1.
bool is_loopback_host(std::string_view host) {
    if (ascii_iequals(host, "localhost")) return true;
    std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // libcurl gives an IPv6 host in brackets, "[::1]", which inet_pton does not accept.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

void check_url_allowed(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) throw Error(fmt::format("Invalid URL: {}", logger::mask_url(url)));
    check_parts(url, *parts);
}

std::string base_url() {
    std::string base = env_or(kBaseUrlVariable, kDefaultBaseUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto parts = parse_url(base);
    if (!parts || parts->host.empty() || parts->has_query || parts->has_fragment ||
        (parts->scheme != "https" && parts->scheme != "http"))
        throw Error(fmt::format("Invalid release server address: {}", logger::mask_url(base)));
    // Runs after the shape check, so a malformed address gets the "Invalid release server address"
    // text instead of this rule's.
    check_parts(base, *parts);
    return base;
}

// Plain joining: base_url has dropped trailing slashes, so the "/" must come from `path`. Throws
// whatever base_url throws.
std::string url_for(std::string_view path) { return base_url() + std::string(path); }

std::string update_public_key() {
    const std::string text = env_or(kUpdatePublicKeyVariable, kDefaultUpdatePublicKey);
    // A whole key file may be given: its key is the first line that is not a comment.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
        if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) return line;
        // For a last line without a newline, `end` is the text's size, so this steps past it and
        // ends the loop.
        start = end + 1;
    }
    // Reached when every line is blank or a comment; the text is then returned unchanged.
    return text;
}

}  // namespace dalvern::thelib::release_server
