#include "commands/rmbg_cmd.h"

#include "commands/command_router.h"
#include "commands/image_cmd.h"
#include "commands/utils.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/image.h"
#include "thelib/image_rmbg.h"
#include "thelib/io/atomic_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <string_view>

namespace dalvern::commands::image_cmd {

namespace {

// Both paths name one existing file (links followed).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

std::string with_png_extension(const std::string& path) {
    std::string p = path;
    // Trailing separators and "." pieces after the start are not components.
    for (;;) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.size() >= 2 && std::string_view(p).ends_with("/.")) {
            p.pop_back();
            continue;
        }
        break;
    }
    const auto slash = p.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view name = std::string_view(p).substr(start);
    if (name.empty() || name == "." || name == "..") return path;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return p + ".png";
    return p.substr(0, start + dot + 1) + "png";
}

CommandResult remove_background(const Json& params) {
    CommandResult result;
    utils::FileConversionParams p = utils::parse_file_conversion_params(params);
    refuse_nul_bytes({p.input_file, p.actual_output_file});

    thelib::image_rmbg::RgbaImage image;
    {
        const thelib::image::DecodedImage source = thelib::image::load_image(p.input_file);
        image = thelib::image_rmbg::remove_background(source);
    }

    const std::string output = with_png_extension(p.actual_output_file);
    // Naming the input itself as output replaces it on purpose; a different
    // name that only turns into the input once its extension is png does not.
    if (output != p.actual_output_file && same_file(output, p.input_file))
        throw Error(fmt::format("The output `{}` would replace the input file `{}`", output, p.input_file));

    thelib::file_path::make_parent_dirs(output);
    {
        const std::string png = thelib::image::encode_png_rgba8(image.width, image.height, image.pixels);
        image.pixels = std::vector<std::uint8_t>();
        // Written beside the target and renamed over it: a failed write leaves no
        // partial file and whatever was there (the input included) untouched.
        thelib::atomic_file::write_file_atomic(output, png);
    }

    p.actual_output_file = output;
    result.add_output_path(p.actual_output_file);
    result.content = p.actual_output_file;
    return result;
}

}  // namespace dalvern::commands::image_cmd

DV_REGISTER_COMMANDS({
    {"file.image.remove_background", dalvern::commands::image_cmd::remove_background},
});
