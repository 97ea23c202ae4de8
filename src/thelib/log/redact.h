#pragma once
// What the log may show of a call's parameters.
#include "thelib/json.h"

#include <string>

namespace dalvern::thelib::redact {

// The params text as the call log lines show it: control characters escaped so
// one call stays one line, and cut after 1 KiB with a note of the full length.
// Text that holds a header value or an escape is shown as its compact JSON with
// every header value masked, so no spelling of the key ("head\u0065rs") or of a
// URL hides one. Text that is not valid JSON is never shown, only its length.
// (The user names, passwords and queries of URLs are masked by the logger, in
// every line: logger::mask_url_secrets.)
std::string params_for_log(const std::string& params);

// A copy of the value with every header value masked: the members of an object
// under a key that reads "headers" (in any letter case), at any depth; a
// "headers" value that is not an object is masked whole, null stays null.
Json masked(const Json& value);

}  // namespace dalvern::thelib::redact
