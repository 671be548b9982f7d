/*
 * Keeps the local copy of the external events in the database and answers the lists read from it.
 * A synchronisation works in one transaction: it writes the fetched events, removes stored events
 * of the window that were not fetched, drops conflict rows left without an event, recomputes the
 * conflicts of the changed events and commits last. Listing narrows the rows by text in SQL and
 * then decides by instants in code, with the same span test that picks the events to remove. The
 * order within a synchronisation matters, because each step reads what the one before it wrote.
 */
#include "services/calendar_sync/store.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "services/validation/validators.h"
#include "util/local_time.h"
#include "util/time_format.h"

namespace tolvarin::calendar_sync {
namespace {

constexpr auto kSync = CalendarError::Side::Sync;

// Only the message is carried over, and the side is fixed to Sync.
CalendarError database_error(const db::SqlError& e) { return CalendarError::database(kSync, e.message); }

// The empty text needs its own test because all_of is true when there are no characters.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text must be a few digits already checked by digits: stoi throws on text without a number
// and would accept a sign or leading blanks.
unsigned number(std::string_view s) { return static_cast<unsigned>(std::stoi(std::string(s))); }

// "YYYY-MM-DD" or the calendar format's "YYYYMMDD", as a civil date.
std::optional<util::CivilTime> parse_bare_date(std::string_view t) {
  // Both forms are brought to the same eight characters, "2024-03-05" becoming "20240305", so one
  // set of offsets serves the year, month and day below.
  std::string compact;
  if (t.size() == 10 && t[4] == '-' && t[7] == '-') {
    compact = std::string(t.substr(0, 4)) + std::string(t.substr(5, 2)) + std::string(t.substr(8, 2));
  } else if (t.size() == 8) {
    compact = std::string(t);
  } else {
    return std::nullopt;
  }
  if (!digits(compact)) return std::nullopt;
  util::CivilTime c;
  c.year = static_cast<int>(number(compact.substr(0, 4)));
  c.month = number(compact.substr(4, 2));
  c.day = number(compact.substr(6, 2));
  // Eight digits can still name no day, such as 20241345, so the digit test alone is not enough.
  if (!c.valid()) return std::nullopt;
  return c;
}

// The calendar format's "YYYYMMDDTHHMMSS" with "Z" (UTC) or without (read
// as UTC, as the other forms without a zone are).
std::optional<Instant> parse_compact_time(std::string_view t) {
  if (t.ends_with('Z')) t.remove_suffix(1);
  // The length is tested first, which keeps t[8] and the later cuts inside the text: eight digits,
  // "T" and six digits make 15. "20240305T143000Z" loses its "Z", passes, and gives 14, 30 and 0
  // below, which is 1709649000.
  if (t.size() != 15 || t[8] != 'T' || !digits(t.substr(0, 8)) || !digits(t.substr(9))) return std::nullopt;
  auto day = parse_bare_date(t.substr(0, 8));
  if (!day) return std::nullopt;
  day->hour = number(t.substr(9, 2));
  day->minute = number(t.substr(11, 2));
  day->second = number(t.substr(13, 2));
  // Asked a second time because parse_bare_date checked the date before the hour, minute and
  // second were filled in; "20240305T250000" gets this far.
  if (!day->valid()) return std::nullopt;
  return day->as_utc().time_since_epoch().count();
}

// Whether the span [start, end] meets [from, to], both inclusive: instants
// when all four read, else the texts (the last resort for stored forms that
// name no instant).
bool span_meets(std::string_view start, std::string_view end, std::optional<Instant> from, std::optional<Instant> to,
                std::string_view from_text, std::string_view to_text) {
  const auto a = parse_event_bound(start);
  const auto b = parse_event_bound(end);
  // Unlike overlaps, a shared bound counts here: an event from 100 to 200 meets a window from 200
  // to 300, since 200 >= 200 and 100 <= 300.
  if (a && b && from && to) return *b >= *from && *a <= *to;
  // If even one of the four does not read, all four are compared as texts, byte by byte; an
  // instant is never set against a text.
  return end >= from_text && start <= to_text;
}

// The UTC date `days` away from `t`, "YYYY-MM-DD": a text bound wide enough
// that every stored form starting with a date (any offset, a bare date)
// falls inside it when its instant does. Kept within the four-digit years,
// whose texts sort as their days do.
std::string widened_date(Instant t, int days) {
  constexpr std::chrono::sys_days kFirst{std::chrono::year{0} / 1 / 1};
  constexpr std::chrono::sys_days kLast{std::chrono::year{9999} / 12 / 31};
  // The floor drops the time of day and goes to the earlier day before 1970 too. For 1709649000,
  // which is 14:30 on 2024-03-05, and days = -2 the result is 2024-03-03.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(t))) +
                   std::chrono::days(days);
  return util::format_utc_date(std::clamp(day, kFirst, kLast));
}

// The stored values that decide whether a fetched event counts as changed. Summary, status and
// agenda are not among them, so a new summary is written but brings no recompute.
struct Stored {
  std::int64_t sequence;
  std::string dtstart;
  std::string dtend;
  std::int64_t all_day;
};

// A known id has its row updated in place, with excluded standing for the values the insert would
// have written. agenda_id is not in the update list, so it is set only when the row is first
// inserted.
constexpr std::string_view kUpsert =
    "INSERT INTO external_calendar_events (id, agenda_id, uid, summary, dtstart, dtend, all_day, status, "
    "agenda_name, agenda_color, synced_at, sequence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(id) DO UPDATE SET uid = excluded.uid, summary = excluded.summary, dtstart = excluded.dtstart, "
    "dtend = excluded.dtend, all_day = excluded.all_day, status = excluded.status, "
    "agenda_name = excluded.agenda_name, agenda_color = excluded.agenda_color, synced_at = excluded.synced_at, "
    "sequence = excluded.sequence";

}  // namespace

// Only RFC 3339 is tried, without the fallbacks of parse_event_bound. A bound in another form
// makes list_external_events return nothing and makes the synchronisation compare its window as
// text.
std::optional<Instant> parse_range_bound(std::string_view text) {
  auto t = util::parse_rfc3339(validation::trim(text), true);
  if (!t) return std::nullopt;
  return t->seconds.time_since_epoch().count();
}

std::optional<Instant> parse_event_bound(std::string_view text) {
  // The order of the attempts sets the meaning: among the fallbacks, "20240305T000000" is midnight
  // UTC while "20240305" is midnight in the local zone. The conflict code calls
  // parse_event_instant alone, so forms that only the fallbacks read count for windows and lists
  // but not for conflicts.
  if (auto instant = parse_event_instant(text)) return instant;
  const std::string_view t = validation::trim(text);
  if (auto instant = parse_compact_time(t)) return instant;
  auto day = parse_bare_date(t);
  if (!day) return std::nullopt;
  const util::LocalResolution r = util::resolve_local(*day);
  // A midnight that occurs twice is taken at its earlier instant, so the day includes both.
  if (r.kind != util::LocalResolution::Kind::Nonexistent) return r.earlier.time_since_epoch().count();
  // A midnight skipped by a clock change (some zones move at 00:00): the day
  // starts one hour before its 01:00.
  util::CivilTime one = *day;
  one.hour = 1;
  const util::LocalResolution later = util::resolve_local(one);
  if (later.kind == util::LocalResolution::Kind::Nonexistent) return std::nullopt;
  return later.earlier.time_since_epoch().count() - 3600;
}

CalendarResult<void> upsert_external_events(db::Connection& conn, const std::vector<ApiCalendarEvent>& events,
                                            std::string_view window_from, std::string_view window_to) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // write between the reads that find the changes and the writes that follow. The commit is
  // reached only when each step has succeeded.
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(database_error(tx.error()));
  const std::string stamp = util::now_text();

  std::vector<std::string> changed;
  std::set<std::string, std::less<>> fetched;
  for (const ApiCalendarEvent& e : events) {
    // A missing sequence counts as 0 both in the comparison and in the stored row, so an event
    // that never has one does not look changed each time.
    const std::int64_t sequence = e.sequence.value_or(0);
    // Read before the upsert overwrites the values to compare with. If an id occurs twice in
    // events, the second is compared with the row the first has just written, and the last one
    // stays.
    auto stored =
        conn.query_optional("SELECT sequence, dtstart, dtend, all_day FROM external_calendar_events WHERE id = ?1",
                            {e.id}, [](const db::Row& r) -> db::SqlResult<Stored> {
                              auto s = r.int64("sequence");
                              if (!s) return std::unexpected(s.error());
                              auto a = r.text("dtstart");
                              if (!a) return std::unexpected(a.error());
                              auto b = r.text("dtend");
                              if (!b) return std::unexpected(b.error());
                              auto d = r.int64("all_day");
                              if (!d) return std::unexpected(d.error());
                              return Stored{*s, std::move(*a), std::move(*b), *d};
                            });
    if (!stored) return std::unexpected(database_error(stored.error()));
    // A moved event keeps its sequence with some calendars: its times count
    // as a change of their own.
    const bool is_changed = !*stored || (*stored)->sequence != sequence || (*stored)->dtstart != e.dtstart ||
                            (*stored)->dtend != e.dtend || ((*stored)->all_day != 0) != e.all_day;
    // Unchanged events are left out of the recompute, and this is what lets their conflict rows
    // keep their ignored marks from one synchronisation to the next.
    if (is_changed) changed.push_back(e.id);
    // Every fetched id goes in, changed or not, because the removal below treats a stored id
    // missing from this set as no longer returned.
    fetched.insert(e.id);

    // An event without an agenda and an agenda without a name both end as an empty value here.
    const std::optional<std::string> agenda_name = e.agenda ? e.agenda->name : std::nullopt;
    const std::optional<std::string> agenda_color = e.agenda ? e.agenda->color : std::nullopt;
    auto written = conn.execute(kUpsert, {e.id, e.agenda_id, e.uid, e.summary, e.dtstart, e.dtend, e.all_day ? 1 : 0,
                                          e.status.value_or("CONFIRMED"), agenda_name, agenda_color, stamp, sequence});
    if (!written) return std::unexpected(database_error(written.error()));
  }

  // Stored events of the window that the service no longer returns.
  const std::optional<Instant> from = parse_range_bound(window_from);
  const std::optional<Instant> to = parse_range_bound(window_to);
  std::vector<std::string> vanished;
  {
    // All stored events are read, not just those of the window, because their times come in
    // several forms that only the code can compare. The rows are gathered in full before the first
    // delete.
    auto rows =
        conn.query_all("SELECT id, dtstart, dtend FROM external_calendar_events", {},
                       [](const db::Row& r) -> db::SqlResult<std::tuple<std::string, std::string, std::string>> {
                         auto id = r.text("id");
                         if (!id) return std::unexpected(id.error());
                         auto a = r.text("dtstart");
                         if (!a) return std::unexpected(a.error());
                         auto b = r.text("dtend");
                         if (!b) return std::unexpected(b.error());
                         return std::tuple{std::move(*id), std::move(*a), std::move(*b)};
                       });
    if (!rows) return std::unexpected(database_error(rows.error()));
    for (auto& [id, start, end] : *rows) {
      if (fetched.contains(id)) continue;
      // An event outside the window is kept even though it was not fetched, since the service was
      // not asked for it: with a window covering March, a stored event of 10 April stays. The id
      // can be moved out because it is not used again.
      if (span_meets(start, end, from, to, window_from, window_to)) vanished.push_back(std::move(id));
    }
  }
  for (const std::string& id : vanished) {
    if (auto d = conn.execute("DELETE FROM external_calendar_events WHERE id = ?1", {id}); !d) {
      return std::unexpected(database_error(d.error()));
    }
  }
  // Must follow the deletes above, as it looks for conflict rows whose event no longer exists. It
  // covers the whole table, so rows orphaned at an earlier time go as well.
  if (auto d = conn.execute(
          "DELETE FROM calendar_conflicts WHERE external_event_id NOT IN (SELECT id FROM external_calendar_events)");
      !d) {
    return std::unexpected(database_error(d.error()));
  }
  // Runs on the same connection and therefore inside this transaction. It has to come after the
  // upserts because it reads the times of the changed events back from the table.
  if (auto r = recompute_calendar_conflicts(conn, changed); !r) return std::unexpected(database_error(r.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(database_error(c.error()));
  return {};
}

CalendarResult<CalendarSyncStatus> read_sync_status(db::Connection& conn) {
  CalendarSyncStatus status;
  auto count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM external_calendar_events");
  if (!count) return std::unexpected(database_error(count.error()));
  // MAX over an empty table gives one row holding null, hence the optional. The stamps are texts,
  // so the latest is the one that sorts last.
  auto latest = conn.query_value<std::optional<std::string>>("SELECT MAX(synced_at) FROM external_calendar_events");
  if (!latest) return std::unexpected(database_error(latest.error()));
  status.event_count = *count;
  status.last_synced_at = std::move(*latest);
  return status;
}

db::SqlResult<std::vector<ExternalCalendarEvent>> list_external_events(db::Connection& conn, std::string_view from,
                                                                       std::string_view to) {
  const std::optional<Instant> from_instant = parse_range_bound(from);
  const std::optional<Instant> to_instant = parse_range_bound(to);
  // A range that names no instants holds no event.
  if (!from_instant || !to_instant) return std::vector<ExternalCalendarEvent>{};
  // A text range widened by two days on each side lets the indexes narrow
  // the rows first (times not written with a dashed date are all read); the
  // exact test follows in code.
  const std::string low = widened_date(*from_instant, -2);
  // The "~" sorts after digits, letters and the separators used in times, so each text that begins
  // with the last day stays inside the range. "2024-03-07T23:00:00Z" is greater than "2024-03-07"
  // but less than "2024-03-07~".
  const std::string high = widened_date(*to_instant, 2) + "~";
  // The LIKE pattern wants a dash as the fifth character. "20240305T143000Z" has a 0 there, so
  // such a row is fetched whatever its date and left to the span test below.
  auto rows = conn.query_all(
      "SELECT id, agenda_id, uid, summary, dtstart, dtend, all_day, status, agenda_name, agenda_color "
      "FROM external_calendar_events WHERE (dtend >= ?1 AND dtstart <= ?2) OR dtstart NOT LIKE '____-%' "
      "ORDER BY dtstart",
      {low, high}, [](const db::Row& r) -> db::SqlResult<ExternalCalendarEvent> {
        ExternalCalendarEvent e;
        // The first column that cannot be read is returned as an error, where slot_conflicts would
        // leave the row out.
        auto id = r.text("id");
        if (!id) return std::unexpected(id.error());
        auto agenda_id = r.text("agenda_id");
        if (!agenda_id) return std::unexpected(agenda_id.error());
        auto uid = r.text("uid");
        if (!uid) return std::unexpected(uid.error());
        auto summary = r.text("summary");
        if (!summary) return std::unexpected(summary.error());
        auto dtstart = r.text("dtstart");
        if (!dtstart) return std::unexpected(dtstart.error());
        auto dtend = r.text("dtend");
        if (!dtend) return std::unexpected(dtend.error());
        auto all_day = r.int64("all_day");
        if (!all_day) return std::unexpected(all_day.error());
        auto status = r.text("status");
        if (!status) return std::unexpected(status.error());
        auto name = r.opt_text("agenda_name");
        if (!name) return std::unexpected(name.error());
        auto color = r.opt_text("agenda_color");
        if (!color) return std::unexpected(color.error());
        return ExternalCalendarEvent{std::move(*id),      std::move(*agenda_id), std::move(*uid), std::move(*summary),
                                     std::move(*dtstart), std::move(*dtend),     *all_day != 0,   std::move(*status),
                                     std::move(*name),    std::move(*color)};
      });
  if (!rows) return rows;
  std::vector<std::pair<std::optional<Instant>, ExternalCalendarEvent>> kept;
  for (auto& e : *rows) {
    if (!span_meets(e.dtstart, e.dtend, from_instant, to_instant, from, to)) continue;
    // Reading e.dtstart beside std::move(e) is sound: the move is only a cast, and the event is
    // emptied inside emplace_back, after the start has been parsed.
    kept.emplace_back(parse_event_bound(e.dtstart), std::move(e));
  }
  // By start instant; starts that read as no instant keep their text order,
  // after the others.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    // The text order from SQL is not enough when offsets differ: "2024-03-05T10:00:00+02:00" is
    // 08:00 UTC and belongs before "2024-03-05T09:00:00Z", though its text sorts after it.
    if (x.first && y.first) return *x.first < *y.first;
    // Two starts without an instant give false both ways and so count as equal, which the stable
    // sort turns into the dtstart order of the query. The instants are needed only for sorting and
    // are dropped below.
    return x.first.has_value() && !y.first.has_value();
  });
  std::vector<ExternalCalendarEvent> out;
  out.reserve(kept.size());
  for (auto& [start, e] : kept) out.push_back(std::move(e));
  return out;
}

db::SqlResult<std::vector<CalendarConflictRow>> list_calendar_conflicts(db::Connection& conn, bool ignored) {
  // The mapper reads the columns by position, 0 to 9, so a change in the select list must be
  // matched there. The joins are inner ones: a conflict whose session, patient or event is
  // missing, or whose patient has deleted_at set, is not listed although its row remains. A null
  // preferred_first_name falls back to first_name, while a null last_name would make the whole
  // joined name null.
  return conn.query_all(
      "SELECT cc.session_id, s.date_start, s.duration_min, "
      "COALESCE(p.preferred_first_name, p.first_name) || ' ' || p.last_name, cc.external_event_id, e.summary, "
      "e.dtstart, e.dtend, e.agenda_name, cc.ignored "
      "FROM calendar_conflicts cc "
      "JOIN session s ON s.id = cc.session_id "
      "JOIN patient p ON p.id = s.patient_id AND p.deleted_at IS NULL "
      "JOIN external_calendar_events e ON e.id = cc.external_event_id "
      "WHERE cc.ignored = ?1 ORDER BY s.date_start ASC, e.dtstart ASC",
      {ignored ? 1 : 0}, [](const db::Row& r) -> db::SqlResult<CalendarConflictRow> {
        CalendarConflictRow c;
        auto session_id = r.get<std::int64_t>(0);
        if (!session_id) return std::unexpected(session_id.error());
        auto date_start = r.get<std::string>(1);
        if (!date_start) return std::unexpected(date_start.error());
        auto duration = r.get<std::int64_t>(2);
        if (!duration) return std::unexpected(duration.error());
        auto name = r.get<std::string>(3);
        if (!name) return std::unexpected(name.error());
        auto event_id = r.get<std::string>(4);
        if (!event_id) return std::unexpected(event_id.error());
        auto summary = r.get<std::string>(5);
        if (!summary) return std::unexpected(summary.error());
        auto dtstart = r.get<std::string>(6);
        if (!dtstart) return std::unexpected(dtstart.error());
        auto dtend = r.get<std::string>(7);
        if (!dtend) return std::unexpected(dtend.error());
        auto agenda = r.get<std::optional<std::string>>(8);
        if (!agenda) return std::unexpected(agenda.error());
        auto mark = r.get<std::int64_t>(9);
        if (!mark) return std::unexpected(mark.error());
        return CalendarConflictRow{
            *session_id,         std::move(*date_start), *duration,         std::move(*name),   std::move(*event_id),
            std::move(*summary), std::move(*dtstart),    std::move(*dtend), std::move(*agenda), *mark != 0};
      });
}

db::SqlResult<void> ignore_calendar_conflict(db::Connection& conn, std::int64_t session_id,
                                             std::string_view external_event_id, bool ignored, std::string_view now) {
  // An UPDATE that matches no row is no error in SQL, so an unknown pair also reports success. The
  // mark lasts until a recompute rebuilds the pair's row, which then starts again as not ignored.
  auto r = conn.execute(
      "UPDATE calendar_conflicts SET ignored = ?1, updated_at = ?2 WHERE session_id = ?3 AND external_event_id = ?4",
      {ignored ? 1 : 0, now, session_id, external_event_id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace tolvarin::calendar_sync
