#pragma once
// Fetches one URL with an HTTP GET and streams the body into a file, optionally
// continuing a file that an earlier transfer left incomplete.
//
// - http and https only, also for redirects (at most 10 followed); certificates
//   are always checked; the body is stored as sent (no content decoding).
// - Without resume the body goes to a temporary file beside the target, which
//   replaces the target only when a 2xx answer has arrived in full: a failed
//   transfer leaves an earlier file as it was.
// - With resume the bytes already in the file are kept and "Range: bytes=N-" asks
//   for the rest. A 206 must start at N; a 2xx that is not 206 carries the whole
//   resource and replaces the content; a 416 counts as success only when the
//   resource has exactly N bytes: as its Content-Range says, or, when it has
//   none, as the Content-Length of a HEAD request (or the Content-Range of a
//   request for the first byte) says.
// - A body cut short (fewer bytes than announced, a chunked body without its
//   end) is a failure.
// - The caller's extra headers go only to the origin (scheme, host and port) of
//   the URL they were given for: a redirect elsewhere is followed without
//   them. Log lines and error texts show the URL (a URL without a scheme too)
//   with its user, password, query and fragment masked, and no cookie or
//   authorization header of the answers.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace dalvern::thelib::download {

// Extra request headers: name -> value.
using HeaderMap = std::unordered_map<std::string, std::string>;

// The HTTP client of one transfer. A default client trusts the system's
// certificate authorities; `ca_file` replaces them with the ones in that PEM
// file (for tests against a server with a certificate of their own).
struct Client {
    std::optional<std::string> ca_file;
    // A body larger than this is refused as soon as that is known (from its
    // Content-Length, else while it arrives).
    std::optional<uint64_t> max_bytes;
};

// Bytes gathered before they are written to the file.
inline constexpr size_t kWriteBufferSize = 8192;

// Runs one transfer. Throws dalvern::Error with:
//   "Failed to create parent directory: {}" (detailed system error)
//   the system's error text for a file operation
//   "invalid HTTP header name", "failed to parse header value"
//   the HTTP client's error text (connection, TLS, URL, body broken off)
//   "Maximum (10) redirects followed"
//   "{}. URL: {}" for a status outside 2xx (and a 416 not meaning "complete"),
//   the URL masked as in the log
//   "416 Range Not Satisfiable: the server's file has {} bytes, the local file
//   {}. URL: {}" when the lengths of a resumed file differ
//   "The download is larger than the limit of {} bytes. URL: {}"
void download_file(const Client& client, const std::string& url, const std::string& output_path, bool resume,
                   const std::optional<HeaderMap>& headers);

// "404 Not Found": the code and its standard reason phrase (the code alone when
// it has none).
std::string status_with_reason(long code);

// True when `name` is a valid HTTP field name (one or more token characters).
bool is_valid_header_name(const std::string& name);
// True when `value` holds no control character other than horizontal tab.
bool is_valid_header_value(const std::string& value);

}  // namespace dalvern::thelib::download
