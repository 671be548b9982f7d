/*
 * Turns the text of a booking CSV into rows and reads meaning out of their cells. The reader
 * settles the delimiter and the column positions once, from the header, then fills one row per
 * call, keeping the cells as text except for the duration. Reading the whole text at once also
 * tallies the rows as they pass. The remaining functions hold no state: they interpret a single
 * cell or a pair of them (dates, times, status, motive, civility), and accept accented and
 * unaccented French spellings.
 */
#include "services/imports/booking_csv.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "services/imports/csv_columns.h"
#include "util/csv.h"
#include "util/unicode_text.h"

namespace tolvarin::imports {

namespace {

// The accepted header names of each column, in lookup order.
constexpr std::array<std::string_view, 1> kId{"id"};
// Accented names are paired with their unaccented spelling, here and below, so a header that lost
// its accents still finds its column.
constexpr std::array<std::string_view, 2> kDate{"date de début", "date de debut"};
constexpr std::array<std::string_view, 4> kTime{"début", "debut", "heure de début", "heure de debut"};
constexpr std::array<std::string_view, 4> kDuration{"durée du rdv", "duree du rdv", "durée", "duree"};
constexpr std::array<std::string_view, 1> kAgenda{"agenda"};
constexpr std::array<std::string_view, 2> kMotive{"motif du rdv", "motif"};
constexpr std::array<std::string_view, 1> kStatus{"statut"};
constexpr std::array<std::string_view, 4> kPatientId{"doctolib patient id", "id patient", "patient id",
                                                     "identifiant patient"};
constexpr std::array<std::string_view, 3> kLastName{"nom du patient", "nom patient", "nom"};
constexpr std::array<std::string_view, 6> kFirstName{
    "prénom du patient", "prenom du patient", "prénom patient", "prenom patient", "prénom", "prenom"};
constexpr std::array<std::string_view, 4> kEmail{"email du patient", "email patient", "email", "e-mail"};
constexpr std::array<std::string_view, 8> kPhone{"téléphone portable",
                                                 "telephone portable",
                                                 "téléphone du patient",
                                                 "telephone du patient",
                                                 "téléphone patient",
                                                 "telephone patient",
                                                 "téléphone",
                                                 "telephone"};
constexpr std::array<std::string_view, 2> kSecondaryPhone{"téléphone secondaire", "telephone secondaire"};
constexpr std::array<std::string_view, 3> kBirthDate{"date de naissance du patient", "date de naissance patient",
                                                     "date de naissance"};
constexpr std::array<std::string_view, 2> kCivility{"civilité", "civilite"};
constexpr std::array<std::string_view, 3> kAddress{"adresse du patient", "adresse patient", "adresse"};
constexpr std::array<std::string_view, 3> kPostalCode{"code postal du patient", "code postal patient", "code postal"};
constexpr std::array<std::string_view, 3> kCity{"ville du patient", "ville patient", "ville"};
constexpr std::array<std::string_view, 1> kNewPatient{"nouveau patient"};
constexpr std::array<std::string_view, 1> kOnlineBooking{"rdv internet"};

using Columns = BookingCsvColumns;

// The columns in lookup order; the first required one missing is reported.
CommandResult<Columns> find_columns(const HeaderIndex& index) {
  Columns c;
  c.id = find_optional_column(index, kId);
  // Writes the position only when the column is found and passes the lookup's error on as it is.
  // Each call below returns at once on failure, so a header without date and time reports the date
  // alone.
  auto required = [&](std::size_t& out, std::span<const std::string_view> names) -> CommandResult<void> {
    auto found = find_required_column(index, names);
    if (!found) return std::unexpected(std::move(found.error()));
    out = *found;
    return {};
  };
  if (auto r = required(c.date, kDate); !r) return std::unexpected(r.error());
  if (auto r = required(c.time, kTime); !r) return std::unexpected(r.error());
  c.duration = find_optional_column(index, kDuration);
  if (auto r = required(c.agenda, kAgenda); !r) return std::unexpected(r.error());
  if (auto r = required(c.motive, kMotive); !r) return std::unexpected(r.error());
  if (auto r = required(c.status, kStatus); !r) return std::unexpected(r.error());
  if (auto r = required(c.patient_id, kPatientId); !r) return std::unexpected(r.error());
  if (auto r = required(c.last_name, kLastName); !r) return std::unexpected(r.error());
  if (auto r = required(c.first_name, kFirstName); !r) return std::unexpected(r.error());
  c.email = find_optional_column(index, kEmail);
  c.phone = find_optional_column(index, kPhone);
  c.secondary_phone = find_optional_column(index, kSecondaryPhone);
  c.birth_date = find_optional_column(index, kBirthDate);
  c.civility = find_optional_column(index, kCivility);
  c.address = find_optional_column(index, kAddress);
  c.postal_code = find_optional_column(index, kPostalCode);
  c.city = find_optional_column(index, kCity);
  c.new_patient = find_optional_column(index, kNewPatient);
  c.online_booking = find_optional_column(index, kOnlineBooking);
  return c;
}

// A column the file does not have and an empty cell both come out as nullopt, so callers cannot
// tell them apart. The value is copied because the record is overwritten by the next read.
std::optional<std::string> optional_cell(const std::vector<std::string>& record, std::optional<std::size_t> column) {
  if (!column) return std::nullopt;
  std::string_view value = cell(record, *column);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// A record with no fields at all counts as blank too.
bool all_blank(const std::vector<std::string>& record) {
  return std::all_of(record.begin(), record.end(),
                     [](const std::string& f) { return util::trim_white_space(f).empty(); });
}

CommandError validation(std::string text) { return CommandError(CommandError::Kind::ValidationError, std::move(text)); }

// What is compared with this result must itself be lower case and without outer blanks, or it can
// never match.
std::string lower_trimmed(std::string_view text) { return util::to_lower(util::trim_white_space(text)); }

// An absent flag means no, and so does any word outside this list, such as "non" or "0".
bool says_yes(const std::optional<std::string>& flag) {
  if (!flag) return false;
  const std::string v = lower_trimmed(*flag);
  return v == "1" || v == "true" || v == "oui" || v == "yes";
}

// An hour or minute part: digits (at least one, an optional leading '+'),
// at most `max`.
std::optional<unsigned> time_part(std::string_view text, unsigned max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits stops before the value can overflow. With
    // a maximum of 23, "24" goes 2, then 24, and is refused; leading zeros do no harm, as "009"
    // gives 9.
    if (value > max) return std::nullopt;
  }
  return value;
}

// The text must already be trimmed. Whether it holds a slash selects the mode in which
// parse_date_exactly reads it.
std::optional<date::year_month_day> appointment_date(std::string_view trimmed) {
  return parse_date_exactly(trimmed, trimmed.find('/') != std::string_view::npos);
}

}  // namespace

void BookingCsvTally::count(const BookingCsvRow& row) {
  ++total_rows;
  // The insertion succeeds only for an agenda not seen before, so the list has no duplicates and
  // keeps the order of first appearance: A, B, A gives A, B. Empty names are left out.
  if (!row.agenda.empty() && seen_agendas_.insert(row.agenda).second) agendas.push_back(row.agenda);
  // Counts rows whose status says upcoming although their date is today or past. A date that
  // cannot be read counts as well, since booking_date_is_future answers false for it.
  if (booking_status_is_upcoming(row.status) && !booking_date_is_future(row.date)) ++upcoming_rows;
}

CommandResult<BookingCsvReader> BookingCsvReader::open(std::string_view csv_content) {
  util::csv::Reader reader(csv_content, util::csv::choose_delimiter(csv_content));
  std::vector<std::string> record;
  auto header = reader.next(record);
  if (!header) return std::unexpected(validation("Failed to read CSV headers: " + header.error()));
  // An empty text has an empty header: the first required column is missing.
  auto columns = find_columns(header_index(record));
  if (!columns) return std::unexpected(std::move(columns.error()));
  // The reader handed over already stands after the header, so the first call of next gives the
  // first data record. The positions hold for this header only.
  return BookingCsvReader(reader, *columns);
}

// Answers true with the row filled, false at the end of the text, and an error when a record
// cannot be parsed. Blank records are passed over without being returned.
CommandResult<bool> BookingCsvReader::next(BookingCsvRow& row) {
  std::vector<std::string>& record = record_;
  const Columns& c = columns_;
  for (;;) {
    auto more = reader_.next(record);
    if (!more) {
      return std::unexpected(
          validation(fmt::format("CSV parse error at row {}: {}", reader_.record_number(), more.error())));
    }
    if (!*more) return false;
    if (!all_blank(record)) break;
  }
  // Taken from the reader, not counted here, so it follows the same numbering as the parse error
  // above.
  row.row_number = reader_.record_number();
  row.appointment_id = optional_cell(record, c.id);
  row.date = cell(record, c.date);
  row.time = cell(record, c.time);
  // The caller may pass the same row again: without the reset, a record with no duration would
  // keep the one of the record before.
  row.duration_minutes.reset();
  if (auto duration = optional_cell(record, c.duration)) row.duration_minutes = parse_csv_minutes(*duration);
  row.agenda = cell(record, c.agenda);
  row.motive = cell(record, c.motive);
  row.status = cell(record, c.status);
  row.patient_id = cell(record, c.patient_id);
  row.last_name = cell(record, c.last_name);
  row.first_name = cell(record, c.first_name);
  row.civility = optional_cell(record, c.civility);
  row.email = optional_cell(record, c.email);
  row.phone = optional_cell(record, c.phone);
  // The secondary number steps in when the main phone column is missing or its cell is empty.
  if (!row.phone) row.phone = optional_cell(record, c.secondary_phone);
  row.birth_date = optional_cell(record, c.birth_date);
  row.address = optional_cell(record, c.address);
  row.postal_code = optional_cell(record, c.postal_code);
  row.city = optional_cell(record, c.city);
  row.new_patient_flag = optional_cell(record, c.new_patient);
  row.online_booking_flag = optional_cell(record, c.online_booking);
  return true;
}

CommandResult<ParsedBookingCsv> read_booking_csv(std::string_view csv_content) {
  ParsedBookingCsv out;
  auto read = for_each_booking_row(csv_content, [&](const BookingCsvRow& row) -> CommandResult<void> {
    out.count(row);
    out.rows.push_back(row);
    return {};
  });
  // An error discards the rows gathered so far: the caller gets the whole file or nothing.
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Accepts a decimal comma and rounds to whole minutes: "37,5" becomes 37.5, then 38.
std::optional<std::int64_t> parse_csv_minutes(std::string_view text) {
  std::string dotted(text);
  std::replace(dotted.begin(), dotted.end(), ',', '.');
  auto value = parse_decimal(dotted);
  if (!value) return std::nullopt;
  const double rounded = std::round(*value);  // halves away from zero
  // As a double this constant is exactly 2^63, one more than the largest int64. Hence the test
  // with >=: converting 2^63 itself would be undefined, so values from there on are clamped before
  // the cast.
  constexpr double kMax = 9223372036854775807.0;
  if (rounded >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

bool booking_date_is_future(std::string_view text) {
  auto day = appointment_date(util::trim_white_space(text));
  if (!day) return false;
  // Strictly later than the current UTC day, so an appointment of today is not in the future.
  return date::sys_days{*day} > date::sys_days{today_utc()};
}

bool booking_status_is_upcoming(std::string_view status) {
  const std::string s = lower_trimmed(status);
  return s == "a venir" || s == "à venir";
}

// Gives the date, then "T", then the time with two digits on each side of an "h": a time of "9:05"
// ends as "T09h05". An empty time is accepted and means midnight, "T00h00", while an empty date is
// an error.
std::expected<std::string, std::string> parse_booking_datetime(std::string_view date_text, std::string_view time_text) {
  const std::string_view date = util::trim_white_space(date_text);
  const std::string_view time = util::trim_white_space(time_text);
  if (date.empty()) return std::unexpected(std::string("Date is empty"));
  auto day = appointment_date(date);
  if (!day) return std::unexpected(fmt::format("Invalid date '{}', expected DD/MM/YYYY", date));

  unsigned hours = 0;
  unsigned minutes = 0;
  if (!time.empty()) {
    // An "h" is looked for first, then a colon. Without either, both parts stay unset and the time
    // is refused; so is "9h", whose minutes are empty.
    std::size_t split = time.find('h');
    if (split == std::string_view::npos) split = time.find(':');
    std::optional<unsigned> h;
    std::optional<unsigned> m;
    if (split != std::string_view::npos) {
      h = time_part(time.substr(0, split), 23);
      m = time_part(time.substr(split + 1), 59);
    }
    if (!h || !m) return std::unexpected(fmt::format("Invalid time '{}', expected HHhmm", time));
    hours = *h;
    minutes = *m;
  }
  return fmt::format("{}T{:02}h{:02}", format_date(*day), hours, minutes);
}

// An absent date and one that cannot be read both give nullopt, so a bad birth date never raises
// an error here.
std::optional<std::string> normalize_birth_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto day = parse_import_date(*text);
  if (!day) return std::nullopt;
  return format_date(*day);
}

// Compares the whole title, not a part of it; any other title gives nullopt rather than a guess.
std::optional<std::string> map_civility_to_sex(std::string_view civility) {
  const std::string c = lower_trimmed(civility);
  if (c == "m" || c == "m." || c == "mr" || c == "mr." || c == "monsieur") return "M";
  if (c == "mme" || c == "mme." || c == "madame") return "F";
  return std::nullopt;
}

std::string_view map_booking_motive(std::string_view motive, const std::optional<std::string>& new_patient_flag) {
  const std::string m = lower_trimmed(motive);
  // The motive is tried before the flag and matched anywhere in the text, so "Première
  // consultation" is a new patient even when the flag says "non". The flag decides only when none
  // of these words appears.
  for (std::string_view first_visit : {"première", "premiere", "nouveau patient", "initial"}) {
    if (m.find(first_visit) != std::string::npos) return "new_patient";
  }
  return says_yes(new_patient_flag) ? "new_patient" : "follow_up";
}

std::string_view map_booking_status(std::string_view status) {
  const std::string s = lower_trimmed(status);
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  // "honoré" is compared whole because it is also part of "non honoré excusé" and "non honoré non
  // excusé", which must reach the tests below.
  if (has("vu") || s == "honore" || s == "honoré") return "completed";
  if (has("absent non excusé") || has("absent non excuse") || s == "non honore non excuse" ||
      s == "non honoré non excusé") {
    return "no_show";
  }
  if (has("absent excusé") || has("absent excuse") || has("annulé") || has("annule")) return "cancelled";
  if (s == "non honore excuse" || s == "non honoré excusé") return "cancelled";
  // Any status not recognised above ends here, an empty one and "à venir" included. A caller that
  // needs upcoming bookings apart has to ask booking_status_is_upcoming.
  return "completed";
}

// Without the column, or with an empty cell, the answer is in_person.
std::string_view map_booking_modality(const std::optional<std::string>& online_booking_flag) {
  return says_yes(online_booking_flag) ? "remote" : "in_person";
}

}  // namespace tolvarin::imports
