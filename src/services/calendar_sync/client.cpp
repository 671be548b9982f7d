/*
 * Fetches the external events of a time window through the authenticated client and turns each
 * failure on the way into a CalendarError. A fetch builds the address, sends the request, checks
 * the status, reads the body as text and decodes it, and it stops at the first step that fails.
 * Nothing is stored here: the caller gets either the whole list or one error.
 */
#include "services/calendar_sync/client.h"

#include "util/url.h"

namespace tolvarin::calendar_sync {

CalendarError CalendarError::from_auth(Side s, const auth_http::AuthHttpError& e) {
  using K = auth_http::AuthHttpError::Kind;
  switch (e.kind) {
    case K::Network:
      return network(s, e.text);
    case K::Unauthorized:
      return unauthorized(s);
    case K::Status:
      return http(s, "status " + std::to_string(e.status) + " on " + e.address);
    case K::Decode:
      return http(s, e.text);
  }
  // Reached only when kind holds a value outside the four cases; without it the function could end
  // without returning a value.
  return network(s, e.text);
}

std::string CalendarError::display() const {
  switch (kind) {
    case Kind::Network:
      return "network error: " + text;
    case Kind::Http:
      return "http error: " + text;
    case Kind::Unauthorized:
      return side == Side::Sync ? "unauthorized — no auth token or token rejected by API" : "unauthorized";
    case Kind::Database:
      return "database error: " + text;
  }
  return text;
}

std::string service_address(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

CalendarResult<std::vector<ApiCalendarEvent>> fetch_calendar_events(const auth_http::AuthHttpClient& client,
                                                                    std::string_view api_base,
                                                                    std::string_view window_from,
                                                                    std::string_view window_to) {
  constexpr auto kSide = CalendarError::Side::Sync;
  const std::string address = service_address(api_base, "/calendar-sync/events");
  // The query goes into url only, so the status error below names the address without the window.
  const std::string url =
      address + "?" + util::form_body({{"from", std::string(window_from)}, {"to", std::string(window_to)}});
  // The client takes a function that builds the request, not a finished one; url is captured by
  // reference and must live until send returns.
  auto answer = client.send([&] { return util::HttpRequest{.method = "GET", .url = url}; });
  if (!answer) return std::unexpected(CalendarError::from_auth(kSide, answer.error()));
  // Only 200 to 299 goes on to decoding, so a 304 or a 404 ends here before its body is read.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(CalendarError::http(kSide, "status " + std::to_string(answer->status) + " on " + address));
  }
  auto body = answer->text();
  if (!body) return std::unexpected(CalendarError::http(kSide, std::move(body.error())));
  auto events = auth_http::decode_body<std::vector<ApiCalendarEvent>>(*body);
  if (!events) return std::unexpected(CalendarError::http(kSide, std::move(events.error())));
  return std::move(*events);
}

}  // namespace tolvarin::calendar_sync
