/*
 * Applies one change to a session, or to each session of a list, inside a single write
 * transaction, so an error on one entry also undoes the entries before it. The modality and tariff
 * changes first read the whole selection into a map and then walk the caller's list, so a missing
 * id shows up as a failed lookup. The payment status change and the billing resets query each id
 * when they reach it. Skipping is a counted result, not an error, and leaves the row as it was.
 * The time comes from the caller, so rows changed by one call carry the same `updated_at`.
 */
#include "services/sessions/session_bulk.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "services/sessions/db_support.h"
#include "services/sessions/session.h"
#include "services/sessions/session_timelines.h"

namespace tolvarin::sessions {
namespace {

using detail::in_transaction;
using detail::sql_error;

// "SELECT <columns> FROM session WHERE id IN (?1, ?2, ...)", one numbered
// parameter per list entry, bound in list order.
template <class T, class Map>
CommandResult<std::unordered_map<std::int64_t, T>> read_listed_sessions(db::Connection& conn, std::string_view columns,
                                                                        std::span<const std::int64_t> ids, Map map) {
  // For the ids 7 and 9 the text ends in "IN (?1, ?2)". The ids are bound, but `columns` is pasted
  // in as it stands, so it must be SQL written in the program and never input.
  std::string sql = "SELECT " + std::string(columns) + " FROM session WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += '?';
    sql += std::to_string(i + 1);
  }
  sql += ")";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  // SQLite numbers parameters from 1, hence i + 1 both here and in the text built above.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto b = st->bind_at(static_cast<int>(i + 1), ids[i]); !b) return std::unexpected(sql_error(b.error()));
  }
  std::unordered_map<std::int64_t, T> out;
  out.reserve(ids.size());
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(sql_error(has.error()));
    if (!*has) break;
    const db::Row row = st->row();
    // Rows come back in no promised order, so the key is taken from the row itself; `columns` must
    // include "id" even when `map` does not read it.
    auto id = row.int64("id");
    if (!id) return std::unexpected(sql_error(id.error()));
    db::SqlResult<T> value = map(row);
    if (!value) return std::unexpected(sql_error(value.error()));
    // An id listed twice still matches its row once, so the map may hold fewer entries than `ids`.
    // An id without a row gets no entry and no error here; the callers detect it with find().
    out.emplace(*id, std::move(*value));
  }
  return out;
}

// Wider than IssueState::issued on billing: "invoiced" blocks a bulk change here, yet does not by
// itself block a reset.
bool is_billed(std::string_view billing_status) { return billing_status == "paid" || billing_status == "invoiced"; }

// As in the single update: the amounts follow the tariff, kept when it is
// already the session's own.
constexpr std::string_view kApplyTariff =
    "UPDATE session SET "
    "tariff_amount = CASE WHEN ?1 IS NULL THEN NULL WHEN ?1 = tariff_id THEN tariff_amount "
    "ELSE (SELECT amount FROM tariff WHERE id = ?1) END, "
    "tariff_amount_minor = CASE WHEN ?1 IS NULL THEN NULL WHEN ?1 = tariff_id THEN tariff_amount_minor "
    "ELSE (SELECT amount_minor FROM tariff WHERE id = ?1) END, "
    "currency = CASE WHEN ?1 IS NULL THEN 'EUR' WHEN ?1 = tariff_id THEN currency "
    "ELSE (SELECT currency FROM tariff WHERE id = ?1) END, "
    "tariff_id = ?1, billing_status = 'pending', updated_at = ?2 WHERE id = ?3";

// Here ?1 is the id and ?2 the time, while kApplyTariff takes the id last as ?3; the argument
// lists must follow each statement's own order.
constexpr std::string_view kReset =
    "UPDATE session SET invoice_number = NULL, invoice_file_path = NULL, billing_status = 'pending', "
    "updated_at = ?2 WHERE id = ?1";

// Both columns may be NULL. An empty optional never equals a text, so a session with neither value
// counts as not issued.
struct IssueState {
  std::optional<std::string> email_status;
  std::optional<std::string> billing_status;
  bool issued() const { return email_status == "sent" || billing_status == "paid"; }
};

// Two levels of absence: an empty outer optional means no such session, while empty members mean
// NULL columns in a row that exists.
db::SqlResult<std::optional<IssueState>> read_issue_state(db::Connection& conn, std::int64_t id) {
  return conn.query_optional("SELECT email_status, billing_status FROM session WHERE id = ?1", {id},
                             [](const db::Row& row) -> db::SqlResult<IssueState> {
                               IssueState s;
                               detail::RowReader r(row);
                               r.get("email_status", s.email_status).get("billing_status", s.billing_status);
                               return r.finish(std::move(s));
                             });
}

}  // namespace

// A list of 1000 entries passes and 1001 is refused, duplicates included. The changes below do not
// run this check themselves, so it has to come before them; it also bounds the number of
// parameters read_listed_sessions binds.
CommandResult<void> check_bulk_session_ids(std::span<const std::int64_t> ids) {
  if (ids.empty())
    return std::unexpected(CommandError::validation("session_ids", "at least one session id is required"));
  if (ids.size() > kMaxBulkSessions) {
    return std::unexpected(CommandError::validation(
        "session_ids", "bulk operations are limited to " + std::to_string(kMaxBulkSessions) + " sessions at a time"));
  }
  return {};
}

CommandResult<BulkUpdateResult> bulk_update_sessions_modality(db::Connection& conn, std::span<const std::int64_t> ids,
                                                              std::string_view modality, std::string_view now) {
  return in_transaction(conn, [&]() -> CommandResult<BulkUpdateResult> {
    auto billing = read_listed_sessions<std::string>(conn, "id, billing_status", ids,
                                                     [](const db::Row& r) { return r.text("billing_status"); });
    if (!billing) return std::unexpected(std::move(billing.error()));
    BulkUpdateResult out;
    // Billing states were read before the loop and stay valid during it, because this change
    // writes only the modality and the time. An id listed twice is therefore updated and counted
    // twice.
    for (const std::int64_t id : ids) {
      const auto it = billing->find(id);
      // Earlier entries may already be written at this point; returning the error makes
      // in_transaction drop them too.
      if (it == billing->end()) return std::unexpected(CommandError::not_found("session", id));
      if (is_billed(it->second)) {
        ++out.skipped;
        continue;
      }
      auto u = conn.execute("UPDATE session SET modality = ?1, updated_at = ?2 WHERE id = ?3", {modality, now, id});
      if (!u) return std::unexpected(sql_error(u.error()));
      if (auto h = record_session_update(conn, id, now); !h) return std::unexpected(h.error());
      ++out.updated;
    }
    return out;
  });
}

CommandResult<BulkUpdateResult> bulk_update_sessions_tariff(db::Connection& conn, std::span<const std::int64_t> ids,
                                                            std::optional<std::int64_t> tariff_id,
                                                            std::string_view now) {
  return in_transaction(conn, [&]() -> CommandResult<BulkUpdateResult> {
    // Stays false when the tariff is being removed; the skip rule consults it only when a tariff
    // is given.
    bool cancellation_tariff = false;
    if (tariff_id) {
      struct Flags {
        bool is_active;
        bool is_cancellation;
      };
      auto flags = conn.query_optional("SELECT is_active, is_cancellation FROM tariff WHERE id = ?1", {*tariff_id},
                                       [](const db::Row& r) -> db::SqlResult<Flags> {
                                         auto a = r.get<bool>("is_active");
                                         if (!a) return std::unexpected(a.error());
                                         auto c = r.get<bool>("is_cancellation");
                                         if (!c) return std::unexpected(c.error());
                                         return Flags{*a, *c};
                                       });
      if (!flags) return std::unexpected(sql_error(flags.error()));
      if (!*flags) return std::unexpected(CommandError::not_found("tariff", *tariff_id));
      if (!(*flags)->is_active) return std::unexpected(CommandError::validation("tariff_id", "tariff must be active"));
      cancellation_tariff = (*flags)->is_cancellation;
    }
    struct Listed {
      std::string billing_status;
      std::string status;
      std::string payment_status;
      std::optional<std::string> invoice_number;
      std::optional<std::string> invoice_file_path;
    };
    auto listed = read_listed_sessions<Listed>(
        conn, "id, billing_status, status, payment_status, invoice_number, invoice_file_path", ids,
        [](const db::Row& row) -> db::SqlResult<Listed> {
          Listed l;
          detail::RowReader r(row);
          // A NULL payment status is read as "unpaid", so such a session can still lose its
          // tariff.
          r.get("billing_status", l.billing_status)
              .get("status", l.status)
              .get_or("payment_status", l.payment_status, kPaymentStatusWhenNull)
              .get("invoice_number", l.invoice_number)
              .get("invoice_file_path", l.invoice_file_path);
          return r.finish(std::move(l));
        });
    if (!listed) return std::unexpected(std::move(listed.error()));
    BulkUpdateResult out;
    for (const std::int64_t id : ids) {
      const auto it = listed->find(id);
      if (it == listed->end()) return std::unexpected(CommandError::not_found("session", id));
      const Listed& s = it->second;
      // Both statuses mean the session did not take place, which is what a cancellation tariff is
      // matched against.
      const bool cancelled = s.status == "cancelled" || s.status == "no_show";
      // The last term skips on a mismatch: a "completed" session with a cancellation tariff
      // compares false with true and is skipped, while a "no_show" one compares true with true and
      // goes on. An invoice number or file blocks the change whatever the billing status says.
      const bool skip = is_billed(s.billing_status) || s.invoice_number || s.invoice_file_path ||
                        (!tariff_id && s.payment_status == "paid") || (tariff_id && cancelled != cancellation_tariff);
      if (skip) {
        ++out.skipped;
        continue;
      }
      // SQLite evaluates every right-hand side against the row as it was, so the CASE tests see
      // the old tariff although the same statement sets the new one. A session on tariff 3 given 3
      // again keeps its amounts; given 4, it copies those of tariff 4. With no tariff the amounts
      // become NULL and the currency EUR.
      auto u = conn.execute(kApplyTariff, {tariff_id, now, id});
      if (!u) return std::unexpected(sql_error(u.error()));
      if (auto h = record_session_update(conn, id, now); !h) return std::unexpected(h.error());
      ++out.updated;
    }
    return out;
  });
}

CommandResult<void> update_sessions_payment_status(db::Connection& conn, std::span<const std::int64_t> ids,
                                                   std::string_view payment_status, std::string_view now) {
  return in_transaction(conn, [&]() -> CommandResult<void> {
    for (const std::int64_t id : ids) {
      // An UPDATE that matches no row succeeds in SQLite, so existence is checked first to turn an
      // unknown id into an error.
      auto count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM session WHERE id = ?1", {id});
      if (!count) return std::unexpected(sql_error(count.error()));
      if (*count == 0) return std::unexpected(CommandError::not_found("session", id));
      // Only "paid" needs a tariff; any other value is written without looking at it. The row is
      // known to exist here, so an empty result can only mean a NULL tariff.
      if (payment_status == "paid") {
        auto tariff = conn.query_row("SELECT tariff_id FROM session WHERE id = ?1", {id},
                                     [](const db::Row& r) { return r.opt_int64("tariff_id"); });
        if (!tariff) return std::unexpected(sql_error(tariff.error()));
        if (!*tariff) {
          return std::unexpected(
              CommandError::validation("tariff_id", "a tariff is required to mark a session as paid"));
        }
      }
      auto u = conn.execute("UPDATE session SET payment_status = ?1, updated_at = ?2 WHERE id = ?3",
                            {payment_status, now, id});
      if (!u) return std::unexpected(sql_error(u.error()));
    }
    return {};
  });
}

CommandResult<void> reset_session_billing(db::Connection& conn, std::int64_t id, std::string_view now) {
  // The check and the write in one write transaction: an e-mail send or a
  // portal deposit marking the invoice issued cannot slip in between.
  return in_transaction(conn, [&]() -> CommandResult<void> {
    auto state = read_issue_state(conn, id);
    if (!state) return std::unexpected(sql_error(state.error()));
    if (!*state) return std::unexpected(CommandError::not_found("session", id));
    // An "invoiced" session whose e-mail status is not "sent" passes and returns to "pending"; a
    // "paid" one is refused whatever its e-mail status.
    if ((*state)->issued()) {
      return std::unexpected(CommandError::validation("billing_status", "cannot reset an issued invoice (issued)"));
    }
    auto u = conn.execute(kReset, {id, now});
    if (!u) return std::unexpected(sql_error(u.error()));
    return {};
  });
}

CommandResult<BulkUpdateResult> reset_sessions_billing(db::Connection& conn, std::span<const std::int64_t> ids,
                                                       std::string_view now) {
  return in_transaction(conn, [&]() -> CommandResult<BulkUpdateResult> {
    BulkUpdateResult out;
    for (const std::int64_t id : ids) {
      // The state is read afresh for each entry. A repeated id is found "pending" after its first
      // reset, is reset again and counts as updated twice.
      auto state = read_issue_state(conn, id);
      if (!state) return std::unexpected(sql_error(state.error()));
      // The missing-row test must come first, since it guards the dereference after it. Unlike in
      // the single reset, neither case ends the call, so the remaining entries are still
      // processed; only a database error rolls everything back.
      if (!*state || (*state)->issued()) {
        ++out.skipped;
        continue;
      }
      auto u = conn.execute(kReset, {id, now});
      if (!u) return std::unexpected(sql_error(u.error()));
      ++out.updated;
    }
    return out;
  });
}

}  // namespace tolvarin::sessions
