/*
 * Checks how the ONNX Runtime's C function table is obtained and how its statuses become errors.
 * One part opens the installed runtime and passes a real status through check(). The other gives
 * api_from_base small hand-made bases, so that a refused API version can be tested without an old
 * runtime.
 */
#include "thelib/image_rmbg/ort_api.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

namespace ort = dalvern::thelib::image_rmbg::ort_api;
using dalvern::Error;

using mvtest::error_of;

// ---- the runtime's C API ------------------------------------------------------

TEST(OrtApi, OpensTheInstalledRuntimeOfApiVersion19) {
    const ort::Api& api = ort::api();
    EXPECT_EQ(api.version, "1.19.2");
    EXPECT_EQ(&api, &ort::api());  // opened once
}

TEST(OrtApi, StatusMessagesPassUnchangedAndStatusesAreReleased) {
    const ort::Api& api = ort::api();
    ort::OrtStatus* status = api.CreateStatus(ort::ErrorCode::NoSuchFile, "model file gone: /x/y.onnx");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(api.GetErrorCode(status), ort::ErrorCode::NoSuchFile);
    EXPECT_EQ(error_of([&] { ort::check(api, status); }), "model file gone: /x/y.onnx");
    EXPECT_NO_THROW(ort::check(api, nullptr));
}

const void* no_table(std::uint32_t) { return nullptr; }
const char* old_version() { return "1.10.0"; }
// Keeps the version that record_version was asked for; a plain C function pointer cannot capture a
// local variable.
std::uint32_t g_asked_version = 0;
const void* record_version(std::uint32_t v) {
    g_asked_version = v;
    return nullptr;
}

TEST(OrtApi, ARuntimeWithoutApiVersion19IsReportedNotUsed) {
    const ort::OrtApiBase base{&no_table, &old_version};
    EXPECT_EQ(error_of([&] { ort::api_from_base(&base); }), "ONNX Runtime 1.10.0 does not provide API version 19");
    // The null here is the function that would tell the version, so the message must do without
    // it.
    const ort::OrtApiBase recording{&record_version, nullptr};
    EXPECT_EQ(error_of([&] { ort::api_from_base(&recording); }),
              "ONNX Runtime (unknown version) does not provide API version 19");
    EXPECT_EQ(g_asked_version, 19u);
    EXPECT_EQ(error_of([&] { ort::api_from_base(nullptr); }), "ONNX Runtime answered no API base");
}

TEST(OrtApi, TypeNamesForMessages) {
    EXPECT_EQ(ort::element_type_name(ort::ElementType::Float), "float32");
    EXPECT_EQ(ort::element_type_name(ort::ElementType::Double), "float64");
    // A value outside the enumerators, as a newer runtime might report, is named by its number.
    EXPECT_EQ(ort::element_type_name(static_cast<ort::ElementType>(99)), "unknown element type 99");
    EXPECT_EQ(ort::onnx_type_name(ort::OnnxType::Sequence), "sequence");
}

}  // namespace
