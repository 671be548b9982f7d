#pragma once
// The calendar-sync worker as the state holds it: the sending end of its
// trigger channel, the worker's shared running flag and the stop request of
// its thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "util/channel.h"

namespace tolvarin::calendar_sync {

enum class CalendarSyncMessage : std::uint8_t { RunNow, Shutdown };

inline constexpr std::size_t kTriggerCapacity = 4;

struct CalendarSyncHandle {
  util::Sender<CalendarSyncMessage> trigger;
  std::shared_ptr<std::atomic<bool>> running;
  std::stop_source stop = std::stop_source(std::nostopstate);
};

// Tells the worker to end: Shutdown on its channel (waiting for room when it
// is full; a worker already gone is ignored) and a stop request, so that a
// pass under way skips what is left of it and no queued trigger runs another
// one. Does not wait for the worker to end.
inline void stop_calendar_sync_worker(CalendarSyncHandle& handle) {
  if (handle.stop.stop_possible()) handle.stop.request_stop();
  (void)handle.trigger.send(CalendarSyncMessage::Shutdown);
}

}  // namespace tolvarin::calendar_sync
