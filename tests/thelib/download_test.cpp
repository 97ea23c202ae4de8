/*
 * Drives download_file over real sockets against small HTTP servers started inside the tests, and
 * checks three things after a transfer: the error text, the bytes at the output path and the names
 * left in its folder. The helper run turns a thrown Error into a string, so success and failure
 * are compared the same way. Most tests put earlier content at the output path first, because a
 * failed transfer without resume has to leave it unchanged. With resume the file is extended in
 * place, and the Range header the server recorded shows where the transfer continued. Each test
 * builds its own servers and temporary folder, so no state passes between tests.
 */
#include "thelib/download.h"

#include "support/http_server.h"
#include "support/net_support.h"
#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace download = dalvern::thelib::download;
using mvtest::HttpResponse;
using mvtest::HttpServer;

// The log checks look for lines under this target, so a renamed target in the downloader shows up
// as a failed test.
constexpr const char* kTarget = "dalvern::thelib::download";

// Runs a transfer and answers its error text ("" on success).
std::string run(const std::string& url, const fs::path& out, bool resume = false,
                const std::optional<download::HeaderMap>& headers = std::nullopt, const download::Client& client = {}) {
    // Only dalvern::Error becomes text. Another exception type passes through and fails the
    // calling test, so callers can read a returned string as the downloader's own message.
    try {
        download::download_file(client, url, out.string(), resume, headers);
        return "";
    } catch (const dalvern::Error& e) {
        return e.what();
    }
}

// Names in a folder: a failed transfer must leave no temporary file behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before a test compares them
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Builds a repeatable body in which a misplaced piece is likely to show. Steps of 7 run through
// the 26 letters, so index 0 gives 'a', 1 gives 'h' and 26 gives 'a' again. The i / 251 term moves
// the cycle on by one letter every 251 bytes: index 251 gives (1757 + 1) % 26 = 16, which is 'q'.
// The text as a whole repeats only after 251 * 26 = 6526 bytes.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The cases share one output path, so from the second on each transfer also replaces the previous
// result. The 204 case, for example, must leave an empty file where 3145745 bytes stood before.
TEST(Download, WritesTheBodyOfA2xxAnswer) {
    struct Case {
        const char* name;
        HttpResponse response;
        std::string expected;
    };
    HttpResponse chunked = HttpResponse::text(200, pattern(100000));
    chunked.chunked = true;
    // With no length and no chunks, only the closing of the connection marks the end of the body,
    // and the transfer must count that as complete.
    HttpResponse no_length = HttpResponse::text(200, "until the connection closes");
    no_length.send_content_length = false;
    const std::vector<Case> cases = {
        {"small", HttpResponse::text(200, "hello"), "hello"},
        {"large", HttpResponse::text(200, pattern(3 * 1024 * 1024 + 17)), pattern(3 * 1024 * 1024 + 17)},
        {"no content", HttpResponse::text(204, ""), ""},
        {"chunked", chunked, pattern(100000)},
        {"no length", no_length, "until the connection closes"},
    };
    HttpServer server;
    mvtest::TempDir tmp;
    for (const auto& c : cases) {
        server.set("/f", c.response);
        const fs::path out = tmp.path() / "out.bin";
        EXPECT_EQ(run(server.url("/f"), out), "") << c.name;
        EXPECT_EQ(mvtest::read_file(out), c.expected) << c.name;
        // Exactly one name may remain, which proves that a temporary file made on the way was
        // renamed or removed.
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out.bin"}) << c.name;
    }
}

TEST(Download, LongFileNames) {
    HttpServer server;
    server.set("/f", HttpResponse::text(200, "long"));
    mvtest::TempDir tmp;
    // 255 bytes is the longest single name that common Linux file systems accept. A temporary name
    // made by adding a suffix to the output name would be too long here.
    const std::string name(255, 'n');
    ASSERT_EQ(run(server.url("/f"), tmp.path() / name), "");
    EXPECT_EQ(mvtest::read_file(tmp.path() / name), "long");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{name});
}

TEST(Download, LogsTheTransfer) {
    // The capture has to exist before the transfer starts, since the lines checked below are
    // written while it runs.
    mvtest::LogCapture log;
    HttpServer server;
    server.set("/f", HttpResponse::text(200, "x"));
    mvtest::TempDir tmp;
    // The quote in the name shows how paths are logged: in double quotes, with an inner quote
    // written as \". The expected lines therefore hold a\"b.txt with its backslash.
    const fs::path out = tmp.path() / "a\"b.txt";
    ASSERT_EQ(run(server.url("/f"), out), "");
    EXPECT_TRUE(log.has("INFO", kTarget,
                        "Downloading file from " + server.url("/f") + " to \"" + tmp.str() + "/a\\\"b.txt\""));
    EXPECT_TRUE(log.has("DEBUG", kTarget, "file open"));
    // Without resume the write position is 0. The line is still logged, so its absence would mean
    // the file was not positioned.
    EXPECT_TRUE(log.has("DEBUG", kTarget, "file seek to start: 0"));
    EXPECT_TRUE(log.has("DEBUG", kTarget, "request send"));
    // Matched in part, because the text after "Response: " is not fixed by this test.
    EXPECT_TRUE(log.has_part("DEBUG", kTarget, "url \"" + server.url("/f") + "\" Response: "));
    EXPECT_TRUE(log.has("DEBUG", kTarget, "Downloaded file: \"" + tmp.str() + "/a\\\"b.txt\""));
}

TEST(Download, ErrorStatusFailsAndKeepsTheEarlierFile) {
    mvtest::LogCapture log;
    HttpServer server;
    server.set("/missing", HttpResponse::text(404, "no such thing"));
    server.set("/broken", HttpResponse::text(500, "oops"));
    server.set("/odd", HttpResponse::text(599, ""));
    mvtest::TempDir tmp;
    // The error bodies must not reach this file. "no such thing" from the 404 answer, for
    // instance, may neither replace nor follow the earlier content.
    const fs::path out = tmp.write("keep.txt", "earlier content");
    // The error text is the status with its reason, then the URL, as in "404 Not Found. URL: " and
    // the address. 599 has no reason phrase, so the number stands alone before the full stop.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/missing", "404 Not Found"}, {"/broken", "500 Internal Server Error"}, {"/odd", "599"}};
    for (const auto& [path, status] : cases) {
        const std::string url = server.url(path);
        EXPECT_EQ(run(url, out), status + ". URL: " + url);
        // The log line carries the same text as the thrown error, after a fixed prefix, so both
        // have to change together.
        EXPECT_TRUE(log.has("ERROR", kTarget, "Error downloading file: " + status + ". URL: " + url));
        EXPECT_EQ(mvtest::read_file(out), "earlier content");
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"keep.txt"});
    }
}

TEST(Download, BodyCutShortIsAFailureAndKeepsTheEarlierFile) {
    HttpServer server;
    HttpResponse cut = HttpResponse::text(200, pattern(200000));
    // The server stops after 50000 of the 200000 bytes. In the plain case the announced length
    // exposes the gap; in the chunked one there is no length, and only the missing final chunk
    // tells a cut body from a complete one.
    cut.cut_after = 50000;
    HttpResponse cut_chunked = cut;
    cut_chunked.chunked = true;
    server.set("/cut", cut);
    server.set("/cut-chunked", cut_chunked);
    mvtest::TempDir tmp;
    const fs::path out = tmp.write("keep.txt", "earlier content");
    for (const char* path : {"/cut", "/cut-chunked"}) {
        const std::string error = run(server.url(path), out);
        // The wording is left open, as it may depend on how the break is noticed. What counts is
        // that a failure is reported and the old file stays.
        EXPECT_NE(error, "") << path;
        EXPECT_EQ(mvtest::read_file(out), "earlier content") << path;
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"keep.txt"}) << path;
    }
}

// Covers both starting points of a resumed transfer. The offset in the Range header is the size of
// the local file, and a missing file counts as size 0.
TEST(Download, ResumeAsksForTheRestAndAppendsIt) {
    const std::string body = pattern(5000);
    HttpServer server;
    HttpResponse ranged = HttpResponse::text(200, body);
    ranged.honour_range = true;
    server.set("/f", ranged);
    mvtest::TempDir tmp;

    // No file yet: "bytes=0-", parents made, written from the start.
    const fs::path fresh = tmp.path() / "new" / "dir" / "f.bin";
    // Neither "new" nor "dir" exists at this point, so success also proves that the missing parent
    // folders were created.
    ASSERT_EQ(run(server.url("/f"), fresh, true), "");
    EXPECT_EQ(mvtest::read_file(fresh), body);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=0-");

    // 1,000 bytes present: the 206 body lands after them.
    const fs::path part = tmp.write("part.bin", body.substr(0, 1000));
    ASSERT_EQ(run(server.url("/f"), part, true), "");
    // With 1000 of 5000 bytes present, the request starts at offset 1000, the first byte still
    // missing, and the 4000 bytes that follow are appended. An offset of 999 or 1001 would double
    // or drop a byte, and the comparison below would fail.
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");
    EXPECT_EQ(mvtest::read_file(part), body);
}

TEST(Download, ResumeOfACompleteFileEndsWith416AndKeepsIt) {
    mvtest::LogCapture log;
    const std::string body = pattern(3000);
    HttpServer server;
    HttpResponse ranged = HttpResponse::text(200, body);
    ranged.honour_range = true;
    server.set("/f", ranged);
    mvtest::TempDir tmp;
    const fs::path done = tmp.write("done.bin", body);
    // The file already has all 3000 bytes, so the request asks for "bytes=3000-", which lies past
    // the end and cannot be satisfied. The downloader reads that refusal as proof of completeness
    // and returns without an error.
    EXPECT_EQ(run(server.url("/f"), done, true), "");
    EXPECT_TRUE(log.has("INFO", kTarget, "File already downloaded"));
    EXPECT_EQ(mvtest::read_file(done), body);
}

TEST(Download, A416ThatDoesNotConfirmTheSizeIsAFailure) {
    const std::string body = pattern(3000);
    HttpServer server;
    HttpResponse other_size = HttpResponse::text(416, "");
    // In a 416 answer the number after the slash is the full size of the resource. 9999 differs
    // from the local 100 bytes, so the file cannot be taken as complete.
    other_size.headers.emplace_back("Content-Range", "bytes */9999");
    server.set("/other-size", other_size);
    server.set("/no-range", HttpResponse::text(416, ""));
    mvtest::TempDir tmp;
    const fs::path file = tmp.write("f.bin", body.substr(0, 100));
    for (const char* path : {"/other-size", "/no-range"}) {
        // Both answers give the plain status text, even the first one, which does name a size. The
        // longer text with both sizes belongs to the case where the length had to be asked for
        // separately.
        EXPECT_EQ(run(server.url(path), file, true), "416 Range Not Satisfiable. URL: " + server.url(path));
        EXPECT_EQ(mvtest::read_file(file), body.substr(0, 100));
    }
    // Without resume no Range was asked for: a 416 is an error like any other.
    const fs::path plain = tmp.write("plain.bin", "old");
    EXPECT_EQ(run(server.url("/other-size"), plain), "416 Range Not Satisfiable. URL: " + server.url("/other-size"));
    EXPECT_EQ(mvtest::read_file(plain), "old");
}

// Follows the fallback when a 416 gives no size: a HEAD request is sent next, and a request for
// the first byte can supply the total if HEAD does not. A length equal to the local size means
// success, a different one an error naming both sizes, and an unknown one the plain status text.
TEST(Download, A416WithoutContentRangeIsJudgedByTheServersLength) {
    // A server that answers every "bytes=N-" with a bare 416; its HEAD and its
    // first-byte answers may or may not tell the length (3000).
    const std::string body = pattern(3000);
    struct Case {
        const char* name;
        size_t local;
        bool head_tells;
        bool first_byte_tells;
        std::string error;  // "" for success; {url} is replaced
    };
    const std::vector<Case> cases = {
        {"complete, HEAD", 3000, true, false, ""},
        {"complete, first byte", 3000, false, true, ""},
        {"shorter, HEAD", 2000, true, false,
         "416 Range Not Satisfiable: the server's file has 3000 bytes, the local file 2000. URL: {url}"},
        {"longer, first byte", 3500, false, true,
         "416 Range Not Satisfiable: the server's file has 3000 bytes, the local file 3500. URL: {url}"},
        {"length unknown", 3000, false, false, "416 Range Not Satisfiable. URL: {url}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture log;
        HttpServer server;
        // The handler captures c and body by reference. Both outlive the server, which is
        // destroyed at the end of each round.
        server.set("/f", [&](const mvtest::HttpRequest& req) {
            HttpResponse r = HttpResponse::text(416, "");
            if (req.method == "HEAD") {
                r = HttpResponse::text(c.head_tells ? 200 : 405, "");
                // The body set here is empty, so the automatic length is switched off and the
                // header is added by hand. That lets the answer state 3000 without carrying 3000
                // bytes, or state nothing at all.
                r.send_content_length = false;
                if (c.head_tells) r.headers.emplace_back("Content-Length", "3000");
            } else if (req.header("Range") == "bytes=0-0" && c.first_byte_tells) {
                r = HttpResponse::text(206, body.substr(0, 1));
                // One byte is sent, but the part after the slash gives the total, 3000. The
                // downloader has to take that number and not the length of this body.
                r.headers.emplace_back("Content-Range", "bytes 0-0/3000");
            }
            return r;
        });
        mvtest::TempDir tmp;
        // The 3500-byte case cannot be cut from a 3000-byte body, so 500 plus signs are added.
        // This file is longer than the server's and must still be kept as it is.
        const std::string local = c.local <= body.size() ? body.substr(0, c.local) : body + std::string(500, '+');
        const fs::path file = tmp.write("f.bin", local);
        std::string expected = c.error;
        // The port is known only once the server runs, so the placeholder, 5 characters long, is
        // filled in here. Cases that expect success contain none and stay empty.
        if (const size_t at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, server.url("/f"));
        EXPECT_EQ(run(server.url("/f"), file, true), expected);
        EXPECT_EQ(mvtest::read_file(file), local);
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f.bin"});
        // The "already downloaded" line must appear exactly when the expected error is empty, so
        // it is checked in both directions.
        EXPECT_EQ(log.has("INFO", kTarget, "File already downloaded"), expected.empty());
        if (!expected.empty()) {
            EXPECT_TRUE(log.has("ERROR", kTarget, "Error downloading file: " + expected));
        }
        const auto requests = server.requests();
        // An ASSERT and not an EXPECT, because the lines below index the first two requests and
        // would read out of bounds if fewer had arrived.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(c.local) + "-");
        EXPECT_EQ(requests[1].method, "HEAD");
        // The HEAD request must go out without a Range, so that the length it reports is that of
        // the whole resource.
        EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    }
}

// The limit is inclusive: 4000 bytes pass and 4001 are refused. It holds whether the size is
// announced in advance or only becomes clear while chunks arrive.
TEST(Download, ABodyOverTheClientsLimitIsRefused) {
    struct Case {
        const char* name;
        size_t size;
        bool chunked;  // no Content-Length: refused while the body arrives
        bool refused;
    };
    const std::vector<Case> cases = {
        {"announced", 4001, false, true},
        {"streamed", 300000, true, true},
        {"at the limit", 4000, false, false},
        {"streamed at the limit", 4000, true, false},
    };
    download::Client client;
    client.max_bytes = 4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        HttpResponse r = HttpResponse::text(200, pattern(c.size));
        r.chunked = c.chunked;
        server.set("/f", r);
        mvtest::TempDir tmp;
        const fs::path out = tmp.write("out.bin", "earlier");
        const std::string error = run(server.url("/f"), out, false, std::nullopt, client);
        if (c.refused) {
            // Both ways of noticing the excess give the same text, so a caller cannot tell from it
            // whether part of the body had already been received.
            EXPECT_EQ(error, "The download is larger than the limit of 4000 bytes. URL: " + server.url("/f"));
            EXPECT_EQ(mvtest::read_file(out), "earlier");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(mvtest::read_file(out), pattern(c.size));
        }
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out.bin"});
    }
}

TEST(Download, ResumeAgainstAServerThatIgnoresRangeStoresTheResourceOnce) {
    const std::string body = pattern(4000);
    HttpServer server;
    server.set("/f", HttpResponse::text(200, body));  // Range ignored: 200 and everything
    mvtest::TempDir tmp;
    const fs::path part = tmp.write("part.bin", body.substr(0, 1000));
    // The server answers "bytes=1000-" with 200 and all 4000 bytes. Appending them to the 1000
    // present would give 5000, so a 200 has to replace the content, and only a 206 may extend it.
    ASSERT_EQ(run(server.url("/f"), part, true), "");
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");
    EXPECT_EQ(mvtest::read_file(part), body);
}

TEST(Download, ResumeRefusesA206ThatStartsElsewhere) {
    const std::string body = pattern(4000);
    HttpServer server;
    // The answer agrees with itself: 3990 bytes, labelled 10-3999 of 4000. But the request asked
    // for offset 1000, and appending this body would repeat bytes 10 to 999.
    HttpResponse wrong = HttpResponse::text(206, body.substr(10));
    wrong.headers.emplace_back("Content-Range", "bytes 10-3999/4000");
    server.set("/f", wrong);
    mvtest::TempDir tmp;
    const fs::path part = tmp.write("part.bin", body.substr(0, 1000));
    const std::string error = run(server.url("/f"), part, true);
    EXPECT_NE(error.find("Unexpected Content-Range"), std::string::npos) << error;
    // The check has to come before the first write. A resumed transfer works on the file itself,
    // so an early write could not be taken back by dropping a temporary file.
    EXPECT_EQ(mvtest::read_file(part), body.substr(0, 1000));
}

// Shows how resume differs from a plain transfer: after a break the received bytes stay at the
// output path, and the next call continues from them.
TEST(Download, ResumeAfterACutKeepsThePrefixAndCompletesLater) {
    const std::string body = pattern(300000);
    HttpServer server;
    HttpResponse cut = HttpResponse::text(200, body);
    cut.honour_range = true;
    cut.cut_after = 120000;
    server.set("/cut", cut);
    HttpResponse whole = HttpResponse::text(200, body);
    whole.honour_range = true;
    server.set("/whole", whole);
    mvtest::TempDir tmp;
    const fs::path file = tmp.path() / "f.bin";
    EXPECT_NE(run(server.url("/cut"), file, true), "");
    const std::string prefix = mvtest::read_file(file);
    EXPECT_GT(prefix.size(), 0u);
    // The exact size is left open, since not everything the server sent before the cut has to
    // reach the file. From 1 to 120000 bytes is accepted, provided they match the start of the
    // body.
    EXPECT_LE(prefix.size(), 120000u);
    EXPECT_EQ(prefix, body.substr(0, prefix.size()));
    ASSERT_EQ(run(server.url("/whole"), file, true), "");
    // The offset must come from the size actually stored, not from the 120000 bytes sent. If 65536
    // bytes were kept, the request would have to say "bytes=65536-".
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(prefix.size()) + "-");
    EXPECT_EQ(mvtest::read_file(file), body);
}

TEST(Download, ExtraHeadersAreCheckedThenSent) {
    HttpServer server;
    server.set("/f", HttpResponse::text(200, "ok"));
    mvtest::TempDir tmp;
    const fs::path out = tmp.path() / "out.txt";

    // Tabs, empty values and bytes above 0x7f are legal in a value and must arrive unchanged. The
    // checks on the recorded request below compare them byte for byte.
    ASSERT_EQ(run(server.url("/f"), out, false, download::HeaderMap{{"X-Token", "abc\tdef"}, {"X-Empty", ""},
                                                                   {"X-High", "caf\xc3\xa9"}}),
              "");
    const auto req = server.requests().back();
    EXPECT_EQ(req.header("X-Token"), "abc\tdef");
    // An empty string means that the header was sent with no value. A header that was not sent
    // gives nullopt, as in the Accept-Encoding check.
    EXPECT_EQ(req.header("X-Empty"), "");
    EXPECT_EQ(req.header("X-High"), "caf\xc3\xa9");
    // The body is stored as sent: nothing asks for, or undoes, a content coding.
    EXPECT_EQ(req.header("Accept-Encoding"), std::nullopt);

    struct Case {
        download::HeaderMap headers;
        const char* error;
    };
    // Names fail when they are empty or contain a space or colon; values fail on line breaks, NUL
    // and DEL. A line break let through would end the header and start another. The NUL case
    // passes its length, 8, because a plain literal would stop at the zero byte.
    const std::vector<Case> bad = {
        {{{"a b", "x"}}, "invalid HTTP header name"},
        {{{"", "x"}}, "invalid HTTP header name"},
        {{{"X:Y", "x"}}, "invalid HTTP header name"},
        {{{"X-Ok", "line\r\nInjected: yes"}}, "failed to parse header value"},
        {{{"X-Ok", std::string("nul\0byte", 8)}}, "failed to parse header value"},
        {{{"X-Ok", "del\x7f"}}, "failed to parse header value"},
    };
    // The count is taken before the loop and compared after it, which proves that invalid headers
    // are rejected before a request goes out.
    const size_t before = server.requests().size();
    const fs::path kept = tmp.write("kept.txt", "earlier");
    for (const auto& c : bad) {
        EXPECT_EQ(run(server.url("/f"), kept, false, c.headers), c.error);
        EXPECT_EQ(mvtest::read_file(kept), "earlier");
    }
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"kept.txt", "out.txt"}));
}

TEST(Download, StoresACodedBodyAsSent) {
    HttpServer server;
    // The length is given because the fourth byte is zero and would end a plain literal. The label
    // says gzip, yet all 7 bytes must be stored untouched.
    HttpResponse gz = HttpResponse::text(200, std::string("\x1f\x8b\x08\x00raw", 7));
    gz.headers.emplace_back("Content-Encoding", "gzip");
    server.set("/f", gz);
    mvtest::TempDir tmp;
    ASSERT_EQ(run(server.url("/f"), tmp.path() / "f.gz"), "");
    EXPECT_EQ(mvtest::read_file(tmp.path() / "f.gz"), std::string("\x1f\x8b\x08\x00raw", 7));
}

TEST(Download, FollowsAtMostTenRedirectsOverHttpOnly) {
    HttpServer server;
    // Builds a chain from /r0 to /r11, alternating 301 and 302. Starting at /r1 takes ten
    // redirects to reach the text and starting at /r0 takes eleven, so one chain tests both sides
    // of the limit.
    for (int i = 0; i < 11; ++i)
        server.set("/r" + std::to_string(i), HttpResponse::redirect(i % 2 ? 302 : 301, "/r" + std::to_string(i + 1)));
    server.set("/r11", HttpResponse::text(200, "arrived"));
    // A redirect is the second way to reach another scheme, besides the URL passed in. The target
    // has to be checked as well, or a server could make the downloader read a local file.
    server.set("/to-file", HttpResponse::redirect(302, "file:///etc/hostname"));
    mvtest::TempDir tmp;
    const fs::path out = tmp.path() / "out.txt";

    ASSERT_EQ(run(server.url("/r1"), out), "");  // ten redirects
    EXPECT_EQ(mvtest::read_file(out), "arrived");

    const fs::path kept = tmp.write("kept.txt", "earlier");
    std::string error = run(server.url("/r0"), kept);  // eleven
    EXPECT_NE(error.find("redirects"), std::string::npos) << error;
    EXPECT_EQ(mvtest::read_file(kept), "earlier");

    error = run(server.url("/to-file"), kept);
    EXPECT_NE(error, "");
    EXPECT_EQ(mvtest::read_file(kept), "earlier");
}

// An origin is scheme, host and port together, so a different port on the same host counts as
// foreign. The decision is made anew at each hop: a chain that returns to the first origin carries
// the headers again.
TEST(Download, TheCallersHeadersGoOnlyToTheirOrigin) {
    HttpServer server;
    HttpServer same_host_other_port;
    HttpServer other_host("127.0.0.2");
    server.set("/same", HttpResponse::redirect(302, "/ok"));
    server.set("/ok", HttpResponse::text(200, "ok"));
    server.set("/port", HttpResponse::redirect(301, same_host_other_port.url("/ok")));
    server.set("/host", HttpResponse::redirect(307, other_host.url("/back")));
    same_host_other_port.set("/ok", HttpResponse::text(200, "ok"));
    // Back to the first origin: the headers are its own again.
    other_host.set("/back", HttpResponse::redirect(302, server.url("/ok")));
    mvtest::TempDir tmp;
    const download::HeaderMap headers{{"X-Api-Key", "k"}, {"Authorization", "Bearer t"}};
    struct Case {
        const char* start;
        std::vector<std::string> with_key;  // the requests (server:target) that carried the headers, in order
    };
    const Case cases[] = {
        {"/same", {"first /same: yes", "first /ok: yes"}},
        {"/port", {"first /port: yes", "port /ok: no"}},
        {"/host", {"first /host: yes", "other /back: no", "first /ok: yes"}},
    };
    // The servers live through all three cases and keep their full request lists. These counters
    // mark how much earlier cases have used up, so that each round looks only at its own requests.
    std::size_t seen_first = 0, seen_port = 0, seen_other = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(run(server.url(c.start), tmp.path() / "out.txt", false, headers), "");
        EXPECT_EQ(mvtest::read_file(tmp.path() / "out.txt"), "ok");
        std::vector<std::pair<std::string, mvtest::HttpRequest>> requests;
        auto take = [&](const char* name, const HttpServer& s, std::size_t& seen) {
            const auto all = s.requests();
            for (std::size_t i = seen; i < all.size(); ++i) requests.emplace_back(name, all[i]);
            seen = all.size();
        };
        take("first", server, seen_first);
        take("port", same_host_other_port, seen_port);
        take("other", other_host, seen_other);
        std::vector<std::string> got;
        for (const auto& [name, r] : requests) {
            const bool key = r.header("X-Api-Key") == std::optional<std::string>("k");
            const bool auth = r.header("Authorization") == std::optional<std::string>("Bearer t");
            // "partly" appears in no expected list, so sending one of the two headers without the
            // other fails the test.
            got.push_back(name + " " + r.target + ": " + (key && auth ? "yes" : !key && !auth ? "no" : "partly"));
        }
        std::vector<std::string> want = c.with_key;
        // The requests were gathered server by server and not in the order they were made. Sorting
        // both lists therefore compares which requests were sent and with what headers, not their
        // sequence.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(Download, RefusesOtherSchemesAndBadUrls) {
    mvtest::TempDir tmp;
    const fs::path kept = tmp.write("kept.txt", "earlier");
    // Covers two well-formed URLs with other schemes, an empty string and text that is no URL.
    // Each must fail without touching the file.
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "", "not a url"}) {
        EXPECT_NE(run(url, kept), "") << url;
        EXPECT_EQ(mvtest::read_file(kept), "earlier") << url;
    }
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"kept.txt"});
}

TEST(Download, ConnectionRefusedKeepsTheEarlierFile) {
    uint16_t port;
    {
        HttpServer gone;
        // The port is read while the server exists and used after the block has destroyed it,
        // which gives an address where a connection should be refused.
        port = gone.port();
    }
    mvtest::TempDir tmp;
    const fs::path kept = tmp.write("kept.txt", "earlier");
    EXPECT_NE(run("http://127.0.0.1:" + std::to_string(port) + "/f", kept), "");
    EXPECT_EQ(mvtest::read_file(kept), "earlier");
}

TEST(Download, HttpsChecksTheCertificate) {
    const mvtest::TlsCredentials creds = mvtest::make_test_certificates();
    HttpServer server(creds);
    server.set("/f", HttpResponse::text(200, "secret"));
    mvtest::TempDir tmp;
    const fs::path ca = tmp.write("ca.pem", creds.ca_pem);
    const fs::path out = tmp.path() / "out.txt";

    // The system's authorities do not know the test's one: refused.
    std::string error = run(server.url("/f"), out);
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    // The handshake fails before there is a body, and no empty file may be left at the output
    // path.
    EXPECT_FALSE(fs::exists(out));

    download::Client trusting;
    // Names the test's own authority for this client alone. The same server and URL that were
    // refused above are now accepted.
    trusting.ca_file = ca.string();
    ASSERT_EQ(run(server.url("/f"), out, false, std::nullopt, trusting), "");
    EXPECT_EQ(mvtest::read_file(out), "secret");

    // The certificate names 127.0.0.1 and localhost only.
    HttpServer other(mvtest::make_test_certificates());
    other.set("/f", HttpResponse::text(200, "x"));
    // This server was given a second set of credentials, while the client still holds the
    // authority file of the first. The transfer has to fail and leave "secret" in place.
    error = run(other.url("/f"), out, false, std::nullopt, trusting);
    EXPECT_NE(error, "");
    EXPECT_EQ(mvtest::read_file(out), "secret");
}

TEST(Download, FileSystemErrors) {
    mvtest::LogCapture log;
    HttpServer server;
    server.set("/f", HttpResponse::text(200, "x"));
    mvtest::TempDir tmp;
    tmp.write("plain", "a file");

    // A parent beneath a regular file cannot be made.
    const std::string error = run(server.url("/f"), tmp.path() / "plain" / "sub" / "out.txt");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
    // system's reason follows it and is checked separately.
    EXPECT_EQ(error.rfind("Failed to create parent directory: ", 0), 0u) << error;
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    EXPECT_TRUE(log.has("ERROR", kTarget, error));

    // A folder at the output path is never replaced.
    tmp.mkdir("folder/inner");
    // 21 is the Linux error number for "Is a directory". The text is the same with and without
    // resume, although the two modes write their output differently.
    EXPECT_EQ(run(server.url("/f"), tmp.path() / "folder"), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "folder" / "inner"));
    EXPECT_EQ(run(server.url("/f"), tmp.path() / "folder", true), "Is a directory (os error 21)");
    // The three failures above are found before the server is contacted, so a bad output path
    // costs no request.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(Download, StatusWithReason) {
    EXPECT_EQ(download::status_with_reason(404), "404 Not Found");
    EXPECT_EQ(download::status_with_reason(416), "416 Range Not Satisfiable");
    // This reason is spelled without a hyphen, and error texts are built from these strings. 299
    // has no reason phrase and gives the number alone.
    EXPECT_EQ(download::status_with_reason(203), "203 Non Authoritative Information");
    EXPECT_EQ(download::status_with_reason(299), "299");
}

}  // namespace
