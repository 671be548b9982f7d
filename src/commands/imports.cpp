/*
 * Connects the import commands to the CSV services: each handler opens a Call, runs one service
 * function on a database connection and logs the outcome. Scans go through `call.read` and imports
 * through `call.write`. Three handlers flatten their error to its display text, while the booking
 * import and the merge history hand on the structured result.
 */
#include "commands/imports.h"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "commands/recipe.h"
#include "services/imports/booking_import.h"
#include "services/imports/booking_scan.h"
#include "services/imports/transaction_import.h"
#include "services/imports/transactions.h"
#include "services/patients/patient_merge_audit.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/time_format.h"

namespace tolvarin::commands {

namespace {

constexpr std::string_view kBookingTarget = "doctolib_import";
// The scan reports only its failures, each under its own event.
constexpr Course kBookingScan{kBookingTarget, log::Level::Debug, false};
constexpr Course kBookingImport{kBookingTarget};
constexpr Course kMergeHistory{kBookingTarget, log::Level::Debug};
constexpr Course kTransactionReads{"transaction_import", log::Level::Debug};
constexpr Course kTransactionWrites{"transaction_import"};

template <class T>
std::expected<T, std::string> as_text(CommandResult<T> outcome) {
  if (!outcome) return std::unexpected(outcome.error().display());
  return std::move(*outcome);
}

std::expected<imports::DoctolibScanResult, std::string> doctolib_scan_csv(app::CommandContext& c,
                                                                          imports::DoctolibScanInput input) {
  Call call(c, kBookingScan);
  // Logs the failure under the given event name and returns the same text to the caller. The text
  // is marked as coming from outside before it is logged.
  auto fail = [](std::string_view event, const CommandError& error) {
    std::string text = error.display();
    log::error(kBookingTarget, event, {{"error", log::display(log::outside(text))}});
    return std::unexpected(std::move(text));
  };
  // Asked for separately, ahead of the read, so that an unavailable database gets its own event
  // and is not logged as a scan error.
  if (auto db = call.database(); !db) return fail("database unavailable", db.error());
  auto scanned = call.read([&](db::Connection& conn) { return imports::scan_booking_csv(conn, input.csv_content); });
  if (!scanned) {
    // The error's kind selects the event: Internal counts as a failure of the blocking call, and
    // the rest, such as a validation error for a missing column, as a failed scan. The caller's
    // text does not depend on this.
    const bool join_failed = scanned.error().kind() == CommandError::Kind::Internal;
    return fail(join_failed ? "scan join error" : "scan error", scanned.error());
  }
  return std::move(*scanned);
}

CommandResult<imports::DoctolibImportResult> doctolib_import_csv(app::CommandContext& c,
                                                                 imports::DoctolibImportInput input) {
  Call call(c, kBookingImport);
  // Passed into the import, so that what it writes can be tied to the request that caused it.
  const std::optional<std::string> request_id = call.request_id();
  auto imported =
      call.write([&](db::Connection& conn) { return imports::run_booking_import(conn, input, request_id); });
  if (!imported) {
    call.failed(imported.error());
    return imported;
  }
  // Error rows do not fail the import: with 40 rows inserted and 2 in error, the command succeeds
  // and logs both counts.
  call.succeeded({{"inserted_rows", imported->inserted_rows}, {"error_rows", imported->error_rows}});
  return imported;
}

// The answer is as long as the export (one entry per payment): it is
// written to its text row by row and never built as a value.
std::expected<json::WrittenAhead<imports::TransactionScanResult>, std::string> transaction_scan_csv(
    app::CommandContext& c, imports::TransactionScanInput input) {
  Call call(c, kTransactionReads);
  auto scanned =
      call.read([&](db::Connection& conn) { return imports::write_transaction_scan(conn, input.csv_content); });
  // The export names patients: this copy of it is wiped, and let go before
  // the reply is written.
  util::secure_wipe(input.csv_content);
  // Swapping with an empty temporary frees the buffer, which clear() would keep allocated. This
  // and the wipe stand before the check of `scanned`, so a failed scan drops its copy as well.
  std::string().swap(input.csv_content);
  if (!scanned) {
    call.failed(scanned.error());
    return std::unexpected(scanned.error().display());
  }
  call.succeeded();
  return std::move(*scanned);
}

std::expected<imports::TransactionImportResult, std::string> transaction_import_csv(
    app::CommandContext& c, imports::TransactionImportInput input) {
  Call call(c, kTransactionWrites);
  // Taken once, before the write begins, so the whole import works with a single timestamp.
  const std::string now = util::now_text();
  auto imported = call.write([&](db::Connection& conn) { return imports::run_transaction_import(conn, input, now); });
  if (!imported) {
    call.failed(imported.error());
    return std::unexpected(imported.error().display());
  }
  call.succeeded({{"updated_sessions", imported->updated_sessions}, {"error_rows", imported->error_rows}});
  return std::move(*imported);
}

}  // namespace

void register_import_commands(app::CommandTable& table) {
  table.task("doctolib_scan_csv", {"input"}, doctolib_scan_csv);
  table.task("doctolib_import_csv", {"input"}, doctolib_import_csv);
  table.task("transaction_scan_csv", {"input"}, transaction_scan_csv);
  table.task("transaction_import_csv", {"input"}, transaction_import_csv);
  // The patient id is captured by value and also given to the log fields, so the event shows whose
  // history was read.
  table.task("list_patient_merge_events", {"patientId"}, [](app::CommandContext& c, std::int64_t patient_id) {
    return read_command(c, kMergeHistory, {{"patient_id", patient_id}}, [patient_id](db::Connection& conn) {
      return patients::query_patient_merge_events(conn, patient_id);
    });
  });
}

}  // namespace tolvarin::commands
