#pragma once
// What the log may show of a call's parameters.
#include <string>

namespace dalvern::thelib::redact {

// The params text as the call log lines show it: values under a "headers" key
// masked, control characters escaped so one call stays one line, and cut after
// 1 KiB with a note of the full length.
std::string params_for_log(const std::string& params);

}  // namespace dalvern::thelib::redact
