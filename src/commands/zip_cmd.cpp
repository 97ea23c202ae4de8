/*
 * Unpacks the archive named by the parameters into a folder and reports that folder as the result.
 */
#include "commands/zip_cmd.h"

#include "commands/command_router.h"
#include "commands/utils.h"
#include "thelib/compress.h"

namespace dalvern::commands::zip_cmd {

CommandResult unzip_file(const Json& params) {
    const std::string input = utils::get_string_val_from_params({"input_file", "input_path"}, params);
    const std::string output_dir = utils::get_string_val_from_params({"output_dir"}, params);
    // Both parameters have been checked by now, so a missing output_dir throws before any
    // unpacking starts.
    thelib::compress::unzip_to(input, output_dir);
    CommandResult result;
    result.message = "File unzipped successfully";
    result.content = output_dir;
    result.add_output_path(output_dir);
    return result;
}

}  // namespace dalvern::commands::zip_cmd

DV_REGISTER_COMMANDS({{"zip.unzip_file", dalvern::commands::zip_cmd::unzip_file}});
