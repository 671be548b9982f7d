// Conflicts between sessions and timed external events: the two time
// parsers, the overlap rule and the three operations, in Paris.
#include "services/calendar_sync/conflicts.h"

#include <gtest/gtest.h>

#include "support/practice_db.h"
#include "util/local_time.h"

namespace {

using namespace tolvarin;
using calendar_sync::parse_event_instant;
using calendar_sync::parse_session_instant;

// Checks how session times and event times become instants and which pairs then count as
// conflicts. The parser tests compare results with one fixed instant, while the fixture tests
// write sessions and events by raw SQL and call the operations on the same connection. A session
// text without a zone is read as local time, so 10h00 here is 09:00Z, whereas an event text
// without a zone is read as UTC. The slot query returns its matches directly; the two recomputes
// write calendar_conflicts, which the tests read back through rows().
constexpr calendar_sync::Instant k0900Z = 1772355600;  // 2026-03-01T09:00:00Z

struct Conflicts : ::testing::Test {
  test::PracticeDb db;
  util::ScopedLocalZone paris{"Europe/Paris"};
  db::PooledConnection conn = db.connection();
  std::int64_t patient_id = 0;

  void SetUp() override {
    ASSERT_TRUE(conn->execute("INSERT INTO patient (legacy_id, first_name, last_name) VALUES ('p', 'A', 'B')"));
    patient_id = conn->last_insert_rowid();
  }
  // Stores the time texts exactly as given, so a test can plant one that the parser refuses. ?1
  // fills both id and uid.
  void event(const std::string& id, const std::string& start, const std::string& end, int all_day = 0) {
    ASSERT_TRUE(conn->execute(
        "INSERT INTO external_calendar_events (id, agenda_id, uid, summary, dtstart, dtend, all_day, status, "
        "agenda_name, synced_at, sequence) VALUES (?1, 'a', ?1, 'Rendez-vous', ?2, ?3, ?4, 'CONFIRMED', 'Perso', "
        "'2026-01-01T00:00:00+00:00', 0)",
        {id, start, end, all_day}));
  }
  // The legacy_id is built from date and status, so two sessions of one test need to differ in at
  // least one of them. EXPECT stands here because a gtest ASSERT cannot be used in a function that
  // returns a value.
  std::int64_t session(const std::string& date, std::int64_t duration, const std::string& status = "to_do") {
    auto r = conn->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, currency) VALUES (?1, ?2, ?3, ?4, 'remote', 'follow_up', ?5, 'unpaid', 'EUR')",
        {"s-" + date + status, patient_id, date, duration, status});
    EXPECT_TRUE(r.has_value());
    return conn->last_insert_rowid();
  }
  // Gives the session's conflicts as "id:ignored" pairs in id order, such as
  // "no-zone:0,overlap:0". group_concat over no rows is NULL, which COALESCE turns into "".
  std::string rows(std::int64_t session_id) {
    return conn
        ->query_value<std::string>(
            "SELECT COALESCE(group_concat(external_event_id || ':' || ignored, ','), '') FROM "
            "(SELECT * FROM calendar_conflicts WHERE session_id = ?1 ORDER BY external_event_id)",
            {session_id})
        .value();
  }
  // Date, duration and status go in as arguments and the session row is left as inserted, so a
  // test can pretend a session moved or was cancelled without updating it.
  std::string recompute(std::int64_t id, const std::string& date, std::int64_t duration,
                        const std::string& status = "to_do") {
    EXPECT_TRUE(calendar_sync::recompute_session_conflicts(*conn, id, date, duration, status).has_value());
    return rows(id);
  }
};

TEST(ConflictTimes, EventInstants) {
  EXPECT_EQ(parse_event_instant("2026-03-01T09:00:00Z"), k0900Z);
  // Outer spaces, a space in place of the T and a fraction are all accepted; 10:00 at +01:00 is
  // 09:00Z.
  EXPECT_EQ(parse_event_instant(" 2026-03-01 10:00:00.5+01:00 "), k0900Z);
  EXPECT_EQ(parse_event_instant("2026-03-01T09:00:00"), k0900Z);       // no zone: UTC
  EXPECT_EQ(parse_event_instant("2026-03-01T09:00:00+0100"), k0900Z);  // offset without colon ignored
  // The fraction is cut, not rounded: rounding .750 would give 09:00:01.
  EXPECT_EQ(parse_event_instant("2026-03-01T09:00:00.750"), k0900Z);
  EXPECT_EQ(parse_event_instant("20260301T090000Z"), std::nullopt);
  EXPECT_EQ(parse_event_instant("2026-03-01"), std::nullopt);
}

TEST(ConflictTimes, SessionInstantsInParis) {
  util::ScopedLocalZone paris("Europe/Paris");
  EXPECT_EQ(parse_session_instant("2026-03-01T10h00"), k0900Z);
  EXPECT_EQ(parse_session_instant("2026-03-01T10:00:00"), k0900Z);
  EXPECT_EQ(parse_session_instant("2026-03-01T10:00"), k0900Z);
  // An explicit Z wins over the local zone; read as Paris time this would be 08:00Z.
  EXPECT_EQ(parse_session_instant("2026-03-01T09:00:00Z"), k0900Z);
  // Neither the skipped nor the repeated hour names a single instant.
  EXPECT_EQ(parse_session_instant("2026-03-29T02h30"), std::nullopt);
  // Clocks go back from 03:00 to 02:00 that night, so 02h30 happens at both 00:30Z and 01:30Z.
  EXPECT_EQ(parse_session_instant("2026-10-25T02h30"), std::nullopt);
  EXPECT_EQ(parse_session_instant("2026-10-25T02:30:00"), std::nullopt);
  EXPECT_EQ(parse_session_instant("soon"), std::nullopt);
}

TEST_F(Conflicts, OverlapIsStrict) {
  event("overlap", "2026-03-01T09:30:00Z", "2026-03-01T10:30:00Z");
  // The session below runs from 09:00Z to 09:45Z. This event ends just as it starts and the next
  // one starts just as it ends; touching is not overlapping.
  event("ends-at-start", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z");
  event("starts-at-end", "2026-03-01T09:45:00Z", "2026-03-01T10:45:00Z");
  // Covers the whole session, yet all-day events never count here.
  event("all-day", "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", 1);
  event("no-zone", "2026-03-01T09:30:00", "2026-03-01T09:40:00");
  event("unreadable", "20260301T093000Z", "20260301T100000Z");
  const auto s = session("2026-03-01T10h00", 45);
  EXPECT_EQ(recompute(s, "2026-03-01T10h00", 45), "no-zone:0,overlap:0");

  auto slot = calendar_sync::slot_conflicts(*conn, "2026-03-01T10h00", 45);
  ASSERT_TRUE(slot.has_value());
  ASSERT_EQ(slot->size(), 2u);
  EXPECT_EQ(json::compact(slot->at(0).to_json()),
            R"({"id":"overlap","summary":"Rendez-vous","dtstart":"2026-03-01T09:30:00Z",)"
            R"("dtend":"2026-03-01T10:30:00Z","agenda_name":"Perso"})");
  // Duration 0: only events that started before the instant and end after it.
  EXPECT_EQ(calendar_sync::slot_conflicts(*conn, "2026-03-01T10h35", 0)->size(), 2u);  // overlap, no-zone
  EXPECT_EQ(calendar_sync::slot_conflicts(*conn, "2026-03-01T11h45", 0)->size(),
            0u);  // 10:45Z: the last one ends there
  // A date that names no instant gives an empty success, not an error.
  EXPECT_TRUE(calendar_sync::slot_conflicts(*conn, "2026-03-29T02h30", 45)->empty());
  EXPECT_TRUE(calendar_sync::slot_conflicts(*conn, "not a date", 45)->empty());
}

TEST_F(Conflicts, SessionRecomputeRebuildsItsRows) {
  event("e1", "2026-03-01T09:30:00Z", "2026-03-01T10:30:00Z");
  const auto s = session("2026-03-01T10h00", 45);
  EXPECT_EQ(recompute(s, "2026-03-01T10h00", 45), "e1:0");
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT created_at = updated_at FROM calendar_conflicts").value(), 1);
  ASSERT_TRUE(conn->execute("UPDATE calendar_conflicts SET ignored = 1"));
  // The rebuilt row comes back with ignored at 0: recomputing a session loses the mark set just
  // above.
  EXPECT_EQ(recompute(s, "2026-03-01T10h00", 45), "e1:0");
  EXPECT_EQ(recompute(s, "2026-03-01T10h00", 45, "cancelled"), "");
  EXPECT_EQ(recompute(s, "2026-03-01T10h00", 45, "no_show"), "");
  // Statuses are compared with case, so "Cancelled" still counts as active.
  EXPECT_EQ(recompute(s, "2026-03-01T10h00", 45, "Cancelled"), "e1:0");
  // Moved into the skipped hour: no instant, no rows.
  EXPECT_EQ(recompute(s, "2026-03-29T02h30", 45), "");
}

TEST_F(Conflicts, EventRecomputeAgainstActiveSessions) {
  const auto a = session("2026-03-01T10h00", 45);
  // 09:30Z to 10:30Z, exactly the span of e1, while the first session shares only 09:30Z to 09:45Z
  // with it.
  const auto b = session("2026-03-01T10h30", 60);
  const auto cancelled = session("2026-03-01T10h00", 45, "cancelled");
  const auto other_day = session("2026-03-02T10h00", 45);
  event("e1", "2026-03-01T09:30:00Z", "2026-03-01T10:30:00Z");
  // An empty id list means no events, not all of them: e1 already overlaps but gets no row.
  EXPECT_TRUE(calendar_sync::recompute_calendar_conflicts(*conn, {}).has_value());
  EXPECT_EQ(rows(a), "");

  // An id with no stored event is no error, and a repeated id must not produce a second row.
  const std::vector<std::string> ids{"e1", "gone", "e1"};
  ASSERT_TRUE(calendar_sync::recompute_calendar_conflicts(*conn, ids).has_value());
  EXPECT_EQ(rows(a), "e1:0");
  EXPECT_EQ(rows(b), "e1:0");
  EXPECT_EQ(rows(cancelled), "");
  EXPECT_EQ(rows(other_day), "");

  // A vanished event: its rows go, none come back.
  ASSERT_TRUE(
      conn->execute("INSERT INTO calendar_conflicts (session_id, external_event_id, ignored, created_at, updated_at) "
                    "VALUES (?1, 'gone', 1, 'x', 'x')",
                    {a}));
  const std::vector<std::string> gone{"gone"};
  ASSERT_TRUE(calendar_sync::recompute_calendar_conflicts(*conn, gone).has_value());
  // Only the rows of the named events are replaced, so the one for e1 survives.
  EXPECT_EQ(rows(a), "e1:0");
}

}  // namespace
