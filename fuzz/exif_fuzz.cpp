// libFuzzer target for the EXIF reader: the container entry point and the TIFF
// parser on the raw input, with every field read and displayed.
//   ninja -C build-fuzz exif_fuzz
//   mkdir -p /tmp/exif-corpus && build-fuzz/exif_fuzz -max_total_time=60 /tmp/exif-corpus tests/fixtures/exif
#include "thelib/base/error.h"
#include "thelib/formats/exif.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace exif = dalvern::thelib::exif;

namespace {

void read_all(const exif::Exif& data) {
    for (const auto& field : data.fields()) {
        const exif::Value value = data.value(field);
        (void)exif::display_datetime(value);
        (void)exif::display_plain(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto source = std::make_shared<exif::MemorySource>(std::string(reinterpret_cast<const char*>(bytes), size));
    try {
        read_all(exif::read_from_container(source));
    } catch (const dalvern::Error&) {
    }
    try {
        read_all(exif::parse_tiff(source));
    } catch (const dalvern::Error&) {
    }
    return 0;
}
