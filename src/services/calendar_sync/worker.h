#pragma once
// The background task of the unlocked session that keeps the local copy of
// the external calendar current: one pass at once, then one after every
// 900 s of quiet or at each manual trigger, until Shutdown or a stop request.
// A pass is the synchronisation cycle (fetch the window's events, store them,
// tell the page) followed by the export push the caller supplies (which
// checks on its own whether the export is on).
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "database/handle.h"
#include "services/auth_http/api_client.h"
#include "services/calendar_sync/worker_handle.h"

namespace tolvarin::calendar_sync {

inline constexpr std::chrono::seconds kSyncInterval{900};
inline constexpr std::chrono::seconds kWindowBefore{604800};  // 7 days
inline constexpr std::chrono::seconds kWindowAfter{7776000};  // 90 days

struct CalendarSyncWorkerConfig {
  // The open database. The worker keeps a share of it only while a pass
  // runs: between passes the session's own handle is the last one, so the
  // database closes with the session (on the thread that locks it), never
  // later on the worker's thread.
  db::PoolHandle db;
  std::string api_base_url;
  std::shared_ptr<const auth_http::AuthHttpClient> client;
  // "calendar-sync://synced" to the page, after every successful cycle.
  std::function<void()> emit_synced;
  // The second half of a pass, on the pass's share of the database.
  std::function<void(const db::PoolHandle&, std::stop_token)> export_push;
  std::chrono::seconds interval = kSyncInterval;
  // Waits for the next message, at most `interval`: Value, Timeout (the
  // timer), Closed or Stopped. Tests give their own timer.
  std::function<util::Received<CalendarSyncMessage>(util::Receiver<CalendarSyncMessage>&, std::chrono::seconds,
                                                    std::stop_token)>
      wait;
};

// Starts the worker on a thread of its own (never joined) and gives its
// handle.
[[nodiscard]] CalendarSyncHandle start_calendar_sync_worker(CalendarSyncWorkerConfig config);

// One synchronisation cycle: the window now − 7 days to now + 90 days (UTC
// "%Y-%m-%dT%H:%M:%SZ", the injectable clock's now), fetched, stored, and the
// page told. Failures end in the log. False when it failed.
bool sync_calendar_cycle(const CalendarSyncWorkerConfig& config, std::stop_token stop = {});

}  // namespace tolvarin::calendar_sync
