#include "services/sessions/session_list.h"

#include <array>

#include "database/record_row.h"
#include "services/sessions/db_support.h"
#include "services/sessions/session.h"
#include "services/sessions/session_time.h"
#include "services/validation/validators.h"
#include "util/clock.h"
#include "util/search_text.h"
#include "util/time_format.h"

namespace tolvarin::sessions {
namespace {

using detail::sql_error;

constexpr std::array<std::string_view, 8> kSortKeys{"s.status",         "s.modality",   "p.last_name",
                                                    "s.date_start",     "p.first_name", "s.payment_status",
                                                    "s.billing_status", kPatientNameKey};

// The count needs no tariff: the left join on its primary key changes no
// number, and leaving it out lets the count be read from indexes alone.
constexpr std::string_view kCountFrom = "FROM session s INNER JOIN patient p ON p.id = s.patient_id ";

constexpr std::string_view kFrom =
    "FROM session s INNER JOIN patient p ON p.id = s.patient_id LEFT JOIN tariff t ON t.id = s.tariff_id ";

constexpr std::string_view kItemColumns =
    "SELECT s.id AS session_id, s.patient_id, "
    "(COALESCE(p.preferred_first_name, p.first_name) || ' ' || p.last_name) AS patient_display_name, "
    "COALESCE(p.preferred_first_name, p.first_name) AS patient_first_name, p.last_name AS patient_last_name, "
    "s.date_start, s.duration_min, s.motive, s.modality, s.status, s.payment_status, s.billing_status, "
    "s.email_status, s.email_sent_at, s.invoice_number, s.invoice_file_path, s.tariff_id, t.label AS tariff_label, "
    "s.tariff_amount, s.tariff_amount_minor, s.billed_amount_minor, s.currency, s.payment_method ";

db::SqlResult<void> bind_values(db::Statement& st, const std::vector<SessionQueryBuilder::Value>& values) {
  int index = 0;
  for (const auto& v : values) {
    ++index;
    auto b = std::holds_alternative<std::int64_t>(v) ? st.bind_at(index, std::get<std::int64_t>(v))
                                                     : st.bind_at(index, std::get<std::string>(v));
    if (!b) return b;
  }
  return {};
}

// A date bound in the stored form, so that it compares with the stored
// starts as time. Text order alone put every start from hh:00 of the last
// hour after an upper bound "…T23:59:59.999Z" ('h' sorts after ':'), so
// late-evening sessions of the last day went missing. A bound in no known
// form is compared as sent.
std::string date_bound(const std::string& text, BoundSide side) {
  return session_list_bound(text, side).value_or(text);
}

}  // namespace

SessionQueryBuilder& SessionQueryBuilder::where(std::string condition, std::vector<Value> values) {
  conditions_.push_back(std::move(condition));
  for (auto& v : values) values_.push_back(std::move(v));
  return *this;
}

SessionQueryBuilder& SessionQueryBuilder::order_by(std::string_view key, std::string_view direction) {
  order_key_ = std::string(key);
  order_direction_ = std::string(direction);
  return *this;
}

SessionQueryBuilder& SessionQueryBuilder::limit(std::uint64_t n) {
  limit_ = n;
  return *this;
}

SessionQueryBuilder& SessionQueryBuilder::offset(std::uint64_t n) {
  offset_ = n;
  return *this;
}

std::string SessionQueryBuilder::where_text() const {
  if (conditions_.empty()) return {};
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conditions_[i];
  }
  return out;
}

std::expected<std::string, std::string> SessionQueryBuilder::order_text() const {
  if (!order_key_) return std::string();
  bool known = false;
  for (std::string_view k : kSortKeys) known = known || k == *order_key_;
  if (!known) return std::unexpected("SessionQueryBuilder::order_by: invalid column '" + *order_key_ + "'");
  if (order_direction_ != "ASC" && order_direction_ != "DESC") {
    return std::unexpected("SessionQueryBuilder::order_by: invalid direction '" + order_direction_ + "'");
  }
  // Each part of the key takes the direction.
  std::string out = "ORDER BY ";
  std::string_view key = *order_key_;
  for (bool first = true; !key.empty(); first = false) {
    const std::size_t comma = key.find(", ");
    if (!first) out += ", ";
    out += key.substr(0, comma);
    out += ' ';
    out += order_direction_;
    key = comma == std::string_view::npos ? std::string_view() : key.substr(comma + 2);
  }
  return out;
}

SessionListOrder session_list_order(const std::optional<std::string>& sort_by,
                                    const std::optional<std::string>& sort_order) {
  return {sort_by == "patient" ? kPatientNameKey : std::string_view("s.date_start"),
          sort_order == "asc" ? std::string_view("ASC") : std::string_view("DESC")};
}

SessionQueryBuilder& escape_like(SessionQueryBuilder& builder, const std::optional<std::string>& search) {
  if (!search) return builder;
  std::string pattern = "%";
  for (char c : util::normalize_search(*search)) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return builder.where(
      "(normalize_search(p.first_name || ' ' || p.last_name) LIKE ? ESCAPE '\\' OR "
      "normalize_search(p.last_name || ' ' || p.first_name) LIKE ? ESCAPE '\\')",
      {pattern, pattern});
}

EffectivePage effective_page(const SessionListQuery& q) {
  EffectivePage e{q.page.value_or(0), q.page_size.value_or(50)};
  if (e.page == 0) e.page = 1;
  if (e.page_size == 0) e.page_size = 1;
  if (e.page_size > 100) e.page_size = 100;
  return e;
}

SessionQueryBuilder build_session_query(const SessionListQuery& q, int current_year) {
  using validation::normalize_optional_text;
  SessionQueryBuilder b;
  if (auto v = normalize_optional_text(q.modality)) b.where("s.modality = ?", {*v});
  if (auto v = normalize_optional_text(q.status)) b.where("s.status = ?", {*v});
  if (auto v = normalize_optional_text(q.payment_status)) {
    b.where(*v == "unpaid" ? "(s.payment_status = ? OR s.payment_status IS NULL)" : "s.payment_status = ?", {*v});
  }
  if (auto v = normalize_optional_text(q.billing_status)) {
    b.where(*v == "pending" ? "(s.billing_status = ? OR s.billing_status IS NULL)" : "s.billing_status = ?", {*v});
  }
  if (auto v = normalize_optional_text(q.email_status)) {
    if (*v == "not_sent") {
      b.where("(s.email_status IS NULL OR s.email_status != 'sent')");
    } else {
      b.where("s.email_status = ?", {*v});
    }
  }
  if (auto v = normalize_optional_text(q.date_from)) b.where("s.date_start >= ?", {date_bound(*v, BoundSide::Lower)});
  if (auto v = normalize_optional_text(q.date_to)) b.where("s.date_start <= ?", {date_bound(*v, BoundSide::Upper)});
  escape_like(b, normalize_optional_text(q.search));
  if (q.has_mutuelle == "yes") {
    b.where("(p.mutuelle_sessions > 0)");
  } else if (q.has_mutuelle == "no") {
    b.where("(p.mutuelle_sessions = 0)");
  }
  if (q.has_remaining_mutuelle_slots == true) {
    b.where(
        "(p.mutuelle_sessions > 0 AND (SELECT COUNT(*) FROM session s2 WHERE s2.patient_id = s.patient_id "
        "AND s2.billing_status IN ('invoiced', 'paid') AND substr(s2.date_start, 1, 4) = ?) < p.mutuelle_sessions)",
        {std::to_string(current_year)});
  }
  if (q.patient_id) b.where("s.patient_id = ?", {*q.patient_id});

  const EffectivePage page = effective_page(q);
  const SessionListOrder order = session_list_order(q.sort_by, q.sort_order);
  b.order_by(order.key, order.direction);
  b.limit(page.page_size);
  b.offset(static_cast<std::uint64_t>(page.page - 1) * page.page_size);
  return b;
}

CommandResult<SessionListResponse> list_sessions(db::Connection& conn, const SessionListQuery& q) {
  const int year = std::stoi(util::format_utc_date(util::now()).substr(0, 4));
  const SessionQueryBuilder b = build_session_query(q, year);
  auto order = b.order_text();
  if (!order) return std::unexpected(CommandError(CommandError::Kind::Internal, order.error()));
  const EffectivePage page = effective_page(q);
  const std::string where = b.where_text();

  SessionListResponse out;
  out.page = page.page;
  out.page_size = page.page_size;

  auto count = conn.prepare_cached("SELECT COUNT(*) " + std::string(kCountFrom) + where);
  if (!count) return std::unexpected(sql_error(count.error()));
  if (auto bound = bind_values(*count, b.values()); !bound) return std::unexpected(sql_error(bound.error()));
  auto has = count->step();
  if (!has) return std::unexpected(sql_error(has.error()));
  if (!*has) return std::unexpected(sql_error(db::SqlError::no_row()));
  auto total = count->row().get<std::int64_t>(0);
  if (!total) return std::unexpected(sql_error(total.error()));
  out.total = static_cast<std::uint64_t>(*total < 0 ? 0 : *total);

  auto st = conn.prepare_cached(std::string(kItemColumns) + std::string(kFrom) + where + " " + *order +
                                ", s.id ASC LIMIT ? OFFSET ?");
  if (!st) return std::unexpected(sql_error(st.error()));
  if (auto bound = bind_values(*st, b.values()); !bound) return std::unexpected(sql_error(bound.error()));
  const int n = static_cast<int>(b.values().size());
  if (auto l = st->bind_at(n + 1, static_cast<long long>(*b.limit_value())); !l) {
    return std::unexpected(sql_error(l.error()));
  }
  if (auto o = st->bind_at(n + 2, static_cast<long long>(*b.offset_value())); !o) {
    return std::unexpected(sql_error(o.error()));
  }
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(sql_error(step.error()));
    if (!*step) break;
    auto item = db::read_record<SessionListItem>(st->row());
    if (!item) return std::unexpected(sql_error(item.error()));
    out.items.push_back(std::move(*item));
  }
  return out;
}

}  // namespace tolvarin::sessions
