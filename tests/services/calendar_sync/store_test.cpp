// The local copy of the external events: one run per synchronisation
// (written, revised, removed, conflicts recomputed), all in Paris, with times
// compared as the instants they name.
#include "services/calendar_sync/store.h"

#include <gtest/gtest.h>

#include "database/fault_injection.h"
#include "support/practice_db.h"
#include "util/clock.h"
#include "util/local_time.h"
#include "util/time_format.h"

namespace {

using namespace tolvarin;
using calendar_sync::ApiCalendarEvent;

constexpr const char* kFrom = "2026-03-01T08:00:00Z";
constexpr const char* kTo = "2026-06-01T08:00:00Z";

ApiCalendarEvent event(std::string id, std::string start, std::string end, std::int64_t sequence = 0,
                       bool all_day = false) {
  ApiCalendarEvent e;
  e.id = id;
  e.agenda_id = "agenda-1";
  e.uid = id + "@cal";
  e.summary = "Dentiste";
  e.dtstart = std::move(start);
  e.dtend = std::move(end);
  e.all_day = all_day;
  e.sequence = sequence;
  e.agenda = calendar_sync::ApiAgenda{"Perso", "#3366ff"};
  return e;
}

struct EventStore : ::testing::Test {
  util::ScopedLocalZone paris{"Europe/Paris"};
  test::PracticeDb db;
  db::PooledConnection conn = db.connection();
  std::int64_t patient_id = 0;

  void SetUp() override {
    ASSERT_TRUE(conn->execute("INSERT INTO patient (legacy_id, first_name, last_name) VALUES ('p', 'Ana', 'Roy')"));
    patient_id = conn->last_insert_rowid();
  }
  std::int64_t session(const std::string& date_start, std::int64_t duration = 45) {
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, currency) VALUES (?1, ?2, ?3, ?4, 'remote', 'follow_up', 'to_do', 'unpaid', 'EUR')",
        {"s-" + date_start, patient_id, date_start, duration}));
    return conn->last_insert_rowid();
  }
  void run(const std::vector<ApiCalendarEvent>& events, const char* from = kFrom, const char* to = kTo) {
    auto r = calendar_sync::upsert_external_events(*conn, events, from, to);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::string stored() {
    return conn
        ->query_value<std::string>(
            "SELECT COALESCE(group_concat(id || '=' || summary || '/' || agenda_id, ','), '') FROM "
            "(SELECT * FROM external_calendar_events ORDER BY id)")
        .value();
  }
  std::string conflicts() {
    return conn
        ->query_value<std::string>(
            "SELECT COALESCE(group_concat(session_id || ':' || external_event_id || ':' || ignored, ','), '') FROM "
            "(SELECT * FROM calendar_conflicts ORDER BY session_id, external_event_id)")
        .value();
  }
  void ignore(std::int64_t session_id, const std::string& event_id) {
    ASSERT_TRUE(calendar_sync::ignore_calendar_conflict(*conn, session_id, event_id, true, util::now_text()));
  }
  std::vector<std::string> listed(const char* from, const char* to) {
    auto events = calendar_sync::list_external_events(*conn, from, to);
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> ids;
    for (const auto& e : events.value_or(std::vector<calendar_sync::ExternalCalendarEvent>{})) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(EventStore, RunsStoreReviseAndRemoveTheWindowsEvents) {
  auto revised = event("timed", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z");
  run({revised, event("all-day", "2026-03-12", "2026-03-13", 0, true),
       event("compact-all-day", "20260314", "20260315", 0, true),
       event("multi-day", "2026-03-20T08:00:00Z", "2026-03-23T18:00:00Z"),
       event("past", "2026-02-01T09:00:00Z", "2026-02-01T10:00:00Z")});
  EXPECT_EQ(stored(),
            "all-day=Dentiste/agenda-1,compact-all-day=Dentiste/agenda-1,multi-day=Dentiste/agenda-1,"
            "past=Dentiste/agenda-1,timed=Dentiste/agenda-1");

  // The next run: one event revised (its agenda id kept), the all-day ones
  // gone, whatever form their dates take; the past one lies outside the
  // window and stays.
  revised.summary = "Kiné";
  revised.agenda_id = "agenda-2";
  run({revised, event("multi-day", "2026-03-20T08:00:00Z", "2026-03-23T18:00:00Z")});
  EXPECT_EQ(stored(), "multi-day=Dentiste/agenda-1,past=Dentiste/agenda-1,timed=Kiné/agenda-1");

  auto status = calendar_sync::read_sync_status(*conn);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->event_count, 3);
  ASSERT_TRUE(status->last_synced_at);
  EXPECT_TRUE(status->last_synced_at->ends_with("+00:00"));

  // An empty answer empties the window.
  run({});
  EXPECT_EQ(stored(), "past=Dentiste/agenda-1");
}

TEST_F(EventStore, ConflictsFollowEveryMoveOfAnEventWithOrWithoutANewSequence) {
  const std::int64_t s = session("2026-03-10T10h00");  // 09:00Z to 09:45Z in Paris
  run({event("e", "2026-03-10T09:30:00Z", "2026-03-10T10:30:00Z")});
  EXPECT_EQ(conflicts(), std::to_string(s) + ":e:0");

  // The same event again: its conflict keeps the practitioner's mark.
  ignore(s, "e");
  run({event("e", "2026-03-10T09:30:00Z", "2026-03-10T10:30:00Z")});
  EXPECT_EQ(conflicts(), std::to_string(s) + ":e:1");

  // Moved away without a new sequence: the conflict goes.
  run({event("e", "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z")});
  EXPECT_EQ(conflicts(), "");
  // Moved back: it returns, no longer ignored.
  run({event("e", "2026-03-10T09:30:00Z", "2026-03-10T10:30:00Z")});
  EXPECT_EQ(conflicts(), std::to_string(s) + ":e:0");
  // A new sequence alone also recomputes (and clears the mark).
  ignore(s, "e");
  run({event("e", "2026-03-10T09:30:00Z", "2026-03-10T10:30:00Z", 2)});
  EXPECT_EQ(conflicts(), std::to_string(s) + ":e:0");
  // An event that disappears takes its conflict along.
  run({});
  EXPECT_EQ(conflicts(), "");
}

TEST_F(EventStore, AFailedRunChangesNothingAndTheNextRunRecomputes) {
  const std::int64_t s = session("2026-03-10T10h00");
  run({event("e", "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z"),
       event("gone", "2026-03-11T12:00:00Z", "2026-03-11T13:00:00Z")});
  const std::string before = stored() + "|" + conflicts();
  const std::vector<ApiCalendarEvent> moved{event("e", "2026-03-10T09:30:00Z", "2026-03-10T10:30:00Z")};
  for (std::int64_t step = 1;; ++step) {
    auto plan = std::make_shared<db::FaultPlan>(db::FaultPlan{.fail_at = step});
    db::arm_fault(*conn, plan);
    auto r = calendar_sync::upsert_external_events(*conn, moved, kFrom, kTo);
    db::arm_fault(*conn, nullptr);
    if (!plan->fired) {
      ASSERT_TRUE(r) << r.error().display();
      break;
    }
    ASSERT_FALSE(r) << "step " << step;
    EXPECT_EQ(r.error().kind, calendar_sync::CalendarError::Kind::Database);
    EXPECT_EQ(stored() + "|" + conflicts(), before) << "step " << step;
  }
  EXPECT_EQ(stored(), "e=Dentiste/agenda-1");
  EXPECT_EQ(conflicts(), std::to_string(s) + ":e:0");
}

TEST_F(EventStore, ListingComparesInstantsAndOrdersByThem) {
  run({event("offset-inside", "2026-03-02T00:30:00+02:00", "2026-03-02T01:00:00+02:00"),   // 22:30Z on the 1st
       event("offset-outside", "2026-03-01T22:30:00-02:00", "2026-03-01T23:00:00-02:00"),  // 00:30Z on the 2nd
       event("nine-utc", "2026-03-01T09:30:00Z", "2026-03-01T10:00:00Z"),
       event("eight-utc", "2026-03-01T10:00:00+01:00", "2026-03-01T11:00:00+01:00"),  // 09:00Z
       event("all-day", "2026-03-01", "2026-03-02", 0, true),
       event("next-day", "2026-03-02T08:00:00Z", "2026-03-02T09:00:00Z")},
      "2026-02-20T00:00:00Z", "2026-04-01T00:00:00Z");
  // Sunday 1 March in Paris.
  EXPECT_EQ(listed("2026-02-28T23:00:00.000Z", "2026-03-01T22:59:59.999Z"),
            (std::vector<std::string>{"all-day", "eight-utc", "nine-utc", "offset-inside"}));
}

// A range whose bounds are not both instants holds nothing, even beside
// stored times that are not written with a dashed date (which a text
// comparison, or the rows read for the exact test, would let through).
TEST_F(EventStore, ARangeThatNamesNoInstantListsNothing) {
  run({event("compact-all-day", "20260314", "20260315", 0, true),
       event("compact-time", "20260314T090000Z", "20260314T100000Z"), event("unreadable", "soon", "later"),
       event("timed", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z")});
  ASSERT_EQ(listed("0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"),
            (std::vector<std::string>{"timed", "compact-all-day", "compact-time"}));
  struct Case {
    const char* from;
    const char* to;
  };
  for (const Case& c : {Case{"x", "y"}, Case{"", ""}, Case{"2026-03-02T08:00:00Z", "z"}, Case{"a", kTo},
                        Case{"2026-03-01", "2026-03-31"}, Case{"20260301T000000Z", kTo}}) {
    EXPECT_EQ(listed(c.from, c.to), std::vector<std::string>{}) << '"' << c.from << "\" / \"" << c.to << '"';
  }
}

// The range and the stored times are compared as instants of any year the
// text forms can write, far outside the years a count of nanoseconds holds.
TEST_F(EventStore, ListingRangesOfEveryYear) {
  run({event("e0000", "0000-01-01T09:00:00Z", "0000-01-01T10:00:00Z"),
       event("e2026", "2026-03-01T09:30:00Z", "2026-03-01T10:30:00Z"),
       event("e9999", "9999-12-31T09:00:00+01:00", "9999-12-31T10:00:00+01:00")},
      "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z");
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"1600-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", {"e2026"}},
      {"2000-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", {"e2026"}},
      {"0000-01-01T00:00:00.000Z", "0000-01-01T09:00:00.000Z", {"e0000"}},
      {"0000-01-01T10:00:01.000Z", "1677-01-01T00:00:00.000Z", {}},
      {"0000-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z", {"e0000", "e2026", "e9999"}},
      {"2262-05-01T00:00:00.000Z", "9999-12-31T08:00:00.000Z", {"e9999"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.from, c.to), c.ids) << c.from << " " << c.to;
}

TEST_F(EventStore, EventsAcrossTheSpringNightConflictAtTheirTrueTimes) {
  // Clocks go from 02:00 to 03:00 in Paris on 29 March 2026.
  const std::int64_t before = session("2026-03-29T01h00", 30);  // 00:00Z
  const std::int64_t after = session("2026-03-29T03h00", 30);   // 01:00Z
  run({event("night", "2026-03-29T00:45:00Z", "2026-03-29T01:15:00Z")});
  EXPECT_EQ(conflicts(), std::to_string(after) + ":night:0");
  (void)before;
  EXPECT_EQ(listed("2026-03-28T23:00:00.000Z", "2026-03-29T21:59:59.999Z"), (std::vector<std::string>{"night"}));
}

}  // namespace
