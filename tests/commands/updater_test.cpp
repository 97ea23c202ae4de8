#include "commands/command_router.h"
#include "commands/updater_cmd.h"
#include "support/http_server.h"
#include "support/minisign_signer.h"
#include "support/net_support.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/release/release_server.h"
#include "thelib/unprivileged.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::commands::command_router::route;
using mvtest::HttpRequest;
using mvtest::HttpResponse;
using mvtest::HttpServer;
namespace updater = dalvern::commands::updater_cmd;
namespace release_server = dalvern::thelib::release_server;

constexpr const char* kTarget = "dalvern::commands::updater_cmd";

// ---------------------------------------------------------------------------
// A zip writer for the packs of these tests: stored entries only.

void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// Entries in order; a name ending in "/" is a folder.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    for (const auto& [name, data] : entries) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const uint32_t offset = static_cast<uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0x0800);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<uint32_t>(data.size()));
        put32(out, static_cast<uint32_t>(data.size()));
        put16(out, static_cast<uint32_t>(name.size()));
        put16(out, 0);
        out += name;
        out += data;

        put32(central, 0x02014b50);
        put16(central, 0x031e);
        put16(central, 20);
        put16(central, 0x0800);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(data.size()));
        put32(central, static_cast<uint32_t>(data.size()));
        put16(central, static_cast<uint32_t>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, name.back() == '/' ? 0x41ed0010u : 0x81a40000u);
        put32(central, offset);
        central += name;
    }
    const uint32_t cd_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// A pack: <top>/version.txt and one document.
std::string make_pack(const std::string& top, const std::string& version_text) {
    return make_zip({{top + "/", ""},
                     {top + "/version.txt", version_text},
                     {top + "/files/hello/config.json", R"({"hello": true})"}});
}

// Every file below `dir` with its content, to show that nothing changed.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_directory() ? "<dir>" : mvtest::read_file(e.path());
    }
    return out;
}

struct Kind {
    const char* pack;     // folder in the data dir and in the zip
    const char* command;  // router name
    const char* success;
};
const Kind kFunctions{"functions", "updater.update_functions", "Functions updated"};
const Kind kI18n{"i18n", "updater.update_i18n", "I18N translations updated"};

// A data directory, a release server on loopback and a signing key that the
// updater trusts, for the length of a test.
class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest()
        : server_env_(release_server::kBaseUrlVariable, server.base_url()),
          key_env_(release_server::kUpdatePublicKeyVariable, key.public_key()) {}
    ~UpdaterTest() override { updater::set_pack_unzip_limits_for_testing(std::nullopt); }

    std::string manifest_path(const Kind& kind) const { return std::string("/res/") + kind.pack + "/for-app-v0.7.json"; }

    // Publishes a manifest offering `version` and, when given, the pack at
    // /packs/<pack>.zip with its signature.
    void publish(const Kind& kind, const std::string& version, const std::optional<std::string>& zip,
                 const std::optional<std::string>& signature = std::nullopt) {
        const std::string zip_path = std::string("/packs/") + kind.pack + ".zip";
        server.set(manifest_path(kind),
                   HttpResponse::text(200, dalvern::thelib::json::to_string(
                                               Json{{"version", version}, {"url", server.url(zip_path)}})));
        if (zip) {
            server.set(zip_path, HttpResponse::text(200, *zip));
            server.set(zip_path + ".minisig", HttpResponse::text(200, signature ? *signature : key.sign(*zip)));
        }
    }

    // Installs a pack in the data directory with a marker file.
    fs::path install(const Kind& kind, const std::string& version_text) {
        const fs::path dir = home.pack_dir(kind.pack);
        fs::create_directories(dir);
        home.home().write(fs::relative(dir / "version.txt", home.home().path()).string(), version_text);
        home.home().write(fs::relative(dir / "old.txt", home.home().path()).string(), "old pack");
        return dir;
    }

    std::string error_of(const Kind& kind) {
        try {
            route(kind.command, Json::object());
            return "";
        } catch (const dalvern::Error& e) {
            return e.what();
        }
    }

    std::vector<std::string> download_names() const {
        std::vector<std::string> names;
        if (!fs::exists(home.downloads())) return names;
        for (const auto& e : fs::directory_iterator(home.downloads())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    mvtest::DataHome home;
    mvtest::LogCapture log;
    HttpServer server;
    mvtest::MinisignKey key;

private:
    mvtest::ScopedEnv server_env_;
    mvtest::ScopedEnv key_env_;
};

// ---------------------------------------------------------------------------

TEST_F(UpdaterTest, InstallsANewerSignedPack) {
    for (const Kind* kind : {&kFunctions, &kI18n}) {
        const fs::path dir = install(*kind, "0.9.9\n");
        publish(*kind, "0.10.0", make_pack(kind->pack, "0.10.0\n"));
        const auto result = route(kind->command, Json::object());
        EXPECT_EQ(result.to_json(),
                  Json({{"status", "ok"}, {"message", kind->success}, {"content", "0.10.0"}, {"output_paths", Json::array()}}))
            << kind->pack;
        EXPECT_EQ(tree(dir), (std::map<std::string, std::string>{{"files", "<dir>"},
                                                                  {"files/hello", "<dir>"},
                                                                  {"files/hello/config.json", R"({"hello": true})"},
                                                                  {"version.txt", "0.10.0\n"}}))
            << kind->pack;
        // Only the manifests stay in the downloads folder.
        const std::vector<std::string> expected =
            kind == &kFunctions ? std::vector<std::string>{"latest-functions.json"}
                                : std::vector<std::string>{"latest-functions.json", "latest-i18n.json"};
        EXPECT_EQ(download_names(), expected);
        EXPECT_TRUE(log.has("INFO", kTarget,
                            std::string("check ") + kind->pack + " from: " + server.url(manifest_path(*kind))));
        EXPECT_TRUE(log.has("INFO", kTarget, std::string("Update the ") + kind->pack + " to version: 0.10.0"));
    }
    EXPECT_TRUE(log.has("INFO", kTarget, "found remote version: 0.10.0"));
    EXPECT_EQ(log.text().find("found remote version: 0.10.0"), log.text().rfind("found remote version: 0.10.0"));
}

TEST_F(UpdaterTest, InstallsWhenNoPackIsThereYet) {
    publish(kFunctions, "1.0.0", make_pack("functions", "1.0.0"));
    EXPECT_EQ(route("updater.update_functions", Json::object()).content, "1.0.0");
    EXPECT_EQ(mvtest::read_file(home.pack_dir("functions") / "version.txt"), "1.0.0");
}

TEST_F(UpdaterTest, SameOrOlderVersionIsIgnored) {
    struct Case {
        std::optional<std::string> installed;  // version.txt text; nullopt: no pack
        Json offered;                          // the manifest's "version"
        std::string content;
    };
    const std::vector<Case> cases = {
        {"1.2\n", "1.2", "1.2"},     {"1.2.0", "1.2", "1.2.0"},  {"0.10.0", "0.9.9", "0.10.0"},
        {"9", "10", "9"},            {std::nullopt, "0", "0"},   {std::nullopt, 5, "0"},
        {" 2.0.0 \u3000", "2.0.0", "2.0.0"},
    };
    for (const auto& c : cases) {
        fs::remove_all(home.pack_dir("functions"));
        if (c.installed) install(kFunctions, *c.installed);
        server.set(manifest_path(kFunctions),
                   HttpResponse::text(200, dalvern::thelib::json::to_string(Json{{"version", c.offered}})));
        const size_t before = server.requests().size();
        const auto result = route("updater.update_functions", Json::object());
        EXPECT_EQ(result.status, "ignored") << c.offered;
        EXPECT_EQ(result.message, "It's already the latest version");
        EXPECT_EQ(result.content, c.content);
        EXPECT_TRUE(log.has("INFO", kTarget, "It's already the latest version: " + c.content));
        EXPECT_EQ(server.requests().size(), before + 1);  // the manifest only
    }
}

TEST_F(UpdaterTest, NewerComparesVersionsThenBytes) {
    struct Case {
        const char* offered;
        const char* installed;
        bool newer;
    };
    const Case cases[] = {
        {"0.10.0", "0.9.9", true}, {"2.0", "1.9", true},   {"1.2", "1.2.0", false}, {"1.2.1", "1.2", true},
        {"v1.3.0", "1.2.9", true}, {"10", "9", false},     {"0", "", true},         {"b", "a", true},
        {"1.2\n", "1.2", false},   {"1.0.0", "0", true},  {"0", "0", false},        {"1.9.0", "1.10.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::is_newer_version(c.offered, c.installed), c.newer) << c.offered << " vs " << c.installed;
}

TEST_F(UpdaterTest, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(updater::trim_unicode_whitespace(" \t1.2\r\n"), "1.2");
    EXPECT_EQ(updater::trim_unicode_whitespace("\u00a0\u2003 1.2 \u3000\u0085"), "1.2");
    EXPECT_EQ(updater::trim_unicode_whitespace("1 .2"), "1 .2");
    EXPECT_EQ(updater::trim_unicode_whitespace("\xff 1.2 \xff"), "\xff 1.2 \xff");
    EXPECT_EQ(updater::trim_unicode_whitespace("   "), "");
}

TEST_F(UpdaterTest, RefusesUnsignedOrBadlySignedPacks) {
    const std::string zip = make_pack("functions", "2.0.0");
    mvtest::MinisignKey stranger;
    std::string forged_comment = key.sign(zip, true, "timestamp:1\tfile:functions.zip");
    forged_comment.replace(forged_comment.find("functions.zip"), 4, "FUNC");
    struct Case {
        const char* name;
        std::optional<std::string> signature;  // nullopt: no signature file on the server
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"unsigned", std::nullopt, "Failed to download the signature of the functions.zip: 404 Not Found. URL: "},
        {"another key", stranger.sign(zip),
         "Failed to verify the signature of the functions.zip: The signature was made with key "},
        {"other content", key.sign(zip + "x"),
         "Failed to verify the signature of the functions.zip: Signature verification failed"},
        {"legacy, other content", key.sign("other", false),
         "Failed to verify the signature of the functions.zip: Signature verification failed"},
        {"forged comment", forged_comment,
         "Failed to verify the signature of the functions.zip: Trusted comment verification failed"},
        {"garbage", std::string("hello\n"), "Failed to verify the signature of the functions.zip: Invalid signature file"},
    };
    const fs::path dir = install(kFunctions, "1.0.0");
    const auto before = tree(dir);
    for (const auto& c : cases) {
        publish(kFunctions, "2.0.0", zip, c.signature.value_or(""));
        if (!c.signature) server.set("/packs/functions.zip.minisig", HttpResponse::text(404, ""));
        const std::string error = error_of(kFunctions);
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
        EXPECT_TRUE(log.has("ERROR", kTarget, error)) << c.name;
        EXPECT_EQ(tree(dir), before) << c.name;
        EXPECT_EQ(download_names(), std::vector<std::string>{"latest-functions.json"}) << c.name;
    }
    // A signed pack also verifies against a key given as a whole key file.
    mvtest::ScopedEnv whole_file(release_server::kUpdatePublicKeyVariable, key.public_key_file());
    publish(kFunctions, "2.0.0", zip);
    EXPECT_EQ(error_of(kFunctions), "");
}

TEST_F(UpdaterTest, AnInvalidPublicKeySettingRefusesEverything) {
    mvtest::ScopedEnv bad_key(release_server::kUpdatePublicKeyVariable, "not a key");
    const fs::path dir = install(kI18n, "1.0.0");
    publish(kI18n, "2.0.0", make_pack("i18n", "2.0.0"));
    EXPECT_EQ(error_of(kI18n), "Failed to verify the signature of the i18n.zip: Invalid public key");
    EXPECT_EQ(mvtest::read_file(dir / "version.txt"), "1.0.0");
}

TEST_F(UpdaterTest, RefusesBrokenOrIncompletePacks) {
    struct Case {
        const char* name;
        std::string zip;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"not a zip", "this is not a zip archive", "Failed to read zip archive "},
        {"cut short", make_pack("functions", "2.0.0").substr(0, 60), "Failed to read zip archive "},
        {"other top folder", make_pack("i18n", "2.0.0"), "Invalid functions.zip, missing the functions folder"},
        {"no version", make_zip({{"functions/", ""}, {"functions/a.txt", "a"}}),
         "Invalid functions.zip, missing a readable functions/version.txt"},
        {"version is a folder", make_zip({{"functions/version.txt/", ""}}),
         "Invalid functions.zip, missing a readable functions/version.txt"},
        // An older pack signed in its day, offered again under a newer manifest.
        {"replayed older pack", make_pack("functions", "0.5.0"),
         "Refusing the functions.zip: its version 0.5.0 is not newer than the installed version 1.0.0"},
    };
    const fs::path dir = install(kFunctions, "1.0.0");
    const auto before = tree(dir);
    for (const auto& c : cases) {
        publish(kFunctions, "2.0.0", c.zip);
        const std::string error = error_of(kFunctions);
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(tree(dir), before) << c.name;
    }
    EXPECT_TRUE(log.has_part("ERROR", kTarget, "Failed to unzip the functions.zip: Failed to read zip archive "));
}

TEST_F(UpdaterTest, CapsWhatAPackMayUnpackTo) {
    const fs::path dir = install(kI18n, "1.0.0");
    const auto before = tree(dir);
    const std::string zip = make_zip({{"i18n/version.txt", "2.0.0"}, {"i18n/big.json", std::string(5000, ' ')}});
    publish(kI18n, "2.0.0", zip);

    dalvern::thelib::compress::UnzipLimits small_total;
    small_total.max_total_bytes = 4096;
    updater::set_pack_unzip_limits_for_testing(small_total);
    std::string error = error_of(kI18n);
    EXPECT_NE(error.find("more than the limit of 4096"), std::string::npos) << error;
    EXPECT_EQ(tree(dir), before);

    dalvern::thelib::compress::UnzipLimits few_entries;
    few_entries.max_entries = 1;
    updater::set_pack_unzip_limits_for_testing(few_entries);
    error = error_of(kI18n);
    EXPECT_NE(error.find("more than the limit of 1"), std::string::npos) << error;
    EXPECT_EQ(tree(dir), before);

    updater::set_pack_unzip_limits_for_testing(std::nullopt);
    EXPECT_EQ(updater::pack_unzip_limits().max_entries, 100000u);
    EXPECT_EQ(updater::pack_unzip_limits().max_total_bytes, uint64_t{2} << 30);
    EXPECT_EQ(error_of(kI18n), "");
}

TEST_F(UpdaterTest, NamesInAPackStayInsideTheStagingFolder) {
    const std::string zip = make_zip({{"functions/version.txt", "2.0.0"},
                                      {"../../../escaped.txt", "x"},
                                      {"functions/..\\..\\..\\..\\escaped2.txt", "x"}});
    publish(kFunctions, "2.0.0", zip);
    EXPECT_EQ(error_of(kFunctions), "");
    for (const fs::path& p : {home.home().path() / "escaped.txt", home.data_dir() / "escaped.txt",
                              home.downloads() / "escaped.txt", home.data_dir() / "escaped2.txt"})
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(mvtest::read_file(home.pack_dir("functions") / "version.txt"), "2.0.0");
}

TEST_F(UpdaterTest, ManifestProblems) {
    const fs::path dir = install(kFunctions, "1.0.0");
    const auto before = tree(dir);

    // A failed manifest download keeps the manifest of the last run.
    publish(kFunctions, "0.1.0", std::nullopt);
    EXPECT_EQ(route("updater.update_functions", Json::object()).status, "ignored");
    const std::string kept = mvtest::read_file(home.downloads() / "latest-functions.json");
    server.set(manifest_path(kFunctions), HttpResponse::text(404, "nothing"));
    EXPECT_EQ(error_of(kFunctions), "404 Not Found. URL: " + server.url(manifest_path(kFunctions)));
    EXPECT_EQ(mvtest::read_file(home.downloads() / "latest-functions.json"), kept);

    struct Case {
        std::string manifest;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{\"version\": ", "Failed to parse the data json: EOF while parsing a value at line 1 column 12"},
        {R"({"version": "2.0.0"})", "Invalid functions.json, missing url"},
        {R"({"version": "2.0.0", "url": 7})", "Invalid functions.json, missing url"},
        {R"({"version": "2.0.0", "url": "http://example.com/functions.zip"})",
         "Only https is allowed for the release server, or http to a loopback host: http://example.com/functions.zip"},
        {R"({"version": "2.0.0", "url": "file:///etc/passwd"})",
         "Only https is allowed for the release server, or http to a loopback host: file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        server.set(manifest_path(kFunctions), HttpResponse::text(200, c.manifest));
        EXPECT_EQ(error_of(kFunctions), c.error) << c.manifest;
        EXPECT_EQ(tree(dir), before);
    }
    server.set(manifest_path(kI18n), HttpResponse::text(200, R"({"version": "2.0.0"})"));
    EXPECT_EQ(error_of(kI18n), "Invalid i18n.json, missing url");

    // An empty installed version.txt is older than a manifest without a version ("0").
    install(kFunctions, "");
    server.set(manifest_path(kFunctions), HttpResponse::text(200, "{}"));
    EXPECT_EQ(error_of(kFunctions), "Invalid functions.json, missing url");
}

TEST_F(UpdaterTest, AnOversizedManifestIsRefusedQuickly) {
    const fs::path dir = install(kFunctions, "1.0.0");
    const auto before = tree(dir);
    publish(kFunctions, "0.1.0", std::nullopt);
    ASSERT_EQ(route("updater.update_functions", Json::object()).status, "ignored");
    const std::string kept = mvtest::read_file(home.downloads() / "latest-functions.json");

    // 2 MiB of a well-formed manifest, once with its length announced, once
    // streamed without one.
    const std::string big =
        R"({"version": "2.0.0", "url": ")" + server.url("/packs/functions.zip") + "\"" + std::string(2 << 20, ' ') + "}";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        HttpResponse r = HttpResponse::text(200, big);
        r.chunked = chunked;
        server.set(manifest_path(kFunctions), r);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(kFunctions),
                  "The download is larger than the limit of 1048576 bytes. URL: " + server.url(manifest_path(kFunctions)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(mvtest::read_file(home.downloads() / "latest-functions.json"), kept);
        EXPECT_EQ(download_names(), std::vector<std::string>{"latest-functions.json"});
        EXPECT_EQ(tree(dir), before);
    }
}

TEST_F(UpdaterTest, OneUpdateOfAPackAtATime) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Whatever happens below, the held request is let go before the server stops.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~Release() { now(); }
    } releaser{release};
    const std::string zip = make_pack("functions", "2.0.0");
    publish(kFunctions, "2.0.0", zip);
    server.set(manifest_path(kFunctions), mvtest::HttpHandler([&, released](const HttpRequest&) {
                   released.wait();
                   return HttpResponse::text(200, dalvern::thelib::json::to_string(Json{
                                                      {"version", "2.0.0"}, {"url", server.url("/packs/functions.zip")}}));
               }));
    server.set(manifest_path(kI18n), HttpResponse::text(404, ""));

    auto first = std::async(std::launch::async, [&] { return route("updater.update_functions", Json::object()); });
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(error_of(kFunctions), "An update of the functions pack is already running");
    // The other pack is not held up.
    EXPECT_EQ(error_of(kI18n), "404 Not Found. URL: " + server.url(manifest_path(kI18n)));
    releaser.now();
    EXPECT_EQ(first.get().content, "2.0.0");
    // Once done, the next one runs.
    EXPECT_EQ(route("updater.update_functions", Json::object()).status, "ignored");
}

TEST_F(UpdaterTest, CleanUpFailureAfterInstallIsAWarning) {
    // The old pack holds a folder its owner cannot empty; permission bits only
    // bind a user other than root, so the update runs as "nobody".
    const fs::path dir = install(kFunctions, "1.0.0");
    home.home().write(fs::relative(dir / "locked" / "file.txt", home.home().path()).string(), "x");
    // The i18n staging folder left by an earlier run cannot be emptied either.
    home.home().write("Merrowvane/downloads/i18n_new/locked/stale.txt", "stale");
    home.home().write("Merrowvane/downloads/functions_new/locked/stale.txt", "stale");
    publish(kFunctions, "2.0.0", make_pack("functions", "2.0.0"));
    publish(kI18n, "2.0.0", make_pack("i18n", "2.0.0"));
    if (::geteuid() == 0) {
        for (const auto& e : fs::recursive_directory_iterator(home.home().path()))
            if (::lchown(e.path().c_str(), 65534, 65534) != 0) FAIL() << "lchown";
        if (::chown(home.home().path().c_str(), 65534, 65534) != 0) FAIL() << "chown";
    }
    for (const fs::path& locked : {dir / "locked", home.downloads() / "i18n_new" / "locked",
                                   home.downloads() / "functions_new" / "locked"})
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);

    const std::string outcome = mvtest::run_unprivileged([&] {
        std::string out;
        // functions: its staging folder cannot be emptied, which ends the update.
        out += "functions: " + error_of(kFunctions) + "\n";
        fs::permissions(home.downloads() / "functions_new" / "locked", fs::perms::owner_all);
        // Now it installs, and the old pack cannot be removed afterwards.
        auto result = route("updater.update_functions", Json::object());
        out += "functions: " + result.status + " " + result.content.get<std::string>() + "\n";
        // i18n goes on in a fresh staging folder.
        result = route("updater.update_i18n", Json::object());
        out += "i18n: " + result.status + " " + result.content.get<std::string>() + "\n";
        return out;
    });
    EXPECT_EQ(outcome,
              "functions: Permission denied (os error 13)\n"
              "functions: ok 2.0.0\n"
              "i18n: ok 2.0.0\n");
    EXPECT_EQ(mvtest::read_file(home.pack_dir("functions") / "version.txt"), "2.0.0");
    EXPECT_EQ(mvtest::read_file(home.pack_dir("i18n") / "version.txt"), "2.0.0");
    EXPECT_TRUE(log.has_part("WARN", kTarget, "Failed to clean up \"" + home.downloads().string() + "/functions_new"));
    EXPECT_TRUE(log.has("ERROR", kTarget, "Failed to remove the existing unzipped directory: Permission denied (os error 13)"));
}

TEST(UpdaterSwap, ReplacesInOneStepOrRollsBack) {
    mvtest::TempDir tmp;
    for (bool exchange : {true, false}) {
        const fs::path target = tmp.path() / "pack";
        fs::remove_all(target);
        tmp.write("pack/old.txt", "old");
        tmp.write("staged/new.txt", "new");
        const fs::path replaced = updater::swap_in(tmp.path() / "staged", target, exchange);
        EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"new.txt", "new"}})) << exchange;
        EXPECT_EQ(tree(replaced), (std::map<std::string, std::string>{{"old.txt", "old"}})) << exchange;
        fs::remove_all(replaced);
    }

    // Nothing there yet: a plain rename, nothing replaced.
    tmp.write("staged/new.txt", "new");
    EXPECT_EQ(updater::swap_in(tmp.path() / "staged", tmp.path() / "fresh"), fs::path());
    EXPECT_EQ(mvtest::read_file(tmp.path() / "fresh" / "new.txt"), "new");

    // The new folder cannot be moved in: the old one stays where it was.
    mvtest::LogCapture log;
    for (bool exchange : {true, false}) {
        const fs::path missing = tmp.path() / "missing";
        try {
            updater::swap_in(missing, tmp.path() / "fresh", exchange);
            ADD_FAILURE();
        } catch (const dalvern::Error& e) {
            const std::string expected = "Failed to rename dir: from \"" + missing.string() + "\" to \"" +
                                         (tmp.path() / "fresh").string() +
                                         "\". Error: No such file or directory (os error 2, kind: not found)";
            EXPECT_EQ(e.what(), expected);
            EXPECT_TRUE(log.has("ERROR", kTarget, expected));
        }
        EXPECT_EQ(mvtest::read_file(tmp.path() / "fresh" / "new.txt"), "new");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh", "pack"}));  // no backup left behind
}

TEST_F(UpdaterTest, WindowsInstaller) {
    server.set("/app/v1.2.3/Merrowvane_1.2.3_x64-setup.exe", HttpResponse::text(200, "MZ installer"));
    const auto result = route("updater.download_app_windows_installer", {{"version", "1.2.3"}});
    const std::string path = (home.downloads() / "merrowvane-installer.exe").string();
    EXPECT_EQ(result.to_json(), Json({{"status", "ok"},
                                      {"message", "Installer downloaded"},
                                      {"content", path},
                                      {"output_paths", Json::array()}}));
    EXPECT_EQ(mvtest::read_file(path), "MZ installer");
    EXPECT_TRUE(log.has("INFO", kTarget,
                        "download windows installer from: " + server.url("/app/v1.2.3/Merrowvane_1.2.3_x64-setup.exe")));

    struct Case {
        Json params;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json::object(), "`version` is required"},
        {{{"version", nullptr}}, "`version` must be a string"},
        {{{"version", 2}}, "`version` must be a string"},
        {{{"version", "9.9.9"}}, "404 Not Found. URL: " + server.url("/app/v9.9.9/Merrowvane_9.9.9_x64-setup.exe")},
    };
    for (const auto& c : cases) {
        try {
            route("updater.download_app_windows_installer", c.params);
            ADD_FAILURE() << c.params;
        } catch (const dalvern::Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // The failed download kept the earlier installer.
    EXPECT_EQ(mvtest::read_file(path), "MZ installer");
}

TEST(ReleaseServer, BaseAddressSetting) {
    {
        mvtest::ScopedEnv unset(release_server::kBaseUrlVariable, std::nullopt);
        EXPECT_EQ(release_server::base_url(), "https://releases.merrowvane.app");
        EXPECT_EQ(release_server::url_for("/res/i18n/for-app-v0.7.json"),
                  "https://releases.merrowvane.app/res/i18n/for-app-v0.7.json");
    }
    struct Case {
        const char* value;
        const char* base;  // nullptr: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"", "https://releases.merrowvane.app", nullptr},
        {"https://mirror.example.org/merrowvane/", "https://mirror.example.org/merrowvane", nullptr},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
        {"http://127.1.2.3", "http://127.1.2.3", nullptr},
        {"http://localhost:1234/", "http://localhost:1234", nullptr},
        {"http://[::1]:99", "http://[::1]:99", nullptr},
        {"http://example.com", nullptr,
         "Only https is allowed for the release server, or http to a loopback host: http://example.com"},
        {"http://128.0.0.1", nullptr,
         "Only https is allowed for the release server, or http to a loopback host: http://128.0.0.1"},
        {"http://localhost.example.com", nullptr,
         "Only https is allowed for the release server, or http to a loopback host: http://localhost.example.com"},
        {"ftp://127.0.0.1", nullptr, "Invalid release server address: ftp://127.0.0.1"},
        {"releases.merrowvane.app", nullptr, "Invalid release server address: releases.merrowvane.app"},
        // The address is shown as the log shows it: without its secrets.
        {"https://x.org/?token=1", nullptr, "Invalid release server address: https://x.org/?***"},
        {"http://me:secret@example.com/r", nullptr,
         "Only https is allowed for the release server, or http to a loopback host: http://***@example.com/r"},
    };
    for (const auto& c : cases) {
        mvtest::ScopedEnv env(release_server::kBaseUrlVariable, std::string(c.value));
        if (c.base) {
            EXPECT_EQ(release_server::base_url(), c.base) << c.value;
        } else {
            try {
                release_server::base_url();
                ADD_FAILURE() << c.value;
            } catch (const dalvern::Error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(ReleaseServer, PublicKeySetting) {
    {
        mvtest::ScopedEnv unset(release_server::kUpdatePublicKeyVariable, std::nullopt);
        EXPECT_EQ(release_server::update_public_key(), release_server::kDefaultUpdatePublicKey);
    }
    mvtest::MinisignKey key;
    for (const std::string& value : {key.public_key(), key.public_key_file(), "\r\n" + key.public_key() + "  \r\n"}) {
        mvtest::ScopedEnv env(release_server::kUpdatePublicKeyVariable, value);
        EXPECT_EQ(release_server::update_public_key(), key.public_key());
    }
}

TEST(ReleaseServer, AnUnusableOverrideStopsTheUpdateEarly) {
    mvtest::DataHome home;
    mvtest::ScopedEnv env(release_server::kBaseUrlVariable, "http://releases.example.com");
    try {
        route("updater.update_i18n", Json::object());
        ADD_FAILURE();
    } catch (const dalvern::Error& e) {
        EXPECT_STREQ(e.what(),
                     "Only https is allowed for the release server, or http to a loopback host: "
                     "http://releases.example.com");
    }
    EXPECT_FALSE(fs::exists(home.downloads()));
}

}  // namespace
