/*
 * Fetches a release feed over HTTP, decides whether it offers a version newer than the running
 * one, and replaces an installed folder with the content of a signed tar.gz package.
 * register_updater turns JSON settings into an Updater with endpoints and a parsed key; check
 * hands the first usable answer to parse_feed; download fetches the package and verifies it;
 * install unpacks it beside the installed folder and swaps the two. install itself checks no
 * signature, so its bytes must have passed verify_package, as those returned by download have.
 * Failures travel as exceptions, while an empty result from check or parse_feed means that nothing
 * newer is on offer.
 */
#include "shell/updater.h"

#include "thelib/base/error.h"
#include "thelib/log/log.h"
#include "thelib/release/release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace dalvern::shell::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "dalvern::shell::updater";
// Shared by parse_feed, for a feed it cannot read, and by check, when no endpoint gave a usable
// answer.
constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text must be digits, so signs and blanks are refused. A value past 64 bits, such as
// 18446744073709551616, makes from_chars report an error and the result is false.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// One dot-separated part of a pre-release or build text. Refusing the empty part is what makes
// "1.0.0-a..b" invalid.
bool valid_identifier(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!(is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a//b" gives
// "a", "", "b", and an empty text gives one empty part, so callers must deal with those.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// The empty test is needed because all_of is true for an empty range.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

// Drops a whole run of leading letters, so "vV1.2.3" becomes "1.2.3".
std::string strip_leading_v(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == 'v' || text[i] == 'V')) ++i;
    return std::string(text.substr(i));
}

// ---------------------------------------------------------------------------

std::once_flag curl_once;

// curl's global setup has to run before the first handle is made; call_once lets several threads
// reach http_get at the same time without running it twice.
void init_curl() {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State that http_get hands to write_body. `body` is borrowed, and `too_large` tells a stop at the
// size limit from other transfer errors.
struct Sink {
    std::string* body;
    std::size_t max;
    bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // Returning a count other than n makes curl abort the transfer. The block is dropped whole, so
    // the body does not grow past max: with max 10 and 8 bytes held, a block of 2 is taken and a
    // block of 3 stops the transfer.
    if (sink->body->size() + n > sink->max) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

// The decoded bytes are fewer than the characters, so a buffer of the text's size is enough.
// Blanks and line breaks are skipped; since no end pointer is passed, libsodium also fails on
// leftover characters instead of stopping at them.
std::string decode_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw Error("invalid base64 text");
    out.resize(len);
    return out;
}

// The encoded length counts a terminating NUL, which is cut off again: 3 bytes need a buffer of 5
// and leave a text of 4.
std::string encode_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// True when `version` stands in `text` as a whole token.
bool names_version(std::string_view text, std::string_view version) {
    // Characters that would continue a version token, so a hit next to one of them is part of
    // something longer.
    auto part_of_version = [](char c) {
        return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '+';
    };
    // A refused hit does not end the search. In "10.7.4, 0.7.4" the hit at byte 1 fails on its
    // left side and the one at byte 8 succeeds. A "v" before the hit is accepted when it starts
    // the token itself, so "dev0.7.4" does not count.
    for (size_t pos = text.find(version); pos != std::string_view::npos; pos = text.find(version, pos + 1)) {
        // "0.7.4", "version:0.7.4" and "v0.7.4" name 0.7.4; "10.7.4" and "0.7.41" do not.
        bool left = pos == 0 || !part_of_version(text[pos - 1]) ||
                    (text[pos - 1] == 'v' && (pos == 1 || !part_of_version(text[pos - 2])));
        size_t end = pos + version.size();
        bool right = end == text.size() || !part_of_version(text[end]) ||
                     (text[end] == '.' && (end + 1 == text.size() || !part_of_version(text[end + 1])));
        if (left && right) return true;
    }
    return false;
}

// Lexically normalised relative path, or nullopt when it is absolute or climbs
// out with "..". "." components and repeated "/" are dropped.
std::optional<std::string> safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string_view> kept;
    for (std::string_view part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        // Refused wherever it stands, so "a/../b" gives nullopt as well. A path made of "." parts
        // alone gives an empty text, which unpack takes as the package's root.
        if (part == "..") return std::nullopt;
        kept.push_back(part);
    }
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    return out;
}

// The link target resolved lexically against the link's folder stays inside.
bool link_stays_inside(const std::string& link_rel, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Starts from the folder that holds the link, so link_rel must already be normalised by
    // safe_relative. For "lib/x/a" with target "../b" the parts go from lib, x to lib and then
    // lib, b; a target "../../../b" finds nothing left to pop and is refused.
    std::vector<std::string> parts;
    auto base = split(link_rel, '/');
    for (size_t i = 0; i + 1 < base.size(); ++i) parts.emplace_back(base[i]);
    for (std::string_view part : split(target, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.emplace_back(part);
        }
    }
    return true;
}

// Compares normalised text without touching the disk, so both paths should be canonical. The test
// for "/" after the prefix keeps "/opt/app2" from counting as inside "/opt/app".
bool is_within(const fs::path& root, const fs::path& path) {
    auto r = root.lexically_normal().string();
    auto p = path.lexically_normal().string();
    if (!r.empty() && r.back() == '/') r.pop_back();
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// Frees the handle on the many throwing paths of unpack too.
struct ArchiveReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// Writes the package into `staging`, which must exist. A throw leaves a partly filled folder
// behind, which install removes.
void unpack(std::string_view package, const fs::path& staging) {
    std::unique_ptr<struct archive, ArchiveReadDeleter> in(archive_read_new());
    std::unique_ptr<struct archive, ArchiveWriteDeleter> out(archive_write_disk_new());
    if (!in || !out) throw Error("Failed to unpack the update: out of memory");
    // Enables gzip and tar alone, so a package in another format is refused with libarchive's
    // error.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Entry paths are checked below and then made absolute under the staging
    // folder (whose own path holds no link: it is canonical), so libarchive's
    // refusal of absolute paths cannot be used; its other guards stay.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
        throw Error(fmt::format("Failed to unpack the update: {}", archive_error_string(in.get())));

    // Normalised paths of the regular files written so far. Hard links are not entered, so a hard
    // link to another hard link is refused.
    std::set<std::string> regular_files;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning on reading a header still leaves a usable entry; on the writing side anything
        // but ARCHIVE_OK ends the update.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            throw Error(fmt::format("Failed to unpack the update: {}", archive_error_string(in.get())));
        const char* raw_name = archive_entry_pathname(entry);
        // A missing name becomes the empty text, which safe_relative refuses.
        std::string name = raw_name ? raw_name : "";
        auto rel = safe_relative(name);
        if (!rel) throw Error(fmt::format("The update package holds an unsafe path: {}", name));
        if (rel->empty()) continue;  // the archive's own root folder

        const char* hardlink = archive_entry_hardlink(entry);
        mode_t type = archive_entry_filetype(entry);
        // Tested before the file type, so an entry with a hard link target is handled as a link
        // whatever type it reports.
        if (hardlink) {
            auto target = safe_relative(hardlink);
            // Only to a regular file unpacked before, so the link cannot reach
            // anything outside through a folder link.
            if (!target || !regular_files.count(*target))
                throw Error(fmt::format("The update package holds a link leaving the install folder: {}", name));
            // Hard link targets in a tar are relative to its root, whereas the system would
            // resolve a relative one against the working folder; hence the full path.
            archive_entry_set_hardlink(entry, (staging / *target).c_str());
        } else if (type == AE_IFLNK) {
            // The target is checked but left as written. Being relative, it still holds once the
            // folder has moved from the staging path to its final one.
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*rel, target))
                throw Error(fmt::format("The update package holds a link leaving the install folder: {}", name));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            // Devices, pipes and sockets end here.
            throw Error(fmt::format("The update package holds an entry of an unsupported type: {}", name));
        }
        archive_entry_set_pathname(entry, (staging / *rel).c_str());
        // Removes the set-id and sticky bits and write access for group and others: 04777 becomes
        // 0755, and 0664 becomes 0644.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            throw Error(fmt::format("Failed to unpack the update: {}", archive_error_string(out.get())));
        // Links and folders carry no content to copy, so they skip the data loop.
        if (!hardlink && type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int rb = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rb == ARCHIVE_EOF) break;
                if (rb != ARCHIVE_OK)
                    throw Error(fmt::format("Failed to unpack the update: {}", archive_error_string(in.get())));
                // Passes on the offset that came with the block, since the blocks of a sparse file
                // need not follow one another.
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    throw Error(fmt::format("Failed to unpack the update: {}", archive_error_string(out.get())));
            }
            regular_files.insert(*rel);
        }
        // Closing an entry can still fail, for example when its times or mode cannot be set, so
        // its result counts like that of a write.
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            throw Error(fmt::format("Failed to unpack the update: {}", archive_error_string(out.get())));
    }
    // Folder modes and times are applied at close. The explicit call lets an error surface; the
    // deleter would discard it.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        throw Error(fmt::format("Failed to unpack the update: {}", archive_error_string(out.get())));

    // Links checked one by one can still leave the folder together (a link to
    // an ancestor followed by ".."); resolve every link on the real tree.
    const fs::path root = fs::canonical(staging);
    // The iterator does not descend into folder links by default, so the walk stays in the staging
    // tree and looks at the links themselves.
    for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(it->path(), ec);
        // An error while resolving, such as a loop of links, counts as leaving the folder.
        if (ec || !is_within(root, resolved))
            throw Error(fmt::format("The update package holds a link leaving the install folder: {}",
                                    it->path().lexically_relative(staging).generic_string()));
    }
}

// Exchanges the two folders in one step where the file system can; else moves
// the installed folder aside and the new one in, putting the old one back when
// the second move fails.
void exchange(const fs::path& staging, const fs::path& install_dir) {
    // Both paths must lie on one file system. Afterwards the staging path holds the old content,
    // and at no moment is the install path missing.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return;
    int err = errno;
    // EINVAL and ENOSYS mean that the file system or kernel lacks the exchange, so the two-step
    // way is tried. Another error would hit plain renames as well and is reported while nothing
    // has moved.
    if (err != EINVAL && err != ENOSYS) throw_os_error(err);
    // The old folder waits under a sibling name ending in ".old". After the new one is in place it
    // is renamed to the staging path, so both ways end in the same state and the caller has one
    // path to clear.
    fs::path aside = staging;
    aside += ".old";
    if (::rename(install_dir.c_str(), aside.c_str()) != 0) throw_os_error(errno);
    if (::rename(staging.c_str(), install_dir.c_str()) != 0) {
        // Saved first, because the rename that puts the old folder back may overwrite errno.
        int second = errno;
        ::rename(aside.c_str(), install_dir.c_str());
        throw_os_error(second);
    }
    ::rename(aside.c_str(), staging.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<SemVer> parse_semver(std::string_view input) {
    // Owns the characters that `rest` and the parts cut from it point into, so it has to live
    // until the end of the function.
    std::string text = strip_leading_v(input);
    std::string_view rest = text;
    SemVer v;
    // The build part is cut off first because it may itself hold "-". "1.2.3-rc.1+b-7" gives build
    // "b-7", then pre-release "rc", "1", then the core "1.2.3"; cutting at "-" first would split
    // "1.2.3+b-7" wrongly.
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!valid_identifier(id)) return std::nullopt;
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first "-" separates, so "1.0.0-a-b" has the single identifier "a-b".
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        std::string_view pre = rest.substr(dash + 1);
        for (auto id : split(pre, '.')) {
            if (!valid_identifier(id)) return std::nullopt;
            // "rc.01" is refused while "0" and "01a" pass. compare relies on this when it ranks
            // numeric identifiers by length. Build identifiers may have leading zeros.
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return std::nullopt;
    // "01.2.3" is refused and "0.2.3" is not. Empty parts pass here and fail in parse_number.
    for (auto part : core)
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
    if (!parse_number(core[0], v.major) || !parse_number(core[1], v.minor) || !parse_number(core[2], v.patch))
        return std::nullopt;
    return v;
}

// Gives -1, 0 or 1. The build text takes no part, so "1.0.0+1" and "1.0.0+2" are equal and
// parse_feed does not offer one over the other.
int compare(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version with pre-release identifiers comes before the release itself.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Numeric identifiers stay text, so they cannot overflow. Without leading zeros the
            // longer one is the larger, "9" before "10", and equal lengths compare digit by digit.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers come first
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // The shared identifiers are equal, so the shorter list comes first: "1.0.0-rc" before
    // "1.0.0-rc.1".
    return cmp(a.pre.size(), b.pre.size());
}

// Reverses parse_semver, apart from the leading "v" that was dropped there.
std::string to_string(const SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    for (size_t i = 0; i < v.pre.size(); ++i) out += (i ? "." : "-") + v.pre[i];
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

// ---------------------------------------------------------------------------

Json settings_to_json(const Settings& settings) {
    // register_updater reads back just `endpoints` and `pubkey`; the two flags are written as
    // constants.
    return Json{{"active", true}, {"dialog", true}, {"endpoints", settings.endpoints}, {"pubkey", settings.pubkey}};
}

// Wraps a bare key line as a two-line minisign key text and encodes it in base64, the form
// register_updater decodes. An empty line stays empty, which register_updater reports as a missing
// key.
std::string pubkey_setting_from_key_line(std::string_view key_line) {
    if (key_line.empty()) return "";
    std::string id = "unknown";
    // A key that does not parse costs only the id in the comment line. No error is raised here;
    // register_updater parses the key again.
    try {
        id = thelib::minisign::key_id_hex(thelib::minisign::parse_public_key(key_line).key_id);
    } catch (const std::exception&) {
    }
    std::string text = fmt::format("untrusted comment: minisign public key {}\n{}\n", id, key_line);
    return encode_base64(text);
}

// Throws unless the settings have the right types, each endpoint is allowed and the key parses. An
// empty endpoint list is accepted here, but check will then find no release.
Updater register_updater(const Json& settings) {
    Updater updater;
    try {
        if (!settings.is_object()) throw Error("not an object");
        // at() throws on a missing member, so absent and wrongly typed settings end in the same
        // message with a different reason.
        const Json& endpoints = settings.at("endpoints");
        if (!endpoints.is_array()) throw Error("`endpoints` is not a list");
        for (const Json& e : endpoints) {
            if (!e.is_string()) throw Error("an endpoint is not a text");
            updater.settings.endpoints.push_back(e.get<std::string>());
        }
        const Json& pubkey = settings.at("pubkey");
        if (!pubkey.is_string()) throw Error("`pubkey` is not a text");
        updater.settings.pubkey = pubkey.get<std::string>();
    } catch (const std::exception& e) {
        throw Error(fmt::format("The updater settings are missing or unreadable: {}", e.what()));
    }
    for (const std::string& endpoint : updater.settings.endpoints) {
        try {
            // One refused endpoint refuses the whole configuration, at start rather than at the
            // first check. http_get repeats the test for the address it is given.
            thelib::release_server::check_url_allowed(endpoint);
        } catch (const std::exception&) {
            throw Error("The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
    if (updater.settings.pubkey.empty()) throw Error("The updater public key is missing");
    try {
        updater.key = thelib::minisign::parse_public_key(decode_base64(updater.settings.pubkey));
    } catch (const std::exception& e) {
        throw Error(fmt::format("The updater public key is invalid: {}", e.what()));
    }
    return updater;
}

// ---------------------------------------------------------------------------

std::optional<std::string> rfc3339_error(std::string_view t) {
    // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)
    size_t i = 0;
    // Reads exactly n digits and moves `i` past them; an empty result means success. With at most
    // four digits the value fits an int.
    auto digits = [&](size_t n, int& value, const char* what) -> std::optional<std::string> {
        value = 0;
        for (size_t k = 0; k < n; ++k, ++i) {
            if (i >= t.size()) return std::string("premature end of input");
            if (!is_digit(t[i])) return fmt::format("invalid character in the {} at byte {}", what, i);
            value = value * 10 + (t[i] - '0');
        }
        return std::nullopt;
    };
    auto expect = [&](const char* choices, const char* what) -> std::optional<std::string> {
        if (i >= t.size()) return std::string("premature end of input");
        // strchr also finds the terminator of `choices`, so a NUL byte in the input needs its own
        // test.
        if (!std::strchr(choices, t[i]) || t[i] == '\0') return fmt::format("expected {} at byte {}", what, i);
        ++i;
        return std::nullopt;
    };
    int year, month, day, hour, minute, second;
    if (auto e = digits(4, year, "year")) return e;
    if (auto e = expect("-", "'-'")) return e;
    if (auto e = digits(2, month, "month")) return e;
    if (auto e = expect("-", "'-'")) return e;
    if (auto e = digits(2, day, "day")) return e;
    if (auto e = expect("Tt ", "'T'")) return e;
    if (auto e = digits(2, hour, "hour")) return e;
    if (auto e = expect(":", "':'")) return e;
    if (auto e = digits(2, minute, "minute")) return e;
    if (auto e = expect(":", "':'")) return e;
    if (auto e = digits(2, second, "second")) return e;
    if (i < t.size() && t[i] == '.') {
        ++i;
        // The fraction may have any length but needs at least one digit; its value is not used.
        size_t start = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == start) return i >= t.size() ? std::string("premature end of input")
                                             : fmt::format("invalid character in the fraction at byte {}", i);
    }
    if (i >= t.size()) return std::string("premature end of input");
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        ++i;
        int oh, om;
        if (auto e = digits(2, oh, "offset hour")) return e;
        if (auto e = expect(":", "':'")) return e;
        if (auto e = digits(2, om, "offset minute")) return e;
        if (oh > 23 || om > 59) return std::string("the offset is out of range");
    } else {
        return fmt::format("expected 'Z' or an offset at byte {}", i);
    }
    // Syntax is settled to the last byte before the date and time ranges are looked at, so
    // "2024-13-01" is reported as too short, not as a wrong month.
    if (i != t.size()) return fmt::format("trailing characters at byte {}", i);
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the day test, which uses the month as an index into kDays.
    if (month < 1 || month > 12) return std::string("the month is out of range");
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The table holds 29 for February and common years are lowered to 28: 2000 is a leap year,
    // 1900 is not.
    int max_day = month == 2 && !leap ? 28 : kDays[month - 1];
    if (day < 1 || day > max_day) return std::string("the day is out of range");
    if (hour > 23) return std::string("the hour is out of range");
    if (minute > 59) return std::string("the minute is out of range");
    // 60 is allowed for a leap second, in whichever minute it appears.
    if (second > 60) return std::string("the second is out of range");
    return std::nullopt;
}

std::optional<Release> parse_feed(long status, std::string_view body, std::string_view platform_key,
                                  const SemVer& current) {
    // 204 is the server's way of saying that there is no update, so the body is not looked at.
    if (status == 204) return std::nullopt;
    if (status < 200 || status > 299) throw Error(kNoValidRelease);
    Json feed;
    try {
        feed = thelib::json::parse(std::string(body));
    } catch (const std::exception&) {
        throw Error(kNoValidRelease);
    }
    if (!feed.is_object()) throw Error(kNoValidRelease);
    auto version_it = feed.find("version");
    if (version_it == feed.end() || !version_it->is_string()) throw Error(kNoValidRelease);
    auto version = parse_semver(version_it->get<std::string>());
    if (!version) throw Error(kNoValidRelease);

    Release release;
    release.version = *version;
    // verify_package later looks for this text in the signature's comment, so it is kept without
    // the leading "v".
    release.version_text = strip_leading_v(version_it->get<std::string>());
    if (auto it = feed.find("notes"); it != feed.end() && !it->is_null()) {
        if (!it->is_string()) throw Error(kNoValidRelease);
        release.notes = it->get<std::string>();
    }
    if (auto it = feed.find("pub_date"); it != feed.end() && !it->is_null()) {
        if (!it->is_string()) throw Error("invalid value for `pub_date`: not a text");
        if (auto reason = rfc3339_error(it->get<std::string>()))
            throw Error(fmt::format("invalid value for `pub_date`: {}", *reason));
        release.pub_date = it->get<std::string>();
    }
    // An equal or older version ends here, after version, notes and date have been checked but
    // before the download fields are. A feed without a package for this platform is therefore an
    // error only when it offers something newer.
    if (compare(*version, current) <= 0) return std::nullopt;

    // `url` and `signature` come from the platform's entry when the feed has `platforms`, else
    // from the top level. The two are not mixed: a field missing in the entry is not looked up
    // above. The pointer refers into `feed`.
    const Json* source = &feed;
    if (auto it = feed.find("platforms"); it != feed.end() && !it->is_null()) {
        auto entry = it->is_object() ? it->find(std::string(platform_key)) : it->end();
        if (!it->is_object() || entry == it->end() || !entry->is_object())
            throw Error(fmt::format("the platform `{}` was not found on the response `platforms` object", platform_key));
        source = &*entry;
    }
    auto url = source->find("url");
    if (url == source->end() || !url->is_string() || url->get<std::string>().empty())
        throw Error("the `url` field was not set on the updater response");
    auto signature = source->find("signature");
    if (signature == source->end() || !signature->is_string() || signature->get<std::string>().empty())
        throw Error("the `signature` field was not set on the updater response");
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    return release;
}

std::optional<Release> check(const Updater& updater, const SemVer& current) {
    // Endpoints are tried in order, and a failed request or an error status moves on to the next.
    for (const std::string& endpoint : updater.settings.endpoints) {
        HttpAnswer answer;
        try {
            answer = http_get(endpoint, {"Accept: application/json"}, kMaxFeedBytes);
        } catch (const std::exception& e) {
            DV_WARN(kTarget, "update feed {} failed: {}", endpoint, e.what());
            continue;
        }
        if (answer.status != 204 && (answer.status < 200 || answer.status > 299)) {
            DV_WARN(kTarget, "update feed {} answered {}", endpoint, answer.status);
            continue;
        }
        // Outside the try block, so the first endpoint with a 2xx answer decides: if its feed is
        // malformed, the error goes to the caller and later endpoints are not asked.
        return parse_feed(answer.status, answer.body, kPlatformKey, current);
    }
    throw Error(kNoValidRelease);
}

// ---------------------------------------------------------------------------

void verify_package(const Updater& updater, const Release& release, std::string_view package) {
    std::string comment;
    try {
        // The feed carries the whole minisign signature text in base64. A failure in decoding,
        // parsing or verifying gets the same message prefix.
        auto signature = thelib::minisign::parse_signature(decode_base64(release.signature));
        thelib::minisign::verify(updater.key, signature, package);
        comment = signature.trusted_comment;
    } catch (const std::exception& e) {
        throw Error(fmt::format("Failed to verify the update signature: {}", e.what()));
    }
    // The signature alone ties the key to the bytes, not to the version on offer. Without this
    // test an older signed package listed under a newer version number would be accepted.
    if (!names_version(comment, release.version_text))
        throw Error(fmt::format("Failed to verify the update signature: the trusted comment does not name version {}",
                                release.version_text));
}

// Holds the whole package in memory, up to kMaxPackageBytes, and verifies it before returning, so
// a caller gets no bytes that failed.
std::string download(const Updater& updater, const Release& release) {
    HttpAnswer answer;
    try {
        answer = http_get(release.url, {}, kMaxPackageBytes);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Failed to download the update: {}", e.what()));
    }
    if (answer.status < 200 || answer.status > 299)
        throw Error(fmt::format("Failed to download the update: the server answered {}", answer.status));
    verify_package(updater, release, answer.body);
    // The body is a member of a local object, which a plain return would copy; the move avoids
    // duplicating the package.
    return std::move(answer.body);
}

void install(std::string_view package, const fs::path& install_dir_in, const std::string& program_name) {
    std::error_code ec;
    // Resolves links, so that the exchange acts on the real folder and not on a link that points
    // to it.
    fs::path install_dir = fs::canonical(install_dir_in, ec);
    if (ec) throw Error(os_error_text(ec.value()));
    if (fs::exists(install_dir / "CMakeCache.txt"))
        throw Error(fmt::format(
            "The install folder {} is a build folder; updates are installed only into an installed copy",
            install_dir.string()));

    // Staging is a sibling of the install folder because rename does not work across file systems:
    // "/opt/app" gets "/opt/.app.update-XXXXXX", where mkdtemp fills in the X characters in place.
    std::string pattern = (install_dir.parent_path() / ("." + install_dir.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw_os_error(errno);
    // mkdtemp creates the folder with mode 0700. As it becomes the install folder, and unpack
    // skips the package's root entry, it is opened to 0755 here.
    const fs::path staging = pattern;
    ::chmod(staging.c_str(), 0755);
    // Errors are dropped so that they neither replace the exception being rethrown nor turn a
    // finished update into a failed one.
    auto cleanup = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    try {
        unpack(package, staging);
        struct stat st {};
        fs::path program = staging / program_name;
        // lstat does not follow links, so the program must be a regular file that its owner may
        // execute. This has to be settled before the exchange, while the installed copy is still
        // untouched.
        if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
            throw Error(fmt::format("The update package does not hold the program {}", program_name));
        exchange(staging, install_dir);
    } catch (...) {
        cleanup();
        throw;
    }
    // The staging path now holds the old content.
    cleanup();
    DV_INFO(kTarget, "update installed into {}", install_dir.string());
}

// ---------------------------------------------------------------------------

HttpAnswer http_get(const std::string& url, const std::vector<std::string>& headers, std::size_t max_bytes) {
    // Runs before any connection is made and throws for an address that is not allowed. The
    // function returns error statuses such as 404 as ordinary answers; callers judge them.
    thelib::release_server::check_url_allowed(url);
    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw Error("failed to start the HTTP client");
    HttpAnswer answer;
    // Points into `answer`, which must stay in place until the transfer ends.
    Sink sink{&answer.body, max_bytes};
    struct curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // curl uses the header list without copying it, so the guard keeps it until the function
    // returns.
    std::unique_ptr<struct curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);
    // Starts empty, so that after a failure an empty buffer means curl left no detail and the
    // general text is used.
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects may go to https alone, even when the first address was http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Gives up when less than one byte per second arrives for 60 seconds. There is no limit on the
    // total time, so a large package on a slow line can finish.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Merrowvane/" MERROWVANE_VERSION);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, because the stop in write_body reaches curl as a plain write error that
    // would hide the real reason.
    if (sink.too_large) throw Error(fmt::format("the answer is larger than {} bytes", max_bytes));
    if (rc != CURLE_OK) throw Error(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    // After redirects this is the status of the last answer.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace dalvern::shell::updater
