#pragma once
// The asynchronous runtime: a fixed pool of worker threads that run the IPC
// tasks. A task's exception never escapes it.
#include <functional>

namespace dalvern::runtime {

// Queues `task` on the pool and returns at once.
void spawn(std::function<void()> task);

// With `on`, spawn from now on runs each task to its end on the thread that
// calls it, with the same handling of its exceptions, and returns after; for a
// process that makes one call and only waits for its answer (mv-invoke), where
// a pool thread would add nothing but its own start. Without, tasks go to the
// pool again.
void run_on_caller(bool on = true);

}  // namespace dalvern::runtime
