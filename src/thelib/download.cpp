#include "thelib/download.h"

#include "thelib/base/error.h"
#include "thelib/compress.h"
#include "thelib/io/atomic_file.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/log/logger.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace dalvern::thelib::download {

namespace {

constexpr const char* kTarget = "dalvern::thelib::download";

// Size of the pieces libcurl hands over; larger pieces mean fewer writes.
constexpr long kReceiveBufferSize = 128 * 1024;
// A transfer that receives nothing for this long is given up.
constexpr long kStallSeconds = 120;
constexpr long kMaxRedirects = 10;

void ensure_curl() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool iequals(const std::string& a, const char* b) { return lower(a) == lower(b); }

// An open output file with the 8 KiB write buffer in front of it.
class FileSink {
public:
    FileSink() { buffer_.reserve(kWriteBufferSize); }
    ~FileSink() { close(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Answers 0, or the errno of the failed open.
    int open(const std::string& path, int flags) {
        do {
            fd_ = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        return fd_ < 0 ? errno : 0;
    }
    int fd() const { return fd_; }
    // errno of the first failed write; 0 when none failed.
    int error() const { return error_; }

    // A chunk that does not fit into the free space sends the buffer out first;
    // a chunk shorter than the buffer is kept, a longer one written straight.
    bool write(const char* data, size_t n) {
        if (n > kWriteBufferSize - buffer_.size() && !flush_buffer()) return false;
        if (n < kWriteBufferSize) {
            buffer_.insert(buffer_.end(), data, data + n);
            return true;
        }
        return write_all(data, n);
    }

    bool flush_buffer() {
        if (buffer_.empty()) return true;
        bool ok = write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

    // Drops what the buffer holds and empties the file (the answer carries the
    // whole resource after all).
    bool truncate() {
        buffer_.clear();
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
            error_ = errno;
            return false;
        }
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool write_all(const char* data, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    int fd_ = -1;
    int error_ = 0;
    std::vector<char> buffer_;
};

enum class Outcome {
    Pending,          // no final answer seen yet
    Write,            // a 2xx answer: its body goes into the file
    AlreadyComplete,  // 416 for a resumed file that is already whole
    CheckLength,      // 416 without the resource's length: asked for afterwards
    Probed,           // a request for the length only has its answer
    Failed,           // stopped by us: see Transfer::failure
};

struct ContentRange {
    std::optional<uint64_t> first;  // absent for "bytes */N"
    std::optional<uint64_t> total;  // absent for "/*"
};

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// "bytes 100-199/200", "bytes */200", "bytes 100-199/*".
std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (text.substr(0, 6) != "bytes ") return std::nullopt;
    text.remove_prefix(6);
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view range = text.substr(0, slash), total = text.substr(slash + 1);
    ContentRange cr;
    if (range != "*") {
        size_t dash = range.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        cr.first = parse_u64(range.substr(0, dash));
        if (!cr.first || !parse_u64(range.substr(dash + 1))) return std::nullopt;
    }
    if (total != "*") {
        cr.total = parse_u64(total);
        if (!cr.total) return std::nullopt;
    }
    return cr;
}

// Response headers whose values are secrets of the user's session.
bool is_secret_header(const std::string& name) {
    return iequals(name, "Set-Cookie") || iequals(name, "Cookie") || iequals(name, "Authorization") ||
           iequals(name, "Proxy-Authorization") || iequals(name, "Proxy-Authenticate") ||
           iequals(name, "WWW-Authenticate");
}

struct Transfer {
    CURL* curl = nullptr;
    const std::string* url = nullptr;
    // The URL as messages and log lines show it: user, password, query and
    // fragment masked.
    std::string shown_url;
    bool resume = false;
    uint64_t offset = 0;
    FileSink sink;
    std::optional<uint64_t> max_bytes;
    uint64_t received = 0;
    bool probing = false;  // only the final answer's status and headers are wanted

    // The answer whose headers are being read (one per redirect or 1xx).
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    Outcome outcome = Outcome::Pending;
    std::string failure;

    std::optional<std::string> header(const char* name) const {
        for (const auto& [k, v] : headers)
            if (iequals(k, name)) return v;
        return std::nullopt;
    }

    std::string response_debug() const {
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        std::string out = "Response { url: " + json::debug_str(logger::mask_url(effective ? effective : "")) +
                          ", status: " + std::to_string(status) + ", headers: {";
        bool first = true;
        for (const auto& [k, v] : headers) {
            if (!first) out += ", ";
            first = false;
            const std::string shown = is_secret_header(k)      ? std::string("***")
                                      : iequals(k, "Location") ? logger::mask_url(v)
                                                               : v;
            out += json::debug_str(lower(k)) + ": " + json::debug_str(shown);
        }
        return out + "} }";
    }

    void fail_with_status() {
        std::string status_text = status_with_reason(status);
        DV_ERROR(kTarget, "Error downloading file: {}. URL: {}", status_text, shown_url);
        failure = fmt::format("{}. URL: {}", status_text, shown_url);
        outcome = Outcome::Failed;
    }

    // Called once for the answer that is not a 1xx and not a redirect being
    // followed. Answers false to stop the transfer before its body.
    bool decide() {
        DV_DEBUG(kTarget, "url {} Response: {}", json::debug_str(shown_url), response_debug());
        if (probing) {
            outcome = Outcome::Probed;
            return false;
        }
        if (status >= 200 && status <= 299) {
            const auto length = parse_u64(header("Content-Length").value_or(""));
            if (length && max_bytes && *length > *max_bytes) {
                fail_too_large();
                return false;
            }
            if (resume && status == 206) {
                auto cr = parse_content_range(header("Content-Range").value_or(""));
                if (!cr || !cr->first || *cr->first != offset) {
                    failure = fmt::format("Unexpected Content-Range for a resumed download: {}. URL: {}",
                                          header("Content-Range").value_or(""), shown_url);
                    DV_ERROR(kTarget, "{}", failure);
                    outcome = Outcome::Failed;
                    return false;
                }
            } else if (resume && offset > 0) {
                // The server ignored the Range header and sends everything.
                if (!sink.truncate()) {
                    outcome = Outcome::Failed;
                    failure = os_error_text(sink.error());
                    return false;
                }
            }
            outcome = Outcome::Write;
            return true;
        }
        if (status == 416 && resume) {
            auto cr = parse_content_range(header("Content-Range").value_or(""));
            if (cr && !cr->first && cr->total && *cr->total == offset) {
                DV_INFO(kTarget, "File already downloaded");
                outcome = Outcome::AlreadyComplete;
                return false;
            }
            if (!cr || cr->first || !cr->total) {
                outcome = Outcome::CheckLength;
                return false;
            }
        }
        fail_with_status();
        return false;
    }

    void fail_too_large() {
        failure = fmt::format("The download is larger than the limit of {} bytes. URL: {}", *max_bytes, shown_url);
        DV_ERROR(kTarget, "{}", failure);
        outcome = Outcome::Failed;
    }

    // After a 416 that did not say how long the resource is: complete when the
    // server's length equals the file's, else the transfer fails.
    void confirm_length(std::optional<uint64_t> total) {
        if (total && *total == offset) {
            DV_INFO(kTarget, "File already downloaded");
            outcome = Outcome::AlreadyComplete;
            return;
        }
        status = 416;
        if (!total) return fail_with_status();
        failure = fmt::format("{}: the server's file has {} bytes, the local file {}. URL: {}", status_with_reason(416),
                              *total, offset, shown_url);
        DV_ERROR(kTarget, "Error downloading file: {}", failure);
        outcome = Outcome::Failed;
    }
};

size_t on_header(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * nitems;
    if (t->outcome != Outcome::Pending) return n;  // trailers
    std::string_view line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t->headers.clear();
        t->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = parse_u64(line.substr(sp + 1, 3));
            if (code) t->status = static_cast<long>(*code);
        }
        return n;
    }
    if (!line.empty()) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return n;
    }
    // The end of one answer's headers.
    if (t->status < 200) return n;                                        // 1xx: another answer follows
    if (t->status >= 300 && t->status <= 399 && t->header("Location")) return n;  // followed by perform()
    return t->decide() ? n : 0;
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * nmemb;
    if (t->outcome != Outcome::Write) return n;  // the body of an answer that is not kept
    t->received += n;
    if (t->max_bytes && t->received > *t->max_bytes) {
        t->fail_too_large();
        return 0;
    }
    return t->sink.write(ptr, n) ? n : 0;
}

// scheme://host:port of a URL as libcurl reads it (http when the scheme is
// missing, the scheme's port when none is given, the host in lower case); ""
// when it cannot be read.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::string();
    std::string out;
    for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !text)
            return std::string();
        out += lower(text);
        out += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
        curl_free(text);
    }
    return out;
}

// The extra headers of a transfer: the caller's own go only to the origin of
// the URL they were given for, so that a redirect to another host (or to
// plain http) does not carry an API key or a token there; ours (`own`, such
// as Range) go with every request.
class RequestHeaders {
public:
    RequestHeaders(std::vector<std::string> custom, const std::string& url)
        : custom_(std::move(custom)), origin_(origin_of(url)) {}

    std::unique_ptr<curl_slist, SlistDeleter> for_url(const std::string& url, const std::string& own) const {
        std::unique_ptr<curl_slist, SlistDeleter> list;
        auto append = [&list](const std::string& line) {
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (!next) throw Error("out of memory");
            list.release();
            list.reset(next);
        };
        if (!origin_.empty() && origin_of(url) == origin_)
            for (const std::string& line : custom_) append(line);
        if (!own.empty()) append(own);
        return list;
    }

private:
    std::vector<std::string> custom_;
    std::string origin_;
};

// Sends the request for `url` on `c` and follows redirects (at most
// kMaxRedirects) itself rather than leaving them to libcurl, which would send
// the caller's headers to whatever host a redirect names. Ends once `t` has
// decided on an answer, or with the last answer undecided (a 3xx that is not
// followed), or with libcurl's error.
CURLcode perform(CURL* c, Transfer& t, const std::string& url, const RequestHeaders& headers, const std::string& own) {
    std::string current = url;
    for (long redirects = 0;; ++redirects) {
        const auto list = headers.for_url(current, own);
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
        const CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK || t.outcome != Outcome::Pending) return rc;
        long code = 0;
        char* next = nullptr;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
        if (code < 300 || code > 399 || !next) return rc;
        if (redirects == kMaxRedirects) throw Error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
        current = next;
    }
}

// The resource's length as the server tells it: the Content-Length of a HEAD
// request, else the Content-Range (or, for a whole answer, the Content-Length)
// of a request for its first byte. `c` keeps the options of the transfer.
std::optional<uint64_t> probe_length(CURL* c, const Transfer& transfer, const RequestHeaders& headers) {
    for (const bool head : {true, false}) {
        Transfer p;
        p.curl = c;
        p.url = transfer.url;
        p.shown_url = transfer.shown_url;
        p.probing = true;
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &p);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &p);
        if (head)
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        try {
            perform(c, p, *transfer.url, headers, head ? std::string() : std::string("Range: bytes=0-0"));
        } catch (const Error&) {
            continue;  // too many redirects: no length from this request
        }
        if (p.outcome != Outcome::Probed) continue;
        const auto length = parse_u64(p.header("Content-Length").value_or(""));
        if (head && p.status >= 200 && p.status <= 299 && length) return length;
        if (!head && p.status == 206) {
            const auto cr = parse_content_range(p.header("Content-Range").value_or(""));
            if (cr && cr->total) return cr->total;
        }
        if (!head && p.status == 200 && length) return length;
    }
    return std::nullopt;
}

// Splits a path into its folder ("" for a bare name) and its last component.
std::pair<std::string, std::string> split_last(const std::string& path) {
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {"", p};
    return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

std::string status_with_reason(long code) {
    static const std::pair<long, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [c, reason] : kReasons)
        if (c == code) return fmt::format("{} {}", code, reason);
    return std::to_string(code);
}

bool is_valid_header_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == 0) return false;
    }
    return true;
}

bool is_valid_header_value(const std::string& value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

void download_file(const Client& client, const std::string& url, const std::string& output_path, bool resume,
                   const std::optional<HeaderMap>& headers) {
    DV_INFO(kTarget, "Downloading file from {} to {}", logger::mask_url(url), json::debug_str(output_path));
    // The system would read the name only up to the NUL: another file.
    if (output_path.find('\0') != std::string::npos) throw_os_error(EINVAL);

    Transfer t;
    t.url = &url;
    t.shown_url = logger::mask_url(url);
    t.resume = resume;
    t.max_bytes = client.max_bytes;

    struct stat st {};
    const bool exists = ::stat(output_path.c_str(), &st) == 0;
    if (!exists) {
        auto [dir, name] = split_last(output_path);
        if (!dir.empty() && dir != "/") {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) {
                std::string text =
                    fmt::format("Failed to create parent directory: {}", compress::detailed_os_error(ec.value()));
                DV_ERROR(kTarget, "{}", text);
                throw Error(text);
            }
        }
    } else if (resume) {
        t.offset = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        throw_os_error(EISDIR);
    }

    // Without resume the body goes to a file of its own until it is complete.
    std::string temp_path;
    DV_DEBUG(kTarget, "file open");
    if (resume) {
        if (int err = t.sink.open(output_path, O_CREAT | O_APPEND)) throw_os_error(err);
    } else {
        const std::string name = split_last(output_path).second;
        if (name.empty() || name == "." || name == "..") throw_os_error(EISDIR);
        // Hidden, with our process id: what an interrupted download leaves, the
        // next write into that folder removes.
        for (int attempt = 0;; ++attempt) {
            temp_path = atomic_file::temp_path_beside(output_path);
            int err = t.sink.open(temp_path, O_CREAT | O_EXCL);
            if (err == 0) break;
            if (err != EEXIST || attempt >= 16) throw_os_error(err);
        }
    }
    // From here on a failure removes the temporary file.
    struct TempGuard {
        std::string path;
        ~TempGuard() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } temp_guard{temp_path};

    DV_DEBUG(kTarget, "file seek to start: {}", t.offset);
    if (::lseek(t.sink.fd(), static_cast<off_t>(t.offset), SEEK_SET) < 0) throw_os_error(errno);

    std::vector<std::string> header_lines;
    if (headers) {
        for (const auto& [name, value] : *headers) {
            if (!is_valid_header_name(name)) throw Error("invalid HTTP header name");
            if (!is_valid_header_value(value)) throw Error("failed to parse header value");
            if (resume && iequals(name, "Range")) continue;  // ours below decides
            bool blank = value.find_first_not_of(" \t") == std::string::npos;
            // "Name;" is how libcurl is told to send a header with an empty value.
            header_lines.push_back(blank ? name + ";" : name + ": " + value);
        }
    }
    const RequestHeaders request_headers(std::move(header_lines), url);
    const std::string range = resume ? fmt::format("Range: bytes={}-", t.offset) : std::string();

    ensure_curl();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) throw Error("Failed to create the HTTP client");
    t.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by perform(), which decides where the headers go.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (client.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, client.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    DV_DEBUG(kTarget, "request send");
    const CURLcode rc = perform(c, t, url, request_headers, range);

    // A 416 that did not say how long the resource is: ask the server.
    auto check_length = [&] {
        t.confirm_length(probe_length(c, t, request_headers));
        if (t.outcome != Outcome::AlreadyComplete) throw Error(t.failure);
    };
    if (t.outcome == Outcome::CheckLength) return check_length();
    if (t.outcome == Outcome::AlreadyComplete) return;
    if (t.outcome == Outcome::Failed) throw Error(t.failure);
    if (t.sink.error() != 0) throw_os_error(t.sink.error());
    if (rc != CURLE_OK) {
        // With resume, what arrived stays: a later call continues from there.
        if (resume) t.sink.flush_buffer();
        // The client's own text, with the URL in it shown as everywhere else.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        for (size_t at = url.empty() ? std::string::npos : text.find(url); at != std::string::npos;
             at = text.find(url, at + t.shown_url.size()))
            text.replace(at, url.size(), t.shown_url);
        throw Error(logger::mask_url_secrets(text));
    }
    if (t.outcome == Outcome::Pending) {
        // No answer was taken as final during the transfer (a 3xx with a
        // Location that was not followed): judge the last one now.
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        t.status = code;
        if (!t.decide()) {
            if (t.outcome == Outcome::CheckLength) return check_length();
            if (t.outcome == Outcome::AlreadyComplete) return;
            throw Error(t.failure);
        }
    }

    if (!t.sink.flush_buffer()) throw_os_error(t.sink.error());
    t.sink.close();
    DV_DEBUG(kTarget, "Downloaded file: {}", json::debug_str(output_path));
    if (!resume) {
        if (::rename(temp_path.c_str(), output_path.c_str()) != 0) throw_os_error(errno);
        temp_guard.path.clear();
    }
}

}  // namespace dalvern::thelib::download
