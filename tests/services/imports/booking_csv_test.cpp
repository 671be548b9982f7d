// The appointment export as practitioners bring it: exports of different
// vintages and tools (byte-order mark or not, CRLF, ';' or ',', quoted cells
// with line breaks, header spellings with and without accents, padding
// lines), read into rows; and the readers of its cells.
#include "services/imports/booking_csv.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <string>

#include "services/imports/csv_columns.h"
#include "util/clock.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::imports;
using namespace std::chrono_literals;

// Today is 2026-03-10 (UTC).
struct BookingCsv : ::testing::Test {
  // Noon UTC on the fixed day. The upcoming count depends on today's date, so without this clock
  // the expected counts would change as real days pass.
  util::ScopedClock clock{std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 3 / 10) + 12h)};
};

// How many rows of a read the import would refuse for their date or time.
int unreadable_starts(const ParsedBookingCsv& parsed) {
  int n = 0;
  // Reading keeps a row whose start can't be parsed, so it still counts in total_rows. In the case
  // of time and date forms, 7 rows are read and 3 are bad: 24h00, 10h and 05-03-2024.
  for (const auto& row : parsed.rows) n += parse_booking_datetime(row.date, row.time).has_value() ? 0 : 1;
  return n;
}

TEST_F(BookingCsv, RealWorldFilesGiveTheirRowsOrOneError) {
  struct Case {
    const char* file;
    std::string text;
    // Records, not physical lines: the quoted address with a line break stays in one row, and the
    // header, blank lines and lines of bare separators don't count.
    std::uint64_t rows;
    // In the first case two rows say "à venir" but one counts: 10/03/2026 is today, 20/03/2026 is
    // still ahead.
    std::uint64_t upcoming;
    int bad_starts;
    std::string error;  // non-empty: the read fails with this text
  };
  // The failing cases cover three stages: required headers, where the message lists the accepted
  // spellings of the missing column; quoting, where the row is the one that opened the quote; and
  // size, where 1100 separators make 1101 fields against a limit of 1024.
  const Case cases[] = {
      {"export_rdv.csv: BOM, ';', CRLF, accents, quoted address over two lines",
       "\xEF\xBB\xBF"
       "Date de début;Début;Durée du RDV;Agenda;Motif du RDV;Statut;ID Patient;Nom du patient;Prénom du patient;"
       "Adresse\r\n"
       "05/03/2026;14h30;45;Cabinet;Première consultation;Vu;P1;Lefèvre;Élodie;\"12 rue des Lilas\r\nBât. B\"\r\n"
       "10/03/2026;9h05;50;Cabinet;Suivi;À venir;P1;Lefèvre;Élodie;\r\n"
       "20/03/2026;10:00;45;Visio;Suivi;à venir;P2;\"Martin \"\"dit Max\"\"\";Max;\r\n",
       3, 1, 0, ""},
      {"older export: ',', LF, headers without accents, secondary names",
       "Date de debut,Debut,Duree,Agenda,Motif,Statut,Identifiant patient,Nom patient,Prenom patient,"
       "Telephone secondaire\n"
       "2026-02-01,8h00,60,Cabinet,Suivi,Honoré,77,Durand,Paul,06 12 34 56 78\n"
       "2026-02-08,8h00,\"44,5\",Cabinet,Suivi,Absent non excusé,77,Durand,Paul,\n",
       2, 0, 0, ""},
      {"upper-case headers with blanks around them, no BOM, CR line ends",
       "  DATE DE DÉBUT  ; DÉBUT ;AGENDA;MOTIF;STATUT;PATIENT ID;NOM;PRÉNOM\r"
       "01/03/2026;;Cabinet;Suivi;Vu;9;Roux;Zoé\r",
       1, 0, 0, ""},
      {"time and date forms: 9h5, +9h00, 14:30, empty, 24h00, 10h, 05-03-2024",
       "Date de début;Début;Agenda;Motif;Statut;ID Patient;Nom;Prénom\n"
       "5/3/2026;9h5;C;S;Vu;1;A;B\n"
       "2026-03-05;+9h00;C;S;Vu;1;A;B\n"
       "05/03/2026;14:30;C;S;Vu;1;A;B\n"
       "05/03/2026;;C;S;Vu;1;A;B\n"
       "05/03/2026;24h00;C;S;Vu;1;A;B\n"
       "05/03/2026;10h;C;S;Vu;1;A;B\n"
       "05-03-2024;10h00;C;S;Vu;1;A;B\n",
       7, 0, 3, ""},
      {"empty trailing lines and spreadsheet padding",
       "Date de début;Début;Agenda;Motif;Statut;ID Patient;Nom;Prénom\r\n"
       "05/03/2026;10h00;C;S;Vu;1;A;B\r\n"
       ";;;;;;;\r\n"
       "\r\n"
       "\r\n",
       1, 0, 0, ""},
      {"short records: missing cells read as empty",
       "Date de début;Début;Agenda;Motif;Statut;ID Patient;Nom;Prénom;Email\n05/03/2026;10h00;C\n", 1, 0, 0, ""},
      {"header only", "Date de début;Début;Agenda;Motif;Statut;ID Patient;Nom;Prénom\r\n", 0, 0, 0, ""},
      {"not the appointment export (no Statut)", "Date de début;Début;Agenda;Motif;ID Patient;Nom;Prénom\n1;2;3", 0, 0,
       0, "Required CSV column not found. Expected one of: statut"},
      {"empty file", "", 0, 0, 0, "Required CSV column not found. Expected one of: date de début, date de debut"},
      {"quote never closed",
       "Date de début;Début;Agenda;Motif;Statut;ID Patient;Nom;Prénom\n05/03/2026;10h00;C;S;Vu;1;A;B\n"
       "05/03/2026;10h00;\"C;S;Vu;1;A;B\n",
       0, 0, 0, "CSV parse error at row 3: quoted field opened on line 3 is not closed"},
      {"a record of more fields than any export has",
       "Date de début;Début;Agenda;Motif;Statut;ID Patient;Nom;Prénom\n" + std::string(1100, ';'), 0, 0, 0,
       "CSV parse error at row 2: record has more than 1024 fields"},
  };
  for (const auto& c : cases) {
    auto parsed = read_booking_csv(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.file;
      // The whole JSON is compared, and the expected text is pasted in unescaped, so it must hold
      // no quote or backslash.
      EXPECT_EQ(parsed.error().to_json().dump(), R"({"ValidationError":")" + c.error + "\"}") << c.file;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.file << ": " << parsed.error().display();
    EXPECT_EQ(parsed->total_rows, c.rows) << c.file;
    EXPECT_EQ(parsed->rows.size(), c.rows) << c.file;
    EXPECT_EQ(parsed->upcoming_rows, c.upcoming) << c.file;
    EXPECT_EQ(unreadable_starts(*parsed), c.bad_starts) << c.file;
  }
}

TEST_F(BookingCsv, CellsLandInTheirFieldsTrimmedWithOptionalOnesAbsentWhenEmpty) {
  const auto parsed = read_booking_csv(
                          "id;Date de début;Début;Durée;Agenda;Motif du RDV;Motif;Statut;Doctolib patient ID;Nom;"
                          "Nom;Prénom;Civilité;Email;Téléphone;Téléphone secondaire;Date de naissance;Code postal;"
                          "Ville;Nouveau patient;RDV internet\n"
                          " A-1 ; 05/03/2026 ; 14h30 ; 45,5 ; Cabinet ; Première ; ignored ; Vu ; P1 ; first ; "
                          " Lefèvre  Martin ; Élodie ; Mme ; e@x.fr ;  ; 06 11 ; 1980-03-05 ; 75011 ; Paris ; Oui ; 1\n"
                          "\"\";05/03/2026;;abc;cabinet;;;;P2;;X;Y\n")
                          .value();
  // The second record stops after the first name, so its remaining columns have no cell at all; it
  // is still read as a row.
  ASSERT_EQ(parsed.rows.size(), 2u);
  const BookingCsvRow& r = parsed.rows[0];
  // The header is row 1, so the first record is row 2.
  EXPECT_EQ(r.row_number, 2u);
  EXPECT_EQ(r.appointment_id, "A-1");
  EXPECT_EQ(r.date, "05/03/2026");
  EXPECT_EQ(r.time, "14h30");
  EXPECT_EQ(r.duration_minutes, 46);
  // Different spellings of one field follow a fixed preference, whereas for the repeated "Nom"
  // header the later column wins over the cell "first".
  EXPECT_EQ(r.motive, "Première");  // "Motif du RDV" comes before "Motif"
  EXPECT_EQ(r.last_name, "Lefèvre  Martin");  // the rightmost "Nom"; inner blanks stay
  EXPECT_EQ(r.civility, "Mme");
  EXPECT_EQ(r.phone, "06 11");  // empty phone cell: the secondary one
  EXPECT_EQ(r.birth_date, "1980-03-05");
  EXPECT_EQ(r.address, std::nullopt);  // no such column
  EXPECT_EQ(r.new_patient_flag, "Oui");
  EXPECT_EQ(r.online_booking_flag, "1");
  const BookingCsvRow& s = parsed.rows[1];
  // A quoted empty cell counts as empty, just like a bare one.
  EXPECT_EQ(s.appointment_id, std::nullopt);
  // "abc" is no number; the duration is left absent and the row is kept.
  EXPECT_EQ(s.duration_minutes, std::nullopt);
  EXPECT_EQ(s.first_name, "Y");
  EXPECT_EQ(s.email, std::nullopt);  // record too short
  // Agenda names are listed once per spelling, and case makes a difference.
  EXPECT_EQ(parsed.agendas, (std::vector<std::string>{"Cabinet", "cabinet"}));
}

TEST_F(BookingCsv, UpcomingRowsAreThoseStillToComeWhoseDayHasCome) {
  const auto parsed = read_booking_csv(
                          "Date de début;Début;Agenda;Motif;Statut;ID Patient;Nom;Prénom\n"
                          "11/03/2026;10h00;C;S;À venir;1;A;B\n"   // tomorrow: really to come
                          "10/03/2026;10h00;C;S;à venir;1;A;B\n"   // today
                          "2025-03-10;10h00;C;S;a venir;1;A;B\n"   // last year
                          "n/a;10h00;C;S;à venir;1;A;B\n"          // unreadable date
                          "01/03/2026;10h00;C;S;Vu;1;A;B\n")
                          .value();
  // Today's row, last year's and the one with the unreadable date. Tomorrow's is left out because
  // its day hasn't come, and the last one because its status is "Vu".
  EXPECT_EQ(parsed.upcoming_rows, 3u);
}

TEST(BookingCells, StartsFromDateAndTimeCells) {
  struct Case {
    const char* date;
    const char* time;
    std::string expected;  // start, or "!" + reason
  };
  // An empty time means midnight, while an empty date is an error. These cells are read more
  // strictly than by parse_import_date: 05-03-2024 is refused here, though the same dashed form
  // passes there. 31/02/2024 has the right shape but is no real day, and gets the same message as
  // a wrong shape.
  const Case cases[] = {
      {"2024-03-05", "", "2024-03-05T00h00"},
      {"05/03/2024", "14:30", "2024-03-05T14h30"},
      {"5/3/2024", "9h5", "2024-03-05T09h05"},
      {" 05/03/2024 ", " 23h59 ", "2024-03-05T23h59"},
      {"", "10h00", "!Date is empty"},
      {"05/03/2024", "10h", "!Invalid time '10h', expected HHhmm"},
      {"05/03/2024", "24h00", "!Invalid time '24h00', expected HHhmm"},
      {"05/03/2024", "10h60", "!Invalid time '10h60', expected HHhmm"},
      {"05/03/2024", "10.30", "!Invalid time '10.30', expected HHhmm"},
      {"05/03/2024", "10H30", "!Invalid time '10H30', expected HHhmm"},
      {"05/03/2024", "-1h30", "!Invalid time '-1h30', expected HHhmm"},
      {"05-03-2024", "10h00", "!Invalid date '05-03-2024', expected DD/MM/YYYY"},
      {"31/02/2024", "10h00", "!Invalid date '31/02/2024', expected DD/MM/YYYY"},
  };
  for (const auto& c : cases) {
    auto start = parse_booking_datetime(c.date, c.time);
    // The "!" lets one column hold both outcomes, so a start returned where an error is due can't
    // match, nor the reverse.
    EXPECT_EQ(start ? *start : "!" + start.error(), c.expected) << c.date << " " << c.time;
  }
}

TEST(BookingCells, LenientDatesDurationsAndMappings) {
  // Separators and year position may vary, and a time after the date is ignored.
  for (const char* text : {"15.01.2024", "2024/01/15", "15-01-2024", "2024-01-15T08:00:00", "15/01/2024 10:00"}) {
    auto d = parse_import_date(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(format_date(*d), "2024-01-15") << text;
  }
  EXPECT_EQ(format_date(*parse_import_date("01/02/2024")), "2024-02-01");  // day first
  // Day first would need a month 25, so the cell is read again as month first. A date valid both
  // ways, such as 01/02/2024 above, never gets that far.
  EXPECT_EQ(format_date(*parse_import_date("12/25/2024")), "2024-12-25");  // then month first
  // Fails both ways: February has no 31st, and there is no month 31.
  EXPECT_EQ(parse_import_date("31/02/2024"), std::nullopt);
  EXPECT_EQ(normalize_birth_date("15/01/24"), "0024-01-15");
  EXPECT_EQ(normalize_birth_date("soon"), std::nullopt);

  // The comma is a decimal mark and halves round away from zero: 44,5 gives 45, where rounding to
  // even would give 44. Negative values pass through. "inf" is absent, but 1e400, too large for a
  // double, becomes the largest 64-bit integer.
  const std::pair<const char*, std::optional<std::int64_t>> minutes[] = {
      {"45", 45}, {"44,5", 45}, {"45,5", 46}, {"-3", -3}, {"1e2", 100}, {"abc", std::nullopt},
      {"", std::nullopt}, {"inf", std::nullopt}, {"1e400", std::numeric_limits<std::int64_t>::max()}};
  for (const auto& [text, expected] : minutes) EXPECT_EQ(parse_csv_minutes(text), expected) << text;

  EXPECT_EQ(map_civility_to_sex("Mme"), "F");
  EXPECT_EQ(map_civility_to_sex(" M. "), "M");
  EXPECT_EQ(map_civility_to_sex("MONSIEUR"), "M");
  // A title without a mapping gives no sex, not a default one.
  EXPECT_EQ(map_civility_to_sex("Mlle"), std::nullopt);
  // Either the motive or the flag is enough to make a new patient; a flag of "0" counts as no.
  EXPECT_EQ(map_booking_motive("Première consultation", std::nullopt), "new_patient");
  EXPECT_EQ(map_booking_motive("Suivi", "Oui"), "new_patient");
  EXPECT_EQ(map_booking_motive("Suivi", "0"), "follow_up");
  EXPECT_EQ(map_booking_motive("Suivi", std::nullopt), "follow_up");
  // Single words don't decide: "Absent non excusé" contains "excusé" yet is a no-show, and "Non
  // honoré excusé" contains "honoré" yet is cancelled. Without a cancelling or absence wording the
  // result is completed, even for an empty status.
  const std::pair<const char*, const char*> statuses[] = {
      {"Vu", "completed"},         {"Honoré", "completed"},          {"Absent non excusé", "no_show"},
      {"Absent excusé", "cancelled"}, {"Annulé par le patient", "cancelled"}, {"Non honoré excusé", "cancelled"},
      {"Non honoré", "completed"}, {"Prévu", "completed"},           {"", "completed"}};
  for (const auto& [text, expected] : statuses) EXPECT_EQ(map_booking_status(text), expected) << text;
  EXPECT_EQ(map_booking_modality(std::optional<std::string>("oui")), "remote");
  // Without a value the session counts as held in person.
  EXPECT_EQ(map_booking_modality(std::nullopt), "in_person");
}

}  // namespace
