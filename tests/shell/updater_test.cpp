// Self-update: versions, settings, the feed, the signature check and the swap
// of the install folder. Signatures come from a throwaway key pair.
#include "shell/updater.h"
#include "shell_test_support.h"
#include "support/http_server.h"
#include "support/minisign_signer.h"
#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace dalvern::shell::updater;
using mvtest::shell::TarEntry;
using dalvern::Json;

// A version that must parse. EXPECT rather than ASSERT, since ASSERT can't be used in a function
// with a return value; after a failure the test goes on with an empty version.
SemVer v(const char* text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SemVer{});
}

// Runs f and answers the text of its exception. When nothing is thrown the answer is a text that
// matches no expected error, so a check that lets something pass fails the comparison.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// ---------------------------------------------------------------------------

TEST(UpdaterSemVer, ParsesAndOrdersBySemanticPrecedence) {
    // Leading "v"s are dropped, even two of them; pre-release and build parts survive the way
    // there and back.
    EXPECT_EQ(to_string(v("v0.7.3")), "0.7.3");
    EXPECT_EQ(to_string(v("vv1.2.3-rc.1+build.5")), "1.2.3-rc.1+build.5");
    // In turn: a part too few, a part too many, a leading zero, an empty pre-release, a leading
    // zero in a numeric identifier, an empty build part, a stray letter, nothing at all, and an
    // empty identifier between two dots.
    for (const char* bad : {"0.7", "0.7.3.1", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "x1.2.3", "", "1.2.3-a..b"})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
    // Each is lower than the next.
    const char* ordered[] = {"0.7.2",      "0.7.3-alpha", "0.7.3-alpha.1", "0.7.3-alpha.beta", "0.7.3-beta.2",
                             "0.7.3-beta.11", "0.7.3-rc.1", "0.7.3",       "0.7.4",            "0.10.0",
                             "1.0.0"};
    // Numbers compare as numbers, so beta.2 is below beta.11 and 0.7.4 below 0.10.0; a release is
    // above its own pre-releases. Neighbours are compared both ways, which also catches a
    // comparison that is not symmetric.
    for (size_t i = 1; i < std::size(ordered); ++i) {
        EXPECT_LT(compare(v(ordered[i - 1]), v(ordered[i])), 0) << ordered[i - 1] << " < " << ordered[i];
        EXPECT_GT(compare(v(ordered[i]), v(ordered[i - 1])), 0);
    }
    // Build metadata has no part in precedence: two versions that differ just there are equal.
    EXPECT_EQ(compare(v("1.2.3+a"), v("1.2.3+b")), 0);
}

// ---------------------------------------------------------------------------

struct FeedCase {
    const char* name;
    long status;
    const char* body;
    const char* error;          // nullptr: no error
    const char* offered;        // version text of an offered update; nullptr: none
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class FeedTest : public ::testing::TestWithParam<FeedCase> {};

// Three outcomes are kept apart: an error, no update, and an offered release. The running version
// is 0.7.3 in each case.
TEST_P(FeedTest, Answers) {
    const FeedCase& c = GetParam();
    std::optional<Release> release;
    std::string error;
    try {
        release = parse_feed(c.status, c.body, kPlatformKey, v("0.7.3"));
    } catch (const std::exception& e) {
        error = e.what();
    }
    // With an expected error there is no release to look at, so the case ends here.
    if (c.error) {
        EXPECT_EQ(error, c.error);
        return;
    }
    // Shows the text of an exception that should not have been thrown.
    ASSERT_EQ(error, "");
    if (!c.offered) {
        EXPECT_FALSE(release.has_value());
        return;
    }
    ASSERT_TRUE(release.has_value());
    // The version is given without its leading "v": "v0.7.4" in the feed is offered as "0.7.4".
    EXPECT_EQ(release->version_text, c.offered);
    EXPECT_EQ(release->url, "https://example.test/pkg.tar.gz");
    // Handed on as the feed sent it; parse_feed does not judge the signature.
    EXPECT_EQ(release->signature, "c2ln");
}

// A macro and not a constant, because the compiler joins neighbouring string literals: version
// text, PLATFORMS and "}" become one JSON body.
#define PLATFORMS R"("platforms":{"linux-x86_64":{"url":"https://example.test/pkg.tar.gz","signature":"c2ln"}})"

// A missing field is reported by name, the url before the signature when both are absent. What has
// no usable version, is no JSON or comes with status 500 gets one common error. The lambda takes
// each case's name as the test name, so names must be unique and hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Answers, FeedTest,
    ::testing::Values(
        FeedCase{"NoContent", 204, "", nullptr, nullptr},
        FeedCase{"SameVersion", 200, R"({"version":"0.7.3",)" PLATFORMS "}", nullptr, nullptr},
        FeedCase{"LowerVersion", 200, R"({"version":"0.7.2",)" PLATFORMS "}", nullptr, nullptr},
        FeedCase{"PreReleaseOfTheRunningVersion", 200, R"({"version":"0.7.3-rc.1",)" PLATFORMS "}", nullptr, nullptr},
        FeedCase{"Newer", 200, R"({"version":"0.7.4","notes":"n","pub_date":"2024-10-11T10:21:41Z",)" PLATFORMS "}",
                 nullptr, "0.7.4"},
        FeedCase{"NewerWithLeadingV", 200, R"({"version":"v0.7.4",)" PLATFORMS "}", nullptr, "0.7.4"},
        FeedCase{"NewerPreRelease", 200, R"({"version":"1.0.0-beta.1",)" PLATFORMS "}", nullptr, "1.0.0-beta.1"},
        FeedCase{"TopLevelUrl", 200,
                 R"({"version":"0.8.0","url":"https://example.test/pkg.tar.gz","signature":"c2ln"})", nullptr,
                 "0.8.0"},
        FeedCase{"PlatformMissing", 200,
                 R"({"version":"0.7.4","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
                 "the platform `linux-x86_64` was not found on the response `platforms` object", nullptr},
        FeedCase{"UrlMissing", 200, R"({"version":"0.7.4","platforms":{"linux-x86_64":{"signature":"s"}}})",
                 "the `url` field was not set on the updater response", nullptr},
        FeedCase{"SignatureMissing", 200, R"({"version":"0.7.4","platforms":{"linux-x86_64":{"url":"u"}}})",
                 "the `signature` field was not set on the updater response", nullptr},
        FeedCase{"NeitherPlatformsNorUrl", 200, R"({"version":"0.7.4"})",
                 "the `url` field was not set on the updater response", nullptr},
        FeedCase{"VersionMissing", 200, "{" PLATFORMS "}", "Could not fetch a valid release JSON from the remote",
                 nullptr},
        FeedCase{"VersionNotSemantic", 200, R"({"version":"0.7",)" PLATFORMS "}",
                 "Could not fetch a valid release JSON from the remote", nullptr},
        FeedCase{"NotJson", 200, "<html>", "Could not fetch a valid release JSON from the remote", nullptr},
        FeedCase{"ServerError", 500, "{}", "Could not fetch a valid release JSON from the remote", nullptr},
        FeedCase{"BadMonth", 200, R"({"version":"0.7.4","pub_date":"2024-13-01T00:00:00Z",)" PLATFORMS "}",
                 "invalid value for `pub_date`: the month is out of range", nullptr},
        FeedCase{"DateNotADate", 200, R"({"version":"0.7.4","pub_date":"yesterday",)" PLATFORMS "}",
                 "invalid value for `pub_date`: invalid character in the year at byte 0", nullptr},
        // A bad date makes the whole answer unusable, even without an update.
        FeedCase{"BadDateSameVersion", 200, R"({"version":"0.7.3","pub_date":"2024-02-30T00:00:00Z"})",
                 "invalid value for `pub_date`: the day is out of range", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterFeed, Rfc3339Dates) {
    // Also valid are a small "t" or a blank between date and time, fractions of a second, 29
    // February in a leap year, and second 60, the leap second.
    for (const char* good : {"2024-10-11T10:21:41Z", "2024-10-11t10:21:41.123456+08:00", "2024-02-29 00:00:00-05:30",
                             "2023-12-31T23:59:60Z"})
        EXPECT_FALSE(rfc3339_error(good).has_value()) << good;
    // Positions count from 0: in "2024-10-11T10:21:41+0800" the sign is at byte 19 and the hours
    // at 20 and 21, so the colon is missed at 22.
    struct Case {
        const char* text;
        const char* reason;
    } bad[] = {
        {"2024-10-11", "premature end of input"},
        {"2024-10-11T10:21:41", "premature end of input"},
        {"2024-10-11T10:21:41+0800", "expected ':' at byte 22"},
        {"2024-10-11T10:21:41ZX", "trailing characters at byte 20"},
        {"2023-02-29T00:00:00Z", "the day is out of range"},
        {"2024-10-11T24:00:00Z", "the hour is out of range"},
        {"2024/10/11T00:00:00Z", "expected '-' at byte 4"},
    };
    // A text wrongly taken as valid shows up as "<valid>" in the failure.
    for (const auto& c : bad) EXPECT_EQ(rfc3339_error(c.text).value_or("<valid>"), c.reason) << c.text;
}

// ---------------------------------------------------------------------------

Json settings_with(const std::string& endpoint, const std::string& pubkey) {
    // Json::array makes sure that a single endpoint is still a list.
    return Json{{"active", true}, {"dialog", true}, {"endpoints", Json::array({endpoint})}, {"pubkey", pubkey}};
}

// Registration has to refuse bad settings at once, before any request is made. It takes https to
// any host used here, but http just for a loopback address.
TEST(UpdaterSettings, RegistrationChecksEndpointAndKey) {
    mvtest::MinisignKey key;
    // Turns the bare key line into the form that the settings hold.
    const std::string pubkey = pubkey_setting_from_key_line(key.public_key());
    // The setting is the base64 of the two-line key text.
    EXPECT_EQ(pubkey.size(), 152u);

    EXPECT_NO_THROW(register_updater(settings_with("https://releases.example/latest/app.json", pubkey)));
    EXPECT_NO_THROW(register_updater(settings_with("http://127.0.0.1:9/latest/app.json", pubkey)));
    // "active" and "dialog" are carried and ignored.
    Json bare = settings_with("https://releases.example/latest/app.json", pubkey);
    bare.erase("active");
    bare.erase("dialog");
    EXPECT_NO_THROW(register_updater(bare));

    // Plain http to a named host, another protocol even on loopback, and a text without any
    // protocol all get the same error.
    for (const char* endpoint : {"http://releases.example/latest/app.json", "ftp://127.0.0.1/app.json", "app.json"})
        EXPECT_EQ(error_of([&] { register_updater(settings_with(endpoint, pubkey)); }),
                  "The configured updater endpoint must use a secure protocol like `https`.")
            << endpoint;
    // An empty key is reported as missing; the next check has a text that is there but makes no
    // key, and gets an error of its own.
    EXPECT_EQ(error_of([&] { register_updater(settings_with("https://r.example/latest/app.json", "")); }),
              "The updater public key is missing");
    EXPECT_EQ(error_of([&] { register_updater(settings_with("https://r.example/latest/app.json", "bm90IGEga2V5")); }),
              "The updater public key is invalid: Invalid public key");
    // Without endpoints the settings are unreadable as a whole. Just the start is compared, as the
    // rest gives the particular cause.
    EXPECT_EQ(error_of([&] { register_updater(Json{{"pubkey", pubkey}}); }).rfind(
                  "The updater settings are missing or unreadable: ", 0),
              0u);
}

// ---------------------------------------------------------------------------

class UpdaterPackage : public ::testing::Test {
protected:
    // Registers an updater that trusts this fixture's key, so that what signed_release signs is
    // accepted and what another key signs is not.
    void SetUp() override {
        updater = register_updater(settings_with("https://r.example/latest/app.json",
                                                 pubkey_setting_from_key_line(key.public_key())));
        release.version = v("0.7.4");
        release.version_text = "0.7.4";
    }

    // The release of SetUp with a signature of "package" by the fixture's key. The feed carries
    // the complete signature text as base64, so the trusted comment travels inside it. The url
    // stays empty; a test that downloads has to set it.
    Release signed_release(const std::string& package, const std::string& comment, bool prehashed = false) const {
        Release r = release;
        r.signature = mvtest::shell::base64(key.sign(package, prehashed, comment));
        return r;
    }

    mvtest::MinisignKey key;
    Updater updater;
    Release release;
    // Shared as the signed original: tests that need a damaged package change a copy.
    const std::string package = mvtest::shell::make_tar_gz({{TarEntry::File, "merrowvane", "new program", 0755}});
};

// verify_package accepts a package when the key, the package bytes and the trusted comment all
// fit, and the comment names the offered version as a whole word. "0.7.41" starts with 0.7.4 and
// "10.7.4" ends with it, yet both are refused. Each failure below breaks one of these conditions
// and leaves the others whole.
TEST_F(UpdaterPackage, VerifiesSignatureAndVersionInTheTrustedComment) {
    const std::string comment = "timestamp:1700000000\tfile:merrowvane-0.7.4.tar.gz\tversion:0.7.4";
    EXPECT_NO_THROW(verify_package(updater, signed_release(package, comment), package));
    EXPECT_NO_THROW(verify_package(updater, signed_release(package, comment, /*prehashed=*/true), package));
    // The version needs no "version:" field; a word with a leading "v" names it too.
    EXPECT_NO_THROW(verify_package(updater, signed_release(package, "Merrowvane v0.7.4"), package));

    // One changed bit in the middle, with the signature still that of the whole package.
    std::string flipped = package;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_EQ(error_of([&] { verify_package(updater, signed_release(package, comment), flipped); }),
              "Failed to verify the update signature: Signature verification failed");

    // A correct signature by a key that the settings don't hold. The error goes on with the key,
    // so just its start is compared.
    mvtest::MinisignKey other;
    Release foreign = release;
    foreign.signature = mvtest::shell::base64(other.sign(package, false, comment));
    EXPECT_EQ(error_of([&] { verify_package(updater, foreign, package); }).rfind(
                  "Failed to verify the update signature: The signature was made with key ", 0),
              0u);

    // The trusted comment edited after signing.
    std::string sig = key.sign(package, false, comment);
    std::string edited = sig;
    // The 13 characters are replaced by as many, and the signature of the package itself still
    // fits. It is the second signature, which covers the comment, that gives the change away.
    edited.replace(edited.find("version:0.7.4"), 13, "version:0.7.5");
    Release tampered = release;
    tampered.signature = mvtest::shell::base64(edited);
    EXPECT_EQ(error_of([&] { verify_package(updater, tampered, package); }),
              "Failed to verify the update signature: Trusted comment verification failed");

    // A valid signature of another version's package.
    for (const char* wrong : {"timestamp:1700000000\tversion:0.7.3", "version:0.7.41", "version:10.7.4"})
        EXPECT_EQ(error_of([&] { verify_package(updater, signed_release(package, wrong), package); }),
                  "Failed to verify the update signature: the trusted comment does not name version 0.7.4")
            << wrong;

    // No character of this is base64, so there is no signature to check at all.
    Release garbled = release;
    garbled.signature = "***";
    EXPECT_EQ(error_of([&] { verify_package(updater, garbled, package); }),
              "Failed to verify the update signature: invalid base64 text");
}

// download fetches the package, verifies it and hands back the bytes, so its caller gets no
// package that failed the check. The test server is on loopback, which is why plain http is
// accepted here.
TEST_F(UpdaterPackage, DownloadsIntoMemoryAndChecksTheAnswer) {
    const std::string comment = "version:0.7.4";
    mvtest::HttpServer server;
    server.set("/pkg.tar.gz", mvtest::HttpResponse::text(200, package));
    Release r = signed_release(package, comment);
    r.url = server.url("/pkg.tar.gz");
    EXPECT_EQ(download(updater, r), package);

    // Nothing was set for this path, so the server answers 404, and the status is reported before
    // any signature is looked at.
    r.url = server.url("/missing.tar.gz");
    EXPECT_EQ(error_of([&] { download(updater, r); }), "Failed to download the update: the server answered 404");

    // The server still sends the first package, while the signature belongs to other bytes.
    r = signed_release("another package", comment);
    r.url = server.url("/pkg.tar.gz");
    EXPECT_EQ(error_of([&] { download(updater, r); }),
              "Failed to verify the update signature: Signature verification failed");

    // The release still has the wrong signature from the step above, but the error is about the
    // address: it is judged before anything is fetched.
    r.url = "http://example.test/pkg.tar.gz";
    EXPECT_EQ(error_of([&] { download(updater, r); }),
              "Failed to download the update: Only https is allowed for the release server, or http to a loopback "
              "host: http://example.test/pkg.tar.gz");
}

// One updater asks the same address three times while the server's answer changes: no content, a
// newer version, and a failing status.
TEST(UpdaterCheck, AsksTheFeedWithAcceptJson) {
    const std::string body = R"({"version":"0.7.4","notes":"fixes",)" PLATFORMS "}";
    mvtest::HttpServer server;
    mvtest::MinisignKey key;
    Updater updater = register_updater(settings_with(server.url("/latest/app.json"),
                                                     pubkey_setting_from_key_line(key.public_key())));
    server.set("/latest/app.json", mvtest::HttpResponse::text(204, ""));
    EXPECT_FALSE(check(updater, v("0.7.3")).has_value());
    // Makes sure there is a request before the first one is read, and that one check sends exactly
    // one.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].header("Accept"), std::optional<std::string>("application/json"));

    server.set("/latest/app.json", mvtest::HttpResponse::text(200, body));
    auto found = check(updater, v("0.7.3"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version_text, "0.7.4");
    // The notes are optional in the feed and reach the caller unchanged.
    EXPECT_EQ(found->notes, std::optional<std::string>("fixes"));

    // The body is a good release, yet status 503 makes it unusable: the status counts first.
    server.set("/latest/app.json", mvtest::HttpResponse::text(503, body));
    EXPECT_EQ(error_of([&] { check(updater, v("0.7.3")); }), "Could not fetch a valid release JSON from the remote");
}

TEST(UpdaterCheck, UnreachableFeedIsNoValidRelease) {
    std::string url;
    {
        // The server ends with this block, which leaves an address that was real a moment ago and
        // where nothing listens now. The url is declared outside so that it outlives the server.
        mvtest::HttpServer gone;
        url = gone.url("/latest/app.json");
    }
    mvtest::MinisignKey key;
    Updater updater = register_updater(settings_with(url, pubkey_setting_from_key_line(key.public_key())));
    // A failed connection gives the same error as an unusable answer, so the caller has one case
    // to handle.
    EXPECT_EQ(error_of([&] { check(updater, v("0.7.3")); }), "Could not fetch a valid release JSON from the remote");
}

// ---------------------------------------------------------------------------

class UpdaterInstall : public ::testing::Test {
protected:
    // An installed copy with an executable program and one resource file. It lies one level below
    // the temporary folder, so that anything install leaves beside it can be seen.
    void SetUp() override {
        dir.write("app/merrowvane", "old program");
        ::chmod((dir.path() / "app/merrowvane").c_str(), 0755);
        dir.write("app/resources/old.txt", "old");
        install_dir = dir.path() / "app";
    }

    // The install folder holds exactly the old content and nothing was left beside it.
    void expect_unchanged() const {
        // Content is checked first, then the neighbours: a staging or backup folder left behind
        // would be a second name next to "app".
        EXPECT_EQ(mvtest::read_file(install_dir / "merrowvane"), "old program");
        EXPECT_EQ(mvtest::read_file(install_dir / "resources/old.txt"), "old");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"app"});
    }

    mvtest::TempDir dir;
    fs::path install_dir;
};

TEST_F(UpdaterInstall, SwapsInTheNewContent) {
    // Names come with and without "./". "lib" has no entry of its own and must be made for the
    // link; "../resources" seen from lib stays inside the folder. The hard link follows the file
    // it names.
    std::string package = mvtest::shell::make_tar_gz({
        {TarEntry::Dir, "./", "", 0755},
        {TarEntry::File, "./merrowvane", "new program", 0755},
        {TarEntry::Dir, "resources", "", 0755},
        {TarEntry::File, "resources/new.txt", "new", 0644},
        {TarEntry::Symlink, "lib/current", "../resources", 0777},
        {TarEntry::Hardlink, "resources/same.txt", "resources/new.txt", 0644},
        {TarEntry::File, "setuid-tool", "x", 04755},
    });
    install(package, install_dir, "merrowvane");
    EXPECT_EQ(mvtest::read_file(install_dir / "merrowvane"), "new program");
    // The folder is replaced, not merged: a file that the new package lacks is gone.
    EXPECT_FALSE(fs::exists(install_dir / "resources/old.txt"));
    EXPECT_EQ(mvtest::read_file(install_dir / "resources/new.txt"), "new");
    // Read through the symbolic link, which shows that it was kept as a link to resources and
    // resolves in the final place.
    EXPECT_EQ(mvtest::read_file(install_dir / "lib/current/new.txt"), "new");
    EXPECT_EQ(mvtest::read_file(install_dir / "resources/same.txt"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((install_dir / "setuid-tool").c_str(), &st), 0);
    // The mask covers the set-user-id bit as well: 04755 in the package must arrive as plain 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Neither the old folder nor a working copy stays behind after a successful swap.
    EXPECT_EQ(names, std::vector<std::string>{"app"});
}

// The entries to add to an otherwise good package, and the exact error they must cause.
struct BadPackage {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error;
};

void PrintTo(const BadPackage& c, std::ostream* os) { *os << c.name; }

// UpdaterInstall is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class UpdaterInstallRefuses : public UpdaterInstall, public ::testing::WithParamInterface<BadPackage> {};

TEST_P(UpdaterInstallRefuses, AndLeavesTheInstalledProgramAsItWas) {
    const BadPackage& c = GetParam();
    // A valid program goes first, so the added entry is the sole reason to refuse, and it comes up
    // after the unpacking could have begun.
    std::vector<TarEntry> entries = {{TarEntry::File, "merrowvane", "new program", 0755}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(error_of([&] { install(mvtest::shell::make_tar_gz(entries), install_dir, "merrowvane"); }), c.error);
    expect_unchanged();
}

// Paths are judged by where they lead: "a/../../evil" goes down one level and up two. A link is
// judged from its own folder: from "sub" the first ".." reaches the install folder and the second
// leaves it. A hard link must name an entry that came before it.
INSTANTIATE_TEST_SUITE_P(
    Packages, UpdaterInstallRefuses,
    ::testing::Values(
        BadPackage{"ParentPath", {{TarEntry::File, "../evil", "x", 0644}}, "The update package holds an unsafe path: ../evil"},
        BadPackage{"NestedParent", {{TarEntry::File, "a/../../evil", "x", 0644}},
                   "The update package holds an unsafe path: a/../../evil"},
        BadPackage{"AbsolutePath", {{TarEntry::File, "/tmp/evil", "x", 0644}},
                   "The update package holds an unsafe path: /tmp/evil"},
        BadPackage{"AbsoluteLink", {{TarEntry::Symlink, "etc", "/etc", 0777}},
                   "The update package holds a link leaving the install folder: etc"},
        BadPackage{"ClimbingLink", {{TarEntry::Symlink, "sub/up", "../../x", 0777}},
                   "The update package holds a link leaving the install folder: sub/up"},
        // Each link stays inside on its own; together they reach the parent.
        BadPackage{"LinkChain",
                   {{TarEntry::Symlink, "self", ".", 0777}, {TarEntry::Symlink, "escape", "self/..", 0777}},
                   "The update package holds a link leaving the install folder: escape"},
        BadPackage{"HardlinkOutside", {{TarEntry::Hardlink, "passwd", "/etc/passwd", 0644}},
                   "The update package holds a link leaving the install folder: passwd"},
        BadPackage{"HardlinkToUnknown", {{TarEntry::Hardlink, "copy", "later.txt", 0644}},
                   "The update package holds a link leaving the install folder: copy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterInstall, RefusesPackagesWithoutTheProgram) {
    // The program is absent, is there without the right to execute, or is a link to an executable.
    // None of these counts: it has to be a regular, executable file of that name.
    for (const auto& entries : std::vector<std::vector<TarEntry>>{
             {{TarEntry::File, "other", "x", 0755}},
             {{TarEntry::File, "merrowvane", "not executable", 0644}},
             {{TarEntry::Symlink, "merrowvane", "other", 0777}, {TarEntry::File, "other", "x", 0755}}}) {
        EXPECT_EQ(error_of([&] { install(mvtest::shell::make_tar_gz(entries), install_dir, "merrowvane"); }),
                  "The update package does not hold the program merrowvane");
        // Also what lets the next round start from the same folder.
        expect_unchanged();
    }
}

TEST_F(UpdaterInstall, RefusesBrokenArchivesAndBuildFolders) {
    // Just the start of the error is fixed; what follows is the cause.
    std::string error = error_of([&] { install("not a tar.gz at all", install_dir, "merrowvane"); });
    EXPECT_EQ(error.rfind("Failed to unpack the update: ", 0), 0u) << error;
    expect_unchanged();

    // A CMake cache marks the folder as a build folder. The package below is a good one, so the
    // folder is the sole reason to refuse.
    dir.write("app/CMakeCache.txt", "");
    std::string package = mvtest::shell::make_tar_gz({{TarEntry::File, "merrowvane", "new", 0755}});
    // The error names the resolved path, so the expected text is built from the canonical form
    // too; a temporary folder reached through a link would otherwise differ.
    EXPECT_EQ(error_of([&] { install(package, install_dir, "merrowvane"); }),
              "The install folder " + fs::canonical(install_dir).string() +
                  " is a build folder; updates are installed only into an installed copy");
    EXPECT_EQ(mvtest::read_file(install_dir / "merrowvane"), "old program");
}

}  // namespace
