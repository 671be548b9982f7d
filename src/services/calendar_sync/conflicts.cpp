/*
 * Finds the sessions and timed external events that overlap and rewrites the matching rows of
 * calendar_conflicts. Texts are first parsed to whole seconds, then overlaps decides each pair.
 * One path only reads, for a slot that is not stored; the two recomputes delete old rows first and
 * insert the current overlaps after, one starting from events and the other from a session. A
 * recompute that fails halfway leaves its earlier statements done, so a caller that needs all or
 * nothing must hold a transaction around it.
 */
#include "services/calendar_sync/conflicts.h"

#include <string>

#include "services/validation/validators.h"
#include "util/clock.h"
#include "util/int_math.h"
#include "util/local_time.h"
#include "util/time_format.h"

namespace tolvarin::calendar_sync {
namespace {

Instant to_instant(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

struct TimedEvent {
  std::string id;
  Instant start = 0;
  Instant end = 0;
};

// Every timed event whose two times read. Rows that cannot be read are left
// out, and a failure while stepping ends the rows (as when they run out);
// only a statement that cannot be prepared is an error.
template <class Keep>
db::SqlResult<void> each_timed_event(db::Connection& conn, std::string_view sql, Keep keep) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    keep(st->row());
  }
  return {};
}

// OR IGNORE skips a row that would break a uniqueness rule of the table instead of failing the
// run. New rows start with ignored = 0, and ?3 fills both timestamps.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO calendar_conflicts (session_id, external_event_id, ignored, created_at, updated_at) "
    "VALUES (?1, ?2, 0, ?3, ?3)";

}  // namespace

std::optional<Instant> parse_event_instant(std::string_view text) {
  const std::string_view t = validation::trim(text);
  if (auto instant = util::parse_rfc3339(t, true)) {
    return to_instant(std::chrono::floor<std::chrono::seconds>(*instant));
  }
  // Taking 19 characters from position 0 is fine for shorter or empty text, which just gives a
  // shorter head. "2024-03-05T14:30:00.250" is cut to "2024-03-05 14:30:00" and gives 1709649000.
  std::string head(t.substr(0, 19));
  for (char& c : head) {
    if (c == 'T') c = ' ';
  }
  if (auto civil = util::parse_civil_seconds(head, ' ')) return to_instant(civil->as_utc());
  return std::nullopt;
}

std::optional<Instant> parse_session_instant(std::string_view text) {
  const std::string_view t = validation::trim(text);
  // A text that one of the three wall-clock forms accepts never reaches the RFC 3339 reading
  // below, so the local reading wins over it.
  std::optional<util::CivilTime> wall = util::parse_civil_minutes(t, 'T', 'h');
  if (!wall) wall = util::parse_civil_seconds(t, 'T');
  if (!wall) wall = util::parse_civil_minutes(t, 'T', ':');
  if (wall) {
    // A skipped or repeated local time names no single instant.
    const util::LocalResolution r = util::resolve_local(*wall);
    // The session then takes part in no conflict: slot_conflicts returns an empty list and the
    // recomputes insert no row for it.
    if (r.kind != util::LocalResolution::Kind::Unique) return std::nullopt;
    return to_instant(r.earlier);
  }
  if (auto instant = util::parse_rfc3339(t, true)) {
    return to_instant(std::chrono::floor<std::chrono::seconds>(*instant));
  }
  return std::nullopt;
}

std::optional<Instant> span_end(Instant start, std::int64_t duration_min) {
  // Product and sum are checked separately because either can leave the range. 153722867280912930
  // minutes still fits once multiplied by 60; one minute more does not, and the result is empty.
  auto seconds = util::checked_mul(duration_min, 60);
  if (!seconds) return std::nullopt;
  return util::checked_add(start, *seconds);
}

bool overlaps(Instant start, std::int64_t duration_min, Instant event_start, Instant event_end) {
  const Instant end = util::saturating_add(start, util::saturating_mul(duration_min, 60));
  // With start 36000 and 45 minutes the end is 38700, so an event from 38700 to 42300 does not
  // conflict, while one from 38699 does. A duration of 0 makes end equal to start, and the session
  // then conflicts only with an event that begins before it and ends after it.
  return event_start < end && start < event_end;
}

json::Json SlotConflict::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["summary"] = summary;
  j["dtstart"] = dtstart;
  j["dtend"] = dtend;
  j["agenda_name"] = json::encode(agenda_name);
  return j;
}

db::SqlResult<std::vector<SlotConflict>> slot_conflicts(db::Connection& conn, std::string_view date_start,
                                                        std::int64_t duration_min) {
  std::vector<SlotConflict> out;
  const std::optional<Instant> start = parse_session_instant(date_start);
  if (!start) return out;
  auto read = each_timed_event(
      conn, "SELECT id, summary, dtstart, dtend, agenda_name FROM external_calendar_events WHERE all_day = 0",
      [&](const db::Row& row) {
        SlotConflict c;
        auto id = row.text("id");
        auto summary = row.text("summary");
        auto dtstart = row.text("dtstart");
        auto dtend = row.text("dtend");
        auto agenda = row.opt_text("agenda_name");
        // The test on agenda asks whether the column could be read, not whether it holds a name:
        // an event with no agenda name is still reported.
        if (!id || !summary || !dtstart || !dtend || !agenda) return;
        const auto a = parse_event_instant(*dtstart);
        const auto b = parse_event_instant(*dtend);
        if (!a || !b || !overlaps(*start, duration_min, *a, *b)) return;
        out.push_back(
            {std::move(*id), std::move(*summary), std::move(*dtstart), std::move(*dtend), std::move(*agenda)});
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

db::SqlResult<void> recompute_calendar_conflicts(db::Connection& conn, std::span<const std::string> event_ids) {
  if (event_ids.empty()) return {};
  // Taken once, so all rows inserted by this run carry the same time.
  const std::string now = util::now_text();

  // A session whose start does not read stays in the list with an empty start and is passed over
  // when the pairs are tested.
  struct ActiveSession {
    std::int64_t id;
    std::optional<Instant> start;
    std::int64_t duration_min;
  };
  std::vector<ActiveSession> sessions;
  {
    // The enclosing block ends this select before the deletes and inserts further down begin. The
    // status list must stay the same as the test in recompute_session_conflicts, or the two
    // recomputes would disagree about one session.
    auto st =
        conn.prepare("SELECT id, date_start, duration_min FROM session WHERE status NOT IN ('cancelled', 'no_show')");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      // A failed read of the sessions is the recompute's failure: ending the
      // list early would drop conflicts and report success.
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) break;
      const db::Row row = st->row();
      auto id = row.int64("id");
      auto date_start = row.text("date_start");
      auto duration = row.int64("duration_min");
      // A column that cannot be read costs only this session, whereas a failed step above ends the
      // whole recompute.
      if (!id || !date_start || !duration) continue;
      // Parsed once here rather than once per event: the result is the same.
      sessions.push_back({*id, parse_session_instant(*date_start), *duration});
    }
  }

  for (const std::string& event_id : event_ids) {
    // The delete comes before the checks below, so an event that is gone, has become all-day or
    // has times that do not read ends up with no rows. Ignored marks of the event go too, since
    // the inserts start again at 0. An id listed twice is simply rebuilt twice, with the same
    // result.
    if (auto d = conn.execute("DELETE FROM calendar_conflicts WHERE external_event_id = ?1", {event_id}); !d) {
      return std::unexpected(std::move(d.error()));
    }
    struct Event {
      std::string dtstart;
      std::string dtend;
      std::int64_t all_day;
    };
    auto event = conn.query_optional("SELECT dtstart, dtend, all_day FROM external_calendar_events WHERE id = ?1",
                                     {event_id}, [](const db::Row& r) -> db::SqlResult<Event> {
                                       auto s = r.text("dtstart");
                                       if (!s) return std::unexpected(s.error());
                                       auto e = r.text("dtend");
                                       if (!e) return std::unexpected(e.error());
                                       auto a = r.int64("all_day");
                                       if (!a) return std::unexpected(a.error());
                                       return Event{std::move(*s), std::move(*e), *a};
                                     });
    if (!event) return std::unexpected(std::move(event.error()));
    // Two levels are tested in turn: the result above carries a database error, and the optional
    // inside it is empty when no event has this id.
    if (!*event || (*event)->all_day != 0) continue;
    const auto a = parse_event_instant((*event)->dtstart);
    const auto b = parse_event_instant((*event)->dtend);
    if (!a || !b) continue;
    for (const ActiveSession& s : sessions) {
      if (!s.start || !overlaps(*s.start, s.duration_min, *a, *b)) continue;
      if (auto i = conn.execute(kInsert, {s.id, event_id, now}); !i) return std::unexpected(std::move(i.error()));
    }
  }
  return {};
}

// The start, duration and status come from the caller and are not read back from the session
// table. They must equal what was stored, or a later recompute from the event side would produce
// different rows.
db::SqlResult<void> recompute_session_conflicts(db::Connection& conn, std::int64_t session_id,
                                                std::string_view date_start, std::int64_t duration_min,
                                                std::string_view status) {
  const std::string now = util::now_text();
  if (auto d = conn.execute("DELETE FROM calendar_conflicts WHERE session_id = ?1", {session_id}); !d) {
    return std::unexpected(std::move(d.error()));
  }
  // Checked after the delete, so cancelling a session also clears the conflicts it had.
  if (status == "cancelled" || status == "no_show") return {};
  const std::optional<Instant> start = parse_session_instant(date_start);
  if (!start) return {};
  // The ids are collected first and inserted once the select has finished, so no insert runs while
  // its rows are still being stepped.
  std::vector<std::string> overlapping;
  auto read = each_timed_event(conn, "SELECT id, dtstart, dtend FROM external_calendar_events WHERE all_day = 0",
                               [&](const db::Row& row) {
                                 auto id = row.text("id");
                                 auto dtstart = row.text("dtstart");
                                 auto dtend = row.text("dtend");
                                 if (!id || !dtstart || !dtend) return;
                                 const auto a = parse_event_instant(*dtstart);
                                 const auto b = parse_event_instant(*dtend);
                                 if (a && b && overlaps(*start, duration_min, *a, *b)) {
                                   overlapping.push_back(std::move(*id));
                                 }
                               });
  if (!read) return std::unexpected(std::move(read.error()));
  for (const std::string& event_id : overlapping) {
    if (auto i = conn.execute(kInsert, {session_id, event_id, now}); !i) return std::unexpected(std::move(i.error()));
  }
  return {};
}

}  // namespace tolvarin::calendar_sync
