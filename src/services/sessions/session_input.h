#pragma once
// What the session form sends (for a new session and for a change), and the
// field checks that run in the command before any database work.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::sessions {

// Members in any order, unknown ones ignored; all required but `tariff_id`
// and `payment_method` (missing or null = absent).
struct SessionFormFields {
  std::int64_t patient_id = 0;
  std::string date_start;
  std::int64_t duration_min = 0;
  std::string modality;
  std::string motive;
  std::string status;
  std::string payment_status;
  std::optional<std::int64_t> tariff_id;
  std::optional<std::string> payment_method;

  bool operator==(const SessionFormFields&) const = default;
};

// The form's members as a record named `name`, after `leading` ones.
template <class R, class... Leading>
constexpr auto session_form(std::string_view name, Leading... leading) {
  using F = SessionFormFields;
  return json::record<R>(name, leading..., json::member("patient_id", &F::patient_id),
                         json::member("date_start", &F::date_start), json::member("duration_min", &F::duration_min),
                         json::member("modality", &F::modality), json::member("motive", &F::motive),
                         json::member("status", &F::status), json::member("payment_status", &F::payment_status),
                         json::member("tariff_id", &F::tariff_id), json::member("payment_method", &F::payment_method));
}

struct CreateSessionInput : SessionFormFields {
  static constexpr auto describe() { return session_form<CreateSessionInput>("CreateSessionInput"); }
};

// `id` (required) before the members of CreateSessionInput.
struct UpdateSessionInput : SessionFormFields {
  std::int64_t id = 0;
  static constexpr auto describe() {
    return session_form<UpdateSessionInput>("UpdateSessionInput", json::member("id", &UpdateSessionInput::id));
  }
};

// The checks that answer even while the database is locked, in this order:
// a blank `date_start` ("[date_start] date_start is required", logged), then
// `duration_min` outside 15..300 ("valeur invalide pour duration_min : doit
// être entre 15 et 300, reçu <value>", no log).
[[nodiscard]] CommandResult<void> check_date_and_duration(std::string_view date_start, std::int64_t duration_min);

// The form's values as the rules use and the commands store them: the start
// normalised (session_time.h), the four value-set members trimmed. The
// payment method is passed through as sent (its rule needs the database).
struct CheckedSession {
  std::int64_t patient_id = 0;
  std::string date_start;
  std::int64_t duration_min = 0;
  std::string modality;
  std::string motive;
  std::string status;
  std::string payment_status;
  std::optional<std::int64_t> tariff_id;
  std::optional<std::string> payment_method;
};

// After the guard: the start's normal form, then the value sets of
// `modality`, `motive`, `status` and `payment_status` in this order ("<field>
// is invalid", no log). The first refusal is the answer.
[[nodiscard]] CommandResult<CheckedSession> check_session_fields(const SessionFormFields& in);

}  // namespace tolvarin::sessions
