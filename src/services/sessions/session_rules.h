#pragma once
// The practice's rules for a session about to be stored. The status rule
// runs in the command (it needs no database); the others run inside the
// blocking closure on the caller's connection, in the order the callers
// give, and only read. Refusal texts are fixed: the interface recognises
// them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "util/command_error.h"

namespace tolvarin::sessions {

// Status against time. start = the stored start's instant (its conversion
// error under `date_start`); end = start + duration (saturating); the session
// has ended when now >= end. Ended and "to_do": "[status] to_do status is only
// allowed for future sessions". Not ended and neither "to_do" nor
// "cancelled": "[status] future sessions must use to_do or cancelled status".
[[nodiscard]] CommandResult<void> validate_session_rules(std::string_view status, std::string_view date_start,
                                                         std::int64_t duration_min);

// "paid" without a tariff: "[tariff_id] a tariff is required to mark a
// session as paid".
[[nodiscard]] CommandResult<void> check_paid_has_tariff(std::string_view payment_status,
                                                        const std::optional<std::int64_t>& tariff_id);

// A patient's first session (counting every session of the patient but
// `exclude`, whatever its status) must be "new_patient": "[motive] first
// session must use motive new_patient".
[[nodiscard]] CommandResult<void> validate_first_session_motive(db::Connection& conn, std::int64_t patient_id,
                                                                std::string_view motive,
                                                                std::optional<std::int64_t> exclude);

// Without a tariff nothing to check. Unknown tariff: NotFound "tariff not
// found: <id>". Inactive: "[tariff_id] tariff must be active". A cancelled or
// no-show session needs a cancellation tariff ("[tariff_id] cancelled/no_show
// sessions require a cancellation tariff"); any other status refuses one
// ("[tariff_id] non-cancelled sessions cannot use a cancellation tariff").
[[nodiscard]] CommandResult<void> validate_session_tariff(db::Connection& conn,
                                                          const std::optional<std::int64_t>& tariff_id,
                                                          std::string_view status);

// Double booking: another session (any patient, not cancelled nor a no-show,
// not `exclude`) whose span overlaps [start, start + duration) on the wall
// clock: "[date_start] sessions.form.validation.overlap". Spans that only
// touch do not overlap; the status of the session checked does not matter.
[[nodiscard]] CommandResult<void> check_session_overlap(db::Connection& conn, std::string_view date_start,
                                                        std::int64_t duration_min, std::optional<std::int64_t> exclude);

// Absent or blank: none (stored NULL). Otherwise the trimmed text when it
// matches one of the configured methods (payment_methods.h), else the plain
// ValidationError "unknown payment method".
[[nodiscard]] CommandResult<std::optional<std::string>> validate_payment_method(
    db::Connection& conn, const std::optional<std::string>& payment_method);

// The amounts a new session copies from its tariff.
struct SessionAmounts {
  std::optional<double> tariff_amount;  // major units
  std::optional<std::int64_t> tariff_amount_minor;
  std::string currency = "EUR";
};
// Without a tariff: no amounts, "EUR". With one: its `amount_minor` and
// `currency` (NotFound "Resource not found" for a missing row, Database for a
// NULL), the currency known ("[currency] unknown currency code") and the
// amount within the currency's upper bound (French text for
// `tariff_amount`).
[[nodiscard]] CommandResult<SessionAmounts> resolve_session_amounts(db::Connection& conn,
                                                                    const std::optional<std::int64_t>& tariff_id);

struct StartAndDuration {
  std::string date_start;
  std::int64_t duration_min = 0;
};
// "SELECT date_start, duration_min FROM session WHERE id = ?1".
[[nodiscard]] CommandResult<StartAndDuration> read_session_start_duration(db::Connection& conn, std::int64_t id);

}  // namespace tolvarin::sessions
