/*
 * Runs a small HTTP/1.1 server for tests, plain or over TLS, and makes the throwaway certificates
 * the TLS form needs. One thread accepts connections and hands each to a worker thread, which
 * reads one request head, records it, asks the matching handler for a response, sends it and
 * closes. Routes, recorded requests, open descriptors and the worker list are shared between these
 * threads and the test, and are guarded by mutex_. Response options let a test ask for ranges,
 * chunking, a missing length or a body cut short. Shutdown depends on order: connections are shut
 * down, then the accept thread is joined, then the workers.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mvtest {

namespace {

// Folds only ASCII letters, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// ---------------------------------------------------------------------------
// Certificates

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Copies the bytes out, because the BIO keeps ownership of the buffer that data points to.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

// The context carries subject and issuer because values such as "hash" and "keyid" are computed
// from those certificates. X509_add_ext stores its own copy, so the extension made here is freed
// afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds and signs one certificate, which the caller must free. With a null issuer it is
// self-signed: its own name becomes the issuer name and its own key signs.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit so that the serial stays a positive 63-bit number.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour in the past tolerates small clock differences; the certificate then expires
    // in seven days.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : cert;
    // Must come after X509_set_pubkey, since the identifier is a hash of the public key. For a
    // leaf, "keyid" below is taken from the issuer's own subject key identifier, so the CA has to
    // be finished first.
    add_ext(cert, iss, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, iss, NID_authority_key_identifier, "keyid");
        add_ext(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, iss, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, iss, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these names, so a URL using another address or name would
        // fail verification.
        add_ext(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("X509_sign failed");
    return cert;
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bio_text(bio.get());
}

// ---------------------------------------------------------------------------
// Header parsing

std::optional<uint64_t> range_start(const HttpRequest& req) {
    auto range = req.header("Range");
    if (!range || range->rfind("bytes=", 0) != 0 || range->empty() || range->back() != '-') return std::nullopt;
    std::string digits = range->substr(6, range->size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(digits);
}

}  // namespace

// Creates a CA and a leaf signed by it. The CA's private key is freed here and not returned, so
// callers can trust the CA through ca_pem but cannot issue more certificates from it.
TlsCredentials make_test_certificates() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!ca_key || !key) throw std::runtime_error("EVP_EC_gen failed");
    X509* ca = make_cert(ca_key, "Merrowvane test CA", nullptr, nullptr, true);
    X509* leaf = make_cert(key, "127.0.0.1", ca, ca_key, false);
    TlsCredentials out;
    out.ca_pem = cert_pem(ca);
    out.cert_pem = cert_pem(leaf);
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so it can be loaded without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(bio.get());
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return out;
}

// Matches names without regard to ASCII case. When a header is repeated, the first one wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == wanted) return v;
    return std::nullopt;
}

// One accepted connection, plain or TLS.
class HttpServer::Connection {
public:
    // A null certificate selects plain mode, where the raw descriptor is used directly. Otherwise
    // the TLS handshake runs right here, on the worker's thread, so a slow client does not hold up
    // the accept loop. A failed handshake sets failed_, and serve() then skips the request.
    Connection(int fd, void* certificate) : fd_(fd) {
        if (!certificate) return;
        GError* err = nullptr;
        socket_ = g_socket_new_from_fd(fd, &err);
        if (!socket_) {
            g_clear_error(&err);
            return;
        }
        owned_by_gio_ = true;
        connection_ = g_socket_connection_factory_create_connection(socket_);
        tls_ = g_tls_server_connection_new(G_IO_STREAM(connection_), static_cast<GTlsCertificate*>(certificate), &err);
        if (!tls_ || !g_tls_connection_handshake(G_TLS_CONNECTION(tls_), nullptr, &err)) failed_ = true;
        g_clear_error(&err);
    }
    ~Connection() {
        if (tls_) {
            g_io_stream_close(tls_, nullptr, nullptr);
            g_object_unref(tls_);
        }
        if (connection_) g_object_unref(connection_);
        if (socket_) g_object_unref(socket_);  // closes the descriptor
        // Without a GSocket nobody else closes the descriptor; with one, closing it here too could
        // hit a number already reused by another thread.
        if (!owned_by_gio_) ::close(fd_);
    }
    bool failed() const { return failed_; }
    bool tls() const { return tls_ != nullptr; }

    // Returns the bytes read, 0 when the peer has closed, or a negative value on error. It may
    // return fewer than n, so callers loop.
    ssize_t read(char* buf, size_t n) {
        if (!tls_) {
            ssize_t r;
            do {
                r = ::recv(fd_, buf, n, 0);
            } while (r < 0 && errno == EINTR);
            return r;
        }
        GError* err = nullptr;
        gssize r = g_input_stream_read(g_io_stream_get_input_stream(tls_), buf, n, nullptr, &err);
        g_clear_error(&err);
        return r;
    }

    bool write_all(const char* data, size_t n) {
        if (!tls_) {
            while (n > 0) {
                // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise
                // SIGPIPE could end the whole test process.
                ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                data += w;
                n -= static_cast<size_t>(w);
            }
            return true;
        }
        GError* err = nullptr;
        gsize written = 0;
        bool ok = g_output_stream_write_all(g_io_stream_get_output_stream(tls_), data, n, &written, nullptr, &err);
        g_clear_error(&err);
        return ok;
    }

    // Sends `count` bytes of `file_fd` from `offset`.
    bool send_file(int file_fd, off_t offset, size_t count) {
        if (!tls_) {
            while (count > 0) {
                // sendfile advances offset itself, so only count needs updating. A result of 0
                // means the file ended before count bytes were sent, which counts as failure.
                ssize_t w = ::sendfile(fd_, file_fd, &offset, count);
                if (w <= 0) {
                    if (w < 0 && errno == EINTR) continue;
                    return false;
                }
                count -= static_cast<size_t>(w);
            }
            return true;
        }
        // TLS data must be encrypted in user space, so the file goes through a 64 KiB buffer.
        // pread leaves the file position alone, hence the offset is advanced by hand.
        std::vector<char> buf(1 << 16);
        while (count > 0) {
            ssize_t r = ::pread(file_fd, buf.data(), std::min(buf.size(), count), offset);
            if (r <= 0) return false;
            if (!write_all(buf.data(), static_cast<size_t>(r))) return false;
            offset += r;
            count -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_;
    // True once the GSocket has taken over the descriptor, which decides who closes it in the
    // destructor.
    bool owned_by_gio_ = false;
    bool failed_ = false;
    GSocket* socket_ = nullptr;
    GSocketConnection* connection_ = nullptr;
    GIOStream* tls_ = nullptr;
};

HttpServer::HttpServer() : HttpServer(std::string("127.0.0.1")) {}

HttpServer::HttpServer(const std::string& address) : address_(address) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address");
    // Port 0 lets the kernel choose a free port, so several servers can run at once; getsockname
    // below reads back the number chosen.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses listen_fd_ as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::HttpServer(TlsCredentials tls) : HttpServer() {
    // The leaf certificate and its key go into one PEM string, from which GLib loads both.
    std::string pem = tls.cert_pem + tls.key_pem;
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &err);
    if (!cert) {
        std::string message = err ? err->message : "unknown error";
        g_clear_error(&err);
        // The accept thread is already running by now, so it is joined before the error is
        // reported. The delegated constructor has completed, so the throw also runs the
        // destructor, whose own stop() returns at once.
        stop();
        throw std::runtime_error("g_tls_certificate_new_from_pem: " + message);
    }
    tls_certificate_ = cert;
    tls_ = std::move(tls);
}

HttpServer::~HttpServer() {
    stop();
    if (tls_certificate_) g_object_unref(static_cast<GTlsCertificate*>(tls_certificate_));
}

// Waits for running handlers to return, so it must not be called from inside one: that worker
// would have to join itself. A repeated call returns immediately.
void HttpServer::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // shutdown wakes workers blocked in a read, write or handshake but leaves the descriptor
        // open, since its Connection still has to close it.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Once the accept thread is gone no new workers can appear, so the list taken below is
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The threads are moved out and joined without the lock, because workers need mutex_ to
        // finish.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string HttpServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_);
}

void HttpServer::set(const std::string& target, HttpResponse response) {
    set(target, HttpHandler([response](const HttpRequest&) { return response; }));
}

// Replaces any handler already set for the target, and may be called while the server is running.
void HttpServer::set(const std::string& target, HttpHandler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    routes_[target] = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

// Requests recorded before the call count too, so it returns at once if n are already there. It
// gives false on timeout. A request counts once its head is parsed, which is before its response
// is sent.
bool HttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mutex_);
    return arrived_.wait_for(g, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::accept_loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (stopping_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping_ even when nobody connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(mutex_);
        // Checked again under the lock that stop() uses: a new descriptor is either in open_fds_
        // when stop() shuts them down, or closed here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Inserted before the worker starts, so that the worker's erase cannot come first and
        // leave a stale number behind.
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// The handler is copied so that it runs without the lock; it can therefore call set() or
// requests(), and slow handlers do not block other connections.
HttpResponse HttpServer::answer(const HttpRequest& request) {
    HttpHandler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The whole target has to match, query included: a route for "/a" does not answer
        // "/a?x=1".
        auto it = routes_.find(request.target);
        if (it != routes_.end()) handler = it->second;
    }
    if (!handler) return HttpResponse::text(404, "not found");
    return handler(request);
}

void HttpServer::serve(int fd) {
    {
        // Declared before the unregister guard because locals are destroyed in reverse order, so
        // the descriptor closes only after it has left open_fds_.
        Connection conn(fd, tls_certificate_);
        // Leaves the set before the descriptor is closed (and its number reused).
        struct Unregister {
            HttpServer* server;
            int fd;
            ~Unregister() {
                std::lock_guard<std::mutex> g(server->mutex_);
                server->open_fds_.erase(fd);
            }
        } unregister{this, fd};
        if (!conn.failed()) {
            // The request head.
            std::string head;
            char buf[4096];
            // Stops at the blank line, at the end of input, or once 64 KiB have arrived. A head
            // without its blank line is dropped, with nothing recorded and no reply.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                ssize_t n = conn.read(buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                HttpRequest req;
                size_t line_end = head.find("\r\n");
                std::string line = head.substr(0, line_end);
                // The target lies between the first and the last space: "GET /a HTTP/1.1" gives
                // "GET" and "/a". With fewer than two spaces both fields stay empty.
                size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
                if (sp1 != std::string::npos && sp2 > sp1) {
                    req.method = line.substr(0, sp1);
                    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                }
                size_t pos = line_end + 2;
                // The last header line ends exactly at end, so the search for its line break
                // always succeeds. With no headers, pos starts past end and the loop is skipped.
                while (pos < end) {
                    size_t e = head.find("\r\n", pos);
                    std::string h = head.substr(pos, e - pos);
                    size_t colon = h.find(':');
                    if (colon != std::string::npos) {
                        // Only blanks before the value are removed; trailing ones are kept. Lines
                        // without a colon are ignored.
                        size_t v = h.find_first_not_of(" \t", colon + 1);
                        req.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
                    }
                    pos = e + 2;
                }
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    // Recorded before answer() runs, so a handler that calls requests() sees its
                    // own request there.
                    requests_.push_back(req);
                }
                arrived_.notify_all();

                HttpResponse res = answer(req);

                // The body: a text, or a file sent from an offset.
                int file_fd = -1;
                uint64_t size = res.body.size();
                if (res.body_file) {
                    file_fd = ::open(res.body_file->c_str(), O_RDONLY | O_CLOEXEC);
                    struct stat st {};
                    if (file_fd >= 0 && ::fstat(file_fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
                }
                uint64_t from = 0, count = size;
                if (res.honour_range) {
                    if (auto start = range_start(req)) {
                        // For a size of 1000, "bytes=400-" gives status 206, "bytes 400-999/1000"
                        // and 600 bytes to send, while "bytes=1000-" gives 416 and none. An empty
                        // body makes every start unsatisfiable. Either case overrides the
                        // handler's status.
                        if (*start >= size) {
                            res.status = 416;
                            res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                            from = size;
                            count = 0;
                        } else {
                            res.status = 206;
                            res.headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                                          std::to_string(size - 1) + "/" +
                                                                          std::to_string(size));
                            from = *start;
                            count = size - *start;
                        }
                    }
                }
                std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " +
                                  (res.reason.empty() ? reason_of(res.status) : res.reason) + "\r\n";
                for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
                // With neither header, the client can tell the end of the body only from the
                // connection closing.
                if (res.chunked)
                    out += "Transfer-Encoding: chunked\r\n";
                else if (res.send_content_length && res.status != 204 && res.status != 304)
                    out += "Content-Length: " + std::to_string(count) + "\r\n";
                out += "Connection: close\r\n\r\n";
                bool ok = conn.write_all(out.data(), out.size());
                // The headers above still announce the full count. With count 600 and cut_after
                // 100, the client is promised 600 bytes, gets 100 and then sees the connection
                // close, which imitates a broken transfer.
                const uint64_t send = res.cut_after ? std::min<uint64_t>(*res.cut_after, count) : count;
                if (ok && res.chunked) {
                    std::string body = res.body.substr(from, send);
                    // An empty chunk would read as the end marker, so none is sent for an empty
                    // body. "hello" goes out as "5", a line break, the text and another line
                    // break.
                    if (!body.empty()) {
                        char hex[32];
                        std::snprintf(hex, sizeof hex, "%zx\r\n", body.size());
                        std::string chunk = hex + body + "\r\n";
                        ok = conn.write_all(chunk.data(), chunk.size());
                    }
                    // The end marker is left out whenever cut_after is set, even if the whole body
                    // fitted, so the client sees an unfinished transfer.
                    if (ok && !res.cut_after) ok = conn.write_all("0\r\n\r\n", 5);
                } else if (ok && file_fd >= 0) {
                    ok = conn.send_file(file_fd, static_cast<off_t>(from), send);
                } else if (ok && send > 0) {
                    ok = conn.write_all(res.body.data() + from, send);
                }
                if (file_fd >= 0) ::close(file_fd);
            }
        }
    }
}

}  // namespace mvtest
