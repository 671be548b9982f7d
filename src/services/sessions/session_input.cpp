/*
 * Checks a session form's fields in two separate steps, neither of which touches the database. The
 * first refuses a blank start or an out-of-range duration; the second normalises the start,
 * matches four fields against their value sets and builds the record.
 */
#include "services/sessions/session_input.h"

#include "services/sessions/session.h"
#include "services/sessions/session_time.h"
#include "services/validation/validators.h"

namespace tolvarin::sessions {

CommandResult<void> check_date_and_duration(std::string_view date_start, std::int64_t duration_min) {
  // Only blankness is tested, so "   " is refused here while "abc" passes on to
  // normalize_session_date_start.
  if (validation::trim(date_start).empty()) {
    return std::unexpected(CommandError::validation("date_start", "date_start is required"));
  }
  // Both bounds are accepted: 15 and 300 pass, 14 and 301 do not.
  if (duration_min < 15 || duration_min > 300) {
    return std::unexpected(validation::from_input_rule_error(validation::InputRuleError::invalid_value(
        "doit être entre 15 et 300, reçu " + std::to_string(duration_min), "duration_min")));
  }
  return {};
}

CommandResult<CheckedSession> check_session_fields(const SessionFormFields& in) {
  CheckedSession out;
  auto start = normalize_session_date_start(in.date_start);
  if (!start) return std::unexpected(std::move(start.error()));
  auto modality = validation::validate_one_of(in.modality, kModalities, "modality");
  if (!modality) return std::unexpected(std::move(modality.error()));
  auto motive = validation::validate_one_of(in.motive, kMotives, "motive");
  if (!motive) return std::unexpected(std::move(motive.error()));
  auto status = validation::validate_one_of(in.status, kStatuses, "status");
  if (!status) return std::unexpected(std::move(status.error()));
  auto payment = validation::validate_one_of(in.payment_status, kPaymentStatuses, "payment_status");
  if (!payment) return std::unexpected(std::move(payment.error()));
  out.patient_id = in.patient_id;
  out.date_start = std::move(*start);
  // Copied without a range test, so check_date_and_duration must have passed first.
  out.duration_min = in.duration_min;
  out.modality = std::move(*modality);
  out.motive = std::move(*motive);
  out.status = std::move(*status);
  out.payment_status = std::move(*payment);
  // An absent tariff stays absent, and a given id is not looked up here.
  out.tariff_id = in.tariff_id;
  out.payment_method = in.payment_method;
  return out;
}

}  // namespace tolvarin::sessions
