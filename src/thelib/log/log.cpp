#include "thelib/log/log.h"

#include "thelib/log/logger.h"

namespace dalvern::log {

// The facade has no outputs of its own: everything goes to the installed logger,
// and without one nothing is enabled and nothing is written.
bool enabled(Level level, std::string_view target) { return thelib::logger::enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
    thelib::logger::write(level, target, message);
}

}  // namespace dalvern::log
