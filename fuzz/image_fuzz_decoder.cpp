// libFuzzer target for one raster decoder, named when the target is built
// (-DMV_FUZZ_DECODER=decode_png, decode_hdr, ...: see fuzz/CMakeLists.txt). Each
// input is decoded as that format; a decoded image must be consistent and
// convertible to RGBA. dalvern::Error is the expected way to refuse an input; a
// crash, a hang, a sanitizer report or any other exception is a finding.
// Seeds: tests/fixtures/images and tests/fixtures/hostile.
#include "image_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    image_fuzz::run(dalvern::thelib::image::decoders::MV_FUZZ_DECODER, data, size);
    return 0;
}
