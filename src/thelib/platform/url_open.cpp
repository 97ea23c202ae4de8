/*
 * Decides whether a link or path may be passed to the desktop's opener, and in which form, then
 * runs the opener on it. Web and mailto links are judged by their text alone, while file links and
 * plain paths also go through checks on the file system. Each refusal is thrown as an Error naming
 * the target, so a returned string has passed the checks for its kind. No state is kept between
 * calls.
 */
#include "thelib/platform/url_open.h"

#include "thelib/base/error.h"
#include "thelib/shell.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace dalvern::thelib::url_open {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The scheme of a link ("http" for http://...), lower-cased; nullopt when the
// text does not begin with one.
std::optional<std::string> scheme_of(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    // Stops at the first character a scheme can't hold, so "dir/a:b" has none, while
    // "notes:2024.txt" yields "notes".
    for (std::size_t i = 1; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') return lower(text.substr(0, i));
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

bool has_control_chars(std::string_view text) {
    // Read as unsigned, so UTF-8 bytes from 0x80 up don't turn negative and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool ends_with_desktop(std::string_view path) {
    constexpr std::string_view kExt = ".desktop";
    // The size test comes first, since the unsigned subtraction would wrap for a shorter path.
    return path.size() >= kExt.size() && lower(path.substr(path.size() - kExt.size())) == kExt;
}

[[noreturn]] void refuse(const std::string& target, std::string_view reason) {
    throw Error(fmt::format("Cannot open `{}`: {}", target, reason));
}

// True when GIO takes the file for a desktop entry, from its name or its first bytes.
bool looks_like_desktop_entry(const std::string& path) {
    std::array<unsigned char, 4096> head{};
    std::size_t got = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ssize_t n = ::read(fd, head.data(), head.size());
        if (n > 0) got = static_cast<std::size_t>(n);
        ::close(fd);
    }
    // By name and content, and by content alone: some handlers sniff the content
    // of a file whose name says nothing.
    for (const char* name : {path.c_str(), static_cast<const char*>(nullptr)}) {
        std::unique_ptr<gchar, decltype(&g_free)> type(g_content_type_guess(name, head.data(), got, nullptr), &g_free);
        if (type && g_content_type_is_a(type.get(), "application/x-desktop")) return true;
    }
    return false;
}

// A local path: a folder, or a regular file that starts no program.
void check_local_path(const std::string& target, const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so the type and mode tested below are those of the link's
    // target.
    if (::stat(path.c_str(), &st) != 0) refuse(target, os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return;
    if (!S_ISREG(st.st_mode)) refuse(target, "it is neither a regular file nor a folder");
    // One execute bit is enough, whoever holds it: mode 0644 passes, 0744 is refused.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) refuse(target, "it is an executable file");
    // The resolved name catches a link "notes.txt" that points to "app.desktop". If realpath
    // fails, the other two tests still apply.
    std::optional<std::string> resolved;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    if (ends_with_desktop(path) || (resolved && ends_with_desktop(*resolved)) || looks_like_desktop_entry(path))
        refuse(target, "it is a desktop entry");
}

// lstat also finds a dangling link, which check_local_path then refuses with the system's error
// text.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Keeps a relative path from being read as an option or a link: "notes:2024.txt" becomes
// "./notes:2024.txt", but "dir/a:b" stays, its colon coming after a slash.
std::string path_argument(const std::string& path) {
    if (path.starts_with("/")) return path;
    std::string_view first(path);
    first = first.substr(0, first.find('/'));
    if (path.starts_with("-") || first.find(':') != std::string_view::npos) return "./" + path;
    return path;
}

constexpr const char* kNotOpenable = "only http, https and mailto links, files and folders can be opened";

}  // namespace

std::string checked_argument(const std::string& target) {
    if (target.empty()) refuse(target, kNotOpenable);
    auto scheme = scheme_of(target);
    if (scheme && (*scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "file")) {
        if (has_control_chars(target)) refuse(target, "the link contains control characters");
        std::string_view rest = std::string_view(target).substr(scheme->size() + 1);
        if (*scheme == "mailto") return target;
        if (*scheme == "file") {
            GError* error = nullptr;
            gchar* host = nullptr;
            gchar* local = g_filename_from_uri(target.c_str(), &host, &error);
            if (error) g_error_free(error);
            bool remote = host && std::string_view(host) != "localhost";
            g_free(host);
            if (!local || remote) {
                // Freed before refuse, which throws and never comes back here.
                g_free(local);
                refuse(target, "it is not a link to a local file");
            }
            std::string path(local);
            g_free(local);
            check_local_path(target, path);
            return target;
        }
        // http and https: an authority must follow.
        if (rest.size() < 3 || !rest.starts_with("//") || rest[2] == '/') refuse(target, kNotOpenable);
        return target;
    }
    // A name such as "notes:2024.txt" is a file when there is one of that name.
    if (scheme && !exists(target)) refuse(target, kNotOpenable);
    check_local_path(target, target);
    return path_argument(target);
}

std::string open_with_default_handler(const std::string& target) {
    // Runs first, so a refused target throws before any command starts.
    std::string argument = checked_argument(target);
    return shell::exec_command(kOpener, {argument});
}

}  // namespace dalvern::thelib::url_open
