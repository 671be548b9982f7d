/*
 * Marks sessions paid from the rows of a scan, one row at a time. For each row, run settles which
 * session is meant or records why there is none; then, inside a savepoint, pay finds or creates
 * the tariff and updates the session. A row that fails becomes an error entry and the loop goes
 * on, while a failing savepoint statement ends the whole call. Tariffs are remembered by amount
 * from row to row, but only once their row has been released.
 */
#include "services/imports/transaction_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "database/command_errors.h"
#include "util/random.h"

namespace tolvarin::imports {

namespace {

constexpr std::string_view kTransactionSavepoint = "SAVEPOINT transaction_row";
constexpr std::string_view kTransactionRelease = "RELEASE transaction_row";
// ROLLBACK TO undoes the row's writes but leaves the savepoint itself open, so the RELEASE has to
// follow or failed rows would leave savepoints nested in one another.
constexpr std::string_view kTransactionUndo = "ROLLBACK TO transaction_row; RELEASE transaction_row";

constexpr std::string_view kInsertTariff =
    "INSERT INTO tariff (legacy_id, practitioner_id, label, amount, amount_minor, currency, is_active, "
    "is_cancellation, is_default, created_at) VALUES (?1, NULL, ?2, ?3, ?4, 'EUR', 1, 0, 0, ?5)";
constexpr std::string_view kInsertPriceHistory =
    "INSERT INTO tariff_price_history (tariff_id, amount, amount_minor, changed_at) VALUES (?1, ?2, ?3, ?4)";
// The session takes the tariff's amounts as stored, major and minor together,
// and its currency.
constexpr std::string_view kPaySession =
    "UPDATE session SET payment_status = 'paid', tariff_id = ?1, "
    "tariff_amount = (SELECT amount FROM tariff WHERE id = ?1), "
    "tariff_amount_minor = (SELECT amount_minor FROM tariff WHERE id = ?1), "
    "currency = COALESCE((SELECT currency FROM tariff WHERE id = ?1), currency), updated_at = ?2 WHERE id = ?3";

// Rounding matters because the product can fall just short: 19.99 * 100 gives 1998.9999999999998,
// which a plain cast would turn into 1998 instead of 1999.
std::int64_t cents_of(double amount) { return std::llround(amount * 100); }

class TransactionImport {
 public:
  TransactionImport(db::Connection& conn, std::string_view now) : conn_(conn), now_(now) {}

  // Good for one call per object, since the result is moved out at the end.
  CommandResult<TransactionImportResult> run(const TransactionScanResult& scan,
                                             const std::vector<TransactionResolutionInput>& resolutions) {
    std::unordered_map<std::uint64_t, std::int64_t> choices;
    // When a row number is given twice, the later choice replaces the earlier.
    for (const auto& r : resolutions) choices.insert_or_assign(r.row_num, r.session_id);

    for (const TransactionRowMatch& row : scan.rows) {
      auto fail = [&](std::string reason) {
        result_.errors.push_back({row.row_num, std::move(reason), row.patient_name, row.date, row.amount});
      };
      std::int64_t session = 0;
      // A "unique" row without a session id falls through to the last branch and is reported like
      // an invalid one.
      if (row.match_status == "unique" && row.matched_session_id) {
        session = *row.matched_session_id;
      } else if (row.match_status == "ambiguous") {
        auto choice = choices.find(row.row_num);
        if (choice == choices.end()) {
          fail("Ambiguous row unresolved (please select a session)");
          ++result_.ambiguous_rows;
          continue;
        }
        // The choice comes from the caller, not the scan, so it must be among this row's own
        // candidates; otherwise it could mark an unrelated session paid. A refused choice counts
        // in error_rows but not in ambiguous_rows.
        const bool candidate = std::any_of(row.candidate_sessions.begin(), row.candidate_sessions.end(),
                                           [&](const CandidateSession& c) { return c.session_id == choice->second; });
        if (!candidate) {
          fail("Selected session is not a valid candidate");
          continue;
        }
        session = choice->second;
      } else if (row.match_status == "unmatched") {
        fail(row.reason.value_or("No matching session"));
        ++result_.unmatched_rows;
        continue;
      } else {
        fail(row.reason.value_or("Invalid row"));
        continue;
      }

      if (auto opened = conn_.execute(kTransactionSavepoint); !opened) {
        return std::unexpected(db::command_error("transaction_import_savepoint", opened.error()));
      }
      std::optional<std::int64_t> created;
      auto applied = pay(row, session, created);
      if (!applied) {
        // The failure may come after the tariff was inserted, so the undo runs before the next row
        // to keep an unused tariff from staying behind.
        if (auto undone = conn_.exec(kTransactionUndo); !undone) {
          return std::unexpected(db::command_error("transaction_import_savepoint", undone.error()));
        }
        fail(std::move(applied.error()));
        continue;
      }
      if (auto released = conn_.execute(kTransactionRelease); !released) {
        return std::unexpected(db::command_error("transaction_import_savepoint", released.error()));
      }
      // Remembered and counted only after the release: a tariff that was rolled back no longer
      // exists, and a later row of the same amount must not be given its id.
      tariffs_.insert_or_assign(cents_of(row.amount), *applied);
      if (created) ++result_.created_tariffs;
      ++result_.updated_sessions;
    }
    result_.processed_rows = scan.payment_rows;
    // Unmatched and unresolved rows are in `errors` too, so the counters overlap: five payment
    // rows with three paid, one unmatched and one unresolved give error_rows 2.
    result_.error_rows = result_.errors.size();
    return std::move(result_);
  }

 private:
  // Marks `session` paid with a tariff of the row's amount; the tariff used,
  // or the reason the row was not applied. `created` names a tariff this row
  // inserted.
  std::expected<std::int64_t, std::string> pay(const TransactionRowMatch& row, std::int64_t session,
                                               std::optional<std::int64_t>& created) {
    auto tariff = tariff_for(row, created);
    if (!tariff) return std::unexpected(std::move(tariff.error()));
    auto changed = conn_.execute(kPaySession, {*tariff, now_, session});
    if (!changed) return std::unexpected(db::command_error(changed.error()).display());
    // An UPDATE that matches no row is no database error; returning a reason here makes run undo
    // the row, including any tariff just created for it.
    if (*changed == 0) return std::unexpected(std::string("Session not found for update"));
    return *tariff;
  }

  std::expected<std::int64_t, std::string> tariff_for(const TransactionRowMatch& row,
                                                      std::optional<std::int64_t>& created) {
    // The remembered tariff comes before the row's own tariff_id, so rows of 60.00 (key 6000)
    // share one tariff throughout the import.
    if (auto cached = tariffs_.find(cents_of(row.amount)); cached != tariffs_.end()) return cached->second;
    if (row.tariff_id) return *row.tariff_id;
    auto found = find_tariff_by_amount(conn_, row.amount);
    if (!found) return std::unexpected(found.error().display());
    if (*found) return (*found)->id;

    const std::int64_t cents = cents_of(row.amount);
    const std::string label = fmt::format("Import transaction {:.2f}\u20ac", row.amount);
    auto inserted = conn_.execute(kInsertTariff, {"tariff-" + util::uuid_v4(), label, row.amount, cents, now_});
    if (!inserted) return std::unexpected(db::command_error(inserted.error()).display());
    // Read before the history insert, which can change the connection's last row id.
    const std::int64_t id = conn_.last_insert_rowid();
    auto history = conn_.execute(kInsertPriceHistory, {id, row.amount, cents, now_});
    if (!history) return std::unexpected(db::command_error(history.error()).display());
    // Set once both inserts have succeeded, yet the session update can still fail, so run does the
    // counting.
    created = id;
    return id;
  }

  db::Connection& conn_;
  // A view, so the caller's text must outlive this object.
  std::string_view now_;
  std::unordered_map<std::int64_t, std::int64_t> tariffs_;  // amount in cents -> tariff
  TransactionImportResult result_;
};

}  // namespace

CommandResult<TransactionImportResult> apply_transaction_import(
    db::Connection& conn, const TransactionScanResult& scan, const std::vector<TransactionResolutionInput>& resolutions,
    std::string_view now) {
  return TransactionImport(conn, now).run(scan, resolutions);
}

CommandResult<TransactionImportResult> run_transaction_import(db::Connection& conn, const TransactionImportInput& input,
                                                              std::string_view now) {
  // The text is matched afresh against the database, so the resolutions are checked against the
  // candidates found now, and their row numbers must refer to this same text.
  auto scan = scan_transaction_csv(conn, input.csv_content);
  if (!scan) return std::unexpected(std::move(scan.error()));
  return apply_transaction_import(conn, *scan, input.resolutions, now);
}

}  // namespace tolvarin::imports
