#pragma once
// The calendar export: the sessions of a window around the present published
// as anonymised slots (an opaque id, start, end, confirmed or cancelled — no
// patient, motive, tariff or note) to the private feed the account service
// keeps, and the settings that switch it on and off.
//
// Every push and every switch goes through one lock, so a switch-off never
// overtakes a push in flight (the feed would be republished after its
// deletion) and a push that waited behind a switch-off finds the export off.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "database/handle.h"
#include "database/sqlite.h"
#include "services/auth_http/api_client.h"
#include "services/calendar_sync/client.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::calendar_export {

using calendar_sync::CalendarError;
using calendar_sync::CalendarResult;

inline constexpr std::string_view kEnabledKey = "calendar_export_enabled";
inline constexpr std::string_view kTokenKey = "calendar_export_ical_token";
inline constexpr std::string_view kUidPrefix = "tolvarin-session-";
inline constexpr std::string_view kExportPath = "/calendar-sync/export/sessions";

struct ExportSessionEntry {
  std::string uid;
  std::string dtstart;
  std::string dtend;
  std::string status;  // "CONFIRMED" or "CANCELLED"

  bool operator==(const ExportSessionEntry&) const = default;
  static constexpr auto describe() {
    return json::record<ExportSessionEntry>("ExportSessionEntry", json::member("uid", &ExportSessionEntry::uid),
                                            json::member("dtstart", &ExportSessionEntry::dtstart),
                                            json::member("dtend", &ExportSessionEntry::dtend),
                                            json::member("status", &ExportSessionEntry::status));
  }
};

struct ExportSessionsRequest {
  std::vector<ExportSessionEntry> sessions;
  static constexpr auto describe() {
    return json::record<ExportSessionsRequest>("ExportSessionsRequest",
                                               json::member("sessions", &ExportSessionsRequest::sessions));
  }
};

struct ExportSessionsResponse {
  std::string ical_token;
  static constexpr auto describe() {
    return json::record<ExportSessionsResponse>("ExportSessionsResponse",
                                                json::member("ical_token", &ExportSessionsResponse::ical_token));
  }
};

struct CalendarExportStatus {
  bool enabled = false;
  std::optional<std::string> ical_url;

  bool operator==(const CalendarExportStatus&) const = default;
  static constexpr auto describe() {
    return json::record<CalendarExportStatus>("CalendarExportStatus",
                                              json::member("enabled", &CalendarExportStatus::enabled),
                                              json::member("ical_url", &CalendarExportStatus::ical_url));
  }
};

// True only when the stored value is exactly "true".
[[nodiscard]] db::SqlResult<bool> read_calendar_export_enabled(db::Connection& conn);
[[nodiscard]] db::SqlResult<std::optional<std::string>> read_calendar_export_token(db::Connection& conn);

// The sessions starting between `now` − 7 days and `now` + 90 days (as
// instants: their local wall-clock starts read in the local zone), each as
// an anonymised slot; sessions whose start does not read or falls in a clock
// change are left out. The error is the database's text, or "the end of
// session <id> cannot be represented" when a duration puts an end outside
// the years 0000 to 9999: then nothing of the list is sent.
[[nodiscard]] std::expected<std::vector<ExportSessionEntry>, std::string> collect_export_sessions(
    db::Connection& conn, util::SystemTime now);

// <base>/calendar-sync/export/ical/<token>.ics (the token as stored).
[[nodiscard]] std::string calendar_export_feed_url(std::string_view api_base, std::string_view token);

// The settings' view: on or off, and the feed address when on with a token.
[[nodiscard]] CommandResult<CalendarExportStatus> calendar_export_status(db::Connection& conn,
                                                                         std::string_view api_base);

// What a push needs.
struct ExportContext {
  db::PoolHandle db;
  std::shared_ptr<const auth_http::AuthHttpClient> client;
  std::string api_base;
};

// Collects, POSTs the list and stores the returned token; the token, or the
// export error. Does not look at the setting (callers hold the lock below).
[[nodiscard]] CalendarResult<std::string> push_calendar_export(const ExportContext& context);

// DELETE <base>/calendar-sync/export/sessions. A 404 (nothing published)
// counts as done.
[[nodiscard]] CalendarResult<void> delete_exported_sessions(const ExportContext& context);

// ---- the serialised operations (the one lock)

// A push while the export is on; nothing (no request) while it is off. The
// token when it pushed.
[[nodiscard]] CalendarResult<std::optional<std::string>> push_if_enabled(const ExportContext& context);

// Switching on: a push first, then the setting "true"; the new status.
[[nodiscard]] CommandResult<CalendarExportStatus> enable_calendar_export(const ExportContext& context);

// Switching off: the service must confirm the deletion first; only then the
// setting "false" and the token removed. A refused deletion leaves the export
// on (the feed still publishes) and fails with the service error's text, so
// the practitioner can retry.
[[nodiscard]] CommandResult<CalendarExportStatus> disable_calendar_export(const ExportContext& context);

// The worker's half of a pass: push_if_enabled with its log events
// ("periodic export push completed" / "periodic export push failed").
void periodic_export_push(const ExportContext& context, std::stop_token stop = {});

}  // namespace tolvarin::calendar_export
