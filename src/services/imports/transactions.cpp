#include "services/imports/transactions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "database/command_errors.h"
#include "services/imports/csv_columns.h"
#include "services/imports/local_records.h"
#include "util/csv.h"
#include "util/unicode_text.h"

namespace tolvarin::imports {

namespace {

constexpr std::array<std::string_view, 1> kDateColumn{"date"};
constexpr std::array<std::string_view, 1> kType{"type"};
constexpr std::array<std::string_view, 1> kPatient{"patient"};
constexpr std::array<std::string_view, 2> kAmount{"montant", "amount"};

// Cents above this are no longer exact in a double.
constexpr double kMaxCents = 9007199254740992.0;

CommandError invalid_transactions(std::string text) {
  return CommandError(CommandError::Kind::ValidationError, std::move(text));
}

bool is_payment(std::string_view type) {
  constexpr std::string_view kPayment = "paiement";
  if (type.size() != kPayment.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPayment[i]) return false;
  }
  return true;
}

struct PatientName {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
};

// The patients still in the register by the key of their full name, last
// name first and first name first; read once per matching.
class PatientsByName {
 public:
  db::SqlResult<void> load(db::Connection& conn) {
    auto all = conn.query_all("SELECT id, first_name, last_name FROM patient WHERE deleted_at IS NULL ORDER BY id", {},
                              [](const db::Row& r) -> db::SqlResult<PatientName> {
                                auto id = r.int64("id");
                                if (!id) return std::unexpected(id.error());
                                auto first = r.opt_text("first_name");
                                if (!first) return std::unexpected(first.error());
                                auto last = r.opt_text("last_name");
                                if (!last) return std::unexpected(last.error());
                                return PatientName{*id, first->value_or(""), last->value_or("")};
                              });
    if (!all) return std::unexpected(std::move(all.error()));
    for (const PatientName& p : *all) {
      const std::string last_first = name_key(p.last_name + " " + p.first_name);
      const std::string first_last = name_key(p.first_name + " " + p.last_name);
      by_key_[last_first].push_back(p);
      if (first_last != last_first) by_key_[first_last].push_back(p);
    }
    return {};
  }

  const std::vector<PatientName>& find(const std::string& key) const {
    static const std::vector<PatientName> kNone;
    auto it = by_key_.find(key);
    return it == by_key_.end() ? kNone : it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<PatientName>> by_key_;
};

TransactionRowMatch invalid_row(const TransactionCsvRow& row, std::string date, double amount, std::string reason) {
  TransactionRowMatch m;
  m.row_num = row.row_num;
  m.date = std::move(date);
  m.patient_name = row.patient;
  m.amount = amount;
  m.match_status = "invalid";
  m.reason = std::move(reason);
  return m;
}

}  // namespace

std::optional<double> parse_transaction_amount(std::string_view cell) {
  std::string text;
  text.reserve(cell.size());
  constexpr std::string_view kEuro = "\u20ac";
  for (std::size_t i = 0; i < cell.size();) {
    if (cell.substr(i).starts_with(kEuro)) {
      i += kEuro.size();
    } else if (cell[i] == ' ') {
      ++i;
    } else {
      text += cell[i] == ',' ? '.' : cell[i];
      ++i;
    }
  }
  auto value = parse_decimal(text);
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  const double cents = std::round(*value * 100);  // halves away from zero
  if (!(cents <= kMaxCents)) return std::nullopt;
  return cents / 100 + 0.0;  // + 0.0 turns -0 into 0
}

namespace {

// Every data row of the text to `each`, in file order, one row living at a
// time; the first failure (of the reader or of `each`) is the result.
template <class Each>
CommandResult<void> for_each_transaction_row(std::string_view csv_content, Each&& each) {
  util::csv::Reader reader(csv_content, util::csv::choose_delimiter(csv_content));
  std::vector<std::string> record;
  auto header = reader.next(record);
  if (!header) return std::unexpected(invalid_transactions("Failed to read CSV headers: " + header.error()));
  const HeaderIndex index = header_index(record);
  std::size_t columns[4] = {};
  const std::span<const std::string_view> names[4] = {kDateColumn, kType, kPatient, kAmount};
  for (std::size_t i = 0; i < 4; ++i) {
    auto found = find_required_column(index, names[i]);
    if (!found) return std::unexpected(std::move(found.error()));
    columns[i] = *found;
  }

  TransactionCsvRow row;
  for (;;) {
    auto more = reader.next(record);
    if (!more) {
      return std::unexpected(
          invalid_transactions(fmt::format("CSV parse error at row {}: {}", reader.record_number(), more.error())));
    }
    if (!*more) return {};
    if (std::all_of(record.begin(), record.end(),
                    [](const std::string& f) { return util::trim_white_space(f).empty(); })) {
      continue;
    }
    row.row_num = reader.record_number();
    row.date_raw = cell(record, columns[0]);
    row.type = cell(record, columns[1]);
    row.patient = cell(record, columns[2]);
    row.amount_raw = cell(record, columns[3]);
    row.date.clear();
    if (!row.date_raw.empty()) {
      if (auto day = parse_import_date(row.date_raw)) row.date = format_date(*day);
    }
    row.amount = parse_transaction_amount(row.amount_raw).value_or(-1);
    if (CommandResult<void> done = each(row); !done) return done;
  }
}

}  // namespace

CommandResult<std::vector<TransactionCsvRow>> parse_transaction_csv(std::string_view csv_content) {
  std::vector<TransactionCsvRow> rows;
  auto read = for_each_transaction_row(csv_content, [&](const TransactionCsvRow& row) -> CommandResult<void> {
    rows.push_back(row);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

CommandResult<std::optional<TariffChoice>> find_tariff_by_amount(db::Connection& conn, double amount) {
  auto found = conn.query_optional(
      "SELECT id, label FROM tariff WHERE is_active = 1 AND is_cancellation = 0 AND ABS(amount - ?1) < 0.005 "
      "ORDER BY is_default DESC, id ASC LIMIT 1",
      {amount}, [](const db::Row& r) -> db::SqlResult<TariffChoice> {
        auto id = r.int64("id");
        if (!id) return std::unexpected(id.error());
        auto label = r.opt_text("label");
        if (!label) return std::unexpected(label.error());
        return TariffChoice{*id, label->value_or("")};
      });
  if (!found) return std::unexpected(db::command_error(found.error()));
  return std::move(*found);
}

namespace {

// Classifies the rows fed to it one at a time: the counters into `result`,
// each row's outcome to `emit` as soon as it is known.
template <class Emit>
class TransactionMatcher {
 public:
  TransactionMatcher(db::Connection& conn, Emit emit) : conn_(conn), emit_(std::move(emit)) {}

  CommandResult<void> add(const TransactionCsvRow& row);
  TransactionScanResult result;

 private:
  CommandResult<std::optional<TariffChoice>> tariff_for(double amount);

  db::Connection& conn_;
  Emit emit_;
  PatientsByName patients_;
  bool loaded_ = false;
  // The tariff of each amount met so far, by the amount's bits: an export
  // of a million payments holds a handful of amounts. Kept for one scan
  // only, so it answers as the lookup itself would for each row.
  std::unordered_map<std::uint64_t, std::optional<TariffChoice>> tariffs_;
};

template <class Emit>
CommandResult<std::optional<TariffChoice>> TransactionMatcher<Emit>::tariff_for(double amount) {
  const auto bits = std::bit_cast<std::uint64_t>(amount);
  if (auto it = tariffs_.find(bits); it != tariffs_.end()) return it->second;
  auto found = find_tariff_by_amount(conn_, amount);
  if (!found) return found;
  tariffs_.emplace(bits, *found);
  return found;
}

// The first day after every start that begins with `day` ("%Y-%m-%d") in
// text order: the same text with its last digit one higher. Starts are
// compared as texts byte by byte, so [day, after) holds exactly the starts
// that begin with the day, and the index on (patient, start) finds them.
std::string after_day(const std::string& day) {
  std::string after = day;
  if (!after.empty()) ++after.back();
  return after;
}

template <class Emit>
CommandResult<void> TransactionMatcher<Emit>::add(const TransactionCsvRow& row) {
  db::Connection& conn = conn_;
  ++result.total_rows;
  {
    if (!is_payment(row.type)) {
      ++result.skipped_type_rows;
      return {};
    }
    ++result.payment_rows;
    if (row.date.empty()) {
      emit_(invalid_row(row, row.date_raw, 0, "Invalid date format"));
      ++result.invalid_rows;
      return {};
    }
    if (row.amount < 0) {
      emit_(invalid_row(row, row.date, 0, "Invalid amount '" + row.amount_raw + "': expected XX,XX"));
      ++result.invalid_rows;
      return {};
    }
    const std::string key = name_key(row.patient);
    if (key.empty()) {
      emit_(invalid_row(row, row.date, row.amount, "Missing patient name"));
      ++result.invalid_rows;
      return {};
    }

    if (!loaded_) {
      if (auto r = patients_.load(conn); !r) return std::unexpected(db::command_error(r.error()));
      loaded_ = true;
    }
    TransactionRowMatch m;
    m.row_num = row.row_num;
    m.date = row.date;
    m.patient_name = row.patient;
    m.amount = row.amount;
    const std::vector<PatientName>& found = patients_.find(key);
    const std::string after = found.empty() ? std::string() : after_day(row.date);
    for (const PatientName& p : found) {
      const std::string display(util::trim_white_space(p.first_name + " " + p.last_name));
      // The range on the start lets the index reach the patient's day at
      // once; the comparison after it is the rule itself (a "T" or "h" in a
      // start's first ten characters can never equal a day).
      auto sessions = conn.query_all(
          "SELECT id, date_start, status, payment_status FROM session WHERE patient_id = ?1 "
          "AND date_start >= ?2 AND date_start < ?3 "
          "AND substr(replace(replace(date_start, 'T', ' '), 'h', ':'), 1, 10) = ?2 ORDER BY date_start ASC, id ASC",
          {p.id, row.date, after}, [&](const db::Row& r) -> db::SqlResult<CandidateSession> {
            CandidateSession c;
            auto id = r.int64("id");
            if (!id) return std::unexpected(id.error());
            auto start = r.text("date_start");
            if (!start) return std::unexpected(start.error());
            auto status = r.opt_text("status");
            if (!status) return std::unexpected(status.error());
            auto payment = r.opt_text("payment_status");
            if (!payment) return std::unexpected(payment.error());
            return CandidateSession{*id, display, std::move(*start), status->value_or(""), payment->value_or("unpaid")};
          });
      if (!sessions) return std::unexpected(db::command_error(sessions.error()));
      for (auto& s : *sessions) m.candidate_sessions.push_back(std::move(s));
    }
    auto tariff = tariff_for(row.amount);
    if (!tariff) return std::unexpected(std::move(tariff.error()));
    if (*tariff) {
      m.tariff_id = (*tariff)->id;
      m.tariff_label = (*tariff)->label;
    }
    m.tariff_will_create = !*tariff;

    if (found.empty()) {
      m.match_status = "unmatched";
      m.reason = "Patient not found";
      ++result.unmatched_rows;
    } else if (m.candidate_sessions.size() == 1) {
      m.match_status = "unique";
      m.matched_session_id = m.candidate_sessions.front().session_id;
      ++result.unique_matches;
    } else if (m.candidate_sessions.size() > 1) {
      m.match_status = "ambiguous";
      m.reason = "Multiple sessions can match this transaction";
      ++result.ambiguous_matches;
    } else {
      m.match_status = "unmatched";
      m.reason = "No session found for this patient on this date";
      ++result.unmatched_rows;
    }
    emit_(std::move(m));
  }
  return {};
}

// Keeps every row's outcome in the result.
struct KeepRows {
  TransactionScanResult* result;
  void operator()(TransactionRowMatch&& m) const { result->rows.push_back(std::move(m)); }
};

// Writes every row's outcome to its compact text as it comes, into pieces
// of growing size: no piece is ever copied to grow, and a piece is the unit
// the reply takes over and frees.
class RowsText {
 public:
  void operator()(TransactionRowMatch&& m) {
    row_.clear();
    if (rows_ > 0) row_ += ',';
    ++rows_;
    json::write_text(row_, m);
    if (piece_.capacity() - piece_.size() < row_.size()) {
      if (!piece_.empty()) pieces_.push_back(std::move(piece_));
      next_ = std::min(next_ * 2, kLargestPiece);
      piece_ = std::string();
      piece_.reserve(std::max(next_, row_.size()));
    }
    piece_ += row_;
  }

  // The result's text: its counters (`counters` holds no rows), then the
  // rows written so far.
  json::WrittenAhead<TransactionScanResult> finish(const TransactionScanResult& counters) {
    // The record's own writing, its empty list of rows "[]}" cut open.
    std::string head = json::write_text(counters);
    head.resize(head.size() - 2);
    json::WrittenAhead<TransactionScanResult> text;
    text.pieces.reserve(pieces_.size() + 3);
    text.pieces.push_back(std::move(head));
    for (std::string& piece : pieces_) text.pieces.push_back(std::move(piece));
    if (!piece_.empty()) text.pieces.push_back(std::move(piece_));
    text.pieces.emplace_back("]}");
    return text;
  }

 private:
  static constexpr std::size_t kLargestPiece = std::size_t{64} << 20;
  std::vector<std::string> pieces_;
  std::string piece_;
  std::string row_;
  std::size_t next_ = std::size_t{32} << 10;
  std::uint64_t rows_ = 0;
};

}  // namespace

CommandResult<TransactionScanResult> match_transaction_rows(db::Connection& conn,
                                                            const std::vector<TransactionCsvRow>& rows) {
  TransactionScanResult result;
  TransactionMatcher matcher(conn, KeepRows{&result});
  for (const TransactionCsvRow& row : rows) {
    if (auto added = matcher.add(row); !added) return std::unexpected(std::move(added.error()));
  }
  matcher.result.rows = std::move(result.rows);
  return std::move(matcher.result);
}

CommandResult<TransactionScanResult> scan_transaction_csv(db::Connection& conn, std::string_view csv_content) {
  TransactionScanResult result;
  TransactionMatcher matcher(conn, KeepRows{&result});
  auto matched = for_each_transaction_row(csv_content, [&](const TransactionCsvRow& row) { return matcher.add(row); });
  if (!matched) return std::unexpected(std::move(matched.error()));
  matcher.result.rows = std::move(result.rows);
  return std::move(matcher.result);
}

CommandResult<json::WrittenAhead<TransactionScanResult>> write_transaction_scan(db::Connection& conn,
                                                                                std::string_view csv_content) {
  RowsText rows;
  TransactionMatcher matcher(conn, std::ref(rows));
  auto matched = for_each_transaction_row(csv_content, [&](const TransactionCsvRow& row) { return matcher.add(row); });
  if (!matched) return std::unexpected(std::move(matched.error()));
  return rows.finish(matcher.result);
}

}  // namespace tolvarin::imports
