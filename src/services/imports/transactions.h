#pragma once
// A payment-transaction export (one row per transaction: date, type,
// patient, amount) matched to the sessions its payments settle: by the
// patient's name and the day, with the tariff each amount will take. Only
// reads; the import applies the result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::imports {

struct TransactionCsvRow {
  std::uint64_t row_num = 0;  // the header is row 1
  std::string date_raw;       // the cells, trimmed
  std::string type;
  std::string patient;
  std::string amount_raw;
  std::string date;     // "%Y-%m-%d", or "" when the cell is empty or not a date
  double amount = -1;   // rounded to cents; -1 when the cell holds no valid amount
};

struct CandidateSession {
  std::int64_t session_id = 0;
  std::string patient_display_name;
  std::string date_start;
  std::string status;
  std::string payment_status;

  static constexpr auto describe() {
    using R = CandidateSession;
    return json::record<R>("CandidateSession", json::member("session_id", &R::session_id),
                           json::member("patient_display_name", &R::patient_display_name),
                           json::member("date_start", &R::date_start), json::member("status", &R::status),
                           json::member("payment_status", &R::payment_status));
  }
};

struct TransactionRowMatch {
  std::uint64_t row_num = 0;
  std::string date;          // the day; the cell as read when it is no date
  std::string patient_name;  // the cell as read
  double amount = 0;         // 0 when the date or the amount is invalid
  std::string match_status;  // "unique", "ambiguous", "unmatched" or "invalid"
  std::optional<std::string> reason;  // null for "unique"
  std::vector<CandidateSession> candidate_sessions;
  std::optional<std::int64_t> matched_session_id;
  std::optional<std::int64_t> tariff_id;
  std::optional<std::string> tariff_label;
  bool tariff_will_create = false;

  static constexpr auto describe() {
    using R = TransactionRowMatch;
    return json::record<R>(
        "TransactionRowMatch", json::member("row_num", &R::row_num), json::member("date", &R::date),
        json::member("patient_name", &R::patient_name), json::member("amount", &R::amount),
        json::member("match_status", &R::match_status), json::member("reason", &R::reason),
        json::member("candidate_sessions", &R::candidate_sessions),
        json::member("matched_session_id", &R::matched_session_id), json::member("tariff_id", &R::tariff_id),
        json::member("tariff_label", &R::tariff_label), json::member("tariff_will_create", &R::tariff_will_create));
  }
};

// total_rows = payment_rows + skipped_type_rows; payment_rows = invalid_rows +
// unique_matches + ambiguous_matches + unmatched_rows = rows.size().
struct TransactionScanResult {
  std::uint64_t total_rows = 0;
  std::uint64_t payment_rows = 0;
  std::uint64_t skipped_type_rows = 0;
  std::uint64_t invalid_rows = 0;
  std::uint64_t unique_matches = 0;
  std::uint64_t ambiguous_matches = 0;
  std::uint64_t unmatched_rows = 0;
  std::vector<TransactionRowMatch> rows;

  static constexpr auto describe() {
    using R = TransactionScanResult;
    return json::record<R>("TransactionScanResult", json::member("total_rows", &R::total_rows),
                           json::member("payment_rows", &R::payment_rows),
                           json::member("skipped_type_rows", &R::skipped_type_rows),
                           json::member("invalid_rows", &R::invalid_rows),
                           json::member("unique_matches", &R::unique_matches),
                           json::member("ambiguous_matches", &R::ambiguous_matches),
                           json::member("unmatched_rows", &R::unmatched_rows), json::member("rows", &R::rows));
  }
};

struct TransactionScanInput {
  std::string csv_content;

  static constexpr auto describe() {
    return json::record<TransactionScanInput>("TransactionScanInput",
                                              json::member("csv_content", &TransactionScanInput::csv_content));
  }
};

// The rows of the text, in file order, or ValidationError (no log): "Failed
// to read CSV headers: …", "Required CSV column not found. Expected one of:
// …" (date; type; patient; montant, amount — the first missing), "CSV parse
// error at row <n>: …". Bad cells are no error: the matching calls their rows
// invalid.
[[nodiscard]] CommandResult<std::vector<TransactionCsvRow>> parse_transaction_csv(std::string_view csv_content);

// The amount of a cell: "€" and blanks removed anywhere, ',' read as '.',
// then a decimal number; rounded to cents (halves away from zero). nullopt
// (an invalid amount) for anything else, for a negative or non-finite number
// ("inf", "NaN" are no numbers; "1e400" is infinite) and for one too large to
// be exact in cents; "-0" is 0.
[[nodiscard]] std::optional<double> parse_transaction_amount(std::string_view cell);

struct TariffChoice {
  std::int64_t id = 0;
  std::string label;
};

// The active, non-cancellation tariff whose amount is within half a cent of
// `amount`: the default one first, then the lowest id.
[[nodiscard]] CommandResult<std::optional<TariffChoice>> find_tariff_by_amount(db::Connection& conn, double amount);

// Classifies every payment row (type "paiement", ASCII case aside) against
// the register: invalid (no date, no amount, no name), unmatched (no patient
// of that name, or no session of theirs that day), unique or ambiguous (one
// or several sessions that day, whatever their status). Names meet in the
// search normal form (accents, case and extra blanks aside), last name first
// or first name first. A failing query ends the matching (Database).
[[nodiscard]] CommandResult<TransactionScanResult> match_transaction_rows(db::Connection& conn,
                                                                          const std::vector<TransactionCsvRow>& rows);

// parse_transaction_csv then match_transaction_rows, the text read one row at
// a time: the first failure, of the reader or of a query, is the result.
[[nodiscard]] CommandResult<TransactionScanResult> scan_transaction_csv(db::Connection& conn,
                                                                        std::string_view csv_content);

// scan_transaction_csv with the result written straight to its compact text
// (the text json::compact(json::encode(result)) gives), each row as soon as
// it is matched: only the text is held, never the rows. For the check of a
// long export, whose answer is as long as all its rows.
[[nodiscard]] CommandResult<json::WrittenAhead<TransactionScanResult>> write_transaction_scan(
    db::Connection& conn, std::string_view csv_content);

}  // namespace tolvarin::imports
