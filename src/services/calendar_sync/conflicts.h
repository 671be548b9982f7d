#pragma once
// Conflicts between the practice's sessions and the timed events of the
// practitioner's external calendar: pairs whose time spans overlap, stored
// one row per pair in `calendar_conflicts` so that the agenda can list them
// and single ones can be ignored.
//
// Overlap: session start S, end E = S + 60 x duration_min seconds, event
// start A and end B conflict exactly when A < E and S < B (spans that only
// touch do not). A pair is never considered when S, A or B does not read,
// when the event is all-day, or (in the recomputes) when the session is
// cancelled or a no-show.
//
// Every operation runs on its caller's connection and thread, opens no
// transaction of its own and returns the database's own error.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::calendar_sync {

// Whole seconds since the Unix epoch (fractions dropped).
using Instant = std::int64_t;

// An event's `dtstart` / `dtend`: RFC 3339 with an offset (the separator "T",
// "t" or a blank), else its first 19 bytes with "T" read as a blank and read
// as "%Y-%m-%d %H:%M:%S" in UTC (anything after them ignored).
[[nodiscard]] std::optional<Instant> parse_event_instant(std::string_view text);

// A session's `date_start` or a planned slot's start: "%Y-%m-%dT%Hh%M",
// "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%dT%H:%M" as local wall-clock time (nothing
// when that time is skipped or repeated in the local zone), else RFC 3339
// with an offset.
[[nodiscard]] std::optional<Instant> parse_session_instant(std::string_view text);

// The end of a span of `duration_min` minutes from `start` (start + 60 x
// duration_min seconds), or nothing when it leaves the 64-bit range: a
// duration is stored as read from an import, whatever its size or sign.
[[nodiscard]] std::optional<Instant> span_end(Instant start, std::int64_t duration_min);

// The overlap rule for any duration: the span's end is held at the bounds of
// the 64-bit range, which lie far beyond every instant a text can name, so
// A < E and S < B answer as they would with the exact end.
[[nodiscard]] bool overlaps(Instant start, std::int64_t duration_min, Instant event_start, Instant event_end);

// One timed event overlapping a planned slot.
struct SlotConflict {
  std::string id;
  std::string summary;
  std::string dtstart;
  std::string dtend;
  std::optional<std::string> agenda_name;

  json::Json to_json() const;
  bool operator==(const SlotConflict&) const = default;
  static constexpr auto describe() {
    return json::record<SlotConflict>("SlotConflict", json::member("id", &SlotConflict::id),
                                      json::member("summary", &SlotConflict::summary),
                                      json::member("dtstart", &SlotConflict::dtstart),
                                      json::member("dtend", &SlotConflict::dtend),
                                      json::member("agenda_name", &SlotConflict::agenda_name));
  }
};

// The timed events overlapping a slot that is not stored yet; an empty list
// when the start does not read.
[[nodiscard]] db::SqlResult<std::vector<SlotConflict>> slot_conflicts(db::Connection& conn, std::string_view date_start,
                                                                      std::int64_t duration_min);

// Rebuilds the rows of the listed events (after a synchronisation stored
// them) against every active session. An empty list runs no statement.
[[nodiscard]] db::SqlResult<void> recompute_calendar_conflicts(db::Connection& conn,
                                                               std::span<const std::string> event_ids);

// Rebuilds the rows of one session just written: deletes them all (ignored
// marks included), then, unless the status is "cancelled" or "no_show",
// inserts one row per overlapping timed event.
[[nodiscard]] db::SqlResult<void> recompute_session_conflicts(db::Connection& conn, std::int64_t session_id,
                                                              std::string_view date_start, std::int64_t duration_min,
                                                              std::string_view status);

}  // namespace tolvarin::calendar_sync
