#pragma once
// "file.image.png_optimize": lossless PNG optimisation of one file.
#include "commands/structures.h"

namespace dalvern::commands::image_cmd {

// Parameters: input_file/input_path and output_file/output_path. Optimises the
// input and always writes the result to the output path (the input's permission
// bits and times kept; missing folders not created). Answers status "ok" with the
// output path as the single output path and as the content.
CommandResult png_optimize(const Json& params);

}  // namespace dalvern::commands::image_cmd
