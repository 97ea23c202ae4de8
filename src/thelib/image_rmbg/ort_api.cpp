/*
 * Loads ONNX Runtime when it is first needed and turns its raw function table into the typed Api
 * struct. A call to api() takes the mutex and answers the stored table if there is one. Otherwise
 * it opens the library, looks up OrtGetApiBase and has api_from_base copy the needed table entries
 * into an Api. The pointer is stored only after all of that has worked, so an exception on the way
 * leaves the next call free to try again. Callers pass the status of each runtime call to check(),
 * which turns a failure into an Error.
 */
#include "thelib/image_rmbg/ort_api.h"

#include "thelib/base/error.h"
#include "thelib/log/log.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

namespace dalvern::thelib::image_rmbg::ort_api {

namespace {

constexpr const char* kTarget = "dalvern::thelib::ort_api";

using AnyFn = void (*)();

// The table is an array of function pointers; each entry is cast back to its
// own signature (a round trip through another function pointer type).
template <class Fn>
void take(Fn& field, const AnyFn* table, std::size_t index) {
    // The table carries no length, so the index has to come from the slot list of the API version
    // that was asked for.
    field = reinterpret_cast<Fn>(table[index]);
}

// Answers nullopt when the link cannot be read or holds no slash; library_candidates() then leaves
// out the two places beside the executable.
std::optional<std::string> executable_dir() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink() adds no terminator and cuts a long path silently, so a completely filled
        // buffer may hold only part of it. With 4096 bytes, an answer of 4095 is complete, while
        // 4096 doubles the buffer and reads again.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<std::size_t>(n));
            const auto slash = path.rfind('/');
            if (slash == std::string::npos) return std::nullopt;
            // For "/opt/x/app" this gives "/opt/x"; for "/app" the slash itself is kept, since an
            // empty string would not name the root folder.
            return path.substr(0, slash == 0 ? 1 : slash);
        }
        if (buf.size() > (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// stat() follows symbolic links, so a link that leads to a regular file counts too.
bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The order is the order of preference: open_library() stops at the first entry that loads.
std::vector<std::string> library_candidates() {
    std::vector<std::string> out;
    if (auto dir = executable_dir()) {
        out.push_back(*dir + "/" + kLibraryName);
        out.push_back(*dir + "/lib/" + kLibraryName);
    }
#ifdef MERROWVANE_ONNXRUNTIME_DIR
    out.push_back(std::string(MERROWVANE_ONNXRUNTIME_DIR) + "/" + kLibraryName);
#endif
    return out;
}

// dlopen()s the first candidate that is there, else asks the system's loader.
void* open_library() {
    // Only the first failure is kept, so a candidate that exists but does not load is reported
    // rather than the later failure of the system's search.
    std::string first_error;
    auto try_open = [&](const std::string& name) -> void* {
        ::dlerror();
        // RTLD_NOW makes unresolved symbols fail here instead of at some later call, and
        // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
        // afterwards.
        void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle && first_error.empty()) {
            const char* why = ::dlerror();
            first_error = why ? why : name + ": cannot be opened";
        }
        return handle;
    };
    for (const auto& path : library_candidates()) {
        // Missing files are passed over without a dlopen(), otherwise their "no such file" text
        // would take the place of the useful reason in first_error.
        if (!is_regular_file(path)) continue;
        if (void* handle = try_open(path)) {
            DV_DEBUG(kTarget, "Loaded ONNX Runtime from {}", path);
            return handle;
        }
    }
    // The name has no slash, which is what makes dlopen() go through the loader's own search path.
    if (void* handle = try_open(kLibraryName)) return handle;
    throw Error(fmt::format("Failed to load the ONNX Runtime library {}: {}", kLibraryName, first_error));
}

std::mutex& api_mutex() {
    static std::mutex m;
    return m;
}

// Filled once; never freed, the library is never closed.
const Api* g_api = nullptr;

}  // namespace

// The switch has no default, so a number outside the enum reaches the last line and is shown as it
// is: 21 gives "unknown element type 21".
std::string element_type_name(ElementType type) {
    switch (type) {
        case ElementType::Undefined: return "undefined";
        case ElementType::Float: return "float32";
        case ElementType::Uint8: return "uint8";
        case ElementType::Int8: return "int8";
        case ElementType::Uint16: return "uint16";
        case ElementType::Int16: return "int16";
        case ElementType::Int32: return "int32";
        case ElementType::Int64: return "int64";
        case ElementType::String: return "string";
        case ElementType::Bool: return "bool";
        case ElementType::Float16: return "float16";
        case ElementType::Double: return "float64";
        case ElementType::Uint32: return "uint32";
        case ElementType::Uint64: return "uint64";
        case ElementType::Complex64: return "complex64";
        case ElementType::Complex128: return "complex128";
        case ElementType::BFloat16: return "bfloat16";
        case ElementType::Float8E4M3FN: return "float8e4m3fn";
        case ElementType::Float8E4M3FNUZ: return "float8e4m3fnuz";
        case ElementType::Float8E5M2: return "float8e5m2";
        case ElementType::Float8E5M2FNUZ: return "float8e5m2fnuz";
    }
    return fmt::format("unknown element type {}", static_cast<int>(type));
}

std::string onnx_type_name(OnnxType type) {
    switch (type) {
        case OnnxType::Unknown: return "unknown";
        case OnnxType::Tensor: return "tensor";
        case OnnxType::Sequence: return "sequence";
        case OnnxType::Map: return "map";
        case OnnxType::Opaque: return "opaque";
        case OnnxType::SparseTensor: return "sparse tensor";
        case OnnxType::Optional: return "optional";
    }
    return fmt::format("unknown type {}", static_cast<int>(type));
}

// Copies the function pointers out of the runtime's table, so the result is usable for as long as
// the library stays loaded. The version text is read before the table is asked for, because the
// error for a refused API version names it.
Api api_from_base(const OrtApiBase* base) {
    if (!base || !base->GetApi) throw Error("ONNX Runtime answered no API base");
    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    Api api{};
    api.version = version ? version : "";
    const auto* table = static_cast<const AnyFn*>(base->GetApi(kApiVersion));
    if (!table)
        throw Error(fmt::format("ONNX Runtime {} does not provide API version {}",
                                api.version.empty() ? "(unknown version)" : api.version, kApiVersion));
    // Field, slot and signature have to agree on each of these lines. The cast in take() hides a
    // mismatch from the compiler, and a wrong slot would call another function with the wrong
    // arguments.
    take(api.CreateStatus, table, slot::CreateStatus);
    take(api.GetErrorCode, table, slot::GetErrorCode);
    take(api.GetErrorMessage, table, slot::GetErrorMessage);
    take(api.CreateEnvWithCustomLogger, table, slot::CreateEnvWithCustomLogger);
    take(api.CreateSession, table, slot::CreateSession);
    take(api.Run, table, slot::Run);
    take(api.CreateSessionOptions, table, slot::CreateSessionOptions);
    take(api.SetIntraOpNumThreads, table, slot::SetIntraOpNumThreads);
    take(api.SessionGetInputCount, table, slot::SessionGetInputCount);
    take(api.SessionGetOutputCount, table, slot::SessionGetOutputCount);
    take(api.SessionGetInputTypeInfo, table, slot::SessionGetInputTypeInfo);
    take(api.SessionGetOutputTypeInfo, table, slot::SessionGetOutputTypeInfo);
    take(api.SessionGetInputName, table, slot::SessionGetInputName);
    take(api.SessionGetOutputName, table, slot::SessionGetOutputName);
    take(api.CreateTensorWithDataAsOrtValue, table, slot::CreateTensorWithDataAsOrtValue);
    take(api.GetTensorMutableData, table, slot::GetTensorMutableData);
    take(api.CastTypeInfoToTensorInfo, table, slot::CastTypeInfoToTensorInfo);
    take(api.GetOnnxTypeFromTypeInfo, table, slot::GetOnnxTypeFromTypeInfo);
    take(api.GetTensorElementType, table, slot::GetTensorElementType);
    take(api.GetDimensionsCount, table, slot::GetDimensionsCount);
    take(api.GetDimensions, table, slot::GetDimensions);
    take(api.GetTensorShapeElementCount, table, slot::GetTensorShapeElementCount);
    take(api.GetTensorTypeAndShape, table, slot::GetTensorTypeAndShape);
    take(api.GetTypeInfo, table, slot::GetTypeInfo);
    take(api.CreateMemoryInfo, table, slot::CreateMemoryInfo);
    take(api.MemoryInfoGetName, table, slot::MemoryInfoGetName);
    take(api.MemoryInfoGetMemType, table, slot::MemoryInfoGetMemType);
    take(api.AllocatorFree, table, slot::AllocatorFree);
    take(api.GetAllocatorWithDefaultOptions, table, slot::GetAllocatorWithDefaultOptions);
    take(api.ReleaseEnv, table, slot::ReleaseEnv);
    take(api.ReleaseStatus, table, slot::ReleaseStatus);
    take(api.ReleaseMemoryInfo, table, slot::ReleaseMemoryInfo);
    take(api.ReleaseSession, table, slot::ReleaseSession);
    take(api.ReleaseValue, table, slot::ReleaseValue);
    take(api.ReleaseTypeInfo, table, slot::ReleaseTypeInfo);
    take(api.ReleaseTensorTypeAndShapeInfo, table, slot::ReleaseTensorTypeAndShapeInfo);
    take(api.ReleaseSessionOptions, table, slot::ReleaseSessionOptions);
    take(api.GetTensorMemoryInfo, table, slot::GetTensorMemoryInfo);
    return api;
}

// The lock is held during the whole load, so threads that arrive together wait and share one
// table. The reference stays valid until the process ends.
const Api& api() {
    std::lock_guard<std::mutex> lock(api_mutex());
    if (g_api) return *g_api;
    void* handle = open_library();
    using GetApiBaseFn = const OrtApiBase* (*)();
    void* sym = ::dlsym(handle, "OrtGetApiBase");
    if (!sym) throw Error(fmt::format("Failed to load the ONNX Runtime library {}: OrtGetApiBase not found", kLibraryName));
    const auto get_base = reinterpret_cast<GetApiBaseFn>(sym);
    g_api = new Api(api_from_base(get_base()));
    DV_DEBUG(kTarget, "ONNX Runtime {} ready", g_api->version);
    return *g_api;
}

// The text is copied before the release because the message belongs to the status object. A null
// message becomes an empty text, and the Error is still thrown.
void check(const Api& api, OrtStatus* status) {
    if (!status) return;
    const char* message = api.GetErrorMessage(status);
    std::string text = message ? message : "";
    api.ReleaseStatus(status);
    throw Error(text);
}

}  // namespace dalvern::thelib::image_rmbg::ort_api
