#pragma once
// Hooks that only the shell's test build compiles in (MERROWVANE_TEST_HOOKS):
// answers queued for the next file dialogs instead of showing them, and the
// back end's answers to one action held back from the page until released.
#include "shell/shell.h"
#include "thelib/json.h"

#include <cstddef>
#include <optional>
#include <string>

namespace dalvern::shell::test_hooks {

#ifdef MERROWVANE_TEST_HOOKS
void queue_dialog_answer(Json answer);
// The oldest queued answer, removed from the queue.
std::optional<Json> take_dialog_answer();

// From now on, answers to the page's `action_call` of `action` wait instead of
// reaching the page: the back end has done its work, the page hears of it
// only at release_answers, as from a slow disk.
void hold_answers(const std::string& action);
// Stops holding `action` and sends the answers that waited, oldest first;
// answers how many there were.
std::size_t release_answers(const std::string& action);
// How many answers to `action` wait.
std::size_t held_answers(const std::string& action);
// The reply of one call of the bridge: `respond` itself, or for `action_call`
// a reply that waits while its action is held.
Respond reply_of(const std::string& command, const Json& args, Respond respond);
#endif

}  // namespace dalvern::shell::test_hooks
