// libFuzzer target for the ICO reader (directory, PNG entries, DIB entries with
// their AND masks). Each input is decoded as an ICO file; a decoded image must be
// consistent and convertible to RGBA. dalvern::Error is the expected way to
// refuse an input; a crash, a sanitizer report or any other exception is a
// finding. Seeds: tests/fixtures/images/*.ico.
#include "image_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    image_fuzz::run(dalvern::thelib::image::decoders::decode_ico, data, size);
    return 0;
}
