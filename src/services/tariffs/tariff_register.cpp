/*
 * Creates, updates, deletes and lists tariffs, and re-prices the sessions that are still open.
 * Writes take a NormalizedTariff and run in a transaction: guards first, then the previous default
 * of the category is cleared, then the tariff and its price history are written, then the commit.
 * update_tariff picks one of two paths by the stored legacy id, because the seeded cancellation
 * tariff has fixed values. Guards on used tariffs rest on tariff_is_used, which looks for sessions
 * holding the id.
 */
#include "services/tariffs/tariff_register.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "database/command_errors.h"
#include "util/log.h"

namespace tolvarin::tariffs {
namespace {

constexpr std::string_view kTariffRegisterTarget = "tariff";

// A change of the major amount smaller than this is no change (no history
// row): the stored amount is a quotient and may differ in its last bits.
constexpr double kAmountEpsilon = 1e-10;

// Exact equality on amount works because the stored and the compared number both come from
// dividing a minor amount by the currency's factor. The same label and number in another currency
// is no duplicate.
constexpr std::string_view kDuplicateAny =
    "SELECT EXISTS(SELECT 1 FROM tariff WHERE label = ?1 AND amount = ?2 AND currency = ?3)";
// Leaves out the tariff being updated; otherwise saving it with its label and price unchanged
// would find itself.
constexpr std::string_view kDuplicateOther =
    "SELECT EXISTS(SELECT 1 FROM tariff WHERE label = ?1 AND amount = ?2 AND currency = ?3 AND id != ?4)";

// The category is part of the condition, so a new default among ordinary tariffs leaves the
// default cancellation tariff alone, and the reverse.
constexpr std::string_view kClearDefaultAny =
    "UPDATE tariff SET is_default = 0 WHERE is_default = 1 AND is_cancellation = ?1";
// The tariff being updated is skipped because the UPDATE that follows writes its flag.
constexpr std::string_view kClearDefaultOther =
    "UPDATE tariff SET is_default = 0 WHERE is_default = 1 AND is_cancellation = ?1 AND id != ?2";

// The placeholders follow the parameter list in create_tariff; a column added here must be added
// there at the same position.
constexpr std::string_view kInsertTariff =
    "INSERT INTO tariff (legacy_id, practitioner_id, label, invoice_label, amount, amount_minor, currency, "
    "is_active, is_cancellation, is_default, created_at) "
    "VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr std::string_view kInsertHistory =
    "INSERT INTO tariff_price_history (tariff_id, amount, amount_minor, changed_at) VALUES (?1, ?2, ?3, ?4)";

// The seeded cancellation tariff: only its label, invoice label, currency and
// default flag follow the input.
constexpr std::string_view kUpdateSeeded =
    "UPDATE tariff SET label = ?1, invoice_label = ?2, amount = 0, amount_minor = 0, currency = ?3, "
    "is_active = 1, is_cancellation = 1, is_default = ?4 WHERE id = ?5";

// legacy_id and created_at are left out on purpose of any update: the key that marks the seeded
// tariff, and the creation time, stay as they were inserted.
constexpr std::string_view kUpdateFull =
    "UPDATE tariff SET label = ?1, invoice_label = ?2, amount = ?3, amount_minor = ?4, currency = ?5, "
    "is_active = ?6, is_cancellation = ?7, is_default = ?8 WHERE id = ?9";

// The sessions of a tariff that may still be re-priced; NULL payment and
// billing states count as open, a NULL status does not (the comparison with
// NULL is not true).
const std::string kOpenSessions =
    "tariff_id = ?1 AND status != 'cancelled' "
    "AND (payment_status = 'unpaid' OR payment_status IS NULL) "
    "AND (billing_status = 'pending' OR billing_status IS NULL)";

// Built from kOpenSessions when the program starts, in order of definition, so that string must
// stay above this one and the next. Sharing the condition makes the count and the re-pricing
// select the same sessions.
const std::string kCountOpenSessions = "SELECT COUNT(*) FROM session WHERE " + kOpenSessions;
// ?1 is already taken by the tariff id inside the shared condition, so the new values start at ?2.
const std::string kRepriceOpenSessions =
    "UPDATE session SET tariff_amount = ?2, tariff_amount_minor = ?3, currency = ?4, updated_at = ?5 WHERE " +
    kOpenSessions;

// Four sort keys in turn: the seeded tariff, then the other cancellation tariffs, then labels
// without regard to case, then the newest first among equal labels. With ordinary "Child" and
// "adult" and a cancellation "Late", the order is seeded, "Late", "adult", "Child".
const std::string kListTariffs =
    "SELECT " + std::string(kTariffRowColumns) +
    " FROM tariff ORDER BY CASE WHEN legacy_id = ?1 THEN 0 ELSE 1 END, is_cancellation DESC, LOWER(label) ASC, "
    "created_at DESC";

// The id settles the order of entries that carry the same changed_at, with the later insert first.
constexpr std::string_view kListHistory =
    "SELECT id, tariff_id, amount, changed_at FROM tariff_price_history WHERE tariff_id = ?1 "
    "ORDER BY changed_at DESC, id DESC";

CommandError sql_error(const db::SqlError& e) { return db::command_error(e); }

CommandError duplicate_error() {
  return CommandError::validation("label_amount", "a tariff with the same label and amount already exists");
}
CommandError label_in_use_error() {
  return CommandError::validation("label",
                                  "cannot modify the label of a tariff that has already been used in a session");
}

// Runs a statement that changes rows; its count is of no interest.
CommandResult<void> run(db::Connection& conn, std::string_view sql, db::Params params) {
  // An UPDATE that matches no row counts as success here. delete_tariff calls execute directly for
  // its last statement because it needs the count.
  auto r = conn.execute(sql, params);
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

// Meant for SELECT EXISTS statements, which return a row in either case, so false means "no match"
// and an error means the query itself failed.
CommandResult<bool> exists(db::Connection& conn, std::string_view sql, db::Params params) {
  auto r = conn.query_value<bool>(sql, params);
  if (!r) return std::unexpected(sql_error(r.error()));
  return *r;
}

// Gives callers the row as the database holds it, with is_used computed, instead of a copy
// assembled from the input.
CommandResult<TariffRow> read_back(db::Connection& conn, std::int64_t id) {
  auto row = get_tariff_row(conn, id);
  if (!row) return std::unexpected(sql_error(row.error()));
  return std::move(*row);
}

// Called before the clearing statement runs, whether or not a previous default exists. The tariff
// id is left out on creation, when the new row has no id yet.
void log_clearing_default(std::string_view command, std::string_view request_id,
                          std::optional<std::int64_t> tariff_id = std::nullopt) {
  const std::string message = std::string(command) + ": clearing previous default tariff";
  if (tariff_id) {
    log::info(kTariffRegisterTarget, message, {{"request_id", request_id}, {"tariff_id", *tariff_id}});
  } else {
    log::info(kTariffRegisterTarget, message, {{"request_id", request_id}});
  }
}

// Path of the seeded cancellation tariff: amount, activity and category are
// fixed; no history row.
CommandResult<TariffRow> update_seeded(db::Connection& conn, std::int64_t id, const NormalizedTariff& t,
                                       std::string_view request_id) {
  auto tx = conn.transaction();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  // The stored label has to be read before the UPDATE replaces it, since the guard below compares
  // against it.
  auto stored_label = conn.query_value<std::string>("SELECT label FROM tariff WHERE id = ?1", {id});
  if (!stored_label) return std::unexpected(sql_error(stored_label.error()));
  auto used = tariff_is_used(conn, id);
  if (!used) return std::unexpected(std::move(used.error()));
  // Sending the same label again is accepted for a used tariff; the comparison is exact, so a
  // change of case alone is refused.
  if (*used && t.label != *stored_label) return std::unexpected(label_in_use_error());
  if (t.is_default) {
    log_clearing_default("update_tariff", request_id, id);
    // The category is passed as true whatever the input says, matching the is_cancellation = 1
    // that kUpdateSeeded writes.
    if (auto r = run(conn, kClearDefaultOther, {true, id}); !r) return std::unexpected(std::move(r.error()));
  }
  // From the checked amount only the currency code is used: an input of 25 CHF stores 0 and "CHF".
  if (auto r = run(conn, kUpdateSeeded, {t.label, t.invoice_label, t.amount.code(), t.is_default, id}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  return read_back(conn, id);
}

// The values before the update, which the guards and the history test compare with the new ones.
struct StoredTariff {
  std::string label;
  double amount = 0;
  bool is_cancellation = false;
};

// new_amount is the number update_tariff used for its duplicate check, so the price checked and
// the price written are the same double.
CommandResult<TariffRow> update_ordinary(db::Connection& conn, std::int64_t id, const NormalizedTariff& t,
                                         double new_amount, std::string_view now, std::string_view request_id) {
  auto tx = conn.transaction();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto stored = conn.query_row("SELECT label, amount, is_cancellation FROM tariff WHERE id = ?1", {id},
                               [](const db::Row& r) -> db::SqlResult<StoredTariff> {
                                 auto label = r.text("label");
                                 if (!label) return std::unexpected(label.error());
                                 auto amount = r.real("amount");
                                 if (!amount) return std::unexpected(amount.error());
                                 auto cancellation = r.get<bool>("is_cancellation");
                                 if (!cancellation) return std::unexpected(cancellation.error());
                                 return StoredTariff{std::move(*label), *amount, *cancellation};
                               });
  // The row was seen a moment ago; whatever keeps it from being read now
  // (deleted meanwhile, or unreadable) is answered as a missing tariff.
  if (!stored) return std::unexpected(tariff_not_found(id));
  auto used = tariff_is_used(conn, id);
  if (!used) return std::unexpected(std::move(used.error()));
  // These two guards freeze the label and the category once a session holds the tariff. Price,
  // currency, invoice label, activity and default flag can still change.
  if (*used && t.label != stored->label) return std::unexpected(label_in_use_error());
  if (*used && t.is_cancellation != stored->is_cancellation) {
    return std::unexpected(CommandError::validation(
        "is_cancellation",
        "cannot change the cancellation status of a tariff that has already been used in a session"));
  }
  if (t.is_default) {
    log_clearing_default("update_tariff", request_id, id);
    // Uses the category the tariff will have after the update. An unused ordinary tariff moved to
    // cancellation as default clears the cancellation default and leaves the other ordinary
    // tariffs untouched.
    if (auto r = run(conn, kClearDefaultOther, {t.is_cancellation, id}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = run(conn, kUpdateFull,
                   {t.label, t.invoice_label, new_amount, t.amount.amount_minor, t.amount.code(), t.is_active,
                    t.is_cancellation, t.is_default, id});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Only the major amounts are compared: a change of currency that keeps the
  // number records no history row.
  if (std::abs(new_amount - stored->amount) > kAmountEpsilon) {
    // The history holds the new amount, not the one replaced: going from 50 to 55 adds a row with
    // 55. It shares the transaction with the update, so the two are committed together.
    if (auto r = run(conn, kInsertHistory, {id, new_amount, t.amount.amount_minor, now}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  // The update is already committed at this point, so the row returned shows the stored state.
  return read_back(conn, id);
}

}  // namespace

CommandResult<TariffRow> create_tariff(db::Connection& conn, const NormalizedTariff& t, std::string_view now,
                                       std::string_view request_id) {
  auto tx = conn.transaction();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  const double amount = t.amount.major();
  // Runs inside the transaction that inserts, and on the major amount derived from the minor one,
  // the same number the INSERT writes.
  auto duplicate = exists(conn, kDuplicateAny, {t.label, amount, t.amount.code()});
  if (!duplicate) return std::unexpected(std::move(duplicate.error()));
  if (*duplicate) return std::unexpected(duplicate_error());
  if (t.is_default) {
    log_clearing_default("create_tariff", request_id);
    // Must come before the INSERT: this statement excludes no id, so run afterwards it would also
    // clear the flag of the new tariff.
    if (auto r = run(conn, kClearDefaultAny, {t.is_cancellation}); !r) return std::unexpected(std::move(r.error()));
  }
  // The prefix keeps a created tariff from ever matching the seeded key, which starts with
  // "default-".
  const std::string legacy_id = "tariff-" + std::string(now);
  if (auto r = run(conn, kInsertTariff,
                   {legacy_id, t.label, t.invoice_label, amount, t.amount.amount_minor, t.amount.code(), t.is_active,
                    t.is_cancellation, t.is_default, now});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Must be taken before the history row is inserted, because that insert would replace the value
  // with the history row's own id.
  const std::int64_t id = conn.last_insert_rowid();
  log::info(kTariffRegisterTarget, "create_tariff succeeded", {{"request_id", request_id}, {"tariff_id", id}});
  // The starting price is the first history entry, which is why later updates need to record only
  // the new amount.
  if (auto r = run(conn, kInsertHistory, {id, amount, t.amount.amount_minor, now}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Read before the commit, so a row that cannot be read back ends the creation without committing
  // it.
  auto row = read_back(conn, id);
  if (!row) return row;
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  return row;
}

CommandResult<TariffRow> update_tariff(db::Connection& conn, std::int64_t id, const NormalizedTariff& t,
                                       std::string_view now, std::string_view request_id) {
  // This read answers two questions at once: whether the tariff exists and, by its key, which
  // update path applies.
  auto legacy_id = conn.query_value<std::string>("SELECT legacy_id FROM tariff WHERE id = ?1", {id});
  if (!legacy_id) {
    if (legacy_id.error().is_no_row()) return std::unexpected(tariff_not_found(id));
    return std::unexpected(sql_error(legacy_id.error()));
  }
  const bool seeded = *legacy_id == kDefaultCancellationLegacyId;
  // The seeded tariff is stored with 0 whatever the input says, so the duplicate check has to look
  // for 0 as well: an input of 30 is checked as 0.
  const double new_amount = seeded ? 0.0 : t.amount.major();
  // Outside the transaction: another writer may still slip a duplicate in
  // before the update; the answer then is the later one's.
  auto duplicate = exists(conn, kDuplicateOther, {t.label, new_amount, t.amount.code(), id});
  if (!duplicate) return std::unexpected(std::move(duplicate.error()));
  if (*duplicate) return std::unexpected(duplicate_error());
  if (seeded) return update_seeded(conn, id, t, request_id);
  return update_ordinary(conn, id, t, new_amount, now, request_id);
}

CommandResult<void> delete_tariff(db::Connection& conn, std::int64_t id) {
  auto tx = conn.transaction();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  // Both refusals, for the seeded tariff and for a used one, are decided in the same transaction
  // as the deletion and before any row is removed.
  auto legacy_id = conn.query_value<std::string>("SELECT legacy_id FROM tariff WHERE id = ?1", {id});
  if (!legacy_id) {
    if (legacy_id.error().is_no_row()) return std::unexpected(tariff_not_found(id));
    return std::unexpected(sql_error(legacy_id.error()));
  }
  if (*legacy_id == kDefaultCancellationLegacyId) {
    return std::unexpected(CommandError::validation("id", "cannot delete default cancellation tariff"));
  }
  auto used = tariff_is_used(conn, id);
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used) {
    return std::unexpected(
        CommandError::validation("id", "cannot delete a tariff that has already been used in a session"));
  }
  // History rows reference the tariff without an ON DELETE action: they go
  // first.
  if (auto r = run(conn, "DELETE FROM tariff_price_history WHERE tariff_id = ?1", {id}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto deleted = conn.execute("DELETE FROM tariff WHERE id = ?1", {id});
  if (!deleted) return std::unexpected(sql_error(deleted.error()));
  // Returning here skips the commit, so the removal of the history rows is not committed either.
  if (*deleted == 0) return std::unexpected(tariff_not_found(id));
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  return {};
}

CommandResult<std::vector<TariffRow>> list_tariffs(db::Connection& conn) {
  // The bound key fills the CASE in the ORDER BY; it only moves the seeded tariff to the front and
  // filters nothing out.
  auto rows = conn.query_all(kListTariffs, {kDefaultCancellationLegacyId}, read_tariff_row);
  if (!rows) return std::unexpected(sql_error(rows.error()));
  return std::move(*rows);
}

CommandResult<std::vector<TariffPriceHistoryEntry>> list_tariff_price_history(db::Connection& conn,
                                                                              std::int64_t tariff_id) {
  // Columns are read by position, so this order must match the SELECT in kListHistory. A tariff
  // without entries, or an unknown id, gives an empty list. The first column that fails to read
  // fails the whole list.
  auto rows = conn.query_all(kListHistory, {tariff_id}, [](const db::Row& r) -> db::SqlResult<TariffPriceHistoryEntry> {
    auto id = r.get<std::int64_t>(0);
    if (!id) return std::unexpected(id.error());
    auto owner = r.get<std::int64_t>(1);
    if (!owner) return std::unexpected(owner.error());
    auto amount = r.get<double>(2);
    if (!amount) return std::unexpected(amount.error());
    auto changed_at = r.get<std::string>(3);
    if (!changed_at) return std::unexpected(changed_at.error());
    return TariffPriceHistoryEntry{*id, *owner, *amount, std::move(*changed_at)};
  });
  if (!rows) return std::unexpected(sql_error(rows.error()));
  return std::move(*rows);
}

CommandResult<std::int64_t> count_unpaid_unbilled_sessions(db::Connection& conn, std::int64_t tariff_id) {
  // Counts the sessions that apply_tariff_amount_to_sessions would re-price if it ran at this
  // moment; nothing is locked between the two calls.
  auto count = conn.query_value<std::int64_t>(kCountOpenSessions, {tariff_id});
  if (!count) return std::unexpected(sql_error(count.error()));
  return std::max<std::int64_t>(*count, 0);
}

// Writes the amount given by the caller, not the tariff's own price, and leaves the tariff row and
// its history alone. Paid, billed and cancelled sessions keep their amounts.
CommandResult<std::int64_t> apply_tariff_amount_to_sessions(db::Connection& conn, std::int64_t tariff_id, double amount,
                                                            std::string_view now) {
  // The tariff's currency is read and the sessions written under one write
  // lock, so the amount is checked in the currency it is stored in.
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto currency = conn.query_optional("SELECT currency FROM tariff WHERE id = ?1", {tariff_id},
                                      [](const db::Row& r) { return r.get<std::string>(0); });
  if (!currency) return std::unexpected(sql_error(currency.error()));
  // An unknown tariff is no error: the answer is that 0 sessions changed.
  if (!*currency) return 0;
  // Applies the same currency, finiteness and range rules as the tariff form, so a session cannot
  // receive a price that a tariff could not have.
  auto checked = validate_tariff_amount(amount, **currency);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The major amount is taken back from the rounded minor one, so the two columns agree: 10.004
  // EUR is written as 1000 and 10.0.
  auto changed =
      conn.execute(kRepriceOpenSessions, {tariff_id, checked->major(), checked->amount_minor, checked->code(), now});
  if (!changed) return std::unexpected(sql_error(changed.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  // SQLite counts the rows an UPDATE matches, so sessions that already had this amount are
  // included.
  return *changed;
}

}  // namespace tolvarin::tariffs
