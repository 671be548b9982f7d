#pragma once
// The booking platform's appointment-history export, read from the text the
// interface sends: the delimiter, the columns found by their French header
// names, one row per data record, the agendas met, and the appointments the
// export still calls upcoming although their day has come. Also the readers
// and mappers of its cells (dates, times, durations, civility, motive,
// status, modality) that the scan and the import apply. Nothing here touches
// the database; everything is re-entrant.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/command_error.h"
#include "util/csv.h"

namespace tolvarin::imports {

// One data record. Every cell is trimmed of white space. Required columns
// give text (possibly empty); optional ones are absent when the column is
// missing, the record too short or the cell empty.
struct BookingCsvRow {
  std::uint64_t row_number = 0;  // the header is row 1
  std::optional<std::string> appointment_id;
  std::string date;
  std::string time;
  std::optional<std::int64_t> duration_minutes;  // absent when absent or unreadable
  std::string agenda;
  std::string motive;
  std::string status;
  std::string patient_id;
  std::string last_name;
  std::string first_name;
  std::optional<std::string> civility;
  std::optional<std::string> email;
  std::optional<std::string> phone;  // the phone cell, else the secondary phone cell
  std::optional<std::string> birth_date;
  std::optional<std::string> address;
  std::optional<std::string> postal_code;
  std::optional<std::string> city;
  std::optional<std::string> new_patient_flag;
  std::optional<std::string> online_booking_flag;
};

// What the look before an import reports of the rows, counted as they pass.
struct BookingCsvTally {
  std::vector<std::string> agendas;  // distinct non-empty agendas, first appearance first, compared exactly
  std::uint64_t total_rows = 0;
  // Rows whose status reads "à venir" (or "a venir") while their date is not
  // after today (UTC), or cannot be read.
  std::uint64_t upcoming_rows = 0;

  void count(const BookingCsvRow& row);

 private:
  std::unordered_set<std::string> seen_agendas_;
};

struct ParsedBookingCsv : BookingCsvTally {
  std::vector<BookingCsvRow> rows;  // every data record, in file order
};

// The positions of the columns found in the header.
struct BookingCsvColumns {
  std::optional<std::size_t> id;
  std::size_t date = 0;
  std::size_t time = 0;
  std::optional<std::size_t> duration;
  std::size_t agenda = 0;
  std::size_t motive = 0;
  std::size_t status = 0;
  std::size_t patient_id = 0;
  std::size_t last_name = 0;
  std::size_t first_name = 0;
  std::optional<std::size_t> email;
  std::optional<std::size_t> phone;
  std::optional<std::size_t> secondary_phone;
  std::optional<std::size_t> birth_date;
  std::optional<std::size_t> civility;
  std::optional<std::size_t> address;
  std::optional<std::size_t> postal_code;
  std::optional<std::size_t> city;
  std::optional<std::size_t> new_patient;
  std::optional<std::size_t> online_booking;
};

// The export read one data record at a time, so that reading it costs the
// text plus one record whatever its length. Opening reads the header and
// finds the columns, or fails with ValidationError (no log): "Failed to read
// CSV headers: <reason>", "Required CSV column not found. Expected one of:
// <names>" (the first missing required column in lookup order). Cell
// contents are never judged here. An empty text fails on the appointment
// date column; a header alone gives no rows. Records whose every cell is
// blank (the padding some spreadsheets write) are passed over, as empty
// lines are. The text must outlive the reader.
class BookingCsvReader {
 public:
  [[nodiscard]] static CommandResult<BookingCsvReader> open(std::string_view csv_content);
  // The next row into `row`: true, false at the end, or ValidationError "CSV
  // parse error at row <n>: <reason>" (a record that cannot be read, or one
  // beyond the reader's limits of fields and bytes).
  [[nodiscard]] CommandResult<bool> next(BookingCsvRow& row);

 private:
  BookingCsvReader(util::csv::Reader reader, BookingCsvColumns columns) : reader_(reader), columns_(columns) {}
  util::csv::Reader reader_;
  BookingCsvColumns columns_;
  std::vector<std::string> record_;
};

// Hands every row of the export to `each` in file order (one row lives at a
// time); the first failure, of the reader or of `each` (a CommandResult<void>),
// ends the walk and is its result.
template <class Each>
[[nodiscard]] CommandResult<void> for_each_booking_row(std::string_view csv_content, Each&& each) {
  auto reader = BookingCsvReader::open(csv_content);
  if (!reader) return std::unexpected(std::move(reader.error()));
  for (BookingCsvRow row;;) {
    auto more = reader->next(row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (CommandResult<void> done = each(row); !done) return done;
  }
}

// Every row at once, with the tally (the reader's failures).
[[nodiscard]] CommandResult<ParsedBookingCsv> read_booking_csv(std::string_view csv_content);

// Minutes from a duration cell: ',' read as '.', a decimal number rounded
// half away from zero and saturated to 64 bits; nullopt when unreadable. No
// range check (negative values pass).
[[nodiscard]] std::optional<std::int64_t> parse_csv_minutes(std::string_view text);

// Whether the trimmed text is a date (day/month/year when it holds a '/',
// else year-month-day, the whole text) strictly after today (UTC). An
// unreadable text is not in the future.
[[nodiscard]] bool booking_date_is_future(std::string_view text);

// Whether a status cell says the appointment is still to come ("à venir" or
// "a venir", trimmed and lower-cased).
[[nodiscard]] bool booking_status_is_upcoming(std::string_view status);

// The stored session start of a date cell and a time cell ("2024-03-05T09h05"
// for 5/3/2024 and 9h5), or the reason: "Date is empty", "Invalid date '<d>',
// expected DD/MM/YYYY", "Invalid time '<t>', expected HHhmm". An empty time
// is 00:00; otherwise hours and minutes (one or more digits, an optional
// leading '+') split at the first 'h', else at the first ':'; hours 0..23,
// minutes 0..59.
[[nodiscard]] std::expected<std::string, std::string> parse_booking_datetime(std::string_view date,
                                                                            std::string_view time);

// A birth date cell as "%Y-%m-%d", or nullopt when absent, blank or
// unreadable (silently).
[[nodiscard]] std::optional<std::string> normalize_birth_date(const std::optional<std::string>& text);

// "M" for m, m., mr, mr., monsieur; "F" for mme, mme., madame (trimmed,
// lower-cased); nullopt otherwise.
[[nodiscard]] std::optional<std::string> map_civility_to_sex(std::string_view civility);

// "new_patient" when the motive mentions a first visit (première, premiere,
// nouveau patient, initial) or the new-patient flag says yes (1, true, oui,
// yes); "follow_up" otherwise.
[[nodiscard]] std::string_view map_booking_motive(std::string_view motive,
                                                  const std::optional<std::string>& new_patient_flag);

// "completed", "no_show" or "cancelled" (anything unknown is "completed").
[[nodiscard]] std::string_view map_booking_status(std::string_view status);

// "remote" when the online-booking flag says yes (1, true, oui, yes), else
// "in_person".
[[nodiscard]] std::string_view map_booking_modality(const std::optional<std::string>& online_booking_flag);

}  // namespace tolvarin::imports
