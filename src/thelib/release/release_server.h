#pragma once
// Where the packs, their manifests and the installer come from, and the key that
// their signatures must verify against. Both are settings with a default of ours;
// an environment variable overrides each (for tests and mirrors).
#include <string>
#include <string_view>

namespace dalvern::thelib::release_server {

inline constexpr const char* kDefaultBaseUrl = "https://releases.merrowvane.app";
inline constexpr const char* kBaseUrlVariable = "MERROWVANE_RELEASE_SERVER";

// The minisign public key (the base64 line of a public key file) that signs the
// packs of the release server.
inline constexpr const char* kDefaultUpdatePublicKey = "RWS4lHslxMu4WTsSoYaOcadbafDE8uGKluJmJVVmUyDON6RJSkoHDArf";
inline constexpr const char* kUpdatePublicKeyVariable = "MERROWVANE_UPDATE_PUBKEY";

// The base address without a trailing "/": MERROWVANE_RELEASE_SERVER when set and
// not empty, else the default. Throws dalvern::Error when the address is not
// an absolute http(s) URL without query or fragment ("Invalid release server
// address: {}") or uses plain http to a host that is not loopback (the text of
// check_url_allowed).
std::string base_url();

// The base address followed by `path` (which begins with "/").
std::string url_for(std::string_view path);

// Refuses a URL the updater is about to fetch unless it is https, or http to a
// loopback host (localhost, 127.0.0.0/8, ::1):
//   "Only https is allowed for the release server, or http to a loopback host: {}"
// and "Invalid URL: {}" for a text that is not an absolute URL.
void check_url_allowed(const std::string& url);

// True for "localhost", an IPv4 address in 127.0.0.0/8 and the IPv6 loopback.
bool is_loopback_host(std::string_view host);

// The key line of MERROWVANE_UPDATE_PUBKEY when set and not empty (a whole key
// file may be given; its comment line is skipped), else the default key.
std::string update_public_key();

}  // namespace dalvern::thelib::release_server
