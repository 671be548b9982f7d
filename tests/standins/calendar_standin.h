#pragma once
// The calendar service of the account API, on the account stand-in's port
// (the same tokens, the same "/api" twin of every path):
//   GET    /calendar-sync/events?from=…&to=…   the events set by the test
//   POST   /calendar-sync/export/sessions       publishes the slots, answers
//                                               {"ical_token": "<feed token>"}
//   DELETE /calendar-sync/export/sessions       unpublishes them
//   GET    /calendar-sync/export/ical/<token>.ics  the feed (no bearer: the
//                                               token is the secret)
// The push is checked as the real service would not: a body that is not
// exactly {"sessions":[{uid,dtstart,dtend,status}…]} with opaque uids, UTC
// whole-second times and CONFIRMED/CANCELLED is refused with 422 and counted,
// so that a test sees any member that should never leave the computer.
//
// Controlled from outside through the account stand-in:
//   POST /__standin/control/calendar_events  {"events":[…]}  (the answer of GET)
//   POST /__standin/control/calendar_feed    {}  -> {"published":…, "sessions":[…],
//                                                    "token":…, "pushes":N,
//                                                    "deletes":N, "refused":N}
// Failures are scripted with the account stand-in's script (by path).
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "standins/account_standin.h"

namespace tolvarin::standins {

class CalendarStandin {
 public:
  // Attaches the calendar paths and controls to `account` (which must
  // outlive this object's use).
  explicit CalendarStandin(AccountStandin& account);

  // The array GET /calendar-sync/events answers (empty at first).
  void set_events(nlohmann::ordered_json events);
  // The published slots, the feed token and the counters (the control's answer).
  nlohmann::ordered_json feed() const;

 private:
  std::optional<Reply> route(const std::string& path, const RecordedRequest& request);
  Reply push(const RecordedRequest& request, const std::string& subject);
  Reply ical(const std::string& token) const;

  AccountStandin& account_;
  mutable std::mutex mutex_;
  nlohmann::ordered_json events_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json published_ = nlohmann::ordered_json();  // null: nothing published
  std::string token_;
  int pushes_ = 0;
  int deletes_ = 0;
  int refused_ = 0;
};

}  // namespace tolvarin::standins
