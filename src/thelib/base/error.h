#pragma once
// The one error type of the back end: a message text, no codes.
#include <stdexcept>
#include <string>

namespace dalvern {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "No such file or directory (os error 2)": the system's description and number.
std::string os_error_text(int err);
// Throws Error(os_error_text(err)).
[[noreturn]] void throw_os_error(int err);

}  // namespace dalvern
