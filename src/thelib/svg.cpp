#include "thelib/svg.h"

#include "thelib/image/worker.h"

namespace dalvern::thelib::svg {

RenderResult svg_to_png(std::string_view svg, std::uint32_t width, std::uint32_t height,
                        const std::optional<std::string>& base_file) {
    return image::worker::render_svg(svg, width, height, base_file);
}

}  // namespace dalvern::thelib::svg
