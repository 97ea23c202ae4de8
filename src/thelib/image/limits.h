#pragma once
// The bounds on decoding and rendering untrusted images: a pixel limit checked
// from the header before anything is allocated, and the memory and time limits
// of the decoding worker (image/worker.h). Each is a setting read from the
// environment on every use; an unset, empty or invalid value means the default.
//
//   MERROWVANE_IMAGE_MAX_PIXELS     pixels of one image or SVG canvas (250,000,000)
//   MERROWVANE_IMAGE_MAX_MEMORY_MB  memory of one decode or render, in MiB (4096)
//   MERROWVANE_IMAGE_TIME_LIMIT     seconds of one decode or render (120)
//
// The defaults are above what photos (a 200-megapixel phone picture is 16320 x
// 12240) and screenshots need. Header-only, so that the small programs built
// from a few sources (benchmark drivers, fuzz targets) need nothing more.
#include "thelib/base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace dalvern::thelib::image::limits {

inline constexpr std::uint64_t kDefaultMaxPixels = 250'000'000;
inline constexpr std::uint64_t kDefaultMaxMemoryMiB = 4096;
inline constexpr std::uint64_t kDefaultTimeLimitSeconds = 120;

inline constexpr const char* kMaxPixelsVar = "MERROWVANE_IMAGE_MAX_PIXELS";
inline constexpr const char* kMaxMemoryVar = "MERROWVANE_IMAGE_MAX_MEMORY_MB";
inline constexpr const char* kTimeLimitVar = "MERROWVANE_IMAGE_TIME_LIMIT";

struct Limits {
    std::uint64_t max_pixels = kDefaultMaxPixels;
    std::uint64_t max_memory_mib = kDefaultMaxMemoryMiB;
    std::uint64_t time_limit_seconds = kDefaultTimeLimitSeconds;
};

// A positive decimal integer from the environment, or `fallback`.
inline std::uint64_t setting(const char* name, std::uint64_t fallback, std::uint64_t max) {
    const char* text = std::getenv(name);
    if (!text || *text < '0' || *text > '9') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0 || v > max) return fallback;
    return v;
}

inline Limits current() {
    Limits l;
    l.max_pixels = setting(kMaxPixelsVar, kDefaultMaxPixels, 1ull << 40);
    l.max_memory_mib = setting(kMaxMemoryVar, kDefaultMaxMemoryMiB, 1ull << 30);
    l.time_limit_seconds = setting(kTimeLimitVar, kDefaultTimeLimitSeconds, 86400);
    return l;
}

inline std::string pixel_message(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    return fmt::format("Image of {}x{} pixels is over the pixel limit of {} pixels ({})", width, height, max_pixels,
                       kMaxPixelsVar);
}

inline std::string memory_message(std::uint64_t max_memory_mib) {
    return fmt::format("Image needs more memory than the limit of {} MiB ({})", max_memory_mib, kMaxMemoryVar);
}

inline std::string time_message(std::uint64_t seconds) {
    return fmt::format("Image took longer than the time limit of {} s ({})", seconds, kTimeLimitVar);
}

// Throws pixel_message unless width x height is within `max_pixels`.
inline void check_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    // Each factor of a real header fits in 32 bits; the product then fits in 64.
    if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull || width * height > max_pixels)
        throw Error(pixel_message(width, height, max_pixels));
}

}  // namespace dalvern::thelib::image::limits
