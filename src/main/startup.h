#pragma once
// Start-up steps shared by the application and the mv-invoke harness.
#include <future>
#include <string>

namespace dalvern::startup {

inline constexpr const char* kAppVersion = MERROWVANE_VERSION;

// Replaces PATH with the one the user's login shell exports; any failure
// leaves PATH as it was. The shell is given 5 s to answer.
void take_path_from_login_shell();

// The same on a thread of its own: start-up goes on at once, and every outside
// program started before the lookup has ended waits for it. The login shell
// itself runs once let_login_shell_start() is called (when the start page has
// loaded), when an outside program is asked for, or 3 s after start.
void start_taking_path_from_login_shell();
void let_login_shell_start();

// Installs the file logger in the data directory's logs folder; without a data
// directory there is no logger at all. `copy_to_stderr` false keeps standard
// error free for a harness's own output.
void setup_logging(bool copy_to_stderr = true);

// The start-up lines "main start" and the platform line, which names the
// application shell and its version, in two steps: the platform facts run the
// system's release tool, which takes a while, so they are gathered on a thread
// of their own while start-up goes on. The constructor logs "main start" and
// starts the gathering (only when info records are written); finish() waits
// for it and logs the platform line. Nothing else may be logged in between.
class StartLines {
public:
    StartLines(std::string shell_name, std::string shell_version);
    ~StartLines();
    StartLines(const StartLines&) = delete;
    StartLines& operator=(const StartLines&) = delete;
    void finish();

private:
    std::string shell_name_;
    std::string shell_version_;
    std::future<std::string> version_;
};

// Stores the application version in APP_STATUS and logs "App version: {}".
void store_app_version();

}  // namespace dalvern::startup
