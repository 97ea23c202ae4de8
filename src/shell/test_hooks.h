#pragma once
// Hooks that only the shell's test build compiles in (MERROWVANE_TEST_HOOKS):
// answers queued for the next file dialogs instead of showing them.
#include "thelib/json.h"

#include <optional>

namespace dalvern::shell::test_hooks {

#ifdef MERROWVANE_TEST_HOOKS
void queue_dialog_answer(Json answer);
// The oldest queued answer, removed from the queue.
std::optional<Json> take_dialog_answer();
#endif

}  // namespace dalvern::shell::test_hooks
