// The import commands as the wizards call them: refusals as delivered (plain
// texts for the scans and the transaction import), the JSON the wizards
// read, the merge history, and the course events with the request id that
// the merge audit carries.
#include <gtest/gtest.h>

#include "commands/imports.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"

namespace {

using namespace tolvarin;
using app::Json;

// Three appointments of two patients. D-1 appears twice and describes the patient that `unlock()`
// inserts; D-2 has no birth date and no email and matches nobody stored. Dates are day first. The
// counts expected in the tests below come from these rows, so a change here moves them.
const std::string kExport =
    "Date de début;Début;Agenda;Motif du RDV;Statut;ID Patient;Nom;Prénom;Date de naissance;Email\n"
    "05/01/2026;10h00;Cabinet;Première consultation;Vu;D-1;Lefèvre;Élodie;05/03/1980;e@x.fr\n"
    "12/01/2026;10h00;Cabinet;Suivi;Vu;D-1;Lefèvre;Élodie;05/03/1980;e@x.fr\n"
    "12/01/2026;11h00;Cabinet;Suivi;Vu;D-2;Neuf;Paul;;\n";

// Starts locked: the state has a database path but no handle until a test calls `unlock()`. The
// two ids stay 0 until then, so a test that needs real ids must unlock before it builds its input.
struct ImportCommands : ::testing::Test {
  test::PracticeDb db;
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};
  std::int64_t tariff = 0;
  std::int64_t elodie = 0;

  // Hands the test database to the state and seeds one tariff and one patient. The patient is the
  // D-1 of the export written differently: surname in capitals, a capital in the email, the birth
  // date in ISO form. The automatic match therefore has to see past case and date format.
  void unlock() {
    state->database.store(db.handle());
    auto conn = db.connection();
    tariff = db.add_tariff("Séance");
    ASSERT_TRUE(
        conn->execute("INSERT INTO patient (legacy_id, first_name, last_name, birth_date, email, "
                      "mutuelle_sessions) VALUES ('p-1', 'Élodie', 'LEFÈVRE', '1980-03-05', 'E@x.fr', 0)"));
    // SQLite keeps this value per connection, so it has to be read on the connection that did the
    // insert.
    elodie = conn->last_insert_rowid();
  }
  // Builds the complete payload with one tariff for all three outcomes. It reads `tariff` at the
  // time of the call, so before `unlock()` it sends 0, which is enough for tests that expect a
  // refusal.
  Json import_input(Json resolutions) const {
    return Json{{"input",
                 {{"csv_content", kExport},
                  {"honored_tariff_id", tariff},
                  {"no_show_tariff_id", tariff},
                  {"cancelled_tariff_id", tariff},
                  {"mark_honored_as_paid", false},
                  {"upcoming_status_action", "skip"},
                  {"resolutions", std::move(resolutions)}}}};
  }
};

TEST_F(ImportCommands, LockedDatabaseRefusalsAsEachCommandDelivers) {
  // One refusal in two shapes: the scans and the transaction import flatten it into a text, while
  // the other two commands deliver an object keyed by the error's kind.
  const std::string text = "Unauthorized: [require_unlocked_database] unauthorized";
  const Json object = Json::parse(R"({"Unauthorized":"[require_unlocked_database] unauthorized"})");
  const Json csv = Json{{"input", {{"csv_content", kExport}}}};
  EXPECT_EQ(runner.refusal("doctolib_scan_csv", csv), Json(text));
  EXPECT_EQ(runner.refusal("transaction_scan_csv", csv), Json(text));
  // The content is empty, yet the answer is about the lock: the database is checked before the CSV
  // is looked at.
  EXPECT_EQ(
      runner.refusal("transaction_import_csv", {{"input", {{"csv_content", ""}, {"resolutions", Json::array()}}}}),
      Json(text));
  EXPECT_EQ(runner.refusal("doctolib_import_csv", import_input(Json::array())), object);
  EXPECT_EQ(runner.refusal("list_patient_merge_events", {{"patientId", 1}}), object);
}

TEST_F(ImportCommands, ArgumentsAreDecodedBeforeAnythingRuns) {
  // The database stays locked throughout this test. Getting the decoding error and not the lock
  // refusal shows which check comes first.
  Json no_resolutions = import_input(Json::array());
  no_resolutions["input"].erase("resolutions");
  EXPECT_EQ(runner.refusal("doctolib_import_csv", no_resolutions),
            Json("invalid args `input` for command `doctolib_import_csv`: missing field `resolutions`"));
  // rfind with position 0 returns 0 only when the text starts with the prefix, so the detail after
  // it is left open.
  EXPECT_EQ(runner.refusal("transaction_scan_csv", {{"input", {{"csv_content", 5}}}})
                .get<std::string>()
                .rfind("invalid args `input` for command `transaction_scan_csv`", 0),
            0u);
}

TEST_F(ImportCommands, AWrongFileIsRefusedWithTheTextTheWizardRecognises) {
  unlock();
  // Created after `unlock()`, so the events counted below belong to the scans alone.
  test::LogCapture logs;
  const Json refused =
      runner.refusal("doctolib_scan_csv", {{"input", {{"csv_content", "Date;Type;Patient;Montant\n"}}}});
  EXPECT_EQ(refused,
            Json("Validation error: Required CSV column not found. Expected one of: date de début, date de debut"));
  const auto events = logs.with_message("scan error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "doctolib_import");
  EXPECT_EQ(events[0].level, log::Level::Error);
  // A file turned away for its columns leaves the error event but no `started` line.
  EXPECT_FALSE(logs.contains("doctolib_scan_csv started"));

  // The opposite mix-up: an appointment export given to the payment scan. Its header has `Date de
  // début` but no column named just `Date`, so a column has to match by its whole name.
  EXPECT_EQ(runner.refusal("transaction_scan_csv", {{"input", {{"csv_content", kExport}}}}),
            Json("Validation error: Required CSV column not found. Expected one of: date"));
}

TEST_F(ImportCommands, ScanImportAndTheMergeHistoryOfOneCall) {
  unlock();
  test::LogCapture logs;
  const Json scan = runner.ok("doctolib_scan_csv", {{"input", {{"csv_content", kExport}}}});
  EXPECT_EQ(scan["total_rows"], 3);
  EXPECT_EQ(scan["agendas"], Json::array({"Cabinet"}));
  // One conflict for D-1 although it has two rows: conflicts are counted per patient, not per row.
  // D-2 resembles nobody stored and raises none.
  ASSERT_EQ(scan["conflicts"].size(), 1u);
  const Json& conflict = scan["conflicts"][0];
  EXPECT_EQ(conflict["existing_patient_id"], elodie);
  EXPECT_EQ(conflict["auto_merge"], true);
  // Collects the keys in the order they are delivered, to pin the first, the last and the number
  // of members.
  std::vector<std::string> keys;
  for (const auto& [k, v] : conflict.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "csv_patient_id");
  EXPECT_EQ(keys.back(), "matched_by_doctolib_id");
  EXPECT_EQ(keys.size(), 15u);

  // Merges D-1 into the seeded patient. D-2 needs no resolution and becomes the one patient
  // created, while all three rows are inserted.
  const Json result = runner.ok("doctolib_import_csv", import_input(Json::array({{{"csv_patient_id", "D-1"},
                                                                                  {"action", "merge"},
                                                                                  {"data_source", nullptr},
                                                                                  {"existing_patient_id", elodie},
                                                                                  {"merge_kind", "auto"}}})));
  // Compares the dumped text, so the order of the members counts as well as their values.
  EXPECT_EQ(result.dump(),
            R"({"total_rows":3,"inserted_rows":3,"skipped_rows":0,"error_rows":0,"patients_created":1,"errors":[]})");
  // The `started` event is kept because its request id is compared with the merge history further
  // down.
  const auto started = logs.with_message("doctolib_import_csv started");
  const auto succeeded = logs.with_message("doctolib_import_csv succeeded");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].field("inserted_rows"), "3");
  EXPECT_EQ(succeeded[0].field("error_rows"), "0");
  EXPECT_EQ(logs.all_text().find("Lefèvre"), std::string::npos);  // no patient data in the log

  const Json history = runner.ok("list_patient_merge_events", {{"patientId", elodie}});
  // Two imported rows of the same patient still make a single merge event.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["request_id"], started[0].field("request_id"));
  EXPECT_EQ(history[0]["merge_kind"], "auto");
  // The spelling differences in name and email do not count as conflicting data.
  EXPECT_EQ(history[0]["had_data_conflict"], false);
  // Holds only if the text has at most 19 characters, the length of `2026-01-12T10:00:00`, so a
  // fraction of a second or a zone suffix would fail here.
  EXPECT_EQ(history[0]["merged_at"], history[0]["merged_at"].get<std::string>().substr(0, 19));
  // An unknown patient has an empty history; it is not an error.
  EXPECT_EQ(runner.ok("list_patient_merge_events", {{"patientId", 999}}), Json::array());
}

TEST_F(ImportCommands, TransactionScanAndImportAnswerTheirRecords) {
  unlock();
  // The payments below need sessions to match, so the appointments go in first. Without
  // resolutions this still has to answer with a record.
  ASSERT_TRUE(runner.ok("doctolib_import_csv", import_input(Json::array())).is_object());
  const std::string payments = "Date;Type;Patient;Montant\n05/01/2026;Paiement;Paul Neuf;72\n";
  const Json scan = runner.ok("transaction_scan_csv", {{"input", {{"csv_content", payments}}}});
  // The name matches a patient, but the payment is dated the 5th, so the name alone does not make
  // a match.
  EXPECT_EQ(scan["unmatched_rows"], 1);
  EXPECT_EQ(scan["rows"].size(), 1u);
  EXPECT_EQ(scan["rows"][0]["match_status"], "unmatched");  // Paul's session is on the 12th
  // The same payment moved to the 12th, the day of the session. It now updates that session, and
  // the import also creates one tariff. The payment file writes the first name before the last,
  // while the export has them in separate columns, surname first.
  const std::string paid = "Date;Type;Patient;Montant\n12/01/2026;Paiement;Paul Neuf;72\n";
  const Json result =
      runner.ok("transaction_import_csv", {{"input", {{"csv_content", paid}, {"resolutions", Json::array()}}}});
  EXPECT_EQ(result.dump(),
            R"({"processed_rows":1,"updated_sessions":1,"unmatched_rows":0,"ambiguous_rows":0,"error_rows":0,)"
            R"("created_tariffs":1,"errors":[]})");
}

}  // namespace
