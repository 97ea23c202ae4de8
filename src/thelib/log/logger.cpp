#include "thelib/log/logger.h"

#include "thelib/base/error.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace dalvern::thelib::logger {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "dalvern";

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::optional<LevelFilter> parse_level_word(std::string_view word) {
    static constexpr std::pair<std::string_view, LevelFilter> kWords[] = {
        {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
    };
    for (const auto& [name, filter] : kWords) {
        if (word.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i) {
            char c = word[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same) return filter;
    }
    return std::nullopt;
}

// A module path: segments joined by "::", none empty, without blanks or single colons.
bool is_module_path(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto sep = path.find("::", start);
        const auto segment = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (segment.empty()) return false;
        for (char c : segment)
            if (c == ':' || c == ' ' || c == '\t' || c == '=' || c == ',' || c == '/') return false;
        if (sep == std::string_view::npos) return true;
        start = sep + 2;
    }
}

bool module_matches(std::string_view target, std::string_view module) {
    if (!target.starts_with(module)) return false;
    const auto rest = target.substr(module.size());
    return rest.empty() || rest.starts_with("::");
}

const char* level_word(log::Level level) {
    switch (level) {
        case log::Level::Error: return "ERROR";
        case log::Level::Warn: return "WARN";
        case log::Level::Info: return "INFO";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Trace: return "TRACE";
    }
    return "TRACE";
}

const char* level_colour(log::Level level) {
    switch (level) {
        case log::Level::Error: return "\x1b[1;31m";  // bold red
        case log::Level::Warn: return "\x1b[1;33m";   // bold yellow
        case log::Level::Info: return "\x1b[32m";     // green
        case log::Level::Debug: return "\x1b[36m";    // cyan
        case log::Level::Trace: return "\x1b[2m";     // dim
    }
    return "";
}

constexpr const char* kColourReset = "\x1b[0m";

// Writes all of `data`; a regular file or terminal takes it in one write(2), the
// loop only covers interrupted or short writes. Answers the bytes written.
std::size_t write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// mkdir -p, every folder it creates readable by the user alone.
void create_private_dirs(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        const fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) throw_os_error(err);
        create_private_dirs(parent);
        if (::mkdir(dir.c_str(), 0700) == 0) return;
        err = errno;
    }
    if (err == EEXIST) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw_os_error(ENOTDIR);
    }
    throw_os_error(err);
}

std::string log_file_name(std::chrono::sys_seconds begun) {
    const auto local = begun + std::chrono::seconds(utc_offset_at(begun));
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{local - day};
    return fmt::format("app_r{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

class FileLogger {
public:
    FileLogger(LoggerConfig config, LevelSpec spec) : config_(std::move(config)), spec_(std::move(spec)) {
        if (!config_.clock) config_.clock = [] { return std::chrono::system_clock::now(); };
        if (config_.keep == 0) config_.keep = 1;
        colour_ = ::isatty(config_.stderr_fd) == 1;
        create_private_dirs(config_.dir);
        std::lock_guard lock(mutex_);
        begin_file(now());
    }
    ~FileLogger() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    const LevelSpec& spec() const { return spec_; }

    void write(log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        const TimePoint time = now();
        if (size_ > config_.max_bytes) {
            try {
                begin_file(time);
            } catch (const std::exception&) {
                // No new file could be begun: stay with the current one and try
                // again before the next record.
            }
        }
        std::string line = format_log_line(time, utc_offset_at(time), level, target, message);
        line += '\n';
        size_ += write_all(fd_, line);
        if (config_.stderr_fd < 0) return;  // no copy asked for
        std::string copy = format_stderr_line(level, target, message, colour_);
        copy += '\n';
        write_all(config_.stderr_fd, copy);
    }

    fs::path current_file() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    TimePoint now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(config_.clock()); }

    // Opens a new file named after `time` (or the next free second) and makes it
    // the current one, then deletes the files beyond `keep`. Caller holds mutex_.
    void begin_file(TimePoint time) {
        auto begun = std::chrono::floor<std::chrono::seconds>(time);
        if (last_begun_ && begun <= *last_begun_) begun = *last_begun_ + 1s;
        constexpr int kMaxTries = 1000;
        for (int attempt = 0;; ++attempt, begun += 1s) {
            fs::path path = config_.dir / log_file_name(begun);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (fd_ >= 0) ::close(fd_);
                fd_ = fd;
                current_ = std::move(path);
                size_ = 0;
                last_begun_ = begun;
                break;
            }
            if (errno != EEXIST || attempt + 1 >= kMaxTries) throw_os_error(errno);
        }
        remove_old_files();
    }

    // Keeps the newest `keep` files of the pattern, the current one always among them.
    void remove_old_files() {
        std::error_code ec;
        std::vector<std::string> others;
        for (fs::directory_iterator it(config_.dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!is_log_file_name(name) || it->path() == current_) continue;
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec)) continue;
            others.push_back(std::move(name));
        }
        std::sort(others.begin(), others.end(), std::greater<>());
        for (std::size_t i = config_.keep - 1; i < others.size(); ++i) ::unlink((config_.dir / others[i]).c_str());
    }

    LoggerConfig config_;
    const LevelSpec spec_;
    bool colour_ = false;
    mutable std::mutex mutex_;
    int fd_ = -1;
    fs::path current_;
    std::uint64_t size_ = 0;
    std::optional<std::chrono::sys_seconds> last_begun_;
};

// The installed logger. g_max_level lets disabled records out with one load.
std::atomic<std::shared_ptr<FileLogger>> g_logger;
std::atomic<int> g_max_level{0};
std::mutex g_install_mutex;

log::Level glib_level(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    const log::Level level = glib_level(flags);
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        const GLogField& f = fields[i];
        if (f.value == nullptr) continue;
        const auto* text = static_cast<const char*>(f.value);
        const std::string_view value =
            f.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(f.length));
        if (std::string_view(f.key) == "MESSAGE")
            message = value;
        else if (std::string_view(f.key) == "GLIB_DOMAIN")
            domain = value;
    }
    try {
        if (log::enabled(level, domain)) log::write(level, domain, message);
    } catch (...) {
        // Nothing may unwind into GLib; the record is lost.
    }
    return G_LOG_WRITER_HANDLED;
}

constexpr const char* kUrlMask = "***";

// Where a URL ends inside a log line.
bool ends_url(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
    switch (c) {
        case '"': case '\'': case '\\': case '<': case '>': case '`': case '{': case '}': case '|': case '^':
            return true;
        default:
            return false;
    }
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---------------------------------------------------------------------------

std::optional<LevelSpec> LevelSpec::parse(std::string_view text) {
    LevelSpec spec;
    while (true) {
        const auto comma = text.find(',');
        const auto entry = trim(text.substr(0, comma));
        if (!entry.empty()) {
            if (entry.find('/') != std::string_view::npos) return std::nullopt;
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level_word(entry)) {
                    spec.default_ = *level;
                } else if (is_module_path(entry)) {
                    spec.modules_.insert_or_assign(std::string(entry), LevelFilter::Trace);
                } else {
                    return std::nullopt;
                }
            } else {
                const auto module = trim(entry.substr(0, eq));
                const auto word = trim(entry.substr(eq + 1));
                const auto level = parse_level_word(word);
                if (!level || !is_module_path(module)) return std::nullopt;
                spec.modules_.insert_or_assign(std::string(module), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return spec;
}

bool LevelSpec::allows(log::Level level, std::string_view target) const {
    LevelFilter filter = default_;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [module, module_filter] : modules_) {
        if ((!found || module.size() > best) && module_matches(target, module)) {
            filter = module_filter;
            best = module.size();
            found = true;
        }
    }
    return static_cast<int>(level) <= static_cast<int>(filter);
}

LevelFilter LevelSpec::max_level() const {
    LevelFilter max = default_;
    for (const auto& entry : modules_) max = std::max(max, entry.second);
    return max;
}

// ---------------------------------------------------------------------------

std::string format_log_line(TimePoint time, long utc_offset_seconds, log::Level level, std::string_view target,
                            std::string_view message) {
    const auto local = time + std::chrono::seconds(utc_offset_seconds);
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{local - day};
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    const long long nanos = hms.subseconds().count();
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    const long abs_offset = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    out += fmt::format(" {}{:02}:{:02}", utc_offset_seconds < 0 ? '-' : '+', abs_offset / 3600, abs_offset / 60 % 60);
    if (abs_offset % 60 != 0) out += fmt::format(":{:02}", abs_offset % 60);
    out += fmt::format(" {} {}: {}", level_word(level), target, message);
    return out;
}

std::string format_stderr_line(log::Level level, std::string_view target, std::string_view message, bool colour) {
    const std::string_view shown_target = target.empty() ? std::string_view("<unnamed>") : target;
    if (!colour) return fmt::format("{} [{}] {}", level_word(level), shown_target, message);
    const char* c = level_colour(level);
    return fmt::format("{}{}{} [{}] {}{}{}", c, level_word(level), kColourReset, shown_target, c, message, kColourReset);
}

long utc_offset_at(TimePoint time) {
    const std::time_t t = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

bool is_log_file_name(std::string_view name) {
    // app_rYYYY-MM-DD_HH-MM-SS.log
    constexpr std::string_view shape = "app_r0000-00-00_00-00-00.log";
    if (name.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0') {
            if (name[i] < '0' || name[i] > '9') return false;
        } else if (name[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

void setup_logger(const LoggerConfig& config, std::string_view spec) {
    std::lock_guard lock(g_install_mutex);
    if (g_logger.load()) throw Error("attempted to set a logger after the logging system was already initialized");
    LevelSpec parsed = LevelSpec::parse(spec).value_or(LevelSpec{});
    const int max_level = static_cast<int>(parsed.max_level());
    auto logger = std::make_shared<FileLogger>(config, std::move(parsed));
    g_logger.store(std::move(logger));
    g_max_level.store(max_level);
}

void setup_from_data_dir(const std::filesystem::path& data_dir) {
    try {
        const char* variable = std::getenv(kLevelVariable);
        const std::string spec = variable ? variable : kDefaultSpec;
        LoggerConfig config;
        config.dir = data_dir / "logs";
        setup_logger(config, spec);
    } catch (const std::exception& e) {
        DV_ERROR(kTarget, "Failed to setup logger: {}", e.what());
    }
}

void route_glib_messages() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

std::optional<std::filesystem::path> current_log_file() {
    const auto logger = g_logger.load();
    if (!logger) return std::nullopt;
    return logger->current_file();
}

void reset_for_testing() {
    std::lock_guard lock(g_install_mutex);
    g_max_level.store(0);
    g_logger.store(nullptr);
}

bool enabled(log::Level level, std::string_view target) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    const auto logger = g_logger.load();
    return logger && logger->spec().allows(level, target);
}

void write(log::Level level, std::string_view target, std::string_view message) {
    const auto logger = g_logger.load();
    if (logger && logger->spec().allows(level, target)) logger->write(level, target, mask_url_secrets(message));
}

namespace {

// Where the user part of a URL can end: the authority ends at "/", "?", "#",
// white space or a control character; a quote ends it only where it closes a
// text (followed by a blank, ",", ":", ")", "]", "}" or the end, and not
// escaped), so that a password holding a quote is still found whole.
size_t user_part_end(std::string_view text, size_t from) {
    size_t i = from;
    for (; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u <= 0x20 || u == 0x7f || text[i] == '/' || text[i] == '?' || text[i] == '#') break;
        if (text[i] == '"' && (i == from || text[i - 1] != '\\')) {
            const char next = i + 1 < text.size() ? text[i + 1] : ' ';
            if (next == ' ' || next == ',' || next == ':' || next == ')' || next == ']' || next == '}') break;
        }
    }
    return i;
}

// Appends the URL text[authority, end) with its user part, query and fragment
// masked: "***@host/path?***#***".
void append_masked(std::string& out, std::string_view text, size_t authority, size_t end, size_t user_end) {
    size_t pos = authority;
    const size_t at = text.substr(authority, user_end - authority).rfind('@');
    if (at != std::string_view::npos) {
        out += kUrlMask;
        pos = authority + at;  // from the "@" on
    }
    const size_t mark = text.substr(pos, end - pos).find_first_of("?#");
    if (mark == std::string_view::npos) {
        out.append(text.substr(pos, end - pos));
        return;
    }
    out.append(text.substr(pos, mark + 1));
    size_t q = pos + mark;
    if (text[q] == '?') {
        out += kUrlMask;
        const size_t fragment = text.substr(q, end - q).find('#');
        if (fragment == std::string_view::npos) return;
        q += fragment;
        out += '#';
    }
    out += kUrlMask;
}

}  // namespace

std::string mask_url_secrets(std::string_view text) {
    size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text[0, copied) is in `out`
    while (sep != std::string_view::npos) {
        // The scheme: a letter, then letters, digits, "+", "-" or ".".
        size_t scheme = sep;
        while (scheme > copied && is_scheme_char(text[scheme - 1])) --scheme;
        while (scheme < sep && !is_alpha(text[scheme])) ++scheme;
        if (scheme == sep) {
            sep = text.find("://", sep + 3);
            continue;
        }
        const size_t authority = sep + 3;
        // The user part may hold characters that end a URL elsewhere ("|",
        // a quote, a backslash); the URL ends at the first of them after it.
        const size_t user_end = user_part_end(text, authority);
        const size_t at = text.substr(authority, user_end - authority).rfind('@');
        size_t end = at == std::string_view::npos ? authority : authority + at;
        while (end < text.size() && !ends_url(text[end])) ++end;
        out.append(text.substr(copied, authority - copied));
        append_masked(out, text, authority, end, std::min(user_end, end));
        copied = end;
        sep = text.find("://", end);
    }
    out.append(text.substr(copied));
    return out;
}

std::string mask_url(std::string_view url) {
    std::string out;
    size_t authority = 0;
    const size_t sep = url.find("://");
    if (sep != std::string_view::npos && url.find_first_of("/?#@") >= sep) authority = sep + 3;
    out.append(url.substr(0, authority));
    size_t user_end = authority;
    while (user_end < url.size() && url[user_end] != '/' && url[user_end] != '?' && url[user_end] != '#') ++user_end;
    append_masked(out, url, authority, url.size(), user_end);
    return out;
}

}  // namespace dalvern::thelib::logger
