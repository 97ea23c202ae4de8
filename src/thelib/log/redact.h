#pragma once
// What the log may show of a call's parameters.
#include "thelib/json.h"

#include <string>

namespace dalvern::thelib::redact {

// The params text as the call log lines show it: control characters escaped so
// one call stays one line, and cut after 1 KiB with a note of the full length.
// Text that holds a header value, a URL under a key naming one ("url",
// "release_url") or an escape is shown as its compact JSON with every header
// value masked and the user part, query and fragment of those URLs masked (a
// URL without a scheme too), so no spelling of the key ("head\u0065rs") or of a
// URL hides one. Text that is not valid JSON is never shown, only its length.
// (URLs with a scheme are masked by the logger as well, in every line:
// logger::mask_url_secrets.)
std::string params_for_log(const std::string& params);

// A copy of the value with every header value masked: the members of an object
// under a key that reads "headers" (in any letter case), at any depth; a
// "headers" value that is not an object is masked whole, null stays null. A
// text under a key that holds "url" (in any letter case) is masked as a URL.
Json masked(const Json& value);

}  // namespace dalvern::thelib::redact
