#include "commands/image_cmd.h"

#include "commands/command_router.h"
#include "commands/utils.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/image.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"
#include "thelib/svg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace dalvern::commands::image_cmd {

namespace {

// The whole SVG file as long as it was when opened: UTF-8 text, or gzip data
// (an .svgz file), which the renderer unpacks and checks. A FIFO or a device is
// refused without waiting on it.
std::string read_svg_file(const std::string& path) {
    struct stat st;
    const thelib::fd::UniqueFd fd = thelib::fd::open_regular_file(path, &st);
    std::string text;
    try {
        text.resize(static_cast<std::size_t>(st.st_size));
        text.resize(thelib::fd::read_full(fd.get(), text.data(), text.size()));
    } catch (const std::bad_alloc&) {
        throw Error(thelib::image::kOutOfMemoryMessage);
    } catch (const std::length_error&) {
        throw Error(thelib::image::kOutOfMemoryMessage);
    }
    const bool gzip = text.size() >= 2 && text[0] == '\x1f' && text[1] == '\x8b';
    if (!gzip && !thelib::file_path::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

void refuse_nul_bytes(std::initializer_list<std::string_view> paths) {
    for (std::string_view p : paths)
        if (p.find('\0') != std::string_view::npos) throw_os_error(EINVAL);
}

std::uint32_t read_side(const Json& params, const char* key) {
    if (!params.is_object()) return 0;
    const auto it = params.find(key);
    if (it == params.end()) return 0;
    // Only integer forms count: 100.0 and 1e2 are floats and read as 0.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    }
    return 0;
}

CommandResult raw_svg_to_png(const Json& params) {
    if (!params.is_object() || !params.contains("svg") || !params.at("svg").is_string())
        throw Error("Missing 'svg' parameter");
    const std::string& svg = params.at("svg").get_ref<const std::string&>();
    const std::uint32_t width = read_side(params, "width");
    const std::uint32_t height = read_side(params, "height");
    thelib::svg::RenderResult rendered = thelib::svg::svg_to_png(svg, width, height);

    CommandResult result;
    try {
        Json data = Json::array();
        auto& bytes = data.get_ref<Json::array_t&>();
        bytes.reserve(rendered.png.size());
        for (unsigned char b : rendered.png) bytes.emplace_back(static_cast<unsigned>(b));
        result.content = Json::object();
        result.content["data"] = std::move(data);
        result.content["height"] = rendered.height;
        result.content["width"] = rendered.width;
    } catch (const std::bad_alloc&) {
        throw Error(thelib::image::kOutOfMemoryMessage);
    }
    return result;
}

CommandResult file_svg_to_png(const Json& params) {
    const std::string input = utils::get_string_val_from_params({"input_file"}, params);
    const std::string output = utils::get_string_val_from_params({"output_file"}, params);
    refuse_nul_bytes({input, output});
    const std::uint32_t width = read_side(params, "width");
    const std::uint32_t height = read_side(params, "height");
    const std::string svg = read_svg_file(input);
    // Relative references resolve against the SVG file's own folder.
    const thelib::svg::RenderResult rendered = thelib::svg::svg_to_png(svg, width, height, input);
    // Written beside the target and renamed over it: a failure leaves any
    // existing file (the input itself included) untouched.
    thelib::atomic_file::write_file_atomic(output, rendered.png);

    CommandResult result;
    result.add_output_path(output);
    return result;
}

}  // namespace dalvern::commands::image_cmd

DV_REGISTER_COMMANDS({
    {"image.svg_to_png", dalvern::commands::image_cmd::raw_svg_to_png},
    {"file.svg_to_png", dalvern::commands::image_cmd::file_svg_to_png},
});
