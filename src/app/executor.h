#pragma once
// Where commands run. Each command gets a thread of its own that nobody
// joins: commands may wait on locks, the connection pool or key derivation,
// and a fixed pool would let slow commands starve quick ones.
#include <functional>

namespace tolvarin::app {

// Starts `task` on a new detached thread. False when no thread could be made
// (the task is then not run).
using Executor = std::function<bool(std::function<void()> task)>;

[[nodiscard]] bool spawn_detached(std::function<void()> task);

}  // namespace tolvarin::app
