#pragma once
// Applying a matched payment-transaction export: every payment row that
// resolves to one session marks it paid with a tariff of the row's amount,
// creating that tariff when none fits.
//
// Each row is applied in its own savepoint (the tariff it creates and the
// session it pays land together or not at all); a row that cannot be applied
// is reported with its reason and the import goes on. The caller runs the
// whole import inside one transaction, so what the result reports as applied
// is exactly what was committed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/imports/transactions.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::imports {

// The session chosen for an ambiguous row.
struct TransactionResolutionInput {
  std::uint64_t row_num = 0;
  std::int64_t session_id = 0;

  static constexpr auto describe() {
    using R = TransactionResolutionInput;
    return json::record<R>("TransactionResolutionInput", json::member("row_num", &R::row_num),
                           json::member("session_id", &R::session_id));
  }
};

struct TransactionImportInput {
  std::string csv_content;
  std::vector<TransactionResolutionInput> resolutions;

  static constexpr auto describe() {
    using R = TransactionImportInput;
    return json::record<R>("TransactionImportInput", json::member("csv_content", &R::csv_content),
                           json::member("resolutions", &R::resolutions));
  }
};

struct TransactionImportErrorRow {
  std::uint64_t row_num = 0;
  std::string reason;
  std::optional<std::string> patient_name;
  std::optional<std::string> date;
  std::optional<double> amount;

  static constexpr auto describe() {
    using R = TransactionImportErrorRow;
    return json::record<R>("TransactionImportErrorRow", json::member("row_num", &R::row_num),
                           json::member("reason", &R::reason), json::member("patient_name", &R::patient_name),
                           json::member("date", &R::date), json::member("amount", &R::amount));
  }
};

struct TransactionImportResult {
  std::uint64_t processed_rows = 0;    // every payment row
  std::uint64_t updated_sessions = 0;  // rows whose session was marked paid
  std::uint64_t unmatched_rows = 0;
  std::uint64_t ambiguous_rows = 0;  // ambiguous rows left without a choice
  std::uint64_t error_rows = 0;      // entries of `errors`
  std::uint64_t created_tariffs = 0;
  std::vector<TransactionImportErrorRow> errors;  // file order

  static constexpr auto describe() {
    using R = TransactionImportResult;
    return json::record<R>("TransactionImportResult", json::member("processed_rows", &R::processed_rows),
                           json::member("updated_sessions", &R::updated_sessions),
                           json::member("unmatched_rows", &R::unmatched_rows),
                           json::member("ambiguous_rows", &R::ambiguous_rows),
                           json::member("error_rows", &R::error_rows),
                           json::member("created_tariffs", &R::created_tariffs), json::member("errors", &R::errors));
  }
};

// Applies the scan's rows in order. A unique row pays its session; an
// ambiguous one the chosen candidate ("Selected session is not a valid
// candidate" otherwise, "Ambiguous row unresolved (please select a session)"
// without a choice); unmatched and invalid rows carry their reason. The
// session gets `payment_status` "paid", the tariff, the tariff's amounts
// (major and minor) and currency, and `updated_at` = `now`, whatever its
// status (cancelled, paid and invoiced sessions alike). A tariff is taken per
// amount (one per amount per import): the scan's, else one that fits, else a
// new one ("Import transaction 60.00€", EUR, active, with its first price
// history row). A row whose writes fail reports the database's text and
// leaves nothing behind; a savepoint that cannot be opened or undone fails
// the call (Database).
[[nodiscard]] CommandResult<TransactionImportResult> apply_transaction_import(
    db::Connection& conn, const TransactionScanResult& scan,
    const std::vector<TransactionResolutionInput>& resolutions, std::string_view now);

// What the import command runs inside its transaction: read, match, apply.
[[nodiscard]] CommandResult<TransactionImportResult> run_transaction_import(db::Connection& conn,
                                                                            const TransactionImportInput& input,
                                                                            std::string_view now);

}  // namespace tolvarin::imports
