#pragma once
// The histories kept beside sessions: the update history (written here, by
// the single update and the two bulk changes), the e-mail history (written by
// e-mail sending, read here), and a patient's sessions newest first with
// their note extracts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::sessions {

// One row of `session_update_event` with both dates `timestamp` (the text the
// same operation wrote into the session's `updated_at`). Runs on the
// caller's connection, inside whatever transaction it holds. A failure is
// Database with the database's text (an id naming no session fails the
// foreign key).
[[nodiscard]] CommandResult<void> record_session_update(db::Connection& conn, std::int64_t session_id,
                                                        std::string_view timestamp);

struct SessionUpdateEvent {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::string updated_at;

  bool operator==(const SessionUpdateEvent&) const = default;
  static constexpr auto describe() {
    using E = SessionUpdateEvent;
    return json::record<E>("SessionUpdateEvent", json::member("id", &E::id), json::member("session_id", &E::session_id),
                           json::member("updated_at", &E::updated_at));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

struct EmailDeliveryEvent {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::optional<std::string> job_id;
  std::string delivery_status;
  std::optional<std::string> recipient;
  std::optional<std::string> error_message;
  std::string sent_at;
  std::uint64_t delivery_group_size = 0;  // a stored negative value reads as 0

  bool operator==(const EmailDeliveryEvent&) const = default;
  static constexpr auto describe() {
    using E = EmailDeliveryEvent;
    return json::record<E>("EmailDeliveryEvent", json::member("id", &E::id), json::member("session_id", &E::session_id),
                           json::member("job_id", &E::job_id), json::member("delivery_status", &E::delivery_status),
                           json::member("recipient", &E::recipient), json::member("error_message", &E::error_message),
                           json::member("sent_at", &E::sent_at),
                           json::member("delivery_group_size", &E::delivery_group_size));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

// Newest first by the time read as an SQL date-time (whole seconds, UTC),
// then by row id descending; texts that do not read come last. An unknown
// session has an empty history.
[[nodiscard]] CommandResult<std::vector<SessionUpdateEvent>> session_update_timeline(db::Connection& conn,
                                                                                     std::int64_t session_id);
[[nodiscard]] CommandResult<std::vector<EmailDeliveryEvent>> session_email_timeline(db::Connection& conn,
                                                                                    std::int64_t session_id);

struct PatientSessionTimelineEntry {
  std::int64_t session_id = 0;
  std::string date_start;
  std::string session_type;  // "new_patient" or "follow_up"
  std::optional<std::string> status;
  std::optional<std::string> note_snippet;
  std::optional<std::string> note_full;
  std::string modality;
  std::string payment_status;
  std::int64_t duration_min = 0;

  bool operator==(const PatientSessionTimelineEntry&) const = default;
  static constexpr auto describe() {
    using E = PatientSessionTimelineEntry;
    return json::record<E>("PatientSessionTimelineEntry", json::member("session_id", &E::session_id),
                           json::member("date_start", &E::date_start), json::member("session_type", &E::session_type),
                           json::member("status", &E::status), json::member("note_snippet", &E::note_snippet),
                           json::member("note_full", &E::note_full), json::member("modality", &E::modality),
                           json::member("payment_status", &E::payment_status),
                           json::member("duration_min", &E::duration_min));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

// "new_patient" for exactly that motive, "follow_up" for anything else.
[[nodiscard]] std::string_view session_type_of_motive(const std::optional<std::string>& motive);
// The trimmed note, cut after 160 Unicode scalar values with "…" appended;
// none for no note or a blank one.
[[nodiscard]] std::optional<std::string> note_snippet(const std::optional<std::string>& note);

// Every session of the live patient `patient_id`, by start descending (no
// promised order between equal starts), with its note when the note table
// exists. NotFound "patient not found: <id>" for an unknown or deleted
// patient.
[[nodiscard]] CommandResult<std::vector<PatientSessionTimelineEntry>> patient_session_timeline(db::Connection& conn,
                                                                                               std::int64_t patient_id);

}  // namespace tolvarin::sessions
