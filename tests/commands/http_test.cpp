#include "commands/command_router.h"
#include "commands/http_cmd.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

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

}  // namespace
