#pragma once
// The calendar service of the account API: the events of the practitioner's
// external calendars for a window, read through the one authenticated road
// (token, headers, one renewal after a refusal), and the error kinds of the
// synchronisation and of the export of sessions to the calendar feed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/auth_http/api_client.h"
#include "services/auth_http/types.h"
#include "util/record.h"

namespace tolvarin::calendar_sync {

struct ApiAgenda {
  std::optional<std::string> name;
  std::optional<std::string> color;

  bool operator==(const ApiAgenda&) const = default;
  static constexpr auto describe() {
    return json::record<ApiAgenda>("ApiAgenda", json::member("name", &ApiAgenda::name),
                                   json::member("color", &ApiAgenda::color));
  }
};

// One event as the service sends it; the times are kept as sent.
struct ApiCalendarEvent {
  std::string id;
  std::string agenda_id;
  std::string uid;
  std::string summary;
  std::string dtstart;
  std::string dtend;
  bool all_day = false;
  std::optional<std::string> status;
  std::optional<std::int64_t> sequence;
  std::optional<ApiAgenda> agenda;

  bool operator==(const ApiCalendarEvent&) const = default;
  static constexpr auto describe() {
    return json::record<ApiCalendarEvent>(
        "ApiCalendarEvent", json::member("id", &ApiCalendarEvent::id),
        json::member("agenda_id", &ApiCalendarEvent::agenda_id), json::member("uid", &ApiCalendarEvent::uid),
        json::member("summary", &ApiCalendarEvent::summary), json::member("dtstart", &ApiCalendarEvent::dtstart),
        json::member("dtend", &ApiCalendarEvent::dtend), json::member("all_day", &ApiCalendarEvent::all_day),
        json::member("status", &ApiCalendarEvent::status), json::member("sequence", &ApiCalendarEvent::sequence),
        json::member("agenda", &ApiCalendarEvent::agenda));
  }
};

// The error of the synchronisation (Sync) or of the export (Export): the two
// differ only in how Unauthorized reads.
struct CalendarError {
  enum class Side : std::uint8_t { Sync, Export };
  enum class Kind : std::uint8_t { Network, Http, Unauthorized, Database };
  Side side = Side::Sync;
  Kind kind = Kind::Network;
  std::string text;

  static CalendarError network(Side s, std::string t) { return {s, Kind::Network, std::move(t)}; }
  static CalendarError http(Side s, std::string t) { return {s, Kind::Http, std::move(t)}; }
  static CalendarError unauthorized(Side s) { return {s, Kind::Unauthorized, {}}; }
  static CalendarError database(Side s, std::string t) { return {s, Kind::Database, std::move(t)}; }
  // Network -> Network, Unauthorized -> Unauthorized, Status -> Http "status S
  // on A", Decode -> Http with its text.
  static CalendarError from_auth(Side s, const auth_http::AuthHttpError& e);

  // "network error: …", "http error: …", "database error: …", and
  // "unauthorized — no auth token or token rejected by API" (sync) or
  // "unauthorized" (export).
  std::string display() const;
  bool operator==(const CalendarError&) const = default;
};

template <class T>
using CalendarResult = std::expected<T, CalendarError>;

// `base` without any trailing "/" followed by `path`.
[[nodiscard]] std::string service_address(std::string_view base, std::string_view path);

// GET <base>/calendar-sync/events?from=…&to=… (form-encoded, so ":" goes out
// as %3A); the whole answer is refused for one bad event.
[[nodiscard]] CalendarResult<std::vector<ApiCalendarEvent>> fetch_calendar_events(
    const auth_http::AuthHttpClient& client, std::string_view api_base, std::string_view window_from,
    std::string_view window_to);

}  // namespace tolvarin::calendar_sync
