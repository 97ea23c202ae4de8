#pragma once
// Hands a link or a local file to the desktop's default handler (xdg-open).
//
// Only what cannot start a program is handed over: http and https links,
// mailto links, and existing folders and regular files that are neither
// executable nor desktop entries (by name or by content); file:// links are
// judged as the file they name. Everything else is refused before any program
// runs.
#include <string>

namespace dalvern::thelib::url_open {

// The program that opens links and files with the user's default handler.
inline constexpr const char* kOpener = "xdg-open";

// Checks `target` and answers the argument for the opener: the target itself,
// or "./" + target for a relative path that the opener could otherwise read as
// an option (a leading "-") or as a link (a ":" in its first component).
// Throws Error with the reason when the target is refused.
std::string checked_argument(const std::string& target);

// checked_argument, then the opener run with that one argument, waited for
// without a time limit. Answers its trimmed standard output; a failure is the
// error of shell::exec_command (the system's error when the opener cannot be
// started, its trimmed standard error when it exits with a non-zero status).
std::string open_with_default_handler(const std::string& target);

}  // namespace dalvern::thelib::url_open
