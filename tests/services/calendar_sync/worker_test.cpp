// The calendar-sync worker against the calendar stand-in: a pass at once,
// the 900 s wait (on a timer the test fires), manual triggers, the window of
// the injectable clock, and the stop at lock.
#include "services/calendar_sync/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "calendar_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using calendar_sync::CalendarSyncMessage;

// The worker's timer: records how long each wait was asked to last and
// fires only when the test says so; messages still come through at once.
class TestTimer {
 public:
  auto wait_function() {
    return [this](util::Receiver<CalendarSyncMessage>& rx, std::chrono::seconds interval, std::stop_token stop) {
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(interval);
      }
      for (;;) {
        auto got = rx.recv_until(std::chrono::steady_clock::now() + 10ms, stop);
        if (got.status != util::RecvStatus::Timeout) return got;
        std::lock_guard lock(mutex_);
        if (fires_ > 0) {
          --fires_;
          return util::Received<CalendarSyncMessage>{util::RecvStatus::Timeout, std::nullopt};
        }
      }
    };
  }
  void fire() {
    std::lock_guard lock(mutex_);
    ++fires_;
  }
  std::vector<std::chrono::seconds> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::seconds> asked_;
  int fires_ = 0;
};

class SyncWorker : public test::CalendarFixture {
 protected:
  calendar_sync::CalendarSyncHandle start() {
    calendar_sync::CalendarSyncWorkerConfig config;
    config.db = db.handle().pool_handle();
    config.api_base_url = base();
    config.client = account().client();
    config.emit_synced = [this] {
      std::lock_guard lock(mutex);
      ++synced;
      changed.notify_all();
    };
    config.export_push = [this](const db::PoolHandle&, std::stop_token) {
      std::unique_lock lock(mutex);
      ++pushes;
      changed.notify_all();
      if (pushes == throwing_push) {
        lock.unlock();
        throw std::length_error("pass failed deep inside");
      }
    };
    config.wait = timer.wait_function();
    return calendar_sync::start_calendar_sync_worker(std::move(config));
  }
  // Waits until `n` passes have ended (their export half included).
  bool passes(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return pushes >= n; });
  }
  int synced_count() {
    std::lock_guard lock(mutex);
    return synced;
  }
  static bool stops_within(const calendar_sync::CalendarSyncHandle& handle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (handle.running->load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  TestTimer timer;
  std::mutex mutex;
  std::condition_variable changed;
  int synced = 0;
  int pushes = 0;
  int throwing_push = 0;
};

// A pass that throws ends neither the process nor the worker: it is logged,
// and the next pass comes at the next turn.
TEST_F(SyncWorker, APassThatThrowsIsLoggedAndTheNextTurnPasses) {
  test::LogCapture logs;
  throwing_push = 1;
  auto handle = start();
  ASSERT_TRUE(passes(1));
  timer.fire();
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(logs.with_message("worker step failed").size(), 1u);
  calendar_sync::stop_calendar_sync_worker(handle);
  EXPECT_TRUE(stops_within(handle, 1s));
}

TEST_F(SyncWorker, PassesAtOnceAfterTheIntervalAndOnTriggerThenStops) {
  // 2026-03-01T08:15:42.7Z: the window drops the fraction.
  auto clock = std::make_shared<util::ManualClock>(util::SystemTime(std::chrono::milliseconds(1772352942700)));
  util::ScopedClock scoped(clock);
  calendar.set_events(nlohmann::ordered_json::array({event("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z")}));
  test::LogCapture logs;

  auto handle = start();
  ASSERT_TRUE(passes(1));
  EXPECT_EQ(synced_count(), 1);
  auto sent = requests_to("/calendar-sync/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "from=2026-02-22T08%3A15%3A42Z&to=2026-05-30T08%3A15%3A42Z");
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM external_calendar_events").value(), 1);

  // The 900 s timer: a pass when it fires.
  calendar.set_events(nlohmann::ordered_json::array());
  timer.fire();
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM external_calendar_events").value(), 0);

  // A trigger: a pass at once, then a new full wait.
  ASSERT_EQ(handle.trigger.send(CalendarSyncMessage::RunNow), util::SendStatus::Sent);
  ASSERT_TRUE(passes(3));
  EXPECT_TRUE(logs.contains("manual trigger received"));

  calendar_sync::stop_calendar_sync_worker(handle);
  EXPECT_TRUE(stops_within(handle, 1s));
  EXPECT_TRUE(logs.contains("worker shutting down"));
  // A wait before each of the two later passes (a third one only when the
  // worker reached it before the stop).
  const auto asked = timer.asked();
  ASSERT_GE(asked.size(), 2u);
  for (auto interval : asked) EXPECT_EQ(interval, 900s);
  EXPECT_EQ(synced_count(), 3);
}

TEST_F(SyncWorker, AFailedFetchStoresNothingTellsNobodyAndStillPushes) {
  standin_.server().script({standins::Reply{.status = 503, .body = "{}", .path = "/calendar-sync/events"}});
  test::LogCapture logs;
  auto handle = start();
  ASSERT_TRUE(passes(1));
  EXPECT_EQ(synced_count(), 0);
  EXPECT_TRUE(logs.contains("fetch failed — skipping sync cycle"));
  calendar_sync::stop_calendar_sync_worker(handle);
  EXPECT_TRUE(stops_within(handle, 1s));
}

// Times of any year the text form can write are instants like the others:
// an event in year 0000 is stored, meets no session, and stays when a later
// pass's window (around 2026) no longer lists it.
TEST_F(SyncWorker, EventsOfFarYearsAreTimesLikeAnyOther) {
  auto clock = std::make_shared<util::ManualClock>(util::SystemTime(std::chrono::milliseconds(1772352942700)));
  util::ScopedClock scoped(clock);
  const auto s = session("2026-03-02T10h00");
  calendar.set_events(nlohmann::ordered_json::array({event("e0", "0000-01-01T00:00:00Z", "0000-01-01T01:00:00Z"),
                                                     event("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"),
                                                     event("e9", "9999-12-31T22:00:00Z", "9999-12-31T23:59:59Z")}));
  auto handle = start();
  ASSERT_TRUE(passes(1));
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM external_calendar_events").value(), 3);
  EXPECT_EQ(conn->query_value<std::string>("SELECT group_concat(external_event_id) FROM calendar_conflicts "
                                           "WHERE session_id = ?1",
                                           {s})
                .value(),
            "e1");

  calendar.set_events(nlohmann::ordered_json::array());
  timer.fire();
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(conn->query_value<std::string>("SELECT group_concat(id) FROM (SELECT id FROM external_calendar_events "
                                           "ORDER BY id)")
                .value(),
            "e0,e9");
  calendar_sync::stop_calendar_sync_worker(handle);
  EXPECT_TRUE(stops_within(handle, 1s));
}

TEST_F(SyncWorker, AWorkerWhoseHandlesAreAllGoneEnds) {
  auto handle = start();
  ASSERT_TRUE(passes(1));
  auto running = handle.running;
  handle = {};
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (running->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(running->load());
}

}  // namespace
