#pragma once
// Logging facade. Every record carries a level and a target (the module path of
// the code that logs it, e.g. "dalvern::thelib::file_path").
//
//   DV_INFO("dalvern", "main start");
//   DV_ERROR(kTarget, "Failed to lock {}: {}", name, err);
//
// Arguments are only evaluated and formatted when the record passes the level
// specification.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace dalvern::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when a record of this level and target would be written somewhere.
bool enabled(Level level, std::string_view target);

// Writes one record (already formatted) to every installed output.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace dalvern::log

// The arguments are evaluated only when the record would be written, so a
// costly rendering in a debug line costs nothing while debug is off.
#define DV_LOG(level, target, ...)                                                 \
    do {                                                                           \
        if (::dalvern::log::enabled((level), (target)))                            \
            ::dalvern::log::write((level), (target), ::fmt::format(__VA_ARGS__));  \
    } while (0)
#define DV_ERROR(target, ...) DV_LOG(::dalvern::log::Level::Error, target, __VA_ARGS__)
#define DV_WARN(target, ...) DV_LOG(::dalvern::log::Level::Warn, target, __VA_ARGS__)
#define DV_INFO(target, ...) DV_LOG(::dalvern::log::Level::Info, target, __VA_ARGS__)
#define DV_DEBUG(target, ...) DV_LOG(::dalvern::log::Level::Debug, target, __VA_ARGS__)
#define DV_TRACE(target, ...) DV_LOG(::dalvern::log::Level::Trace, target, __VA_ARGS__)
