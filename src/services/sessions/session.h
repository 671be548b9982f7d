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
#include "util/record.h"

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
  std::string payment_status{kPaymentStatusWhenNull};  // a NULL column reads as unpaid
  std::optional<std::int64_t> tariff_id;
  std::optional<double> tariff_amount;  // major units
  std::optional<std::int64_t> tariff_amount_minor;
  std::string currency;
  std::optional<std::string> payment_method;

  bool operator==(const Session&) const = default;

  // The thirteen members in this order, in JSON (absent values as null) and
  // by column name.
  static constexpr auto describe() {
    using S = Session;
    return json::record<S>("Session", json::member("id", &S::id), json::member("patient_id", &S::patient_id),
                           json::member("date_start", &S::date_start), json::member("duration_min", &S::duration_min),
                           json::member("modality", &S::modality), json::member("motive", &S::motive),
                           json::member("status", &S::status), json::defaulted("payment_status", &S::payment_status),
                           json::member("tariff_id", &S::tariff_id), json::member("tariff_amount", &S::tariff_amount),
                           json::member("tariff_amount_minor", &S::tariff_amount_minor),
                           json::member("currency", &S::currency), json::member("payment_method", &S::payment_method));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

// Maps the current row by column name: integers from integer cells only,
// `tariff_amount` from an integer or real cell, texts from text cells; NULL
// only where the member is optional.
[[nodiscard]] db::SqlResult<Session> read_session_row(const db::Row& row);

// "SELECT <the record's columns> FROM session WHERE id = ?1" on `conn`; no row is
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
  std::string payment_status{kPaymentStatusWhenNull};  // a NULL column reads as unpaid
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

  bool operator==(const SessionProfile&) const = default;

  // The 25 members in this order, in JSON and by column name.
  static constexpr auto describe() {
    using P = SessionProfile;
    return json::record<P>(
        "SessionProfile", json::member("id", &P::id), json::member("patient_id", &P::patient_id),
        json::member("patient_display_name", &P::patient_display_name), json::member("date_start", &P::date_start),
        json::member("duration_min", &P::duration_min), json::member("modality", &P::modality),
        json::member("motive", &P::motive), json::member("status", &P::status),
        json::defaulted("payment_status", &P::payment_status), json::member("billing_status", &P::billing_status),
        json::member("email_status", &P::email_status), json::member("email_sent_at", &P::email_sent_at),
        json::member("email_recipient", &P::email_recipient), json::member("invoice_number", &P::invoice_number),
        json::member("invoice_file_path", &P::invoice_file_path), json::member("tariff_id", &P::tariff_id),
        json::member("tariff_label", &P::tariff_label), json::member("tariff_amount", &P::tariff_amount),
        json::member("billed_amount", &P::billed_amount), json::member("tariff_amount_minor", &P::tariff_amount_minor),
        json::member("billed_amount_minor", &P::billed_amount_minor), json::member("currency", &P::currency),
        json::member("created_at", &P::created_at), json::member("updated_at", &P::updated_at),
        json::member("payment_method", &P::payment_method));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

[[nodiscard]] db::SqlResult<SessionProfile> read_session_profile_row(const db::Row& row);

}  // namespace tolvarin::sessions
