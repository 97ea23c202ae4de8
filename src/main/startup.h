#pragma once
// Start-up steps shared by the application and the mv-invoke harness.
#include <string>

namespace dalvern::startup {

inline constexpr const char* kAppVersion = MERROWVANE_VERSION;

// Replaces PATH with the one the user's login shell exports; any failure
// leaves PATH as it was.
void take_path_from_login_shell();

// Installs the file logger in the data directory's logs folder; without a data
// directory there is no logger at all. `copy_to_stderr` false keeps standard
// error free for a harness's own output.
void setup_logging(bool copy_to_stderr = true);

// The start-up lines "main start" and the platform line, which names the
// application shell and its version.
void log_start_lines(const std::string& shell_name, const std::string& shell_version);

// Stores the application version in APP_STATUS and logs "App version: {}".
void store_app_version();

}  // namespace dalvern::startup
