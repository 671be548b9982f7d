#pragma once
// The backup worker as the state holds it: the sending end of its command
// channel. Dropping the last sender closes the channel and ends the worker.
#include <cstdint>

#include "util/channel.h"

namespace tolvarin::backup {

// In this order.
enum class BackupWorkerCommand : std::uint8_t { ManualTrigger, Pause, Resume, Shutdown };

inline constexpr std::size_t kBackupCommandCapacity = 16;

struct BackupWorkerHandle {
  util::Sender<BackupWorkerCommand> commands;
};

}  // namespace tolvarin::backup
