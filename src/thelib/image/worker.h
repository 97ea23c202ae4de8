#pragma once
// Decoding and rendering of untrusted images in a worker process.
//
// Third-party raster decoders run in mv-image-worker and librsvg in mv-svg-worker,
// small programs beside this one that alone link them (each only its own, so
// that neither pays for loading the other's libraries), under the limits of
// image/limits.h: a memory
// limit (RLIMIT_AS above what the worker has mapped when the job starts), a CPU
// time limit (RLIMIT_CPU) and a wall-clock bound that this side enforces by
// killing the worker. A worker that crashes, is killed or runs out of memory
// fails that one call with a message saying so; the next call gets a new worker.
// A worker ends with this process, however this process ends.
// Idle workers are kept for reuse, so one process pays the start of a worker
// (loading the codecs) once, not per image. Decoded pixels are copied straight
// out of the worker's memory (process_vm_readv), PNG bytes come in a memory file.
//
// The workers are looked for beside the running program, then in the build
// folder (for the tests and benchmarks).
#include "thelib/image.h"
#include "thelib/svg.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dalvern::thelib::image::worker {

inline constexpr const char* kWorkerName = "mv-image-worker";
inline constexpr const char* kSvgWorkerName = "mv-svg-worker";

// Decodes the open regular file `fd` as `format`. Throws the decoder's message,
// or the limit or crash message: "Image needs more memory than the limit of ...",
// "Image took longer than the time limit of ...", "The image decoder crashed (...)".
image::DecodedImage decode(int fd, image::ImageFormat format);

// svg::render_png in a worker. `base_file` is made absolute here. Throws as
// render_png does, or the limit or crash message ("The SVG renderer crashed (...)").
svg::RenderResult render_svg(std::string_view svg, std::uint32_t width, std::uint32_t height,
                             const std::optional<std::string>& base_file);

// The path of the worker program `name` that this process would start.
std::string worker_path(const char* name);

// Tests: decoded pixels come through a memory file, as where the system does not
// let this process read the worker's memory.
void copy_through_memory_file_for_testing(bool on);

}  // namespace dalvern::thelib::image::worker
