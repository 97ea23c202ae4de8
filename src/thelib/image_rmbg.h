#pragma once
// Background removal: an ONNX model scores every pixel of a 1024 x 1024 copy of
// the image, the scores are stretched to 0..255 and resized back, and become the
// alpha channel of the image.
//
// The model contract: input "input", float32 [1, 3, 1024, 1024] (R, G, B planes,
// values v / 255 - 0.5); output "output", float32 with four dimensions whose
// plane [0, 0, ., .] is 1024 x 1024. Further outputs are allowed and ignored.
//
//   auto rgba = image_rmbg::remove_background(image::load_image(path));   // throws dalvern::Error
//   std::string png = image::encode_png_rgba8(rgba.width, rgba.height, rgba.pixels);
#include "thelib/image.h"
#include "thelib/image_rmbg/ort_api.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace dalvern::thelib::image_rmbg {

// The model tool whose file the process-wide model is loaded from.
inline constexpr const char* kModelToolId = "tool.model.briaai_rmbg";

// The side of the square image the model sees.
inline constexpr std::uint32_t kModelSide = 1024;

// Working buffers (8-bit RGBA copies, the resampler's float buffers) may take
// at most this many bytes each.
inline constexpr std::uint64_t kMaxWorkingBytes = image::kMaxDecodedBytes;

// 8-bit R, G, B, A per pixel, rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width x height x 4 bytes
};

// A loaded model: its ONNX Runtime session, never changed after loading.
// Release one only while the process runs normally, never from a static
// destructor: by then the runtime's own state may be gone and the release can
// wait forever for its worker threads. The process-wide model is never released.
class BackgroundRemover {
public:
    // Loads the model file into a session on the CPU with the runtime's defaults,
    // except for the intra-operation thread count: one thread for each CPU this
    // process may run on (usable_cpu_count()). The runtime's own default comes
    // out as one thread on some machines, which leaves the other cores idle.
    // Throws "File at `{path}` does not exist" or ONNX Runtime's own message.
    static BackgroundRemover load(const std::string& model_path);
    // The same through a given function table (the loaded runtime's, or a test's
    // copy of it with some entries replaced).
    static BackgroundRemover load(const ort_api::Api& api, const std::string& model_path);

    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }
    ort_api::OrtSession* session() const { return session_.get(); }
    const ort_api::Api& api() const { return *api_; }

private:
    const ort_api::Api* api_ = nullptr;
    ort_api::SessionPtr session_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
};

// The number of CPUs the calling thread may run on (its affinity mask); at
// least 1, also when the mask cannot be read.
int usable_cpu_count();

// The image converted to 8-bit RGBA and stretched to width x height with the
// bilinear (triangle) filter on alpha-weighted colour. Throws "Incorrect image
// width", "Incorrect image height", "Incorrect target image width", "Incorrect
// target image height", a size-limit message, or the resampler's message.
std::vector<std::uint8_t> resize_rgba(const image::DecodedImage& image, std::uint32_t width, std::uint32_t height);

// An RGBA image of the mask's size: colour from `source` (as 8-bit RGBA), alpha
// from the mask's first channel. The source must be at least as large as the
// mask (else "Source image is smaller than the mask").
RgbaImage apply_mask(const image::DecodedImage& source, const image::DecodedImage& mask);

// The model's scores as mask values: min-max scaled to 0..255 in 32-bit float
// and truncated (all scores equal give 0 everywhere). Throws "Should be OK" for
// no scores and a message naming NaN when a score is NaN.
std::vector<std::uint8_t> scores_to_mask(std::span<const float> plane);

// The pipeline on one image with a loaded model: the source's colour with the
// model's mask as alpha, at the source's size. Errors are the pipeline's own
// texts ("Should be OK", "Somehow image was resized to incorrect size", ...),
// ONNX Runtime's or the resampler's.
RgbaImage remove_background(const BackgroundRemover& model, const image::DecodedImage& source);

// The process-wide entry: checks that the model tool is available, loads the
// model once (a failed load is tried again on the next call), and runs the
// pipeline with the model held, so that removals run one at a time. Pipeline
// errors come back as "Failed to remove background: {message}".
RgbaImage remove_background(const image::DecodedImage& source);

// For tests: empties the process-wide holder, so that the next call loads again.
void reset_model_for_testing();
// For tests: called with true just before and with false just after each
// inference of the process-wide entry, while the model is held. Empty: no calls.
void set_inference_observer_for_testing(std::function<void(bool started)> observer);

}  // namespace dalvern::thelib::image_rmbg
