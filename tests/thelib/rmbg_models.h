#pragma once
// Shared by the background-removal tests: the small ONNX models written by
// tests/fixtures/onnx/make_models.py (Debian's python3-onnx), the model tool
// entered into the tool catalogue, and a capture of the log.
#include "functions/tool/read.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "thelib/image.h"
#include "thelib/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace rmbgtest {

namespace fs = std::filesystem;

// The folder holding every model; written once per test run.
inline const fs::path& models_dir() {
    static std::unique_ptr<mvtest::TempDir> dir;
    if (!dir) {
        auto fresh = std::make_unique<mvtest::TempDir>();
        const fs::path script = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "onnx" / "make_models.py";
        const fs::path log = fresh->path() / "make_models.log";
        const std::string command =
            "/usr/bin/python3 '" + script.string() + "' '" + fresh->str() + "' >'" + log.string() + "' 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("make_models.py failed (needs python3-onnx and python3-numpy): " +
                                     mvtest::read_file(log));
        dir = std::move(fresh);
    }
    return dir->path();
}

inline std::string model(const std::string& name) { return (models_dir() / (name + ".onnx")).string(); }

// The model tool's catalogue record for the length of a scope.
class ModelTool {
public:
    explicit ModelTool(const std::string& bin_path) { set(bin_path); }
    ~ModelTool() { dalvern::functions::tool::read::TOOL_FUNCTIONS().lock()->erase(kId); }
    ModelTool(const ModelTool&) = delete;
    ModelTool& operator=(const ModelTool&) = delete;

    // Replaces the record, as a reload of the catalogue would (not yet checked).
    void set(const std::string& bin_path) {
        dalvern::functions::tool::structures::ToolFunction tool;
        tool.name = kId;
        tool.func_type = "tool.model";
        tool.bin_path = bin_path;
        dalvern::functions::tool::read::TOOL_FUNCTIONS().lock()->insert_or_assign(kId, tool);
    }

    static constexpr const char* kId = "tool.model.briaai_rmbg";
};

// The background removal's records down to trace, the rest from error up.
struct LogCapture : mvtest::LogCapture {
    LogCapture() : mvtest::LogCapture("error,dalvern::thelib::image_rmbg=trace") {}
};

// An 8-bit RGBA image whose pixels come from f(x, y) -> {r, g, b, a}.
template <class F>
dalvern::thelib::image::DecodedImage rgba_image(std::uint32_t w, std::uint32_t h, F f) {
    auto img = dalvern::thelib::image::DecodedImage::allocate(w, h, dalvern::thelib::image::PixelLayout::Rgba8);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto px = f(x, y);
            std::uint8_t* p = img.row(y) + 4 * x;
            for (int c = 0; c < 4; ++c) p[c] = px[c];
        }
    return img;
}

}  // namespace rmbgtest
