#pragma once
// Keeps the function and translation packs in the data directory up to date
// from the release server, and fetches the Windows installer.
//
// An update: fetch the manifest for the running version directory (refused
// past 1 MiB, as soon as that shows), compare its version with the installed
// one, fetch the zip and its minisign signature (refused past 64 KiB),
// verify the signature against the update public key, unpack into a staging
// folder (with caps on size and entry count), check the staged pack (top
// folder, readable version.txt, newer than the installed one) and swap it in
// atomically. On any failure the installed pack stays as it was and the command
// fails; a failure to clean up after a successful install is only a warning.
#include "commands/structures.h"
#include "thelib/compress.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dalvern::commands::updater_cmd {

// updater.update_functions / updater.update_i18n. Answers "ignored" ("It's
// already the latest version", the installed version) or "ok" ("Functions
// updated" / "I18N translations updated", the new version). Only one update of
// a pack runs at a time; a second call fails at once.
CommandResult update_functions(const Json& params);
CommandResult update_i18n(const Json& params);

// updater.download_app_windows_installer ("version"): fetches
// <release server>/app/v{version}/Merrowvane_{version}_x64-setup.exe into
// downloads/merrowvane-installer.exe of the data directory; content = that path.
CommandResult download_app_windows_installer(const Json& params);

// True when `offered` is newer than `installed`: by major.minor.patch when both
// texts hold such a version, else by comparing the bytes.
bool is_newer_version(const std::string& offered, const std::string& installed);

// `text` without Unicode white space at either end.
std::string trim_unicode_whitespace(std::string_view text);

// Puts the folder `staged` in place of `target`, which may or may not exist,
// in one step: with renameat2(RENAME_EXCHANGE) when `try_exchange` and the file
// system supports it (the old content then lies at `staged`), else by renaming
// `target` to a backup beside it, `staged` to `target`, and the backup back when
// that fails. Answers the path of what was replaced ("" when nothing was), for
// the caller to remove. Throws "Failed to rename dir: from {} to {}. Error: {}".
std::filesystem::path swap_in(const std::filesystem::path& staged, const std::filesystem::path& target,
                              bool try_exchange = true);

// Caps on what a downloaded pack may unpack to.
thelib::compress::UnzipLimits pack_unzip_limits();
// Replaces the caps (nullopt: the built-in ones again). For tests.
void set_pack_unzip_limits_for_testing(std::optional<thelib::compress::UnzipLimits> limits);

}  // namespace dalvern::commands::updater_cmd
