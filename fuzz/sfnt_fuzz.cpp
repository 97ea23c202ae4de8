// libFuzzer target for the font name-table reader: the first and second face.
//   ninja -C build-fuzz sfnt_fuzz
//   mkdir -p /tmp/sfnt-corpus && build-fuzz/sfnt_fuzz -max_total_time=60 /tmp/sfnt-corpus tests/fixtures/fonts
#include "thelib/base/error.h"
#include "thelib/formats/sfnt.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    for (std::uint32_t face : {0u, 1u}) {
        try {
            for (const auto& record : dalvern::thelib::sfnt::read_names(data, face)) (void)record.text.size();
        } catch (const dalvern::Error&) {
        }
    }
    return 0;
}
