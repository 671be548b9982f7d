#pragma once
// The local copy of the practitioner's external calendar events
// (`external_calendar_events`) and what the agenda reads of it and of the
// conflicts.
//
// Times of events come in several text forms (UTC with "Z", other offsets,
// bare dates for all-day events), so every window or range test here
// compares instants, never texts; a stored time that reads as no instant at
// all is compared as text, as a last resort.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/calendar_sync/client.h"
#include "services/calendar_sync/conflicts.h"
#include "util/record.h"

namespace tolvarin::calendar_sync {

// An event bound: what parse_event_instant reads, else the calendar
// format's compact time "YYYYMMDDTHHMMSS[Z]" (UTC), else a bare date
// "YYYY-MM-DD" or "YYYYMMDD" (all-day events) as local midnight.
[[nodiscard]] std::optional<Instant> parse_event_bound(std::string_view text);

// One run of the synchronisation over the fetched list of a window, in one
// transaction (a failed run leaves the table as it was, so the next run sees
// the same events as changed again):
//   - every fetched event is written (its `agenda_id` kept from the first
//     time); it counts as changed when it is new or when its sequence, its
//     start, its end or its all-day flag differ from the stored row;
//   - stored events overlapping the window that the list no longer holds are
//     removed, then the conflict rows of events that no longer exist;
//   - the conflicts of the changed events are recomputed (which clears their
//     ignored marks).
// Every row written carries the run's time stamp (`util::now_text()`).
[[nodiscard]] CalendarResult<void> upsert_external_events(db::Connection& conn,
                                                          const std::vector<ApiCalendarEvent>& events,
                                                          std::string_view window_from, std::string_view window_to);

struct CalendarSyncStatus {
  std::optional<std::string> last_synced_at;
  std::int64_t event_count = 0;
  bool worker_running = false;

  static constexpr auto describe() {
    return json::record<CalendarSyncStatus>("CalendarSyncStatus",
                                            json::member("last_synced_at", &CalendarSyncStatus::last_synced_at),
                                            json::member("event_count", &CalendarSyncStatus::event_count),
                                            json::member("worker_running", &CalendarSyncStatus::worker_running));
  }
};

// The stored count and the latest write stamp (worker_running left false).
[[nodiscard]] CalendarResult<CalendarSyncStatus> read_sync_status(db::Connection& conn);

struct ExternalCalendarEvent {
  std::string id;
  std::string agenda_id;
  std::string uid;
  std::string summary;
  std::string dtstart;
  std::string dtend;
  bool all_day = false;
  std::string status;
  std::optional<std::string> agenda_name;
  std::optional<std::string> agenda_color;

  static constexpr auto describe() {
    return json::record<ExternalCalendarEvent>(
        "ExternalCalendarEvent", json::member("id", &ExternalCalendarEvent::id),
        json::member("agenda_id", &ExternalCalendarEvent::agenda_id), json::member("uid", &ExternalCalendarEvent::uid),
        json::member("summary", &ExternalCalendarEvent::summary),
        json::member("dtstart", &ExternalCalendarEvent::dtstart), json::member("dtend", &ExternalCalendarEvent::dtend),
        json::member("all_day", &ExternalCalendarEvent::all_day),
        json::member("status", &ExternalCalendarEvent::status),
        json::member("agenda_name", &ExternalCalendarEvent::agenda_name),
        json::member("agenda_color", &ExternalCalendarEvent::agenda_color));
  }
};

// A bound of a listed range: an RFC 3339 date-time ("T" or a blank between
// date and time), white space around it ignored; nullopt for anything else.
[[nodiscard]] std::optional<Instant> parse_range_bound(std::string_view text);

// The stored events whose span meets [from, to] (both inclusive), by start.
// `from` and `to` are RFC 3339 instants as the agenda sends them
// (parse_range_bound); a range whose bounds do not both read as instants
// holds no event (the command refuses such bounds before).
[[nodiscard]] db::SqlResult<std::vector<ExternalCalendarEvent>> list_external_events(db::Connection& conn,
                                                                                     std::string_view from,
                                                                                     std::string_view to);

struct CalendarConflictRow {
  std::int64_t session_id = 0;
  std::string session_date_start;
  std::int64_t session_duration_min = 0;
  std::string patient_display_name;
  std::string external_event_id;
  std::string external_event_summary;
  std::string external_event_dtstart;
  std::string external_event_dtend;
  std::optional<std::string> external_event_agenda_name;
  bool ignored = false;

  static constexpr auto describe() {
    using R = CalendarConflictRow;
    return json::record<R>("CalendarConflictRow", json::member("session_id", &R::session_id),
                           json::member("session_date_start", &R::session_date_start),
                           json::member("session_duration_min", &R::session_duration_min),
                           json::member("patient_display_name", &R::patient_display_name),
                           json::member("external_event_id", &R::external_event_id),
                           json::member("external_event_summary", &R::external_event_summary),
                           json::member("external_event_dtstart", &R::external_event_dtstart),
                           json::member("external_event_dtend", &R::external_event_dtend),
                           json::member("external_event_agenda_name", &R::external_event_agenda_name),
                           json::member("ignored", &R::ignored));
  }
};

// The conflicts whose mark equals `ignored`, of existing sessions of patients
// not deleted and of existing events, by session start then event start.
[[nodiscard]] db::SqlResult<std::vector<CalendarConflictRow>> list_calendar_conflicts(db::Connection& conn,
                                                                                      bool ignored);

// Sets the mark (and `updated_at` = `now`) of one pair; no row is no error.
[[nodiscard]] db::SqlResult<void> ignore_calendar_conflict(db::Connection& conn, std::int64_t session_id,
                                                           std::string_view external_event_id, bool ignored,
                                                           std::string_view now);

}  // namespace tolvarin::calendar_sync
