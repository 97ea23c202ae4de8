#pragma once
// The self-update plug-in's working parts, free of any window: the settings it
// is registered with, the update feed, the package download with its signature
// check, and the atomic swap of the install folder.
//
// Feed: GET <release server>/latest/app.json with "Accept: application/json".
// 204 means no update; otherwise a JSON object with "version" (semantic version,
// leading "v" letters ignored), optional "notes" and "pub_date" (RFC 3339), and
// "platforms" mapping "linux-x86_64" to {"url", "signature"}, or "url" and
// "signature" at the top level. An update is offered only for a version greater
// than the running one.
//
// Package: a tar.gz of the install folder's content. It is verified with minisign
// in memory, before anything is written; "signature" is the base64 text of the
// minisign signature file, whose trusted comment must name the version. It is
// unpacked into a staging folder beside the install folder (no absolute paths,
// no "..", no links leaving it, only files, folders and links), which then takes
// the install folder's place in one atomic exchange. Any failure leaves the
// installed program as it was.
#include "thelib/json.h"
#include "thelib/release/minisign.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::shell::updater {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kFeedPath = "/latest/app.json";
// Largest feed and package the updater accepts.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

// ---------------------------------------------------------------------------
// Semantic versions

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
    std::string build;             // ignored in comparisons
};

// major.minor.patch with optional "-pre.release" and "+build"; leading "v"
// letters are ignored. nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: <0, 0 or >0.
int compare(const SemVer& a, const SemVer& b);
std::string to_string(const SemVer& v);

// ---------------------------------------------------------------------------
// Settings

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public key file (comment line and key line)
};

// The plug-in's entry of the application configuration, keys sorted:
// {"active": true, "dialog": true, "endpoints": [...], "pubkey": "..."}.
Json settings_to_json(const Settings& settings);

// The base64 form of the settings from a public key's base64 line.
std::string pubkey_setting_from_key_line(std::string_view key_line);

struct Updater {
    Settings settings;
    thelib::minisign::PublicKey key;
};

// Registration: reads the settings ("active" and "dialog" are carried and
// ignored). Throws dalvern::Error:
//   "The updater settings are missing or unreadable: {}"
//   "The configured updater endpoint must use a secure protocol like `https`."
//     (plain http is allowed only to a loopback host)
//   "The updater public key is missing"
//   "The updater public key is invalid: {}"
Updater register_updater(const Json& settings);

// ---------------------------------------------------------------------------
// Feed

struct Release {
    SemVer version;
    std::string version_text;  // as the feed wrote it, without leading "v"s
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// nullopt: no update (204, or a version not greater than `current`). Throws:
//   "Could not fetch a valid release JSON from the remote"
//   "the platform `{}` was not found on the response `platforms` object"
//   "the `url` field was not set on the updater response"
//   "the `signature` field was not set on the updater response"
//   "invalid value for `pub_date`: {}"
std::optional<Release> parse_feed(long status, std::string_view body, std::string_view platform_key,
                                  const SemVer& current);

// Checks an RFC 3339 date-time; nullopt when valid, else the reason.
std::optional<std::string> rfc3339_error(std::string_view text);

// Asks each endpoint in turn; the first usable answer decides. Throws as
// parse_feed does; when no endpoint answers usably, the first message above.
std::optional<Release> check(const Updater& updater, const SemVer& current);

// ---------------------------------------------------------------------------
// Package

// Verifies the package bytes against the key and the release's signature.
// Throws "Failed to verify the update signature: {}" with the verifier's text or
// "the trusted comment does not name version {}".
void verify_package(const Updater& updater, const Release& release, std::string_view package);

// Downloads the package into memory and verifies it; answers the bytes.
// Throws "Failed to download the update: {}" or verify_package's messages.
std::string download(const Updater& updater, const Release& release);

// Unpacks a verified package into a staging folder next to `install_dir` and
// exchanges the two atomically; the old content is removed afterwards. The
// package must hold `program_name` as an executable regular file. Throws
// dalvern::Error and leaves `install_dir` unchanged on any failure:
//   "The install folder {} is a build folder; updates are installed only into an installed copy"
//   "The update package holds an unsafe path: {}"
//   "The update package holds a link leaving the install folder: {}"
//   "The update package holds an entry of an unsupported type: {}"
//   "The update package does not hold the program {}"
//   "Failed to unpack the update: {}"
//   the system's error text for file operations
void install(std::string_view package, const std::filesystem::path& install_dir, const std::string& program_name);

// ---------------------------------------------------------------------------
// HTTP

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// GET with the release server's URL rules (https, or http to loopback; redirects
// to https only). Throws the client's error text, or "the answer is larger than
// {} bytes".
HttpAnswer http_get(const std::string& url, const std::vector<std::string>& headers, std::size_t max_bytes);

}  // namespace dalvern::shell::updater
