#pragma once
// Parameter helpers shared by the command handlers.
#include "thelib/json.h"

#include <string>
#include <vector>

namespace dalvern::commands::utils {

// Reads one text parameter under a list of alias keys (preferred first).
// The first key whose value is present and not null decides:
//   non-empty string -> that text; "" -> "Missing value for parameter: {key}";
//   other type -> "Invalid parameter: {key}". None -> "Missing parameter: {first}".
std::string get_string_val_from_params(const std::vector<std::string>& keys, const Json& params);

struct FileConversionParams {
    std::string input_file;
    bool is_bulk = false;
    std::string output_file;
    std::string output_dir;
    std::string src_ext;
    std::string target_ext;
    std::string actual_output_file;

    // FileConversionParams { input_file: "..", is_bulk: false, ... }
    std::string debug() const;
};

// input_file/input_path and output_file/output_path, with lower-cased extensions.
FileConversionParams parse_file_conversion_params(const Json& params);

}  // namespace dalvern::commands::utils
