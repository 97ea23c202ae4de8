#include "thelib/base/error.h"

#include <cstring>
#include <fmt/format.h>

namespace dalvern {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

void throw_os_error(int err) { throw Error(os_error_text(err)); }

}  // namespace dalvern
