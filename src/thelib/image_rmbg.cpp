#include "thelib/image_rmbg.h"

#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/base/sync.h"
#include "thelib/file_path.h"
#include "thelib/image/resample.h"
#include "thelib/log/log.h"

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace dalvern::thelib::image_rmbg {

namespace {

constexpr const char* kTarget = "dalvern::thelib::image_rmbg";
constexpr std::size_t kPlane = static_cast<std::size_t>(kModelSide) * kModelSide;
constexpr const char* kInputName = "input";
constexpr const char* kOutputName = "output";

using image::resample::Filter;

// ---- sizes ------------------------------------------------------------------

// Refuses a working buffer of count x unit bytes past kMaxWorkingBytes; the
// product is formed only once it is known to fit.
void check_working(std::uint64_t count, std::uint64_t unit, std::uint32_t width, std::uint32_t height,
                   std::string_view what) {
    if (unit != 0 && count > kMaxWorkingBytes / unit)
        throw Error(fmt::format(
            "Image of {} x {} pixels is too large for background removal: {} would take more than {} bytes", width,
            height, what, kMaxWorkingBytes));
}

void check_rgba_copy(std::uint32_t width, std::uint32_t height) {
    check_working(static_cast<std::uint64_t>(width) * height, 4, width, height, "its 8-bit RGBA copy");
}

template <class T>
std::vector<T> make_buffer(std::size_t count) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
        throw Error(image::kOutOfMemoryMessage);
    } catch (const std::length_error&) {
        throw Error(image::kOutOfMemoryMessage);
    }
}

// ---- resizing ---------------------------------------------------------------

// 8-bit RGBA bytes stretched to new_width x new_height, colour weighted by
// alpha once while filtering. The resampler copies an image whose size does not
// change; the weighting still leaves fully transparent pixels black, as it does
// at every other size.
std::vector<std::uint8_t> resize_rgba_bytes(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height) {
    // Rows are filtered first into a float buffer of height x new_width pixels.
    if (width != new_width || height != new_height)
        check_working(static_cast<std::uint64_t>(height) * new_width, 4 * sizeof(float), width, height,
                      "resizing it");
    std::vector<std::uint8_t> out =
        image::resample::resize_rgba8(rgba, width, height, new_width, new_height, Filter::Triangle, true);
    if (width == new_width && height == new_height) {
        for (std::size_t i = 0; i + 3 < out.size(); i += 4)
            if (out[i + 3] == 0) out[i] = out[i + 1] = out[i + 2] = 0;
    }
    return out;
}

// ---- the model's input and output -------------------------------------------

// R, G and B planes of the 1024 x 1024 RGBA copy, each byte v as v / 255 - 0.5.
std::vector<float> to_model_input(const std::vector<std::uint8_t>& rgba) {
    std::vector<float> input = make_buffer<float>(3 * kPlane);
    float* r = input.data();
    float* g = r + kPlane;
    float* b = g + kPlane;
    const std::uint8_t* p = rgba.data();
    for (std::size_t i = 0; i < kPlane; ++i, p += 4) {
        // Mean 0.5 and standard deviation 1.0 for every channel.
        r[i] = (static_cast<float>(p[0]) / 255.0f - 0.5f) / 1.0f;
        g[i] = (static_cast<float>(p[1]) / 255.0f - 0.5f) / 1.0f;
        b[i] = (static_cast<float>(p[2]) / 255.0f - 0.5f) / 1.0f;
    }
    return input;
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
    return fmt::format("[{}]", fmt::join(dims, ", "));
}

// Memory the program can read directly: the CPU allocator's, or a device's
// memory meant for CPU input or output.
bool cpu_accessible(const ort_api::Api& api, const ort_api::OrtMemoryInfo* info) {
    const char* name = nullptr;
    ort_api::check(api, api.MemoryInfoGetName(info, &name));
    ort_api::MemType type = ort_api::MemType::Default;
    ort_api::check(api, api.MemoryInfoGetMemType(info, &type));
    const std::string_view n = name ? name : "";
    return n == "Cpu" || n == "CudaPinned" || type == ort_api::MemType::CpuInput ||
           type == ort_api::MemType::CpuOutput;
}

std::mutex g_env_mutex;
ort_api::OrtEnv* g_env = nullptr;  // one per process, never released

// The runtime's own log lines are dropped here; they never reach our log.
void drop_runtime_log(void*, ort_api::LoggingLevel, const char*, const char*, const char*, const char*) {}

ort_api::OrtEnv* environment(const ort_api::Api& api) {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    if (!g_env) {
        ort_api::OrtEnv* env = nullptr;
        // Warnings and worse only: the runtime does not even format the rest.
        ort_api::check(api, api.CreateEnvWithCustomLogger(&drop_runtime_log, nullptr, ort_api::LoggingLevel::Warning,
                                                          "default", &env));
        g_env = env;
    }
    return g_env;
}

// Reads one name through the default allocator and frees the runtime's copy.
template <class Getter>
std::string read_name(const ort_api::Api& api, Getter getter, const ort_api::OrtSession* session, std::size_t index,
                      ort_api::OrtAllocator* allocator) {
    char* raw = nullptr;
    ort_api::check(api, getter(session, index, allocator, &raw));
    std::string name = raw ? raw : "";
    if (raw) ort_api::check(api, api.AllocatorFree(allocator, raw));
    return name;
}

}  // namespace

// ---- loading ----------------------------------------------------------------

int usable_cpu_count() {
    // A fixed cpu_set_t holds 1024 CPUs; larger machines need a larger mask.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 1;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const bool too_small = rc != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (!too_small) return std::max(1, count);
    }
    return 1;
}

BackgroundRemover BackgroundRemover::load(const std::string& model_path) { return load(ort_api::api(), model_path); }

BackgroundRemover BackgroundRemover::load(const ort_api::Api& api, const std::string& model_path) {
    BackgroundRemover model;
    model.api_ = &api;

    ort_api::OrtSessionOptions* raw_options = nullptr;
    ort_api::check(api, api.CreateSessionOptions(&raw_options));
    ort_api::SessionOptionsPtr options(raw_options, {&api});
    // CPU only and the runtime's own optimisation; its thread pool gets one
    // thread per CPU we may use. The count changes no result.
    ort_api::check(api, api.SetIntraOpNumThreads(options.get(), usable_cpu_count()));

    if (!file_path::path_exists(model_path)) throw Error(fmt::format("File at `{}` does not exist", model_path));

    ort_api::OrtEnv* env = environment(api);
    ort_api::OrtSession* raw_session = nullptr;
    ort_api::check(api, api.CreateSession(env, model_path.c_str(), options.get(), &raw_session));
    model.session_ = ort_api::SessionPtr(raw_session, {&api});

    ort_api::OrtAllocator* allocator = nullptr;
    ort_api::check(api, api.GetAllocatorWithDefaultOptions(&allocator));
    std::size_t inputs = 0, outputs = 0;
    ort_api::check(api, api.SessionGetInputCount(raw_session, &inputs));
    ort_api::check(api, api.SessionGetOutputCount(raw_session, &outputs));
    for (std::size_t i = 0; i < inputs; ++i) {
        model.input_names_.push_back(read_name(api, api.SessionGetInputName, raw_session, i, allocator));
        ort_api::OrtTypeInfo* info = nullptr;
        ort_api::check(api, api.SessionGetInputTypeInfo(raw_session, i, &info));
        ort_api::TypeInfoPtr owned(info, {&api});
    }
    for (std::size_t i = 0; i < outputs; ++i) {
        model.output_names_.push_back(read_name(api, api.SessionGetOutputName, raw_session, i, allocator));
        ort_api::OrtTypeInfo* info = nullptr;
        ort_api::check(api, api.SessionGetOutputTypeInfo(raw_session, i, &info));
        ort_api::TypeInfoPtr owned(info, {&api});
    }
    return model;
}

// ---- the pipeline's parts ---------------------------------------------------

std::vector<std::uint8_t> resize_rgba(const image::DecodedImage& image, std::uint32_t width, std::uint32_t height) {
    if (image.width() == 0) throw Error("Incorrect image width");
    if (image.height() == 0) throw Error("Incorrect image height");
    check_rgba_copy(image.width(), image.height());
    const std::vector<std::uint8_t> rgba = image.to_rgba8();
    if (width == 0) throw Error("Incorrect target image width");
    if (height == 0) throw Error("Incorrect target image height");
    check_rgba_copy(width, height);
    return resize_rgba_bytes(rgba, image.width(), image.height(), width, height);
}

RgbaImage apply_mask(const image::DecodedImage& source, const image::DecodedImage& mask) {
    if (source.width() < mask.width() || source.height() < mask.height())
        throw Error("Source image is smaller than the mask");
    check_rgba_copy(source.width(), source.height());
    const std::vector<std::uint8_t> colour = source.to_rgba8();
    RgbaImage out;
    out.width = mask.width();
    out.height = mask.height();
    out.pixels = make_buffer<std::uint8_t>(static_cast<std::size_t>(out.width) * out.height * 4);
    check_rgba_copy(mask.width(), mask.height());
    const std::vector<std::uint8_t> alpha = mask.to_rgba8();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t* src = colour.data() + (static_cast<std::size_t>(y) * source.width()) * 4;
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * out.width * 4;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::memcpy(dst + 4 * x, src + 4 * x, 3);
            dst[4 * x + 3] = alpha[(static_cast<std::size_t>(y) * mask.width() + x) * 4];
        }
    }
    return out;
}

std::vector<std::uint8_t> scores_to_mask(std::span<const float> plane) {
    if (plane.empty()) throw Error("Should be OK");
    float max = plane[0], min = plane[0];
    bool nan = false;
    for (const float v : plane) {
        nan |= std::isnan(v);
        max = std::max(max, v);
        min = std::min(min, v);
    }
    if (nan) throw Error("Output `output` holds NaN scores: their largest and smallest values cannot be found");
    const float range = max - min;
    std::vector<std::uint8_t> mask = make_buffer<std::uint8_t>(plane.size());
    for (std::size_t i = 0; i < plane.size(); ++i) {
        float t = plane[i] - min;
        t = t / range;
        t = t * 255.0f;
        // Saturating truncation; 0 / 0 (all scores equal) is NaN and gives 0.
        mask[i] = !(t > 0.0f) ? 0 : t >= 255.0f ? 255 : static_cast<std::uint8_t>(t);
    }
    return mask;
}

namespace {

std::vector<std::uint8_t> infer_mask(const BackgroundRemover& model, std::vector<float>& input) {
    const ort_api::Api& api = model.api();
    if (input.size() != 3 * kPlane) throw Error("Model input of the wrong size");

    ort_api::OrtMemoryInfo* raw_info = nullptr;
    ort_api::check(api, api.CreateMemoryInfo("Cpu", ort_api::AllocatorType::Arena, 0, ort_api::MemType::Default,
                                             &raw_info));
    ort_api::MemoryInfoPtr memory_info(raw_info, {&api});

    // The runtime reads our buffer in place: `input` must outlive the run.
    const std::int64_t shape[4] = {1, 3, kModelSide, kModelSide};
    ort_api::OrtValue* raw_input = nullptr;
    ort_api::check(api, api.CreateTensorWithDataAsOrtValue(memory_info.get(), input.data(), input.size() * sizeof(float),
                                                           shape, 4, ort_api::ElementType::Float, &raw_input));
    ort_api::ValuePtr input_value(raw_input, {&api});

    const char* input_names[] = {kInputName};
    const ort_api::OrtValue* inputs[] = {input_value.get()};
    std::vector<const char*> output_names;
    for (const auto& name : model.output_names()) output_names.push_back(name.c_str());
    std::vector<ort_api::OrtValue*> raw_outputs(output_names.size(), nullptr);
    ort_api::OrtStatus* status = api.Run(model.session(), nullptr, input_names, inputs, 1, output_names.data(),
                                         output_names.size(), raw_outputs.data());
    std::vector<ort_api::ValuePtr> outputs;
    for (auto* v : raw_outputs) outputs.emplace_back(v, ort_api::ValuePtr::deleter_type{&api});
    ort_api::check(api, status);

    const auto at = std::find(model.output_names().begin(), model.output_names().end(), kOutputName);
    if (at == model.output_names().end()) throw Error("The model has no output named `output`");
    ort_api::OrtValue* output = outputs[static_cast<std::size_t>(at - model.output_names().begin())].get();
    if (!output) throw Error("The model gave no value for its output `output`");

    ort_api::OrtTypeInfo* raw_type = nullptr;
    ort_api::check(api, api.GetTypeInfo(output, &raw_type));
    ort_api::TypeInfoPtr type_info(raw_type, {&api});
    ort_api::OnnxType onnx_type = ort_api::OnnxType::Unknown;
    ort_api::check(api, api.GetOnnxTypeFromTypeInfo(type_info.get(), &onnx_type));
    if (onnx_type != ort_api::OnnxType::Tensor)
        throw Error(fmt::format("Output `output` is not a tensor but a {}", ort_api::onnx_type_name(onnx_type)));

    const ort_api::OrtMemoryInfo* output_memory = nullptr;
    ort_api::check(api, api.GetTensorMemoryInfo(output, &output_memory));
    if (!cpu_accessible(api, output_memory)) throw Error("Output `output` is not in CPU-accessible memory");

    ort_api::OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
    ort_api::check(api, api.GetTensorTypeAndShape(output, &raw_shape));
    ort_api::TensorInfoPtr shape_info(raw_shape, {&api});
    ort_api::ElementType element = ort_api::ElementType::Undefined;
    ort_api::check(api, api.GetTensorElementType(shape_info.get(), &element));
    if (element != ort_api::ElementType::Float)
        throw Error(fmt::format("Output `output` holds {} elements, not the requested 32-bit float (float32)",
                                ort_api::element_type_name(element)));
    std::size_t rank = 0;
    ort_api::check(api, api.GetDimensionsCount(shape_info.get(), &rank));
    std::vector<std::int64_t> dims(rank);
    if (rank > 0) ort_api::check(api, api.GetDimensions(shape_info.get(), dims.data(), rank));
    if (rank != 4)
        throw Error(fmt::format("Output `output` has {} dimensions, not 4: shape {}", rank, shape_text(dims)));
    if (dims[0] <= 0 || dims[1] <= 0)
        throw Error(fmt::format("Output `output` has no plane at batch 0, channel 0: shape {}", shape_text(dims)));
    if (dims[2] == 0 || dims[3] == 0) throw Error("Should be OK");
    if (dims[2] != kModelSide || dims[3] != kModelSide)
        throw Error(fmt::format("Output `output` has a plane of {} x {} scores, not {} x {}", dims[2], dims[3],
                                kModelSide, kModelSide));
    std::size_t elements = 0;
    ort_api::check(api, api.GetTensorShapeElementCount(shape_info.get(), &elements));
    void* data = nullptr;
    ort_api::check(api, api.GetTensorMutableData(output, &data));
    if (!data || elements < kPlane) throw Error("Output `output` holds fewer scores than its shape says");

    // The plane [0, 0, ., .] is the first 1024 x 1024 values, read in place.
    return scores_to_mask({static_cast<const float*>(data), kPlane});
}

// ---- the pipeline -------------------------------------------------------------

RgbaImage run_pipeline(const BackgroundRemover& model, const image::DecodedImage& source,
                       const std::function<void(bool)>* observer) {
    const std::uint32_t width = source.width(), height = source.height();
    if (width == 0) throw Error("Incorrect image width");
    if (height == 0) throw Error("Incorrect image height");

    // The source as 8-bit RGBA: shrunk for the model, and later the result
    // itself, whose alpha the mask replaces.
    check_rgba_copy(width, height);
    std::vector<float> input;
    RgbaImage result;
    result.width = width;
    result.height = height;
    result.pixels = source.to_rgba8();
    {
        const std::vector<std::uint8_t> small = resize_rgba_bytes(result.pixels, width, height, kModelSide, kModelSide);
        input = to_model_input(small);
    }

    std::vector<std::uint8_t> mask;
    {
        if (observer && *observer) (*observer)(true);
        struct Done {
            const std::function<void(bool)>* observer;
            ~Done() {
                if (observer && *observer) (*observer)(false);
            }
        } done{observer};
        mask = infer_mask(model, input);
    }
    input = std::vector<float>();

    // The mask is one grey value per pixel, so one channel is resampled; it is
    // opaque, so weighting by alpha would change nothing.
    check_working(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(kModelSide) * sizeof(float), width,
                  height, "resizing its mask");
    check_working(static_cast<std::uint64_t>(width) * height, 1, width, height, "its mask");
    const image::DecodedImage grey = image::DecodedImage::from_bytes(kModelSide, kModelSide, image::PixelLayout::L8, mask);
    mask = std::vector<std::uint8_t>();
    const image::DecodedImage full = image::resample::resize(grey, width, height, Filter::Triangle);
    if (full.width() != width || full.height() != height || full.layout() != image::PixelLayout::L8 ||
        full.size_bytes() < static_cast<std::size_t>(width) * height)
        throw Error("Somehow image was resized to incorrect size");

    // The source's own alpha is replaced by the mask.
    const std::uint8_t* m = full.data();
    std::uint8_t* px = result.pixels.data();
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) px[4 * i + 3] = m[i];
    return result;
}

// Turns a fault other than our own error into one, so that it comes back as a
// message like every other failure.
template <class F>
auto as_error(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(image::kOutOfMemoryMessage);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

// ---- the process-wide holder ------------------------------------------------------

using Holder = sync::Poisonable<std::optional<BackgroundRemover>>;

// Created on first use, empty; never destroyed, the model lives as long as the process.
Holder& RMBG_MODEL() {
    static Holder* holder = new Holder();
    return *holder;
}

std::mutex g_observer_mutex;
std::function<void(bool)> g_observer;

}  // namespace

RgbaImage remove_background(const BackgroundRemover& model, const image::DecodedImage& source) {
    return as_error([&] { return run_pipeline(model, source, nullptr); });
}

RgbaImage remove_background(const image::DecodedImage& source) {
    namespace tool_read = functions::tool::read;
    // Both take and give back the tool catalogue's lock before ours is taken.
    if (!tool_read::check_tool_available(kModelToolId)) {
        const std::string message = fmt::format("Tool `{}` not available, please install it first.", kModelToolId);
        DV_ERROR(kTarget, "{}", message);
        throw Error(message);
    }
    const std::string model_path = tool_read::get_bin_path(kModelToolId);

    std::function<void(bool)> observer;
    {
        std::lock_guard<std::mutex> lock(g_observer_mutex);
        observer = g_observer;
    }

    // Held through loading and inference: removals run one at a time. The held
    // value is only ever written by a finished load, so a holder that left by a
    // fault cannot have left it half-changed, and the poison mark is not heeded.
    auto guard = RMBG_MODEL().lock();
    return guard.run([&](std::optional<BackgroundRemover>& held) {
        if (!held) {
            held.emplace(as_error([&] { return BackgroundRemover::load(model_path); }));
            DV_INFO(kTarget, "AI Model loaded: {}", kModelToolId);
        }
        try {
            return as_error([&] { return run_pipeline(*held, source, &observer); });
        } catch (const Error& e) {
            throw Error(std::string("Failed to remove background: ") + e.what());
        }
    });
}

void reset_model_for_testing() {
    auto guard = RMBG_MODEL().lock();
    guard->reset();
}

void set_inference_observer_for_testing(std::function<void(bool started)> observer) {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    g_observer = std::move(observer);
}

}  // namespace dalvern::thelib::image_rmbg
