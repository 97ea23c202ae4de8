#pragma once
// The asynchronous runtime: a fixed pool of worker threads that run the IPC
// tasks. A task's exception never escapes it.
#include <functional>

namespace dalvern::runtime {

// Queues `task` on the pool and returns at once.
void spawn(std::function<void()> task);

}  // namespace dalvern::runtime
