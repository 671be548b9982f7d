#include "services/calendar_sync/worker.h"

#include <thread>
#include <utility>

#include "database/pool.h"
#include "services/calendar_sync/client.h"
#include "services/calendar_sync/store.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/time_format.h"
#include "util/worker_step.h"

namespace tolvarin::calendar_sync {
namespace {

constexpr std::string_view kWorkerTarget = "calendar_sync";

util::Received<CalendarSyncMessage> wait_on_channel(util::Receiver<CalendarSyncMessage>& rx,
                                                    std::chrono::seconds interval, std::stop_token stop) {
  return rx.recv_until(std::chrono::steady_clock::now() + interval, stop);
}

void run_worker(CalendarSyncWorkerConfig config, util::Receiver<CalendarSyncMessage> rx,
                std::shared_ptr<std::atomic<bool>> running, std::stop_token stop) {
  log::info(kWorkerTarget, "worker started");
  if (!config.wait) config.wait = wait_on_channel;
  const std::weak_ptr<db::ConnectionPool> database = config.db.pool;
  config.db.pool.reset();
  while (!stop.stop_requested()) {
    // A pass holds the database open until it ends; a database already
    // closed (the session ended) ends the worker.
    config.db.pool = database.lock();
    if (!config.db.pool) break;
    // A pass that throws is logged; the next one comes at the next turn.
    (void)util::run_worker_step(kWorkerTarget, [&] {
      sync_calendar_cycle(config, stop);
      if (!stop.stop_requested() && config.export_push) config.export_push(config.db, stop);
    });
    config.db.pool.reset();
    if (stop.stop_requested()) break;

    const util::Received<CalendarSyncMessage> next = config.wait(rx, config.interval, stop);
    if (next.status == util::RecvStatus::Timeout) continue;
    if (next.status == util::RecvStatus::Value && next.value == CalendarSyncMessage::RunNow) {
      log::info(kWorkerTarget, "manual trigger received");
      continue;
    }
    // Shutdown, a stop request, or every handle gone: with no sender left
    // nobody could ever stop the worker, so it ends too.
    break;
  }
  log::info(kWorkerTarget, "worker shutting down");
  running->store(false);
}

}  // namespace

bool sync_calendar_cycle(const CalendarSyncWorkerConfig& config, std::stop_token stop) {
  const util::SystemTime now = util::now();
  const std::string from = util::format_rfc3339_seconds(now - kWindowBefore);
  const std::string to = util::format_rfc3339_seconds(now + kWindowAfter);
  log::info(kWorkerTarget, "starting sync cycle", {{"window_from", from}, {"window_to", to}});
  if (!config.client) {
    log::warn(kWorkerTarget, "fetch failed — skipping sync cycle",
              {{"error", CalendarError::unauthorized(CalendarError::Side::Sync).display()}});
    return false;
  }
  auto events = fetch_calendar_events(*config.client, config.api_base_url, from, to);
  if (!events) {
    log::warn(kWorkerTarget, "fetch failed — skipping sync cycle",
              {{"error", log::display(log::outside(events.error().display()))}});
    return false;
  }
  log::info(kWorkerTarget, "events fetched from API", {{"count", events->size()}});
  // A session locked meanwhile stores nothing more.
  if (stop.stop_requested()) return false;

  CalendarResult<void> stored = [&]() -> CalendarResult<void> {
    auto conn = db::pooled_connection(config.db);
    if (!conn) return std::unexpected(CalendarError::database(CalendarError::Side::Sync, conn.error().display()));
    return upsert_external_events(conn->get(), *events, from, to);
  }();
  if (!stored) {
    log::warn(kWorkerTarget, "upsert failed — sync cycle aborted",
              {{"error", log::display(log::outside(stored.error().display()))}});
    return false;
  }
  log::info(kWorkerTarget, "sync cycle completed");
  if (config.emit_synced) config.emit_synced();
  return true;
}

CalendarSyncHandle start_calendar_sync_worker(CalendarSyncWorkerConfig config) {
  auto [tx, rx] = util::make_channel<CalendarSyncMessage>(kTriggerCapacity);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::jthread thread([config = std::move(config), rx = std::move(rx), running](std::stop_token stop) mutable {
    run_worker(std::move(config), std::move(rx), std::move(running), std::move(stop));
    // What its passes left on this ended thread's stack (the sessions'
    // patients) goes with it.
    util::scrub_stack();
  });
  CalendarSyncHandle handle{std::move(tx), running, thread.get_stop_source()};
  // Never joined: locking or quitting does not wait for a pass under way.
  thread.detach();
  return handle;
}

}  // namespace tolvarin::calendar_sync
