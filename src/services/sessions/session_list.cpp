#include "services/sessions/session_list.h"

#include <algorithm>
#include <array>
#include <optional>

#include "database/query_indexes.h"
#include "database/record_row.h"
#include "database/row_text.h"
#include "database/stats_totals.h"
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

// The page's rows, read once the page's ids are known: the session with its
// patient and its tariff's label (null when the tariff row is gone).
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

// The first integer of a statement's one row.
CommandResult<std::int64_t> single_count(db::Connection& conn, const std::string& sql,
                                         const std::vector<SessionQueryBuilder::Value>& values) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  if (auto bound = bind_values(*st, values); !bound) return std::unexpected(sql_error(bound.error()));
  auto has = st->step();
  if (!has) return std::unexpected(sql_error(has.error()));
  if (!*has) return std::unexpected(sql_error(db::SqlError::no_row()));
  auto n = st->row().get<std::int64_t>(0);
  if (!n) return std::unexpected(sql_error(n.error()));
  return *n;
}

// The session conditions, then the patient's as a set of patients worked
// out once (only sessions whose patient row exists belong to it).
std::string in_patient_set(const SessionQueryBuilder& b, std::vector<SessionQueryBuilder::Value>& values) {
  using Side = SessionQueryBuilder::Side;
  const auto own = b.conditions(Side::Session);
  const auto patient = b.conditions(Side::Patient);
  values = own.values;
  values.insert(values.end(), patient.values.begin(), patient.values.end());
  return (own.text.empty() ? std::string() : own.text + " AND ") + "s.patient_id IN (SELECT p.id FROM patient p" +
         (patient.text.empty() ? std::string() : " WHERE " + patient.text) + ")";
}

// Whether every session has its patient row, as in a file whose patients
// were never removed from under their sessions: the kept per-patient totals
// of all sessions against those of the patients that exist, and no session
// without a patient. A long walk in start order then need not look up each
// session's patient (a seek per session it passes).
CommandResult<bool> every_session_has_its_patient(db::Connection& conn) {
  const std::string totals(db::kStatsPatientTable);
  auto all = single_count(conn,
                          "SELECT (SELECT COALESCE(SUM(x.sessions), 0) FROM " + totals +
                              " x) = (SELECT COALESCE(SUM(x.sessions), 0) FROM patient p CROSS JOIN " + totals +
                              " x ON x.patient_id = p.id) AND NOT EXISTS (SELECT 1 FROM session WHERE patient_id IS "
                              "NULL)",
                          {});
  if (!all) return std::unexpected(std::move(all.error()));
  return *all != 0;
}

// Past this many sessions passed in start order, checking once that every
// session has its patient costs less than a look-up per session.
constexpr std::uint64_t kPatientCheckWalk = 2000;

// Each patient's sessions. With filters on the sessions, read in the patient
// index that holds every column a filter reads: left to itself the planner
// takes the narrower (patient, status) index for a status filter and then
// reads every matching session's row for the other filters, twenty times
// slower on a count. Without such filters the smallest index will do.
std::string sessions_by_patient(const SessionQueryBuilder& b) {
  if (b.conditions(SessionQueryBuilder::Side::Session).text.empty()) return "session s ON s.patient_id = p.id ";
  return "session s INDEXED BY " + std::string(db::kSessionListPatientIndex) + " ON s.patient_id = p.id ";
}

// Past this many sessions in the requested dates, counting from the
// patients' side (a seek per patient, then each one's sessions of those
// dates) beats walking the dates with a patient lookup per session.
constexpr std::int64_t kDateWalkLimit = 25000;

struct DateRange {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

// Every match. Joined from the patients' side: each patient is read once
// (its conditions, the name search among them, worked out once), then its
// sessions through the patient index, which holds every column a filter
// reads. A short date range is counted by walking it in the start index
// instead (after a bounded look at how many sessions it holds).
CommandResult<std::uint64_t> count_matches(db::Connection& conn, const SessionQueryBuilder& b, const DateRange& dates) {
  if (dates.from || dates.to) {
    std::vector<SessionQueryBuilder::Value> bounds;
    std::string range;
    if (dates.from) {
      range = "date_start >= ?";
      bounds.emplace_back(*dates.from);
    }
    if (dates.to) {
      range += range.empty() ? "date_start <= ?" : " AND date_start <= ?";
      bounds.emplace_back(*dates.to);
    }
    // The limit in the text, not bound: a bound LIMIT makes the library
    // prepare the statement again at each call (plan_page says why).
    auto in_range = single_count(conn,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM session INDEXED BY " +
                                     std::string(db::kSessionListDateIndex) + " WHERE " + range + " LIMIT " +
                                     std::to_string(kDateWalkLimit) + ")",
                                 bounds);
    if (!in_range) return std::unexpected(std::move(in_range.error()));
    if (*in_range < kDateWalkLimit) {
      std::vector<SessionQueryBuilder::Value> values;
      const std::string where = in_patient_set(b, values);
      auto n = single_count(
          conn,
          "SELECT COUNT(*) FROM session s INDEXED BY " + std::string(db::kSessionListDateIndex) + " WHERE " + where,
          values);
      if (!n) return std::unexpected(std::move(n.error()));
      return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
    }
  }
  if (b.where_text().empty()) {
    // Every session whose patient row exists: the kept per-patient totals
    // hold each patient's number of sessions, so the count reads one small
    // row per patient instead of every session's index entry (the whole
    // patient index, read and decrypted afresh after an unlock or a save
    // made elsewhere).
    auto n = single_count(conn,
                          "SELECT COALESCE(SUM(x.sessions), 0) FROM patient p CROSS JOIN " +
                              std::string(db::kStatsPatientTable) + " x ON x.patient_id = p.id",
                          {});
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }
  auto n = single_count(conn, "SELECT COUNT(*) FROM patient p CROSS JOIN " + sessions_by_patient(b) + b.where_text(),
                        b.values());
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

// The statement that gives the ids of one page, in the page's order, with
// its values. Its plan is chosen here rather than left to the planner, which
// misjudges how soon an ordered walk with a LIMIT can stop:
//  - patient order: patients in name order (their index), each one's
//    sessions, stopping once the page is full;
//  - start order, matches dense enough: the start index in the page's
//    direction, each session's patient checked against the patient
//    conditions (worked out once), stopping once the page is full;
//  - start order, few matches: every match from the patients' side, then
//    sorted, as the count reads them.
// A page nearer the end of the matches than their start is read from the
// end, in the opposite order (the final statement orders the page again),
// so no walk skips more than half the matches.
struct PagePlan {
  std::string ids_sql;
  std::vector<SessionQueryBuilder::Value> values;
  // Whether the statement is worth keeping for the next call: the first and
  // the last page (read from their end of the order) skip nothing and come
  // back, while each deep page has a text of its own.
  bool reusable = false;
};

CommandResult<PagePlan> plan_page(db::Connection& conn, const SessionQueryBuilder& b, const SessionListOrder& order,
                                  std::uint64_t total, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t end = std::min(offset + limit, total);
  const bool from_end = total - offset < end;
  const std::uint64_t walked = from_end ? total - offset : end;  // rows of the order read through

  const bool descending = order.direction == "DESC";
  const std::string_view direction = (descending != from_end) ? "DESC" : "ASC";
  SessionQueryBuilder ordered;
  ordered.order_by(order.key, direction);
  auto order_text = ordered.order_text();
  if (!order_text) return std::unexpected(CommandError(CommandError::Kind::Internal, order_text.error()));
  const std::string order_by = *order_text + (from_end ? ", s.id DESC" : ", s.id ASC");

  PagePlan plan;
  const std::string joined = "FROM patient p CROSS JOIN " + sessions_by_patient(b) + b.where_text() + " ";
  if (order.key == kPatientNameKey) {
    plan.ids_sql = "SELECT s.id FROM patient p INDEXED BY " + std::string(db::kPatientNameIndex) + " CROSS JOIN " +
                   sessions_by_patient(b) + b.where_text() + " " + order_by;
    plan.values = b.values();
  } else {
    // Rows read by the ordered walk against those read from the patients'
    // side: about walked * sessions / total index entries, each with a
    // patient lookup, against every session's entry once plus a sort of the
    // matches. The number of sessions comes from the highest id (one seek).
    // A walk through less than a quarter of the matches is the shorter
    // whatever that number, so the pages near either end need no look.
    bool ordered_walk = 4 * walked < total;
    if (!ordered_walk) {
      auto max_id = conn.query_value<std::optional<std::int64_t>>("SELECT MAX(id) FROM session");
      if (!max_id) return std::unexpected(sql_error(max_id.error()));
      const double sessions = static_cast<double>(std::max<std::int64_t>(max_id->value_or(0), 1));
      const double matches = static_cast<double>(total);
      ordered_walk = static_cast<double>(walked) * sessions / matches < sessions / 4 + matches;
    }
    if (ordered_walk) {
      std::string where = in_patient_set(b, plan.values);
      const auto own = b.conditions(SessionQueryBuilder::Side::Session);
      if (walked >= kPatientCheckWalk && b.conditions(SessionQueryBuilder::Side::Patient).text.empty()) {
        auto all_kept = every_session_has_its_patient(conn);
        if (!all_kept) return std::unexpected(std::move(all_kept.error()));
        if (*all_kept) {
          where = own.text;
          plan.values = own.values;
        }
      }
      plan.ids_sql = "SELECT s.id FROM session s INDEXED BY " + std::string(db::kSessionListDateIndex) +
                     (where.empty() ? std::string() : " WHERE " + where) + " " + order_by;
    } else {
      plan.ids_sql = "SELECT s.id " + joined + order_by;
      plan.values = b.values();
    }
  }
  // Written into the text: the library takes a bound LIMIT or OFFSET as a
  // value its plan depends on, so binding one (or clearing the bindings, as
  // a cached statement's return does) made it prepare the whole statement
  // again at its next step, on every call.
  const std::uint64_t skipped = from_end ? total - end : offset;
  plan.ids_sql += " LIMIT " + std::to_string(end - offset) + " OFFSET " + std::to_string(skipped);
  plan.reusable = skipped == 0;
  return plan;
}

}  // namespace

SessionQueryBuilder& SessionQueryBuilder::where(std::string condition, std::vector<Value> values, Side side) {
  for (const auto& v : values) values_.push_back(v);
  conditions_.push_back({std::move(condition), std::move(values), side});
  return *this;
}

SessionQueryBuilder::Conditions SessionQueryBuilder::conditions(Side side) const {
  Conditions out;
  for (const auto& c : conditions_) {
    if (c.side != side) continue;
    if (!out.text.empty()) out.text += " AND ";
    out.text += c.text;
    out.values.insert(out.values.end(), c.values.begin(), c.values.end());
  }
  return out;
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
    out += conditions_[i].text;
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
  // Worked out once per patient, every patient included: a patient row
  // without a first or last name (an imported one) reads it as empty, where
  // the name search function would refuse it and fail the whole list.
  return builder.where(
      "(normalize_search(COALESCE(p.first_name, '') || ' ' || COALESCE(p.last_name, '')) LIKE ? ESCAPE '\\' OR "
      "normalize_search(COALESCE(p.last_name, '') || ' ' || COALESCE(p.first_name, '')) LIKE ? ESCAPE '\\')",
      {pattern, pattern}, SessionQueryBuilder::Side::Patient);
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
  using Side = SessionQueryBuilder::Side;
  if (q.has_mutuelle == "yes") {
    b.where("(p.mutuelle_sessions > 0)", {}, Side::Patient);
  } else if (q.has_mutuelle == "no") {
    b.where("(p.mutuelle_sessions = 0)", {}, Side::Patient);
  }
  if (q.has_remaining_mutuelle_slots == true) {
    // The patient's sessions (p.id is the session's patient_id), counted
    // once per patient rather than once per session of that patient. A
    // stored start begins with its year, so only this year is read in the
    // patient index (patient, then start): texts after the year before
    // ("2025~") and before the year after ("2027-"), plus, in their own
    // range, numbers from the year on (the column keeps a number as a
    // number; numbers sort before texts). The test on the first four
    // characters decides as before.
    const std::string year = std::to_string(current_year);
    const std::string used = " AND s2.billing_status IN ('invoiced', 'paid') AND substr(s2.date_start, 1, 4) = ?) ";
    b.where(
        "(p.mutuelle_sessions > 0 AND ((SELECT COUNT(*) FROM session s2 WHERE s2.patient_id = p.id "
        "AND s2.date_start >= ? AND s2.date_start < ?" +
            used +
            "+ (SELECT COUNT(*) FROM session s2 WHERE s2.patient_id = p.id AND s2.date_start >= ? "
            "AND s2.date_start < ''" +
            used + ") < p.mutuelle_sessions)",
        {std::to_string(current_year - 1) + "~", std::to_string(current_year + 1) + "-", year,
         std::int64_t{current_year}, year},
        Side::Patient);
  }
  if (q.patient_id) b.where("s.patient_id = ?", {*q.patient_id});

  const EffectivePage page = effective_page(q);
  const SessionListOrder order = session_list_order(q.sort_by, q.sort_order);
  b.order_by(order.key, order.direction);
  b.limit(page.page_size);
  b.offset(static_cast<std::uint64_t>(page.page - 1) * page.page_size);
  return b;
}

namespace {

// Counts the matches and steps through the page's rows, handing each to
// `on_row`, both from one state of the database (so the total always agrees
// with the page). `out` gets the total and the effective page; its items
// are left to `on_row`.
template <class OnRow>
CommandResult<void> read_page(db::Connection& conn, const SessionListQuery& q, SessionListResponse& out,
                              OnRow&& on_row) {
  const int year = std::stoi(util::format_utc_date(util::now()).substr(0, 4));
  const SessionQueryBuilder b = build_session_query(q, year);
  const EffectivePage page = effective_page(q);
  const SessionListOrder order = session_list_order(q.sort_by, q.sort_order);
  auto order_text = b.order_text();
  if (!order_text) return std::unexpected(CommandError(CommandError::Kind::Internal, order_text.error()));

  out.page = page.page;
  out.page_size = page.page_size;

  // One read transaction: the count and the page see the same sessions.
  auto tx = conn.transaction(db::TransactionMode::Deferred);
  if (!tx) return std::unexpected(sql_error(tx.error()));

  const DateRange dates{validation::normalize_optional_text(q.date_from).transform([](const std::string& v) {
                          return date_bound(v, BoundSide::Lower);
                        }),
                        validation::normalize_optional_text(q.date_to).transform(
                            [](const std::string& v) { return date_bound(v, BoundSide::Upper); })};
  auto total = count_matches(conn, b, dates);
  if (!total) return std::unexpected(std::move(total.error()));
  out.total = *total;

  const std::uint64_t offset = *b.offset_value();
  const std::uint64_t limit = *b.limit_value();
  if (offset >= out.total) {
    (void)tx->commit();
    return {};
  }
  auto plan = plan_page(conn, b, order, out.total, offset, limit);
  if (!plan) return std::unexpected(std::move(plan.error()));

  const std::string sql = std::string(kItemColumns) + std::string(kFrom) + "WHERE s.id IN (" + plan->ids_sql + ") " +
                          *order_text + ", s.id ASC";
  auto st = plan->reusable ? conn.prepare_cached(sql) : conn.prepare(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  if (auto bound = bind_values(*st, plan->values); !bound) return std::unexpected(sql_error(bound.error()));
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(sql_error(step.error()));
    if (!*step) break;
    if (auto taken = on_row(st->row()); !taken) return std::unexpected(sql_error(taken.error()));
  }
  (void)tx->commit();
  return {};
}

// The columns of kItemColumns, one per member of SessionListItem.
const db::WrittenColumns<SessionListItem>& item_columns() {
  using Form = db::CellForm;
  static const db::WrittenColumns<SessionListItem> columns = {{
      {"session_id", Form::Integer},
      {"patient_id", Form::Integer},
      {"patient_display_name", Form::Text},
      {"patient_first_name", Form::Text},
      {"patient_last_name", Form::Text},
      {"date_start", Form::Text},
      {"duration_min", Form::Integer},
      {"motive", Form::Text},
      {"modality", Form::Text},
      {"status", Form::Text},
      {"payment_status", Form::DefaultedText, kPaymentStatusWhenNull},
      {"billing_status", Form::OptionalText},
      {"email_status", Form::OptionalText},
      {"email_sent_at", Form::OptionalText},
      {"invoice_number", Form::OptionalText},
      {"invoice_file_path", Form::OptionalText},
      {"tariff_id", Form::OptionalInteger},
      {"tariff_label", Form::OptionalText},
      {"tariff_amount", Form::OptionalDecimal},
      {"tariff_amount_minor", Form::OptionalInteger},
      {"billed_amount_minor", Form::OptionalInteger},
      {"currency", Form::Text},
      {"payment_method", Form::OptionalText},
  }};
  return columns;
}

}  // namespace

CommandResult<SessionListResponse> list_sessions(db::Connection& conn, const SessionListQuery& q) {
  SessionListResponse out;
  auto read = read_page(conn, q, out, [&](const db::Row& row) -> db::SqlResult<void> {
    auto item = db::read_record<SessionListItem>(row);
    if (!item) return std::unexpected(std::move(item.error()));
    out.items.push_back(std::move(*item));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

CommandResult<json::WrittenAhead<SessionListResponse>> write_session_list(db::Connection& conn,
                                                                          const SessionListQuery& q) {
  SessionListResponse head;
  std::string text = "{\"items\":[";
  db::RowText<SessionListItem> rows(item_columns(), text);
  auto read =
      read_page(conn, q, head, [&](const db::Row& row) { return rows.write(row, db::read_record<SessionListItem>); });
  if (!read) return std::unexpected(std::move(read.error()));
  text += "],\"total\":";
  json::write_text(text, head.total);
  text += ",\"page\":";
  json::write_text(text, head.page);
  text += ",\"page_size\":";
  json::write_text(text, head.page_size);
  text += '}';
  json::WrittenAhead<SessionListResponse> answer;
  answer.pieces.push_back(std::move(text));
  return answer;
}

}  // namespace tolvarin::sessions
