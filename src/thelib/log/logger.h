#pragma once
// The process's one logger, behind the DV_* facade of thelib/log/log.h.
//
// A level specification (from MERROWVANE_LOG, else "info") decides which records
// pass. A record that passes is written to the current log file under logs/ and
// copied to standard error; nothing goes to standard output. Until a logger is
// installed, no record reaches any output at all.
//
// Log files are named app_rYYYY-MM-DD_HH-MM-SS.log after the local time at which
// they were begun. Every start begins a new file; before a record is written, a
// file already holding more than `max_bytes` is closed and a new one begun; only
// the `keep` newest files (the one in use included) are kept.
//
// Two files begun within the same second: the later one takes the name of the
// next free second, so every name keeps the one pattern and names sort in the
// order in which the files were begun.
#include "thelib/log/log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dalvern::thelib::logger {

// The environment variable holding the level specification.
inline constexpr const char* kLevelVariable = "MERROWVANE_LOG";
inline constexpr const char* kDefaultSpec = "info";

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---------------------------------------------------------------------------
// Level specification

// The most verbose level a specification lets through; Off lets nothing through.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A comma-separated list of entries, each either a bare level (error, warn, info,
// debug, trace, off: the default for every target) or "module::path=level" (that
// module and its sub-modules). A module path alone stands for that module at
// trace. The longest module path that matches a target on whole "::" segments
// decides; targets no entry names get the default, which is off unless a bare
// level was given. Later entries override earlier ones for the same module.
class LevelSpec {
public:
    // The empty specification: lets no record through.
    LevelSpec() = default;

    // nullopt when the text is not a valid specification (unknown level word,
    // empty module path, more than one "=", a message filter after "/", ...).
    static std::optional<LevelSpec> parse(std::string_view text);

    bool allows(log::Level level, std::string_view target) const;
    // The most verbose level any entry lets through.
    LevelFilter max_level() const;

private:
    LevelFilter default_ = LevelFilter::Off;
    std::map<std::string, LevelFilter, std::less<>> modules_;
};

// ---------------------------------------------------------------------------
// Line forms

// One line body of a log file (without the line end):
// "2024-10-11 10:21:41.123456 +08:00 INFO dalvern: main start".
// `utc_offset_seconds` is the local offset in force at `time`.
std::string format_log_line(TimePoint time, long utc_offset_seconds, log::Level level,
                            std::string_view target, std::string_view message);

// The copy on standard error (without the line end): "INFO [dalvern] main start",
// "<unnamed>" for an empty target. With `colour`, the level word and the message
// are wrapped in ANSI colour sequences chosen by the level.
std::string format_stderr_line(log::Level level, std::string_view target, std::string_view message,
                               bool colour);

// The local UTC offset, in seconds, in force at `time`.
long utc_offset_at(TimePoint time);

// ---------------------------------------------------------------------------
// Set-up

struct LoggerConfig {
    // Folder of the log files; created (with parents, mode 0700) when missing.
    std::filesystem::path dir;
    // A file already holding more than this many bytes is rotated.
    std::uint64_t max_bytes = 5242880;
    // Files of the name pattern kept in `dir`, the one in use included (at least 1).
    std::size_t keep = 5;
    // Where the copy of each record goes; standard error unless a test redirects
    // it. Coloured when this descriptor is a terminal.
    int stderr_fd = 2;
    // Source of the time of records and of file names; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Begins the first log file and installs the logger as the process's one logger.
// Throws dalvern::Error (the system's error text) when the folder cannot be made
// or the file cannot be begun, and when a logger is already installed; on failure
// nothing is installed. An unparsable `spec` is not an error: the logger is
// installed with the empty specification and writes nothing.
void setup_logger(const LoggerConfig& config, std::string_view spec);

// The start-up step: a logger writing to data_dir/logs with the level specification
// from MERROWVANE_LOG (else "info"). Never throws: a failure is logged as
// "Failed to setup logger: {}", which, with no logger installed, reaches nowhere.
void setup_from_data_dir(const std::filesystem::path& data_dir);

// Sends every GLib/GTK log message through the facade, with the message's log
// domain as target (an empty target when it has none). GLib ERROR and CRITICAL
// map to Error, WARNING to Warn, MESSAGE and INFO to Info, DEBUG to Debug.
// Installs GLib's process-wide writer; calling it again does nothing.
void route_glib_messages();

// The file the installed logger is writing to; nullopt when none is installed.
std::optional<std::filesystem::path> current_log_file();

// True when the name has the log file pattern app_rYYYY-MM-DD_HH-MM-SS.log.
bool is_log_file_name(std::string_view name);

// Uninstalls the logger (closing its file). For tests only: the program installs
// its logger once and keeps it for the life of the process.
void reset_for_testing();

// `text` with the user name, the password, the query and the fragment of every
// URL in it ("scheme://user:pass@host/path?query#part") masked:
// "scheme://***@host/path?***#***". The user part runs to the last "@" before
// the path (whatever characters it holds, quotes and "|" included); the rest
// of a URL ends at a blank, a control character, a quote, a backslash or one
// of "<>`{}|^". Every record is written through this, to the file and to
// standard error alike.
std::string mask_url_secrets(std::string_view text);

// One URL given whole (its scheme may be missing, as in
// "user:pass@host:8080/x?token=t", which HTTP clients take as http) with its
// user part, query and fragment masked: "***@host:8080/x?***". For the places
// that show a URL they were handed, in log lines and in error texts.
std::string mask_url(std::string_view url);

// What the facade of thelib/log/log.h forwards to.
bool enabled(log::Level level, std::string_view target);
void write(log::Level level, std::string_view target, std::string_view message);

}  // namespace dalvern::thelib::logger
