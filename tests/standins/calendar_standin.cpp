/*
 * Answers the calendar paths on the account server and remembers what was published. A push passes
 * the bearer check, then a strict check of its body, and only then replaces the published slots;
 * the feed request turns those slots into iCalendar text. The events a client reads are a separate
 * list, set through a control and never mixed with the published slots. One mutex guards both
 * lists, the feed token and the counters, because requests and controls both reach them.
 */
#include "standins/calendar_standin.h"

#include <regex>

namespace tolvarin::standins {
namespace {

using Json = nlohmann::ordered_json;

Reply calendar_json_reply(int status, const Json& body) { return Reply{.status = status, .body = body.dump()}; }

// Why the pushed body is not the anonymised list the export may send, or
// nothing when it is.
std::optional<std::string> refusal(const Json& body) {
  static const std::regex uid(R"(^tolvarin-session-[0-9]+$)");
  // Checks the shape only: "2025-03-01T09:30:00Z" passes, while fractions of a second or an offset
  // such as "+01:00" do not.
  static const std::regex utc(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$)");
  // Unparsable JSON arrives here as a discarded value, which is not an object and so is refused
  // too. An empty "sessions" array is accepted.
  if (!body.is_object() || body.size() != 1 || !body.contains("sessions") || !body["sessions"].is_array()) {
    return "the body must be exactly {\"sessions\": [...]}";
  }
  for (const Json& s : body["sessions"]) {
    // Exactly four members here, together with the four required names below, leave no room for an
    // extra one.
    if (!s.is_object() || s.size() != 4) return "a slot must have exactly uid, dtstart, dtend and status";
    for (const char* name : {"uid", "dtstart", "dtend", "status"}) {
      if (!s.contains(name) || !s[name].is_string()) return std::string("a slot lacks the text ") + name;
    }
    if (!std::regex_match(s["uid"].get<std::string>(), uid)) return "a uid is not opaque";
    if (!std::regex_match(s["dtstart"].get<std::string>(), utc) ||
        !std::regex_match(s["dtend"].get<std::string>(), utc)) {
      return "a time is not UTC in whole seconds";
    }
    const std::string status = s["status"].get<std::string>();
    if (status != "CONFIRMED" && status != "CANCELLED") return "a status is neither CONFIRMED nor CANCELLED";
  }
  return std::nullopt;
}

// Drops the separators to get the iCalendar form: "2025-03-01T09:30:00Z" becomes
// "20250301T093000Z".
std::string ics_time(const std::string& utc) {
  std::string out;
  for (char c : utc) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace

CalendarStandin::CalendarStandin(AccountStandin& account) : account_(account) {
  // The handlers keep `this`, so this object must stay alive and in place while the account server
  // answers requests.
  account_.add_route([this](const std::string& path, const RecordedRequest& r) { return route(path, r); });
  account_.server().control("calendar_events", [this](const Json& body) {
    // A control body without "events" empties the list.
    set_events(body.contains("events") ? body["events"] : Json::array());
    return Json::object();
  });
  account_.server().control("calendar_feed", [this](const Json&) { return feed(); });
}

void CalendarStandin::set_events(Json events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}

Json CalendarStandin::feed() const {
  std::lock_guard lock(mutex_);
  return Json{{"published", !published_.is_null()},
              {"sessions", published_.is_null() ? Json::array() : published_},
              {"token", token_},
              {"pushes", pushes_},
              {"deletes", deletes_},
              {"refused", refused_}};
}

std::optional<Reply> CalendarStandin::route(const std::string& path, const RecordedRequest& r) {
  static const std::string kFeed = "/calendar-sync/export/ical/";
  if (path.starts_with(kFeed) && path.ends_with(".ics") && r.method == "GET") {
    // The 4 is the length of ".ics", so ".../ical/feed-x.ics" yields the token "feed-x".
    return ical(path.substr(kFeed.size(), path.size() - kFeed.size() - 4));
  }
  // An empty result means the path does not belong to the calendar.
  if (path != "/calendar-sync/events" && path != "/calendar-sync/export/sessions") return std::nullopt;
  auto subject = account_.tokens().check(r);
  if (!subject) return calendar_json_reply(401, Json{{"detail", "unauthorized"}});
  if (path == "/calendar-sync/events") {
    if (r.method != "GET") return calendar_json_reply(405, Json{{"detail", "GET only"}});
    std::lock_guard lock(mutex_);
    return Reply{.status = 200, .body = events_.dump()};
  }
  // push() takes the mutex itself, so it must be called without holding it.
  if (r.method == "POST") return push(r, *subject);
  if (r.method == "DELETE") {
    std::lock_guard lock(mutex_);
    ++deletes_;
    // The token is kept: the feed answers 404 until the next push, which brings it back under the
    // same token.
    published_ = Json();
    return Reply{.status = 204, .body = std::string()};
  }
  return calendar_json_reply(405, Json{{"detail", "POST or DELETE"}});
}

Reply CalendarStandin::push(const RecordedRequest& r, const std::string& subject) {
  const Json body = Json::parse(r.body, nullptr, false);
  std::lock_guard lock(mutex_);
  // A refused push leaves the earlier slots and token untouched.
  if (auto why = refusal(body)) {
    ++refused_;
    return calendar_json_reply(422, Json{{"detail", *why}});
  }
  ++pushes_;
  published_ = body["sessions"];
  // Made once, on the first accepted push. Only the part of the subject before "@" is used, or all
  // of it when there is none.
  if (token_.empty()) token_ = "feed-" + subject.substr(0, subject.find('@')) + "-" + random_token().substr(0, 16);
  return calendar_json_reply(200, Json{{"ical_token", token_}, {"feed", "ok"}});
}

Reply CalendarStandin::ical(const std::string& token) const {
  std::lock_guard lock(mutex_);
  if (token_.empty() || token != token_ || published_.is_null()) {
    return Reply{.status = 404, .body = std::string("no such feed"), .content_type = "text/plain"};
  }
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//standin//calendar//EN\r\n";
  // The reads below rely on refusal() having checked that each slot has these texts.
  for (const Json& s : published_) {
    text += "BEGIN:VEVENT\r\nUID:" + s["uid"].get<std::string>() +
            "\r\nDTSTART:" + ics_time(s["dtstart"].get<std::string>()) +
            "\r\nDTEND:" + ics_time(s["dtend"].get<std::string>()) + "\r\nSTATUS:" + s["status"].get<std::string>() +
            "\r\nSUMMARY:Busy\r\nEND:VEVENT\r\n";
  }
  text += "END:VCALENDAR\r\n";
  return Reply{.status = 200, .body = std::move(text), .content_type = "text/calendar; charset=utf-8"};
}

}  // namespace tolvarin::standins
