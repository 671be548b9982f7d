// The payment-transaction export: its amounts, its rows matched to the
// sessions they pay by name and day, and the import that marks those
// sessions paid.
#include "services/imports/transactions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "import_fixture.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::imports;

// These tests take a payment export from single cells up to the database: amounts and rows are
// parsed from text alone, then the scan and the import run against patients and sessions seeded by
// a fixture. The scan reads the text, drops rows of other types, and sorts the payment rows into
// unique, ambiguous, unmatched and invalid. The import takes the same text together with the
// user's choices, keyed by file row number, and marks the matched sessions paid. One shared export
// serves several tests, so its row order and the seeded names and days have to stay in step with
// the expected values.
TEST(TransactionAmounts, CellsReadAsCentsOrRefused) {
  struct Case {
    const char* cell;
    std::optional<double> expected;
  };
  // The comma is the decimal sign, and blanks and the euro sign are dropped before the number is
  // read, so "1 234,50 €" becomes 1234.50. A dot used for thousands next to a comma is refused
  // rather than guessed at. 0,125 is 12.5 cents and gives 0.13.
  const Case cases[] = {
      {"60", 60},
      {"12,5", 12.5},
      {"1 234,50 €", 1234.5},
      {"€60", 60},
      {"0,125", 0.13},  // the half rounds away from zero
      {"+5", 5},
      {"1e2", 100},
      {"-0", 0},
      {"-60", std::nullopt},
      {"1.234,56", std::nullopt},
      {"1\u00a0234,50", std::nullopt},  // only the ordinary blank is removed
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"1e400", std::nullopt},  // overflows to infinity
      {"1e300", std::nullopt},  // finite, but no longer exact in cents
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto amount = parse_transaction_amount(c.cell);
    EXPECT_EQ(amount, c.expected) << c.cell;
    // Negative zero compares equal to zero, so the comparison above cannot tell them apart. The
    // sign bit shows that "-0" comes back as plain zero.
    if (amount) {
      EXPECT_FALSE(std::signbit(*amount)) << c.cell;
    }
  }
}

TEST(TransactionFile, ColumnsAndRows) {
  // The text starts with a byte order mark, pads and capitalises a header name, and ends its lines
  // with CRLF, none of which may hide a column. Four lines follow the header but three rows come
  // back: the line of bare separators is dropped, while the short "n/a" line is kept with its
  // absent fields empty.
  auto rows = parse_transaction_csv(
                  "\xEF\xBB\xBF DATE ;Type;Patient;Amount;Montant;Agenda\r\n"
                  "05/03/2024;Paiement;Garnier Lucie;x;60,00 €;Cabinet\r\n"
                  "2024-03-06;Remboursement;Garnier Lucie;;-60\r\n"
                  "n/a;Paiement\r\n"
                  ";;;;\r\n")
                  .value();
  ASSERT_EQ(rows.size(), 3u);
  // Row numbers count the header as row 1, so the first payment is row 2, as a spreadsheet would
  // show it.
  EXPECT_EQ(rows[0].row_num, 2u);
  EXPECT_EQ(rows[0].date, "2024-03-05");
  EXPECT_EQ(rows[0].amount, 60);  // Montant comes before Amount
  // An amount that is refused, here -60, leaves -1 in the parsed row instead of failing the whole
  // file.
  EXPECT_EQ(rows[1].amount, -1);
  // A date that cannot be read becomes empty text at this stage; the row itself survives so that
  // it can be reported later.
  EXPECT_EQ(rows[2].date, "");
  EXPECT_EQ(rows[2].amount_raw, "");

  struct Refusal {
    std::string text;
    std::string message;
  };
  // The first text holds a field one byte over the limit of 1 << 20, or 1048576, bytes. The others
  // lack columns, and the message names one missing column at a time: "Patient;Montant" lacks both
  // the date and the type, yet the date is reported. For the amount, both accepted header names
  // are listed.
  const Refusal refusals[] = {
      {"Date;Type;Patient;Montant\n05/03/2024;Paiement;" + std::string((1 << 20) + 1, 'x') + ";60\n",
       "CSV parse error at row 2: field 3 holds more than 1048576 bytes"},
      {"Date;Patient;Montant\n", "Required CSV column not found. Expected one of: type"},
      {"Date;Type;Patient\n", "Required CSV column not found. Expected one of: montant, amount"},
      {"Patient;Montant\n", "Required CSV column not found. Expected one of: date"},
      {"", "Required CSV column not found. Expected one of: date"},
  };
  for (const auto& r : refusals) {
    auto parsed = parse_transaction_csv(r.text);
    // The text is cut to 60 bytes because the first case would otherwise print more than a
    // megabyte on failure.
    ASSERT_FALSE(parsed.has_value()) << r.text.substr(0, 60);
    EXPECT_EQ(parsed.error().message(), r.message);
    EXPECT_EQ(parsed.error().kind(), CommandError::Kind::ValidationError);
  }
  // A header with no rows is a valid, empty export, unlike an empty text, which has no columns at
  // all.
  EXPECT_TRUE(parse_transaction_csv("Date;Type;Patient;Montant\r\n").value().empty());
}

// Seeds one patient for each matching outcome. The members ending in _s, and elodie_paid, hold
// session ids; the others hold patient ids. Tests compare against these ids, so a change to a name
// or a day here moves rows from one outcome to another.
struct Transactions : test::ImportFixture {
  std::int64_t lucie = 0, elodie = 0, jean_a = 0, jean_b = 0, gone = 0;
  std::int64_t lucie_s = 0, elodie_s = 0, jean_a_s = 0, jean_b_s = 0, elodie_paid = 0;

  void SetUp() override {
    lucie = add_patient("Lucie", "Garnier");
    elodie = add_patient("Élodie", "LEFÈVRE");
    jean_a = add_patient("Jean", "MARTIN");
    // The same first and last name as the patient above, with a session on the same day, so the
    // name and the day together cannot settle which session is meant.
    jean_b = add_patient("Jean", "MARTIN");
    gone = add_patient("Anne", "ROUX");
    // The patient is only marked as deleted and still gets a session on 5 March below. A payment
    // in that name must therefore fail on the patient, not for want of a session.
    sql("UPDATE patient SET deleted_at = '2026-01-01' WHERE id = ?1", {gone});
    lucie_s = add_session(lucie, "2026-03-05T14h30");
    // A cancelled session stays a candidate: a payment for it is matched and applied like any
    // other.
    elodie_s = add_session(elodie, "2026-03-05T09h00", "cancelled");
    elodie_paid = add_session(elodie, "2026-03-06T09h00");
    // Set after the insert so that a session already paid is among the candidates too.
    sql("UPDATE session SET payment_status = 'paid' WHERE id = ?1", {elodie_paid});
    jean_a_s = add_session(jean_a, "2026-03-05T10h00");
    jean_b_s = add_session(jean_b, "2026-03-05T11h00");
    add_session(gone, "2026-03-05T12h00");
  }

  // Runs a scan on a connection of its own. A failed scan is recorded without stopping the test
  // and an empty result is returned, so callers check the number of rows with ASSERT before they
  // index into them.
  TransactionScanResult scan(const std::string& csv) {
    auto conn = db.connection();
    auto r = scan_transaction_csv(*conn, csv);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : TransactionScanResult{};
  }
};

// The header is row 1, so the lines below are rows 2 to 11. The import's choices and the expected
// errors refer to these numbers, for example 5 for Jean Martin and 6 for the day without a
// session; inserting a line shifts them.
const std::string kPayments =
    "Date;Type;Patient;Montant\n"
    "05/03/2026;Paiement;  Lucie   GARNIER ;60\n"  // unique
    "05/03/2026;PAIEMENT;LEFÈVRE Élodie;65,5\n"    // unique: a capital È meets the stored one
    "06/03/2026;paiement;lefevre elodie;60\n"      // unique: an already paid session is a candidate
    "05/03/2026;Paiement;Jean Martin;60\n"         // ambiguous: two homonyms that day
    "07/03/2026;Paiement;Lucie Garnier;60\n"       // no session that day
    "05/03/2026;Paiement;Anne Roux;60\n"           // deleted patient
    "05/03/2026;Paiement CB;Lucie Garnier;60\n"    // not a payment
    "bad;Paiement;Lucie Garnier;60\n"              // invalid date
    "05/03/2026;Paiement;Lucie Garnier;NaN\n"      // invalid amount
    "05/03/2026;Paiement;   ;60\n";                // no name

TEST_F(Transactions, PaymentsMatchSessionsByNameAndDay) {
  // Four tariffs share the amount of 60, and just one is active, not a cancellation and the
  // default. The other three are there to be passed over.
  const std::int64_t default_60 = add_tariff("Séance", 6000, false, true);
  add_tariff("Séance bis", 6000);
  add_tariff("Absence 60", 6000, true);
  add_tariff("Ancienne", 6000, false, false, false);
  const TransactionScanResult r = scan(kPayments);
  // The counts add up: 10 rows are 9 payments and 1 of another type, and the 9 payments are 3
  // unique, 1 ambiguous, 2 unmatched and 3 invalid.
  EXPECT_EQ(r.total_rows, 10u);
  EXPECT_EQ(r.payment_rows, 9u);
  EXPECT_EQ(r.skipped_type_rows, 1u);
  EXPECT_EQ(r.unique_matches, 3u);
  EXPECT_EQ(r.ambiguous_matches, 1u);
  EXPECT_EQ(r.unmatched_rows, 2u);
  EXPECT_EQ(r.invalid_rows, 3u);
  ASSERT_EQ(r.rows.size(), 9u);

  struct Expected {
    const char* status;
    std::optional<std::int64_t> matched;
    std::size_t candidates;
    std::optional<std::string> reason;
  };
  // One entry for each payment row in file order. The "Paiement CB" row gives no result row, so
  // from index 6 on the file's row number is the index plus 3, not plus 2.
  const Expected expected[] = {
      {"unique", lucie_s, 1, std::nullopt},
      {"unique", elodie_s, 1, std::nullopt},
      {"unique", elodie_paid, 1, std::nullopt},
      {"ambiguous", std::nullopt, 2, "Multiple sessions can match this transaction"},
      {"unmatched", std::nullopt, 0, "No session found for this patient on this date"},
      {"unmatched", std::nullopt, 0, "Patient not found"},
      {"invalid", std::nullopt, 0, "Invalid date format"},
      {"invalid", std::nullopt, 0, "Invalid amount 'NaN': expected XX,XX"},
      {"invalid", std::nullopt, 0, "Missing patient name"},
  };
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    EXPECT_EQ(r.rows[i].match_status, expected[i].status) << i;
    EXPECT_EQ(r.rows[i].matched_session_id, expected[i].matched) << i;
    EXPECT_EQ(r.rows[i].candidate_sessions.size(), expected[i].candidates) << i;
    EXPECT_EQ(r.rows[i].reason, expected[i].reason) << i;
  }
  // The default tariff of 60 is chosen; 65.50 has none and will be created;
  // invalid rows name no tariff.
  EXPECT_EQ(r.rows[0].tariff_id, default_60);
  EXPECT_EQ(r.rows[0].tariff_label, "Séance");
  EXPECT_FALSE(r.rows[0].tariff_will_create);
  EXPECT_EQ(r.rows[1].tariff_id, std::nullopt);
  EXPECT_TRUE(r.rows[1].tariff_will_create);
  EXPECT_EQ(r.rows[5].tariff_id, default_60);  // unmatched rows still name their tariff
  EXPECT_FALSE(r.rows[6].tariff_will_create);
  // The scan shows the date as it was written when it could not be read, so the user can recognise
  // the row.
  EXPECT_EQ(r.rows[6].date, "bad");
  // A refused amount is reported as 0 here, although the parsed row carries -1 for it.
  EXPECT_EQ(r.rows[7].amount, 0);
  EXPECT_EQ(r.rows[3].candidate_sessions[0].session_id, jean_a_s);
  // Pins the field names, their order and the display name, first name before last, that a reader
  // of the answer receives for each candidate.
  EXPECT_EQ(json::encode(r.rows[3].candidate_sessions[1]).dump(),
            R"({"session_id":)" + std::to_string(jean_b_s) +
                R"(,"patient_display_name":"Jean MARTIN","date_start":"2026-03-05T11h00","status":"completed",)"
                R"("payment_status":"unpaid"})");
  // Blanks around the name are trimmed, but the run of three inside it is kept as written: it is
  // ignored for matching, not for display.
  EXPECT_EQ(json::encode(r.rows[0]).dump().substr(0, 70),
            R"({"row_num":2,"date":"2026-03-05","patient_name":"Lucie   GARNIER","amo)");
}

// The check's answer is written straight to text, row by row: it must be
// the text the result itself writes, whatever the rows, over several pieces
// of text, and fail as the scan fails.
TEST_F(Transactions, TheWrittenAnswerIsTheResultsOwnText) {
  add_tariff("Séance", 6000, false, true);
  std::string many = "Date;Type;Patient;Montant\n";
  // The header is cut off so that the ten data rows can be repeated 400 times below a single
  // header, giving 4000 rows.
  const std::string rows = kPayments.substr(kPayments.find('\n') + 1);
  for (int i = 0; i < 400; ++i) many += rows;
  // Besides the mixed and the long file, one file has no rows and one has a row of another type
  // only, so the empty list of results is compared as well.
  const std::string files[] = {kPayments, many, "Date;Type;Patient;Montant\n",
                               "Date;Type;Patient;Montant\n05/03/2026;Remboursement;Lucie Garnier;60\n"};
  for (const std::string& file : files) {
    auto conn = db.connection();
    auto kept = scan_transaction_csv(*conn, file);
    ASSERT_TRUE(kept.has_value());
    auto written = write_transaction_scan(*conn, file);
    ASSERT_TRUE(written.has_value());
    const std::string text = json::compact(json::encode(*written));
    EXPECT_EQ(text, json::compact(json::encode(*kept))) << file.size();
    // The size picks out the long file, the one expected to fill more than four pieces. Without
    // this check the comparison could pass with the text never having been split.
    if (file.size() == many.size()) {
      EXPECT_GT(written->pieces.size(), 4u) << text.size();
    }
  }
  auto conn = db.connection();
  auto refused = write_transaction_scan(*conn, "Date;Patient;Montant\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Required CSV column not found. Expected one of: type");
}

// The day is found through the start's range: every start that begins with
// the day, whatever follows it, and none of the days around it.
TEST_F(Transactions, ADayFindsEveryStartBeginningWithItAndNoOther) {
  const std::int64_t paul = add_patient("Paul", "Neuf");
  // Starts are compared as text. The bare day is the lowest value that must be found and T23h59 a
  // late one. "2026-04-0" sorts just before the day, and "2026-04-1" sorts after it while being a
  // prefix of the 19th, which the second row asks for.
  const std::int64_t bare = add_session(paul, "2026-04-09");
  const std::int64_t spaced = add_session(paul, "2026-04-09 08:00");
  const std::int64_t late = add_session(paul, "2026-04-09T23h59");
  add_session(paul, "2026-04-08T23h59");
  add_session(paul, "2026-04-10T00h00");
  add_session(paul, "2026-04-1");
  add_session(paul, "2026-04-0");
  const TransactionScanResult r = scan(
      "Date;Type;Patient;Montant\n09/04/2026;Paiement;Paul Neuf;60\n"
      "19/04/2026;Paiement;Paul Neuf;60\n");
  ASSERT_EQ(r.rows.size(), 2u);
  std::vector<std::int64_t> found;
  for (const auto& c : r.rows[0].candidate_sessions) found.push_back(c.session_id);
  EXPECT_EQ(found, (std::vector<std::int64_t>{bare, spaced, late}));
  EXPECT_EQ(r.rows[1].match_status, "unmatched");
}

TEST_F(Transactions, TariffByAmountPrefersTheDefaultThenTheLowestId) {
  auto conn = db.connection();
  // Finding no tariff is a successful answer without a value, not an error.
  EXPECT_EQ(find_tariff_by_amount(*conn, 60).value(), std::nullopt);
  const std::int64_t first = add_tariff("A", 6000);
  add_tariff("Off", 6000, false, false, false);
  add_tariff("Cancellation", 6000, true);
  EXPECT_EQ(find_tariff_by_amount(*conn, 60).value()->id, first);
  // Written as plain SQL so that the amount can be 60.004 while the minor amount stays at 6000, a
  // pair that a single amount in cents cannot express.
  const std::int64_t fallback =
      sql("INSERT INTO tariff (legacy_id, label, amount, amount_minor, is_active, is_default) "
          "VALUES ('t-near', 'Near', 60.004, 6000, 1, 1)");
  EXPECT_EQ(find_tariff_by_amount(*conn, 60).value()->id, fallback);  // within half a cent, and default
  // The minor amount still says 6000, so this shows that the amount column decides. At half a cent
  // away the default tariff no longer matches and the ordinary one is found again.
  sql("UPDATE tariff SET amount = 60.005 WHERE id = ?1", {fallback});
  EXPECT_EQ(find_tariff_by_amount(*conn, 60).value()->id, first);
}

TEST_F(Transactions, TheImportPaysSessionsWithTariffsOfTheAmountInOneGo) {
  add_tariff("Séance", 6000, false, true);
  // Row 5 is ambiguous and needs its choice. Row 2 already has a unique match, so the choice given
  // for it has no effect: Lucie's session is paid and jean_b_s stays unpaid.
  imports::TransactionImportInput input{kPayments, {{5, jean_a_s}, {2, jean_b_s}}};
  auto r = import_transactions(input);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->processed_rows, 9u);
  // Three unique rows and the one settled by a choice. The five error rows below are the two
  // unmatched and the three invalid ones.
  EXPECT_EQ(r->updated_sessions, 4u);
  EXPECT_EQ(r->unmatched_rows, 2u);
  EXPECT_EQ(r->ambiguous_rows, 0u);
  EXPECT_EQ(r->created_tariffs, 1u);
  EXPECT_EQ(r->error_rows, 5u);
  EXPECT_EQ(json::encode(r->errors[0]).dump(),
            R"({"row_num":6,"reason":"No session found for this patient on this date","patient_name":"Lucie Garnier",)"
            R"("date":"2026-03-07","amount":60.0})");

  // The new tariff of 65.50 holds both amounts and its first price; the
  // sessions hold their tariff's amounts, major and minor, and currency.
  EXPECT_EQ(value<std::string>("SELECT label || '/' || amount || '/' || amount_minor || '/' || currency || '/' || "
                               "is_active || is_cancellation || is_default || '/' || substr(legacy_id, 1, 7) FROM "
                               "tariff WHERE label LIKE 'Import%'"),
            "Import transaction 65.50€/65.5/6550/EUR/100/tariff-");
  EXPECT_EQ(value<std::string>("SELECT h.amount || '/' || h.amount_minor FROM tariff_price_history h JOIN tariff t "
                               "ON t.id = h.tariff_id WHERE t.label LIKE 'Import%'"),
            "65.5/6550");
  // Joins the session to its tariff and puts both in one text, so a single comparison covers the
  // status, the tariff, both amounts, the currency and the time of the update.
  auto paid = [&](std::int64_t id) {
    return value<std::string>(
        "SELECT s.payment_status || '/' || t.label || '/' || s.tariff_amount || '/' || s.tariff_amount_minor || '/' || "
        "s.currency || '/' || s.updated_at FROM session s JOIN tariff t ON t.id = s.tariff_id WHERE s.id = ?1",
        {id});
  };
  EXPECT_EQ(paid(lucie_s), "paid/Séance/60/6000/EUR/2026-03-10T12:00:00+00:00");
  EXPECT_EQ(paid(elodie_s), "paid/Import transaction 65.50€/65.5/6550/EUR/2026-03-10T12:00:00+00:00");  // cancelled
  EXPECT_EQ(paid(elodie_paid), "paid/Séance/60/6000/EUR/2026-03-10T12:00:00+00:00");
  EXPECT_EQ(paid(jean_a_s), "paid/Séance/60/6000/EUR/2026-03-10T12:00:00+00:00");  // the choice for row 5
  EXPECT_EQ(value<std::string>("SELECT payment_status FROM session WHERE id = ?1", {jean_b_s}), "unpaid");

  // The same file again creates no tariff and pays the same sessions.
  auto again = import_transactions(input);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->created_tariffs, 0u);
  EXPECT_EQ(again->updated_sessions, 4u);
}

TEST_F(Transactions, ChoicesAreCheckedAgainstTheCandidates) {
  const std::string csv = "Date;Type;Patient;Montant\n05/03/2026;Paiement;Jean Martin;60\n";
  struct Case {
    std::vector<imports::TransactionResolutionInput> choices;
    std::string reason;
    std::uint64_t ambiguous;
  };
  // The second case names a real session of the same day that belongs to another patient. It is
  // refused as a choice, and the row then no longer counts as ambiguous.
  const Case cases[] = {
      {{}, "Ambiguous row unresolved (please select a session)", 1},
      {{{2, lucie_s}}, "Selected session is not a valid candidate", 0},
      {{{3, jean_a_s}}, "Ambiguous row unresolved (please select a session)", 1},  // another row's number
  };
  // No tariff exists in this test, so applying the row would add one as well as pay a session;
  // comparing the whole state catches either.
  const std::string before = snapshot();
  for (const auto& c : cases) {
    auto r = import_transactions({csv, c.choices}).value();
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].reason, c.reason);
    EXPECT_EQ(r.ambiguous_rows, c.ambiguous);
    EXPECT_EQ(r.updated_sessions, 0u);
  }
  EXPECT_EQ(snapshot(), before);  // no session paid, no tariff created
}

TEST_F(Transactions, ARowThatCannotBeWrittenIsReportedAndLeavesNothing) {
  // Paying Élodie's session fails in the database; the rows around it are
  // applied, and the tariff created for its amount goes with it.
  sql("CREATE TRIGGER refuse_payment BEFORE UPDATE OF payment_status ON session WHEN OLD.id = " +
      std::to_string(elodie_s) + " BEGIN SELECT RAISE(ABORT, 'payment refused'); END");
  const std::string csv =
      "Date;Type;Patient;Montant\n"
      "05/03/2026;Paiement;Lucie Garnier;60\n"
      "05/03/2026;Paiement;Élodie Lefèvre;65,5\n"
      "06/03/2026;Paiement;Élodie Lefèvre;60\n";
  auto r = import_transactions({csv, {}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Rows 2 and 4 are paid. Row 2 creates the tariff of 60 and row 4 finds it, which is why a
  // single tariff is counted.
  EXPECT_EQ(r->updated_sessions, 2u);
  EXPECT_EQ(r->created_tariffs, 1u);  // 60; the 65.50 one was undone with its row
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].row_num, 3u);
  EXPECT_EQ(r->errors[0].reason, "Database error: payment refused");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tariff WHERE amount_minor = 6550"), 0);
  EXPECT_EQ(value<std::string>("SELECT payment_status FROM session WHERE id = ?1", {elodie_s}), "unpaid");
  EXPECT_EQ(value<std::string>("SELECT payment_status FROM session WHERE id = ?1", {lucie_s}), "paid");
}

}  // namespace
