#pragma once
// The calendar-sync worker as the state holds it: the sending end of its
// trigger channel and the worker's shared running flag.
#include <atomic>
#include <cstdint>
#include <memory>

#include "util/channel.h"

namespace tolvarin::calendar_sync {

enum class CalendarSyncMessage : std::uint8_t { RunNow, Shutdown };

inline constexpr std::size_t kTriggerCapacity = 4;

struct CalendarSyncHandle {
  util::Sender<CalendarSyncMessage> trigger;
  std::shared_ptr<std::atomic<bool>> running;
};

}  // namespace tolvarin::calendar_sync
