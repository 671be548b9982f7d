#pragma once
// The session record as the session commands return it (thirteen columns of
// one `session` row), the wider profile of one session, and the value sets
// that every session rule compares against (byte for byte, lower case).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "util/json.h"

namespace tolvarin::sessions {

inline constexpr std::array<std::string_view, 4> kStatuses{"to_do", "completed", "cancelled", "no_show"};
inline constexpr std::array<std::string_view, 2> kModalities{"in_person", "remote"};
inline constexpr std::array<std::string_view, 2> kMotives{"new_patient", "follow_up"};
inline constexpr std::array<std::string_view, 2> kPaymentStatuses{"unpaid", "paid"};
// Rows written by older versions may hold no payment status: they read as
// unpaid, as the "unpaid" list filter and the tariff re-pricing count them.
inline constexpr std::string_view kPaymentStatusWhenNull = "unpaid";

struct Session {
  std::int64_t id = 0;
  std::int64_t patient_id = 0;
  std::string date_start;  // stored local form "%Y-%m-%dT%Hh%M"
  std::int64_t duration_min = 0;
  std::string modality;
  std::string motive;
  std::string status;
  std::string payment_status;
  std::optional<std::int64_t> tariff_id;
  std::optional<double> tariff_amount;  // major units
  std::optional<std::int64_t> tariff_amount_minor;
  std::string currency;
  std::optional<std::string> payment_method;

  // The thirteen members in the order above; absent values as null.
  json::Json to_json() const;
  bool operator==(const Session&) const = default;
};

// The columns of the record, in its order.
inline constexpr std::string_view kSessionColumns =
    "id, patient_id, date_start, duration_min, modality, motive, status, payment_status, tariff_id, "
    "tariff_amount, tariff_amount_minor, currency, payment_method";

// Maps the current row by column name: integers from integer cells only,
// `tariff_amount` from an integer or real cell, texts from text cells; NULL
// only where the member is optional.
[[nodiscard]] db::SqlResult<Session> read_session_row(const db::Row& row);

// "SELECT <kSessionColumns> FROM session WHERE id = ?1" on `conn`; no row is
// the NoRow error.
[[nodiscard]] db::SqlResult<Session> read_session(db::Connection& conn, std::int64_t id);

// The session's profile screen: the record's fields with the patient's
// display name, billing, invoice and e-mail state, tariff label and billed
// amounts.
struct SessionProfile {
  std::int64_t id = 0;
  std::int64_t patient_id = 0;
  std::string patient_display_name;
  std::string date_start;
  std::int64_t duration_min = 0;
  std::string modality;
  std::string motive;
  std::string status;
  std::string payment_status;
  std::optional<std::string> billing_status;
  std::optional<std::string> email_status;
  std::optional<std::string> email_sent_at;
  std::optional<std::string> email_recipient;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_file_path;
  std::optional<std::int64_t> tariff_id;
  std::optional<std::string> tariff_label;
  std::optional<double> tariff_amount;
  std::optional<double> billed_amount;
  std::optional<std::int64_t> tariff_amount_minor;
  std::optional<std::int64_t> billed_amount_minor;
  std::string currency;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> payment_method;

  // The 25 members in the order above.
  json::Json to_json() const;
  bool operator==(const SessionProfile&) const = default;
};

[[nodiscard]] db::SqlResult<SessionProfile> read_session_profile_row(const db::Row& row);

}  // namespace tolvarin::sessions
