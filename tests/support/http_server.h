#pragma once
// An HTTP/1.1 server inside the test process, on 127.0.0.1 (or another
// loopback address) with a port the system picks, scripted per test: each
// path answers a fixed response or runs a handler. Every connection serves one request and is then closed. With TLS
// credentials it speaks HTTPS instead (through GIO's TLS backend). The server
// stops (and joins its threads) when the object goes away.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mvtest {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason;  // "" -> the standard phrase of the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A file sent as the body in place of `body` (for large bodies).
    std::optional<std::string> body_file;
    // Answer "Range: bytes=N-" with 206 and the rest of the body, or with 416
    // and "Content-Range: bytes */size" when N is at or past the end.
    bool honour_range = false;
    // Close the connection after this many body bytes while the headers still
    // announce the whole body (Content-Length, or a chunked body without its end).
    std::optional<size_t> cut_after;
    bool chunked = false;
    bool send_content_length = true;

    static HttpResponse text(int status, std::string body) {
        HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static HttpResponse redirect(int status, std::string location) {
        HttpResponse r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// PEM texts of a certificate authority and of a server certificate it signed
// for 127.0.0.1 and localhost, with the server's private key; made with OpenSSL.
struct TlsCredentials {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};
TlsCredentials make_test_certificates();

class HttpServer {
public:
    HttpServer();
    // On another loopback address, such as "127.0.0.2" (a second host name
    // on this machine, for redirects to another host).
    explicit HttpServer(const std::string& address);
    explicit HttpServer(TlsCredentials tls);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Fixed answers and handlers by request target; other targets get 404.
    void set(const std::string& target, HttpResponse response);
    void set(const std::string& target, HttpHandler handler);

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (its own address; https with TLS).
    std::string base_url() const;
    std::string url(const std::string& target) const { return base_url() + target; }

    // Requests received so far, in order.
    std::vector<HttpRequest> requests() const;
    // Waits until `n` requests have arrived (false after `timeout`).
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void stop();

private:
    class Connection;
    void accept_loop();
    void serve(int fd);
    HttpResponse answer(const HttpRequest& request);

    std::string address_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::optional<TlsCredentials> tls_;
    void* tls_certificate_ = nullptr;  // GTlsCertificate*

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, HttpHandler> routes_;
    std::vector<HttpRequest> requests_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    std::thread acceptor_;
};

}  // namespace mvtest
