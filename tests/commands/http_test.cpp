#include "commands/command_router.h"
#include "commands/http_cmd.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::commands::command_router::route;
using mvtest::HttpResponse;
using mvtest::HttpServer;

std::string error_of(const Json& params) {
    try {
        route("http.download_file", params);
        return "";
    } catch (const dalvern::Error& e) {
        return e.what();
    }
}

TEST(HttpDownloadFile, AnswersTheOutputPath) {
    HttpServer server;
    server.set("/f", HttpResponse::text(200, "body"));
    mvtest::TempDir tmp;
    for (const char* key : {"output_file", "output_path"}) {
        const std::string out = (tmp.path() / key / "out.txt").string();
        const auto result = route("http.download_file", {{"url", server.url("/f")}, {key, out}});
        EXPECT_EQ(result.to_json(), Json({{"status", "ok"},
                                          {"message", "File downloaded successfully"},
                                          {"content", out},
                                          {"output_paths", {out}}}));
        EXPECT_EQ(mvtest::read_file(out), "body");
    }
}

TEST(HttpDownloadFile, ParameterErrors) {
    struct Case {
        Json params;
        const char* error;
    };
    const std::vector<Case> cases = {
        {Json::object(), "`url` is required"},
        {{{"url", 5}}, "`url` is required"},  // also before the missing output path
        {{{"url", nullptr}, {"output_file", "x"}}, "`url` is required"},
        {Json::array({"http://x"}), "`url` is required"},
        {{{"url", "http://127.0.0.1:9/"}}, "Missing parameter: output_file"},
        {{{"url", "http://127.0.0.1:9/"}, {"output_file", ""}}, "Missing value for parameter: output_file"},
        {{{"url", "http://127.0.0.1:9/"}, {"output_file", 3}}, "Invalid parameter: output_file"},
        {{{"url", "http://127.0.0.1:9/"}, {"output_file", nullptr}, {"output_path", 3}},
         "Invalid parameter: output_path"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.error) << c.params;
}

TEST(HttpDownloadFile, ResumeOnlyForTheBooleanTrue) {
    HttpServer server;
    HttpResponse ranged = HttpResponse::text(200, "0123456789");
    ranged.honour_range = true;
    server.set("/f", ranged);
    mvtest::TempDir tmp;
    struct Case {
        Json resume;
        std::optional<std::string> range;
    };
    const std::vector<Case> cases = {
        {true, "bytes=4-"}, {"true", std::nullopt}, {1, std::nullopt}, {false, std::nullopt}, {nullptr, std::nullopt}};
    for (const auto& c : cases) {
        const fs::path out = tmp.write("f.txt", "0123");
        route("http.download_file", {{"url", server.url("/f")}, {"output_file", out.string()}, {"resume", c.resume}});
        EXPECT_EQ(server.requests().back().header("Range"), c.range) << c.resume;
        EXPECT_EQ(mvtest::read_file(out), "0123456789") << c.resume;
    }
}

TEST(HttpDownloadFile, HeadersFromAnObjectOnly) {
    HttpServer server;
    server.set("/f", HttpResponse::text(200, "x"));
    mvtest::TempDir tmp;
    const std::string out = (tmp.path() / "f").string();

    route("http.download_file", {{"url", server.url("/f")},
                                 {"output_file", out},
                                 {"headers", {{"X-Text", "v"}, {"X-Number", 5}, {"X-Null", nullptr}}}});
    auto req = server.requests().back();
    EXPECT_EQ(req.header("X-Text"), "v");
    EXPECT_EQ(req.header("X-Number"), "");
    EXPECT_EQ(req.header("X-Null"), "");

    route("http.download_file", {{"url", server.url("/f")}, {"output_file", out}, {"headers", "X-Text: v"}});
    EXPECT_EQ(server.requests().back().header("X-Text"), std::nullopt);

    // A bad name fails before any request is sent; the earlier file stays.
    const size_t before = server.requests().size();
    EXPECT_EQ(error_of({{"url", server.url("/f")}, {"output_file", out}, {"headers", {{"bad name", "v"}}}}),
              "invalid HTTP header name");
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(mvtest::read_file(out), "x");
}

TEST(HttpDownloadFile, StatusErrorsAreErrorsNotResults) {
    HttpServer server;
    server.set("/gone", HttpResponse::text(404, "gone"));
    mvtest::TempDir tmp;
    const fs::path out = tmp.write("f.txt", "earlier");
    EXPECT_EQ(error_of({{"url", server.url("/gone")}, {"output_file", out.string()}}),
              "404 Not Found. URL: " + server.url("/gone"));
    EXPECT_EQ(mvtest::read_file(out), "earlier");
}

// Secrets in a URL, in the headers and in the server's answers never reach the
// log (at trace level, the file and the copy on standard error) or the error
// text the UI shows; the caller's headers go only to the host they were given
// for. Run through the harness exactly as the UI calls the command.
TEST(HttpDownloadFile, NoSecretInTheLogOrTheErrorTextAndHeadersStayWithTheirHost) {
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    HttpServer server;
    HttpServer other_host("127.0.0.2");
    const std::string port = std::to_string(server.port());
    server.set("/ok", HttpResponse::text(200, "ok"));
    HttpResponse with_cookie = HttpResponse::text(200, "ok");
    with_cookie.headers.emplace_back("Set-Cookie", "sid=cookD4; HttpOnly");
    server.set("/cookie", with_cookie);
    server.set("/redir?token=tokE5", HttpResponse::redirect(302, other_host.url("/landing?token=tokF5#fragF5")));
    other_host.set("/landing?token=tokF5", HttpResponse::text(200, "landed"));

    struct Case {
        const char* what;
        std::string url;
        Json headers;
        std::vector<std::string> secrets;
        std::string error;  // "" when the download succeeds
    };
    const std::vector<Case> cases = {
        {"a URL without a scheme", "usrA1:pwdA1@127.0.0.1:" + port + "/missing?token=tokA1", nullptr,
         {"usrA1", "pwdA1", "tokA1"}, "404 Not Found. URL: ***@127.0.0.1:" + port + "/missing?***"},
        {"a password holding | \" and \\", "http://usrB2:Qw9|Rt\"Yu\\Io7@127.0.0.1:" + port + "/missing?token=tokB2",
         nullptr, {"usrB2", "Qw9", "Io7", "tokB2"}, "404 Not Found. URL: http://***@127.0.0.1:" + port + "/missing?***"},
        {"a fragment", server.url("/ok#fragC3"), nullptr, {"fragC3"}, ""},
        {"a cookie the server sets", server.url("/cookie"), nullptr, {"cookD4"}, ""},
        {"a redirect to another host", server.url("/redir?token=tokE5"),
         {{"X-Api-Key", "keyE5"}, {"Authorization", "Bearer authE5"}}, {"tokE5", "tokF5", "fragF5", "keyE5", "authE5"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mvtest::TempDir tmp;
        mvtest::ScopedEnv data("XDG_DATA_HOME", tmp.str());
        mvtest::ScopedEnv level("MERROWVANE_LOG", "trace");
        Json params{{"url", c.url}, {"output_file", (tmp.path() / "out.bin").string()}};
        if (!c.headers.is_null()) params["headers"] = c.headers;
        const auto out = dalvern::thelib::shell::run_program(
            harness.string(), {"action_call", "http.download_file", dalvern::thelib::json::to_string(params)},
            std::chrono::seconds(60));
        std::string log;
        for (const auto& f : fs::directory_iterator(tmp.path() / "Merrowvane" / "logs")) log += mvtest::read_file(f);
        ASSERT_NE(log.find("Downloading file from"), std::string::npos) << log;
        if (c.error.empty()) {
            EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
        } else {
            EXPECT_EQ(out.exit_code, 1);
            // The rejection, as the UI gets it, is the last line.
            EXPECT_TRUE(out.stderr_text.ends_with(c.error + "\n")) << out.stderr_text;
        }
        for (const auto& secret : c.secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
            EXPECT_EQ((out.stdout_text + out.stderr_text).find(secret), std::string::npos) << secret;
        }
    }

    // The key went to the host it was given for, and not on to the other one.
    const auto first = server.requests();
    const auto it = std::find_if(first.begin(), first.end(), [](const auto& r) { return r.target == "/redir?token=tokE5"; });
    ASSERT_NE(it, first.end());
    EXPECT_EQ(it->header("X-Api-Key").value_or(""), "keyE5");
    const auto landed = other_host.requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_FALSE(landed[0].header("X-Api-Key").has_value());
    EXPECT_FALSE(landed[0].header("Authorization").has_value());
}

}  // namespace
