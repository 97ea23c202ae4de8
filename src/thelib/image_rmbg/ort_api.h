#pragma once
// The part of the ONNX Runtime C API that background removal calls.
//
// The runtime ships no header we can use, so the types, enum values and the
// layout of the function table are declared here. The library itself is opened
// at run time, on first use:
//   1. libonnxruntime.so.1 beside the program's executable,
//   2. in the lib/ folder beside the executable,
//   3. in the folder scripts/install_onnxruntime.sh fills for this build tree,
//   4. wherever the system's loader finds libonnxruntime.so.1.
// Only API version 19 (ONNX Runtime 1.19) is asked for.
//
//   const ort_api::Api& api = ort_api::api();          // throws dalvern::Error
//   ort_api::check(api, api.CreateSessionOptions(&raw));
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dalvern::thelib::image_rmbg::ort_api {

inline constexpr std::uint32_t kApiVersion = 19;
inline constexpr const char* kLibraryName = "libonnxruntime.so.1";

// Opaque runtime objects; only pointers to them are ever held.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;

enum class ErrorCode : int {
    Ok = 0,
    Fail = 1,
    InvalidArgument = 2,
    NoSuchFile = 3,
    NoModel = 4,
    EngineError = 5,
    RuntimeException = 6,
    InvalidProtobuf = 7,
    ModelLoaded = 8,
    NotImplemented = 9,
    InvalidGraph = 10,
    EpFail = 11,
};

enum class LoggingLevel : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

enum class ElementType : int {
    Undefined = 0,
    Float = 1,
    Uint8 = 2,
    Int8 = 3,
    Uint16 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    String = 8,
    Bool = 9,
    Float16 = 10,
    Double = 11,
    Uint32 = 12,
    Uint64 = 13,
    Complex64 = 14,
    Complex128 = 15,
    BFloat16 = 16,
    Float8E4M3FN = 17,
    Float8E4M3FNUZ = 18,
    Float8E5M2 = 19,
    Float8E5M2FNUZ = 20,
};

enum class OnnxType : int { Unknown = 0, Tensor = 1, Sequence = 2, Map = 3, Opaque = 4, SparseTensor = 5, Optional = 6 };

enum class AllocatorType : int { Invalid = -1, Device = 0, Arena = 1 };

enum class MemType : int { CpuInput = -2, CpuOutput = -1, Default = 0 };

// "float32", "float64", "uint8", ... ("unknown element type 99" for others).
std::string element_type_name(ElementType type);
// "tensor", "sequence", "map", ...
std::string onnx_type_name(OnnxType type);

using LoggingFunction = void (*)(void* param, LoggingLevel severity, const char* category, const char* logid,
                                 const char* code_location, const char* message);

// The first two entries of what OrtGetApiBase() answers.
struct OrtApiBase {
    const void* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

// Positions in the function table of API version 19 (zero-based).
namespace slot {
inline constexpr std::size_t CreateStatus = 0;
inline constexpr std::size_t GetErrorCode = 1;
inline constexpr std::size_t GetErrorMessage = 2;
inline constexpr std::size_t CreateEnvWithCustomLogger = 4;
inline constexpr std::size_t CreateSession = 7;
inline constexpr std::size_t Run = 9;
inline constexpr std::size_t CreateSessionOptions = 10;
inline constexpr std::size_t SetIntraOpNumThreads = 24;
inline constexpr std::size_t SessionGetInputCount = 30;
inline constexpr std::size_t SessionGetOutputCount = 31;
inline constexpr std::size_t SessionGetInputTypeInfo = 33;
inline constexpr std::size_t SessionGetOutputTypeInfo = 34;
inline constexpr std::size_t SessionGetInputName = 36;
inline constexpr std::size_t SessionGetOutputName = 37;
inline constexpr std::size_t CreateTensorWithDataAsOrtValue = 49;
inline constexpr std::size_t GetTensorMutableData = 51;
inline constexpr std::size_t CastTypeInfoToTensorInfo = 55;
inline constexpr std::size_t GetOnnxTypeFromTypeInfo = 56;
inline constexpr std::size_t GetTensorElementType = 60;
inline constexpr std::size_t GetDimensionsCount = 61;
inline constexpr std::size_t GetDimensions = 62;
inline constexpr std::size_t GetTensorShapeElementCount = 64;
inline constexpr std::size_t GetTensorTypeAndShape = 65;
inline constexpr std::size_t GetTypeInfo = 66;
inline constexpr std::size_t CreateMemoryInfo = 68;
inline constexpr std::size_t MemoryInfoGetName = 71;
inline constexpr std::size_t MemoryInfoGetMemType = 73;
inline constexpr std::size_t AllocatorFree = 76;
inline constexpr std::size_t GetAllocatorWithDefaultOptions = 78;
inline constexpr std::size_t ReleaseEnv = 92;
inline constexpr std::size_t ReleaseStatus = 93;
inline constexpr std::size_t ReleaseMemoryInfo = 94;
inline constexpr std::size_t ReleaseSession = 95;
inline constexpr std::size_t ReleaseValue = 96;
inline constexpr std::size_t ReleaseTypeInfo = 98;
inline constexpr std::size_t ReleaseTensorTypeAndShapeInfo = 99;
inline constexpr std::size_t ReleaseSessionOptions = 100;
inline constexpr std::size_t GetTensorMemoryInfo = 194;
}  // namespace slot

// The functions we call, taken from the table. Each one that answers an
// OrtStatus* answers null on success; hand it to check().
struct Api {
    std::string version;  // the runtime's own version text, e.g. "1.19.2"

    OrtStatus* (*CreateStatus)(ErrorCode code, const char* msg);
    ErrorCode (*GetErrorCode)(const OrtStatus* status);
    const char* (*GetErrorMessage)(const OrtStatus* status);
    OrtStatus* (*CreateEnvWithCustomLogger)(LoggingFunction logging_function, void* logger_param,
                                            LoggingLevel default_logging_level, const char* logid, OrtEnv** out);
    OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                OrtSession** out);
    OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                      std::size_t output_names_len, OrtValue** outputs);
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads);
    OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out);
    OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);
    OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index, OrtTypeInfo** type_info);
    OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, std::size_t index, OrtTypeInfo** type_info);
    OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                      char** value);
    OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                       char** value);
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data, std::size_t p_data_len,
                                                 const std::int64_t* shape, std::size_t shape_len, ElementType type,
                                                 OrtValue** out);
    OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
    OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info, const OrtTensorTypeAndShapeInfo** out);
    OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, OnnxType* out);
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ElementType* out);
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dim_values,
                                std::size_t dim_values_length);
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
    OrtStatus* (*GetTypeInfo)(const OrtValue* value, OrtTypeInfo** out);
    OrtStatus* (*CreateMemoryInfo)(const char* name, AllocatorType type, int id, MemType mem_type,
                                   OrtMemoryInfo** out);
    OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo* info, const char** out);
    OrtStatus* (*MemoryInfoGetMemType)(const OrtMemoryInfo* info, MemType* out);
    OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
    void (*ReleaseEnv)(OrtEnv* object);
    void (*ReleaseStatus)(OrtStatus* object);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo* object);
    void (*ReleaseSession)(OrtSession* object);
    void (*ReleaseValue)(OrtValue* object);
    void (*ReleaseTypeInfo)(OrtTypeInfo* object);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* object);
    void (*ReleaseSessionOptions)(OrtSessionOptions* object);
    OrtStatus* (*GetTensorMemoryInfo)(const OrtValue* value, const OrtMemoryInfo** mem_info);
};

// Reads the table of API version 19 from an api base. Throws
// "ONNX Runtime {version} does not provide API version 19" when the runtime
// answers none.
Api api_from_base(const OrtApiBase* base);

// Opens the library on first use and answers its table; a failure is not
// remembered, so the next call looks again. Throws "Failed to load the ONNX
// Runtime library libonnxruntime.so.1: {reason}" or the error of api_from_base.
const Api& api();

// Throws dalvern::Error with the runtime's message (unchanged) when `status` is
// not null; the status is released either way.
void check(const Api& api, OrtStatus* status);

// Owners that release a runtime object through the table when they go.
template <class T, void (*Api::*Release)(T*)>
struct Releaser {
    const Api* api = nullptr;
    void operator()(T* p) const {
        if (p && api) (api->*Release)(p);
    }
};
using SessionPtr = std::unique_ptr<OrtSession, Releaser<OrtSession, &Api::ReleaseSession>>;
using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, &Api::ReleaseSessionOptions>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, &Api::ReleaseValue>>;
using TypeInfoPtr = std::unique_ptr<OrtTypeInfo, Releaser<OrtTypeInfo, &Api::ReleaseTypeInfo>>;
using TensorInfoPtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo,
                    Releaser<OrtTensorTypeAndShapeInfo, &Api::ReleaseTensorTypeAndShapeInfo>>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, &Api::ReleaseMemoryInfo>>;

}  // namespace dalvern::thelib::image_rmbg::ort_api
