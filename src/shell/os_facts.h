#pragma once
// The operating-system facts the shell answers to the UI.
#include <optional>
#include <string>
#include <string_view>

namespace dalvern::shell::os_facts {

std::string platform();       // "linux"
std::string arch();           // "x86_64"
std::string family();         // "unix"
std::string os_type();        // "Linux" (the kernel's name)
std::string version();        // the kernel release, e.g. "6.1.0-18-amd64"
std::string exe_extension();  // ""
std::string hostname();

// The user's locale as a BCP 47 tag ("en-US") from LC_ALL, LC_MESSAGES or LANG,
// the first that is set and not empty; nullopt for none, "C" or "POSIX".
std::optional<std::string> locale();

// "de_DE.UTF-8@euro" -> "de-DE"; nullopt for "", "C" and "POSIX" (with any suffix).
std::optional<std::string> locale_to_bcp47(std::string_view posix_locale);

}  // namespace dalvern::shell::os_facts
