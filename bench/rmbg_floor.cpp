// The floor of bench/rmbg_bench.sh: the least a program does to get one mask
// out of the model. Opens the same ONNX Runtime library, creates a session on
// the model with one intra-operation thread per usable CPU (as the command
// does), runs it once on a 1 x 3 x 1024 x 1024 tensor of zeros asking for every
// output the model declares (as the command must), and exits. No image is
// decoded, resized, normalised, encoded or written.
//
//   rmbg_floor LIBONNXRUNTIME.so MODEL.onnx
//
// Prints "run MS" (the inference alone) on standard output.
#include "thelib/image_rmbg/ort_api.h"

#include <dlfcn.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace ort = dalvern::thelib::image_rmbg::ort_api;
using AnyFn = void (*)();

const AnyFn* g_table = nullptr;

// The table entry at `slot`, with the signature of the same field of our Api.
template <auto Field>
auto fn(std::size_t slot) {
    using Fn = std::remove_reference_t<decltype(std::declval<ort::Api>().*Field)>;
    return reinterpret_cast<Fn>(g_table[slot]);
}

void check(ort::OrtStatus* status, const char* what) {
    if (!status) return;
    const char* message = fn<&ort::Api::GetErrorMessage>(ort::slot::GetErrorMessage)(status);
    std::fprintf(stderr, "rmbg_floor: %s: %s\n", what, message ? message : "");
    std::exit(1);
}

int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rmbg_floor LIBONNXRUNTIME.so MODEL.onnx\n");
        return 2;
    }
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "rmbg_floor: %s\n", ::dlerror());
        return 1;
    }
    using GetApiBaseFn = const ort::OrtApiBase* (*)();
    const auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(lib, "OrtGetApiBase"));
    if (!get_base) return 1;
    g_table = static_cast<const AnyFn*>(get_base()->GetApi(ort::kApiVersion));
    if (!g_table) return 1;

    ort::OrtEnv* env = nullptr;
    check(fn<&ort::Api::CreateEnvWithCustomLogger>(ort::slot::CreateEnvWithCustomLogger)(
              [](void*, ort::LoggingLevel, const char*, const char*, const char*, const char*) {}, nullptr,
              ort::LoggingLevel::Warning, "floor", &env),
          "environment");
    ort::OrtSessionOptions* options = nullptr;
    check(fn<&ort::Api::CreateSessionOptions>(ort::slot::CreateSessionOptions)(&options), "options");
    check(fn<&ort::Api::SetIntraOpNumThreads>(ort::slot::SetIntraOpNumThreads)(options, usable_cpus()), "threads");
    ort::OrtSession* session = nullptr;
    check(fn<&ort::Api::CreateSession>(ort::slot::CreateSession)(env, argv[2], options, &session), "session");

    ort::OrtAllocator* allocator = nullptr;
    check(fn<&ort::Api::GetAllocatorWithDefaultOptions>(ort::slot::GetAllocatorWithDefaultOptions)(&allocator),
          "allocator");
    std::size_t count = 0;
    check(fn<&ort::Api::SessionGetOutputCount>(ort::slot::SessionGetOutputCount)(session, &count), "outputs");
    std::vector<char*> names(count, nullptr);
    for (std::size_t i = 0; i < count; ++i)
        check(fn<&ort::Api::SessionGetOutputName>(ort::slot::SessionGetOutputName)(session, i, allocator, &names[i]),
              "output name");

    ort::OrtMemoryInfo* memory = nullptr;
    check(fn<&ort::Api::CreateMemoryInfo>(ort::slot::CreateMemoryInfo)("Cpu", ort::AllocatorType::Arena, 0,
                                                                         ort::MemType::Default, &memory),
          "memory info");
    std::vector<float> input(3u * 1024 * 1024, 0.0f);
    const std::int64_t shape[4] = {1, 3, 1024, 1024};
    ort::OrtValue* tensor = nullptr;
    check(fn<&ort::Api::CreateTensorWithDataAsOrtValue>(ort::slot::CreateTensorWithDataAsOrtValue)(
              memory, input.data(), input.size() * sizeof(float), shape, 4, ort::ElementType::Float, &tensor),
          "tensor");

    const char* input_names[] = {"input"};
    const ort::OrtValue* inputs[] = {tensor};
    std::vector<ort::OrtValue*> outputs(count, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    check(fn<&ort::Api::Run>(ort::slot::Run)(session, nullptr, input_names, inputs, 1, names.data(), count,
                                             outputs.data()),
          "run");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %.1f\n", ms);
    // Nothing is released: the process ends here, as a one-shot command does.
    std::fflush(stdout);
    std::_Exit(0);
}
