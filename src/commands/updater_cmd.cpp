/*
 * Updates the functions and i18n packs in the app data folder, and downloads the Windows
 * installer. Both pack commands go through run_update, which a PackKind steers: it fetches a
 * manifest, compares versions, downloads and verifies the pack, unpacks it into a staging folder,
 * checks it there and lets swap_in put it in place. That order matters: the signature is checked
 * before unpacking, and the installed pack is not touched until the staged one has passed. A mutex
 * for each pack keeps two updates of it from sharing the same download and staging paths.
 */
#include "commands/updater_cmd.h"

#include "app/resource.h"
#include "commands/command_router.h"
#include "commands/http_cmd.h"
#include "thelib/base/error.h"
#include "thelib/download.h"
#include "thelib/file_path.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/release/minisign.h"
#include "thelib/release/release_server.h"
#include "thelib/sys.h"
#include "thelib/version.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace dalvern::commands::updater_cmd {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dalvern::commands::updater_cmd";

// A pack unpacks to far less than this; the caps only stop archives built to
// fill the disk.
constexpr uint64_t kMaxPackBytes = uint64_t{2} << 30;
constexpr uint64_t kMaxPackEntries = 100000;
// A signature file is four short lines.
constexpr size_t kMaxSignatureFileSize = 64 * 1024;
// A manifest names a version and a URL; anything this large is not one.
constexpr size_t kMaxManifestFileSize = 1024 * 1024;

// Guards the value behind limits_override; take it before reading or setting that value, as the
// functions on both sides do.
std::mutex& limits_mutex() {
    static std::mutex m;
    return m;
}
// Empty means that pack_unzip_limits answers the built-in caps.
std::optional<thelib::compress::UnzipLimits>& limits_override() {
    static std::optional<thelib::compress::UnzipLimits> v;
    return v;
}

// Everything in which the two packs differ, so that run_update needs no branches by name. Texts
// with {} are formatted at run time, where the compiler cannot check them: each must fit the
// single argument its caller passes. installed_dir is a function pointer, so the folder is looked
// up at each update and not during static initialisation.
struct PackKind {
    const char* name;  // "functions", "i18n": the folder inside the zip as well
    fs::path (*installed_dir)();
    const char* manifest_path;  // with {} for the version directory name
    const char* manifest_file;
    const char* zip_file;
    const char* unzip_dir;
    // When true, a staging folder that cannot be removed or created ends the update; when false,
    // the error is logged and prepare_staging falls back to a fresh folder.
    bool staging_failure_ends_update;
    bool log_remote_version;
    const char* check_line;
    const char* update_line;
    const char* missing_url;
    const char* unzip_failed;
    const char* create_failed;
    const char* success;
};

// update_mutex recognises this object by its address, so pass it by reference and never as a copy.
const PackKind kFunctions{
    "functions",
    app::resource::get_function_dir_in_app_data,
    "/res/functions/for-app-{}.json",
    "latest-functions.json",
    "functions.zip",
    "functions_new",
    true,
    true,
    "check functions from: {}",
    "Update the functions to version: {}",
    "Invalid functions.json, missing url",
    "Failed to unzip the functions.zip: {}",
    "Failed to create the functions directory: {}",
    "Functions updated",
};

const PackKind kI18n{
    "i18n",
    app::resource::get_i18n_dir_in_app_data,
    "/res/i18n/for-app-{}.json",
    "latest-i18n.json",
    "i18n.zip",
    "i18n_new",
    false,
    false,
    "check i18n from: {}",
    "Update the i18n to version: {}",
    "Invalid i18n.json, missing url",
    "Failed to unzip the i18n.zip: {}",
    "Failed to create the i18n directory: {}",
    "I18N translations updated",
};

std::string quoted(const fs::path& p) { return thelib::json::debug_str(p.string()); }

// lstat looks at the name itself, so a dangling symbolic link counts as present. swap_in relies on
// this to see that a name is taken.
bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Unlike lexists, this answers false for a link whose target is gone.
bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Reads a whole file; answers 0 or the errno of the failure.
int read_text(const fs::path& path, std::string& out, size_t limit = SIZE_MAX, int extra_flags = 0) {
    int fd;
    do {
        // A signal can interrupt open before it does anything, so EINTR means try again and is not
        // reported as a failure.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    const thelib::fd::UniqueFd closer(fd);
    out.clear();
    return thelib::fd::read_to_end(fd, out, limit);
}

// Runs the download handler as a router caller would; a result that is not
// "ok" counts as failure with its message.
void fetch(const std::string& url, const fs::path& file) {
    // With resume off, the request does not ask to continue a file left by an earlier attempt.
    Json params = {{"url", url}, {"output_file", file.string()}, {"resume", false}};
    CommandResult result = http_cmd::download_file(params);
    if (result.status != "ok") throw Error(result.message);
}

// Fetches a file that is small by nature (a manifest, a signature): a larger
// answer is refused as soon as it shows, before it fills the disk or memory.
void fetch_small(const std::string& url, const fs::path& file, size_t limit) {
    thelib::download::Client client;
    client.max_bytes = limit;
    thelib::download::download_file(client, url, file.string(), false, std::nullopt);
}

// These paths travel on as text, some of them in JSON, which is UTF-8, while a Linux file name may
// hold other bytes. Checking first gives the caller a clear message.
void require_utf8(const fs::path& p, const char* message) {
    if (!thelib::file_path::is_valid_utf8(p.string())) throw Error(message);
}

// Used while another error is being reported: the error_code overload keeps a failed removal from
// throwing in its place.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Removes what an install leaves behind; a failure is only worth a warning.
void clean_up(const fs::path& p) {
    // swap_in answers an empty path when there was no old pack, and then there is nothing to
    // remove.
    if (p.empty()) return;
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) DV_WARN(kTarget, "Failed to clean up {}: {}", quoted(p), os_error_text(ec.value()));
}

// Verifies `zip` against `sig`; throws the reason.
void verify_pack(const fs::path& zip, const fs::path& sig) {
    std::string sig_text;
    // The size limit applies here as well as to the download, so the reading does not depend on
    // how the file got there. The key comes from the release server module, not from the
    // downloaded files.
    if (int err = read_text(sig, sig_text, kMaxSignatureFileSize)) throw_os_error(err);
    auto key = thelib::minisign::parse_public_key(thelib::release_server::update_public_key());
    auto signature = thelib::minisign::parse_signature(sig_text);
    thelib::minisign::verify_file(key, signature, zip);
}

// A fresh, empty staging folder beside `wanted`, for when `wanted` itself
// cannot be emptied.
fs::path fresh_staging_dir(const fs::path& wanted) {
    // mkdtemp writes the chosen name over the six X characters, so it needs a modifiable buffer,
    // and tmpl afterwards holds the real path, such as functions_new-a1B2c3.
    std::string tmpl = wanted.string() + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw_os_error(errno);
    return fs::path(tmpl);
}

bool is_empty_dir(const fs::path& p) {
    struct stat st {};
    // A symbolic link to an empty folder is refused here, because unpacking through it would write
    // somewhere else.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    // An iterator that failed to open also equals the end iterator, so without the test of ec an
    // unreadable folder would pass as empty.
    return fs::directory_iterator(p, ec) == fs::directory_iterator() && !ec;
}

// Prepares the unzip folder: removed with its content, then made again.
fs::path prepare_staging(const PackKind& kind, const fs::path& dir) {
    std::error_code ec;
    if (lexists(dir)) {
        fs::remove_all(dir, ec);
        if (ec) {
            if (kind.staging_failure_ends_update) throw Error(os_error_text(ec.value()));
            DV_ERROR(kTarget, "Failed to remove the existing unzipped directory: {}", os_error_text(ec.value()));
        }
    }
    ec.clear();
    // An existing folder is no error here, so one that could not be emptied gets this far and is
    // caught by is_empty_dir below.
    fs::create_directories(dir, ec);
    if (ec) {
        if (kind.staging_failure_ends_update) throw Error(os_error_text(ec.value()));
        DV_ERROR(kTarget, "Failed to create the unzipped directory: {}", os_error_text(ec.value()));
    }
    require_utf8(dir, "Failed to get the unzipped directory path");
    // Stale files must never become part of the new pack: when the folder could
    // not be emptied, unpack into a fresh one beside it.
    if (is_empty_dir(dir)) return dir;
    return fresh_staging_dir(dir);
}

// The version text of a staged pack, which must be a real folder holding a
// readable version.txt.
std::string check_staged_pack(const PackKind& kind, const fs::path& staged) {
    struct stat st {};
    // lstat, and O_NOFOLLOW below, keep a symbolic link inside the archive from standing in for
    // the folder or the version file.
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error(fmt::format("Invalid {}, missing the {} folder", kind.zip_file, kind.name));
    std::string text;
    const fs::path version_file = staged / "version.txt";
    if (::lstat(version_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        read_text(version_file, text, 4096, O_NOFOLLOW) != 0)
        throw Error(fmt::format("Invalid {}, missing a readable {}/version.txt", kind.zip_file, kind.name));
    return trim_unicode_whitespace(text);
}

// One mutex for each pack: functions and i18n can update side by side, since their download and
// staging names differ.
std::mutex& update_mutex(const PackKind& kind) {
    static std::mutex functions_mutex, i18n_mutex;
    return &kind == &kFunctions ? functions_mutex : i18n_mutex;
}

CommandResult run_update(const PackKind& kind) {
    // A second caller is turned away at once instead of waiting. The lock is held until the
    // function returns, so it covers the clean-up too.
    std::unique_lock<std::mutex> running(update_mutex(kind), std::try_to_lock);
    if (!running.owns_lock()) throw Error(fmt::format("An update of the {} pack is already running", kind.name));

    // 1. Paths.
    const fs::path pack_dir = kind.installed_dir();
    const std::string ver_dirname = thelib::sys::get_app_ver_dirname();
    const fs::path data_dir = app::resource::get_app_data_dir();
    const fs::path downloads = data_dir / "downloads";

    // 2-4. The manifest.
    const std::string manifest_url =
        thelib::release_server::url_for(fmt::format(fmt::runtime(kind.manifest_path), ver_dirname));
    DV_INFO(kTarget, fmt::runtime(kind.check_line), manifest_url);
    const fs::path manifest_file = downloads / kind.manifest_file;
    require_utf8(manifest_file, "Failed to get the latest data file path");
    fetch_small(manifest_url, manifest_file, kMaxManifestFileSize);

    // 5. Read it.
    std::string manifest_text;
    if (int err = read_text(manifest_file, manifest_text, kMaxManifestFileSize))
        throw Error(fmt::format("Failed to read the latest data file: {}, Error:{}", manifest_file.string(),
                                os_error_text(err)));
    Json manifest;
    try {
        manifest = thelib::json::parse(manifest_text);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to parse the data json: {}", e.what()));
    }

    // 6. The version on offer.
    std::string remote_version = "0";
    // Without a version text the offer stays "0". If no pack is installed either, "0" is not newer
    // than "0" and the update ends as ignored.
    if (manifest.is_object() && manifest.contains("version") && manifest["version"].is_string())
        remote_version = manifest["version"].get<std::string>();
    if (kind.log_remote_version) DV_INFO(kTarget, "found remote version: {}", remote_version);

    // 7. The installed version.
    std::string installed_version = "0";
    const fs::path installed_version_file = pack_dir / "version.txt";
    // A missing version file leaves "0", so a real offer wins. A file that exists but cannot be
    // read ends the update instead of counting as "0".
    if (exists_following_links(installed_version_file)) {
        std::string text;
        if (int err = read_text(installed_version_file, text)) throw_os_error(err);
        installed_version = trim_unicode_whitespace(text);
    }

    // 8. Compare.
    if (!is_newer_version(remote_version, installed_version)) {
        // This return comes before the url is looked at, so a manifest without one is an error
        // only when there is something to install.
        DV_INFO(kTarget, "It's already the latest version: {}", installed_version);
        CommandResult result;
        result.status = "ignored";
        result.message = "It's already the latest version";
        result.content = installed_version;
        return result;
    }
    DV_INFO(kTarget, fmt::runtime(kind.update_line), remote_version);

    // 10. Where the pack is.
    if (!manifest.is_object() || !manifest.contains("url") || !manifest["url"].is_string())
        throw Error(kind.missing_url);
    const std::string pack_url = manifest["url"].get<std::string>();
    // The address comes from the manifest, so it is checked before any request uses it. The
    // signature address is the same text with a suffix.
    thelib::release_server::check_url_allowed(pack_url);

    // 11. The pack and its signature.
    const fs::path zip_file = downloads / kind.zip_file;
    require_utf8(zip_file, "Failed to get the destination file path");
    fetch(pack_url, zip_file);
    const fs::path sig_file = downloads / (std::string(kind.zip_file) + ".minisig");
    try {
        fetch_small(pack_url + ".minisig", sig_file, kMaxSignatureFileSize);
    } catch (const Error& e) {
        // Without its signature the pack cannot be verified, so it is not left in the downloads
        // folder.
        remove_quietly(zip_file);
        std::string text = fmt::format("Failed to download the signature of the {}: {}", kind.zip_file, e.what());
        DV_ERROR(kTarget, "{}", text);
        throw Error(text);
    }
    try {
        // This must come before unzip_to, so that the archive is parsed only after its bytes have
        // matched the signature.
        verify_pack(zip_file, sig_file);
    } catch (const Error& e) {
        remove_quietly(zip_file);
        remove_quietly(sig_file);
        std::string text = fmt::format("Failed to verify the signature of the {}: {}", kind.zip_file, e.what());
        DV_ERROR(kTarget, "{}", text);
        throw Error(text);
    }

    // 12-13. Unpack into the staging folder.
    const fs::path staging = prepare_staging(kind, downloads / kind.unzip_dir);
    try {
        thelib::compress::unzip_to(zip_file.string(), staging.string(), pack_unzip_limits());
    } catch (const Error& e) {
        DV_ERROR(kTarget, fmt::runtime(kind.unzip_failed), e.what());
        // The log gets the text of the pack kind, while the caller gets the bare reason.
        throw Error(e.what());
    }

    // The staged pack must be whole, and newer than the installed one (a
    // signed but older pack offered again is refused).
    const fs::path staged_pack = staging / kind.name;
    const std::string staged_version = check_staged_pack(kind, staged_pack);
    // The first comparison trusted the manifest; this one uses the version inside the verified
    // pack. If the manifest offers 2.0.0 over an installed 1.5.0 but the zip holds 1.4.0, the
    // first passes and this one refuses, with the installed pack untouched.
    if (!is_newer_version(staged_version, installed_version))
        throw Error(fmt::format("Refusing the {}: its version {} is not newer than the installed version {}",
                                kind.zip_file, staged_version, installed_version));

    // 14. Swap it in.
    if (!pack_dir.has_parent_path()) throw Error("Failed to get the parent dir of the target dir");
    {
        std::error_code ec;
        // rename does not create missing parent folders, so on a first install the parent has to
        // be made here.
        fs::create_directories(pack_dir.parent_path(), ec);
        if (ec) {
            std::string text = fmt::format(fmt::runtime(kind.create_failed), os_error_text(ec.value()));
            DV_ERROR(kTarget, "{}", text);
            throw Error(text);
        }
    }
    // replaced names the old pack: the staged path after an exchange, a hidden folder beside the
    // target after the fallback, or nothing on a first install. The hidden folder lies outside
    // staging, which is why it needs its own clean-up.
    const fs::path replaced = swap_in(staged_pack, pack_dir);

    // 15. Clean up; the new pack is in place whatever happens here.
    clean_up(replaced);
    clean_up(zip_file);
    clean_up(sig_file);
    clean_up(staging);

    // 16-17. Answer the new version.
    std::string new_version;
    // Read back from the installed place, so the answer tells what is really there. A failure here
    // gives "0" but still reports success, because the swap has already happened.
    if (read_text(installed_version_file, new_version) != 0) {
        DV_ERROR(kTarget, "Failed to read the version file: {}", installed_version_file.string());
        new_version = "0";
    } else {
        new_version = trim_unicode_whitespace(new_version);
    }
    CommandResult result;
    result.message = kind.success;
    result.content = new_version;
    return result;
}

// Decodes the code point starting at text[i]; answers its length, 0 when the
// bytes there are not valid UTF-8.
size_t decode_at(std::string_view text, size_t i, char32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    // The high bits of the first byte give the length: 0xE3 >> 4 is 0xE, so three bytes. A
    // continuation byte such as 0x80 fits no case and gives 0, as does a sequence cut off by the
    // end of the text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits. For E3 80 80 the lead gives 3, then 0xC0, then 0x3000,
        // the ideographic space.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return len;
}

// These are the code points with the Unicode White_Space property. Zero-width characters such as
// U+200B and U+FEFF are not among them, so trimming stops at them.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        size_t len = decode_at(text, begin, cp);
        // Bytes that do not decode end the trimming and stay in the text.
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Going backwards, the start of the last character is found by stepping over continuation
        // bytes, which look like 10xxxxxx.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        size_t len = decode_at(text, start, cp);
        // The decoded character must reach exactly to end. In a space followed by a stray 0x80,
        // the space decodes to length 1 but 2 bytes remain, so both are kept.
        if (len != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_newer_version(const std::string& offered, const std::string& installed) {
    try {
        return thelib::version::parse_version(offered) > thelib::version::parse_version(installed);
    } catch (const Error&) {
        // Reached when either text fails to parse; then both are compared as plain bytes. Equal
        // texts are never newer.
        return offered > installed;  // std::string compares bytes as unsigned
    }
}

// Puts staged in the place of target and answers where the old folder now lies, for the caller to
// delete, or an empty path if there was none. Both paths must be on one file system, since rename
// cannot move between two. Failures are logged and thrown.
fs::path swap_in(const fs::path& staged, const fs::path& target, bool try_exchange) {
    // Takes the error number as an argument because later calls can change errno. It always
    // throws, so code after a call to it does not run.
    auto fail = [&](int err) {
        std::string text = fmt::format("Failed to rename dir: from {} to {}. Error: {}", quoted(staged), quoted(target),
                                       thelib::compress::detailed_os_error(err));
        DV_ERROR(kTarget, "{}", text);
        throw Error(text);
    };
    if (!lexists(target)) {
        if (::rename(staged.c_str(), target.c_str()) != 0) fail(errno);
        return {};
    }
    if (try_exchange) {
        // The exchange is atomic: a reader finds either the old or the new pack at target, never a
        // gap. Afterwards the staged path holds the old one.
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
            return staged;
        // These three codes mean that the kernel or file system does not offer the exchange, so
        // the fallback is tried. Other errors are real failures.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail(errno);
    }
    // No exchange on this file system: move the old folder aside first.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path backup;
    // For a target named functions this tries names like .functions.old-0012ab34 until one is
    // free, and gives up if the eighteenth is taken as well.
    for (int attempt = 0;; ++attempt) {
        backup = target.parent_path() /
                 fmt::format(".{}.old-{:08x}", target.filename().string(), static_cast<uint32_t>(rng()));
        if (!lexists(backup)) break;
        if (attempt > 16) fail(EEXIST);
    }
    // From here until the next rename succeeds, nothing exists at target. If that rename fails,
    // the old folder is moved back.
    if (::rename(target.c_str(), backup.c_str()) != 0) fail(errno);
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        // Saved first, because the restoring rename may overwrite errno and the caller should
        // learn why the install failed.
        int err = errno;
        if (::rename(backup.c_str(), target.c_str()) != 0)
            DV_ERROR(kTarget, "Failed to restore {} from {}: {}", quoted(target), quoted(backup),
                     os_error_text(errno));
        fail(err);
    }
    return backup;
}

thelib::compress::UnzipLimits pack_unzip_limits() {
    std::lock_guard<std::mutex> g(limits_mutex());
    // Answers a copy made under the lock, so a later change of the override does not affect an
    // unpacking already started.
    if (limits_override()) return *limits_override();
    thelib::compress::UnzipLimits limits;
    limits.max_total_bytes = kMaxPackBytes;
    limits.max_entries = kMaxPackEntries;
    return limits;
}

// Passing an empty optional brings the built-in caps back.
void set_pack_unzip_limits_for_testing(std::optional<thelib::compress::UnzipLimits> limits) {
    std::lock_guard<std::mutex> g(limits_mutex());
    limits_override() = limits;
}

CommandResult update_functions(const Json& /*params*/) { return run_update(kFunctions); }

CommandResult update_i18n(const Json& /*params*/) { return run_update(kI18n); }

// Only downloads the installer and answers its path; nothing here starts it. The version is used
// twice in the address, for the folder and for the file name.
CommandResult download_app_windows_installer(const Json& params) {
    if (!params.is_object() || !params.contains("version")) throw Error("`version` is required");
    if (!params.at("version").is_string()) throw Error("`version` must be a string");
    const std::string version = params.at("version").get<std::string>();

    const std::string url =
        thelib::release_server::url_for(fmt::format("/app/v{}/Merrowvane_{}_x64-setup.exe", version, version));
    const fs::path downloads = app::resource::get_app_data_dir() / "downloads";
    DV_INFO(kTarget, "download windows installer from: {}", url);
    // The local name carries no version, so each download goes to the same path.
    const fs::path file = downloads / "merrowvane-installer.exe";
    require_utf8(file, "Failed to get the installer file path");

    Json download_params = {{"url", url}, {"output_file", file.string()}, {"resume", false}};
    CommandResult downloaded = http_cmd::download_file(download_params);
    // The download handler can report failure through its status, so this turns such a result into
    // the exception that callers of this command get for other failures.
    if (downloaded.status != "ok") throw Error(downloaded.message);

    CommandResult result;
    result.message = "Installer downloaded";
    result.content = file.string();
    return result;
}

}  // namespace dalvern::commands::updater_cmd

DV_REGISTER_COMMANDS({
    {"updater.update_functions", dalvern::commands::updater_cmd::update_functions},
    {"updater.update_i18n", dalvern::commands::updater_cmd::update_i18n},
    {"updater.download_app_windows_installer", dalvern::commands::updater_cmd::download_app_windows_installer},
});
