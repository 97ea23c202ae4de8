// load_image: the path checks and the orientation here, the decoding in the
// worker process.
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/image.h"
#include "thelib/image/orientation.h"
#include "thelib/image/worker.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

namespace dalvern::thelib::image {

namespace {

constexpr const char* kTarget = "dalvern::thelib::image";

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

DecodedImage load_image(const std::string& path) {
    // The system would read the name only up to the NUL: another file.
    if (path.find('\0') != std::string::npos) throw_os_error(EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw Error(fmt::format("File does not exist: {}", path));
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("Path is not a file: {}", path));
    const std::string ext = file_path::split_file_path(path).ext;
    const auto format = format_from_extension(lower_ascii(ext));
    if (!format) throw Error(fmt::format("Unsupported image format: {}", ext));

    // Opened without blocking, in case a FIFO or a device took the file's place.
    const fd::UniqueFd file = fd::open_regular_file(path);
    DecodedImage img = worker::decode(file.get(), *format);
    // Upright, as every viewer shows it: a phone keeps a portrait photo as
    // landscape pixels and an EXIF orientation.
    const unsigned orientation = read_orientation(file.get(), *format);
    DV_DEBUG(kTarget, "Decoded {} ({}x{}, {}, orientation {})", path, img.width(), img.height(),
             layout_name(img.layout()), orientation);
    return apply_orientation(std::move(img), orientation);
}

}  // namespace dalvern::thelib::image
