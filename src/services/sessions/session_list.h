#pragma once
// The session list behind the session screens, the agenda and a patient's
// page: optional filters, a sort choice and a page, answered with one page
// of rows and the number of all matches. Filtering, counting, sorting and
// paging all happen in SQL; nothing larger than a page is built.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/sqlite.h"
#include "services/sessions/session.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::sessions {

// All members optional (missing or null = absent); unknown members ignored.
struct SessionListQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_order;
  std::optional<std::string> modality;
  std::optional<std::string> status;
  std::optional<std::string> payment_status;
  std::optional<std::string> billing_status;
  std::optional<std::string> email_status;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> search;
  std::optional<std::string> has_mutuelle;
  std::optional<bool> has_remaining_mutuelle_slots;
  std::optional<std::int64_t> patient_id;

  static constexpr auto describe() {
    using Q = SessionListQuery;
    return json::record<Q>("SessionListQuery", json::member("page", &Q::page), json::member("page_size", &Q::page_size),
                           json::member("sort_by", &Q::sort_by), json::member("sort_order", &Q::sort_order),
                           json::member("modality", &Q::modality), json::member("status", &Q::status),
                           json::member("payment_status", &Q::payment_status),
                           json::member("billing_status", &Q::billing_status),
                           json::member("email_status", &Q::email_status), json::member("date_from", &Q::date_from),
                           json::member("date_to", &Q::date_to), json::member("search", &Q::search),
                           json::member("has_mutuelle", &Q::has_mutuelle),
                           json::member("has_remaining_mutuelle_slots", &Q::has_remaining_mutuelle_slots),
                           json::member("patient_id", &Q::patient_id));
  }
};

struct SessionListItem {
  std::int64_t session_id = 0;
  std::int64_t patient_id = 0;
  std::string patient_display_name;
  std::string patient_first_name;
  std::string patient_last_name;
  std::string date_start;
  std::int64_t duration_min = 0;
  std::string motive;
  std::string modality;
  std::string status;
  std::string payment_status{kPaymentStatusWhenNull};  // a NULL column reads as unpaid
  std::optional<std::string> billing_status;
  std::optional<std::string> email_status;
  std::optional<std::string> email_sent_at;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_file_path;
  std::optional<std::int64_t> tariff_id;
  std::optional<std::string> tariff_label;
  std::optional<double> tariff_amount;
  std::optional<std::int64_t> tariff_amount_minor;
  std::optional<std::int64_t> billed_amount_minor;
  std::string currency;
  std::optional<std::string> payment_method;

  bool operator==(const SessionListItem&) const = default;

  // The 23 members in this order, in JSON and by column name.
  static constexpr auto describe() {
    using I = SessionListItem;
    return json::record<I>(
        "SessionListItem", json::member("session_id", &I::session_id), json::member("patient_id", &I::patient_id),
        json::member("patient_display_name", &I::patient_display_name),
        json::member("patient_first_name", &I::patient_first_name),
        json::member("patient_last_name", &I::patient_last_name), json::member("date_start", &I::date_start),
        json::member("duration_min", &I::duration_min), json::member("motive", &I::motive),
        json::member("modality", &I::modality), json::member("status", &I::status),
        json::defaulted("payment_status", &I::payment_status), json::member("billing_status", &I::billing_status),
        json::member("email_status", &I::email_status), json::member("email_sent_at", &I::email_sent_at),
        json::member("invoice_number", &I::invoice_number), json::member("invoice_file_path", &I::invoice_file_path),
        json::member("tariff_id", &I::tariff_id), json::member("tariff_label", &I::tariff_label),
        json::member("tariff_amount", &I::tariff_amount), json::member("tariff_amount_minor", &I::tariff_amount_minor),
        json::member("billed_amount_minor", &I::billed_amount_minor), json::member("currency", &I::currency),
        json::member("payment_method", &I::payment_method));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

struct SessionListResponse {
  std::vector<SessionListItem> items;
  std::uint64_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 50;

  static constexpr auto describe() {
    using R = SessionListResponse;
    return json::record<R>("SessionListResponse", json::member("items", &R::items), json::member("total", &R::total),
                           json::member("page", &R::page), json::member("page_size", &R::page_size));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

// The WHERE text of a session query with its bound values, written against
// the aliases `s` (session), `p` (patient) and `s2` (session, in subqueries).
// Each filter appends at most one condition; none removes anything.
class SessionQueryBuilder {
 public:
  using Value = std::variant<std::int64_t, std::string>;

  // What a condition reads: the session row (and maybe its patient), or its
  // patient alone. A patient condition can be worked out once per patient
  // instead of once per session, and apart from the session conditions.
  enum class Side : std::uint8_t { Session, Patient };

  SessionQueryBuilder& where(std::string condition, std::vector<Value> values = {}, Side side = Side::Session);
  // Accepts only the listed sort keys (s.status, s.modality, p.last_name,
  // s.date_start, p.first_name, s.payment_status, s.billing_status and the
  // patient-name key) and "ASC" / "DESC"; anything else is a programming
  // error reported by order_text(). A second call replaces the order.
  SessionQueryBuilder& order_by(std::string_view key, std::string_view direction);
  SessionQueryBuilder& limit(std::uint64_t n);
  SessionQueryBuilder& offset(std::uint64_t n);

  // "" or "WHERE " and the conditions joined by " AND " in the order added.
  [[nodiscard]] std::string where_text() const;
  // "" without an order; "ORDER BY k1 DIR, k2 DIR" otherwise; the text of the
  // programming error for a refused key or direction.
  [[nodiscard]] std::expected<std::string, std::string> order_text() const;
  const std::vector<Value>& values() const { return values_; }

  // The conditions of one side joined by " AND " ("" without any), with
  // their values in order.
  struct Conditions {
    std::string text;
    std::vector<Value> values;
  };
  [[nodiscard]] Conditions conditions(Side side) const;
  std::optional<std::uint64_t> limit_value() const { return limit_; }
  std::optional<std::uint64_t> offset_value() const { return offset_; }

 private:
  struct Condition {
    std::string text;
    std::vector<Value> values;
    Side side;
  };
  std::vector<Condition> conditions_;
  std::vector<Value> values_;  // every condition's, in order
  std::optional<std::string> order_key_;
  std::string order_direction_;
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> offset_;
};

// The patient-name sort key.
inline constexpr std::string_view kPatientNameKey = "LOWER(p.last_name), LOWER(p.first_name)";

// The sort key (kPatientNameKey for exactly "patient", else s.date_start) and
// the direction ("ASC" for exactly "asc", else "DESC").
struct SessionListOrder {
  std::string_view key;
  std::string_view direction;
};
[[nodiscard]] SessionListOrder session_list_order(const std::optional<std::string>& sort_by,
                                                  const std::optional<std::string>& sort_order);

// The name search: the trimmed text in search normal form, backslashes
// doubled, then "%" and "_" escaped, between two "%"; matched against
// "first last" and "last first" (never the preferred first name).
SessionQueryBuilder& escape_like(SessionQueryBuilder& builder, const std::optional<std::string>& search);

// Page 1 when absent or 0; page size 50 when absent, then within 1..100.
struct EffectivePage {
  std::uint32_t page;
  std::uint32_t page_size;
};
[[nodiscard]] EffectivePage effective_page(const SessionListQuery& q);

// The builder of a query with its filters in their fixed order, its order
// and its page. `current_year` is the UTC year the mutuelle allowance counts.
[[nodiscard]] SessionQueryBuilder build_session_query(const SessionListQuery& q, int current_year);

// Counts and reads one page on the caller's connection, both from one state
// of the database (so the total always agrees with the page).
[[nodiscard]] CommandResult<SessionListResponse> list_sessions(db::Connection& conn, const SessionListQuery& q);

// The answer of list_sessions as its JSON text, the page's rows written
// straight from the statement: the text json::write_text gives for the
// response list_sessions returns (the same rows, the same errors), without
// building its records.
[[nodiscard]] CommandResult<json::WrittenAhead<SessionListResponse>> write_session_list(db::Connection& conn,
                                                                                        const SessionListQuery& q);

}  // namespace tolvarin::sessions
