#pragma once
// Where the back end keeps the user's files, and which copy of each pack to read.
#include <filesystem>
#include <string>
#include <vector>

namespace dalvern::app::resource {

// $XDG_DATA_HOME (when absolute) or ~/.local/share, + "Merrowvane".
// Throws "Cannot get user's data directory".
std::filesystem::path get_app_data_dir();
// The data directory, created when missing (readable by the user alone).
std::filesystem::path ensure_app_data_dir();
std::filesystem::path get_function_dir_in_app_data();
std::filesystem::path get_i18n_dir_in_app_data();
// The downloaded copy for the running version when its path exists, else the shipped one.
std::filesystem::path get_function_dir_using();
std::filesystem::path get_i18n_dir_using();
std::filesystem::path get_template_dir_using();
std::filesystem::path get_function_category_dir_using(const std::vector<std::string>& parts);

}  // namespace dalvern::app::resource
