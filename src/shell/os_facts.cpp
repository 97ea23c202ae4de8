/*
 * Answers each question afresh from the system calls or the environment, with a fixed value when a
 * call fails.
 */
#include "shell/os_facts.h"

#include "thelib/sys.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace dalvern::shell::os_facts {

std::string platform() { return thelib::sys::get_platform(); }

std::string arch() { return thelib::sys::get_arch(); }

std::string family() { return "unix"; }

std::string os_type() {
    struct utsname u {};
    if (::uname(&u) != 0) return "Linux";
    return u.sysname;
}

std::string version() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.release;
}

std::string exe_extension() { return ""; }

std::string hostname() {
    // The extra zeroed byte is never offered to gethostname, so even a cut-off name is terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::optional<std::string> locale_to_bcp47(std::string_view posix_locale) {
    std::string_view base = posix_locale;
    // Cutting first lets "C.UTF-8" count as "C", and "en_US.UTF-8" is cut at 5 to "en_US".
    if (size_t cut = base.find_first_of(".@"); cut != std::string_view::npos) base = base.substr(0, cut);
    if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
    std::string tag(base);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::optional<std::string> locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first non-empty variable decides: LC_ALL=C gives nullopt even when LANG is "de_DE".
        if (value && *value) return locale_to_bcp47(value);
    }
    return std::nullopt;
}

}  // namespace dalvern::shell::os_facts
