#include "main/startup.h"

#include "app/resource.h"
#include "config/init.h"
#include "thelib/file_path.h"
#include "thelib/log/log.h"
#include "thelib/log/logger.h"
#include "thelib/shell.h"
#include "thelib/sys.h"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <system_error>
#include <utility>

namespace dalvern::startup {

namespace {

constexpr const char* kTarget = "dalvern";

// How long the login shell may take to print its environment.
constexpr std::chrono::milliseconds kLoginShellLimit{5000};
// How long an outside program waits for that lookup at most: the shell's limit
// and the time to take its output in.
constexpr std::chrono::milliseconds kLoginPathWait{6000};
// The nice value of the lookup started in the background.
constexpr int kLoginShellNice = 10;
// When the background lookup begins at the latest, if neither the start page
// nor an outside program has let it begin before.
constexpr std::chrono::milliseconds kLoginShellStartLatest{3000};

// The login shell: $SHELL, else the user database's entry, else /bin/sh.
std::string login_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
    return "/bin/sh";
}

std::string strip_colour_escapes(const std::string& text) {
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(text, escapes, "");
}

}  // namespace

void take_path_from_login_shell() {
    try {
        auto home = thelib::file_path::home_dir();
        if (!home) return;
        // env(1) sets the working folder and the extra variable without a shell of ours.
        auto out = thelib::shell::run_program(
            "env", {"-C", *home, "DISABLE_AUTO_UPDATE=true", login_shell(), "-ilc", "env"},
            kLoginShellLimit);
        if (!out.success()) return;
        std::string text = strip_colour_escapes(out.stdout_text);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + pos, end - pos);
            if (line.rfind("PATH=", 0) == 0) {
                std::string value(line.substr(5));
                if (!value.empty()) ::setenv("PATH", value.c_str(), 1);
                return;
            }
            pos = end + 1;
        }
    } catch (const std::exception&) {
        // PATH stays as inherited.
    }
}

void start_taking_path_from_login_shell() {
    // glibc's setenv replaces the entry of a variable that exists in place, which
    // threads reading the environment meanwhile (GTK, WebKit, spawns) can bear;
    // a missing PATH would grow the environment under them, so that rare case is
    // looked up here and now.
    if (!std::getenv("PATH")) {
        take_path_from_login_shell();
        return;
    }
    // A login shell that starts many programs (version managers, prompt
    // frameworks) slows the web view's process down even at a low priority:
    // it begins once the start page has loaded (let_login_shell_start), or at
    // once when an outside program is asked for first.
    thelib::shell::take_path_in_background(
        [] {
            // It still competes with the window for the processors; it runs
            // (with what it starts) at a lower priority. Linux keeps the nice
            // value per thread, and children inherit the one of the thread that
            // starts them.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLoginShellNice);
            take_path_from_login_shell();
        },
        kLoginShellStartLatest, kLoginPathWait);
}

void let_login_shell_start() { thelib::shell::start_login_path_lookup(); }

void setup_logging(bool copy_to_stderr) {
    std::filesystem::path data_dir;
    try {
        data_dir = app::resource::ensure_app_data_dir();
    } catch (const std::exception& e) {
        DV_ERROR(kTarget, "Failed to setup logger: {}", e.what());
        return;
    }
    if (copy_to_stderr) {
        thelib::logger::setup_from_data_dir(data_dir);
    } else {
        try {
            thelib::logger::LoggerConfig config;
            config.dir = data_dir / "logs";
            config.stderr_fd = -1;
            const char* spec = std::getenv(thelib::logger::kLevelVariable);
            thelib::logger::setup_logger(config, spec ? spec : thelib::logger::kDefaultSpec);
        } catch (const std::exception& e) {
            DV_ERROR(kTarget, "Failed to setup logger: {}", e.what());
            return;
        }
    }
    thelib::logger::route_glib_messages();
}

StartLines::StartLines(std::string shell_name, std::string shell_version)
    : shell_name_(std::move(shell_name)), shell_version_(std::move(shell_version)) {
    DV_INFO(kTarget, "main start");
    if (!log::enabled(log::Level::Info, kTarget)) return;
    auto gather = [] {
        // The system's release tool does not need the user's PATH: start-up
        // does not wait for the login shell to find it.
        thelib::shell::WithoutLoginPath now;
        return thelib::sys::get_platform_version();
    };
    try {
        version_ = std::async(std::launch::async, gather);
    } catch (const std::system_error&) {
        version_ = std::async(std::launch::deferred, gather);
    }
}

StartLines::~StartLines() {
    if (version_.valid()) version_.wait();
}

void StartLines::finish() {
    if (!version_.valid()) return;
    const std::string version = version_.get();
    std::string exe_dir;
    try {
        exe_dir = thelib::sys::get_exe_dir().string();
    } catch (const std::exception&) {
        exe_dir = "unknown";
    }
    DV_INFO(kTarget, "Platform: {} {}, Architecture: {}, {} version: {},  Exe directory: {}",
            thelib::sys::get_platform(), version, thelib::sys::get_arch(), shell_name_, shell_version_, exe_dir);
}

void store_app_version() {
    auto guard = config::init::APP_STATUS().lock();
    if (guard.poisoned()) {
        DV_ERROR(kTarget, "Failed to lock APP_STATUS");
        return;
    }
    guard->app_version = kAppVersion;
    DV_INFO(kTarget, "App version: {}", guard->app_version);
}

}  // namespace dalvern::startup
