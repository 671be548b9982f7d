#pragma once
// Where commands run. Each command gets a thread of its own that nobody
// joins: commands may wait on locks, the connection pool or key derivation,
// and a fixed pool would let slow commands starve quick ones. A thread that
// has finished its command waits a little for the next one before it ends,
// so that a steady run of quick calls does not start a thread for each.
#include <functional>

namespace tolvarin::app {

// Runs `task` on a thread of its own. False when no thread could be made
// (the task is then not run).
using Executor = std::function<bool(std::function<void()> task)>;

// An idle thread left by an earlier command when there is one, else a new
// detached thread: never more waiting tasks than threads.
[[nodiscard]] bool spawn_detached(std::function<void()> task);

}  // namespace tolvarin::app
