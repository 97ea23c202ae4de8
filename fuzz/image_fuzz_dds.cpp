// libFuzzer target for the DDS reader (DXT1/3/5 blocks, the DX10 header and
// mask-described uncompressed pixels). Each input is decoded as a DDS file; a
// decoded image must be consistent and convertible to RGBA. dalvern::Error is
// the expected way to refuse an input; a crash, a sanitizer report or any other
// exception is a finding. Seeds: tests/fixtures/images/*.dds.
#include "image_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    image_fuzz::run(dalvern::thelib::image::decoders::decode_dds, data, size);
    return 0;
}
