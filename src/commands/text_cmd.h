#pragma once
// Text commands for worker scripts: replacement by a table (literal or whole
// words), regular-expression extraction, listing and matching, splitting by a
// separator, and taking a date-time text apart. Each takes the parsed parameter
// object and answers a CommandResult or throws dalvern::Error.
#include "commands/structures.h"

namespace dalvern::commands::text_cmd {

// text.replace: `text`, `map` (texts to find -> replacements), applied in key order.
CommandResult replace_text(const Json& params);
// text.replace_words: as text.replace, but only whole words are replaced.
CommandResult replace_words(const Json& params);
// text.regex.extract: `text`, `pattern`, `captures` (group indexes) -> the
// trimmed group texts of the first match.
CommandResult regex_extract(const Json& params);
// text.regex.find_all: `text`, `pattern` -> the texts of all matches.
CommandResult regex_find_all(const Json& params);
// text.regex.match: `text`, `patterns` (else `pattern`) -> whether one matches.
CommandResult regex_match(const Json& params);
// text.split: `text`, `separator` -> the pieces.
CommandResult split_text(const Json& params);
// text.datetime.split: `datetime` -> {year} {month} {day} {hour} {minute} {second} timezone.
CommandResult datetime_split(const Json& params);

}  // namespace dalvern::commands::text_cmd
