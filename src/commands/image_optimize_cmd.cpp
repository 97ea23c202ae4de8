#include "commands/image_optimize_cmd.h"

#include "commands/command_router.h"
#include "commands/image_cmd.h"
#include "commands/utils.h"
#include "thelib/png_optimize.h"

namespace dalvern::commands::image_cmd {

CommandResult png_optimize(const Json& params) {
    CommandResult result;
    const auto p = utils::parse_file_conversion_params(params);
    refuse_nul_bytes({p.input_file, p.actual_output_file});
    // Neither extension matters: a PNG goes in, a PNG comes out under any name.
    thelib::png_optimize::optimize_file(p.input_file, p.actual_output_file);
    result.add_output_path(p.actual_output_file);
    result.content = p.actual_output_file;
    return result;
}

}  // namespace dalvern::commands::image_cmd

DV_REGISTER_COMMANDS({{"file.image.png_optimize", dalvern::commands::image_cmd::png_optimize}});
