// The appointment export scanned and imported into a practice that already
// has patients, some of them imported before: what the scan reports, what
// the import writes, that a second import writes nothing, and that a row is
// written whole (patient, session and their links) or not at all.
#include <gtest/gtest.h>

#include <map>

#include "import_fixture.h"
#include "services/imports/booking_csv.h"
#include "support/log_capture.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::imports;

constexpr const char* kHeader =
    "id;Date de début;Début;Durée;Agenda;Motif du RDV;Statut;ID Patient;Nom;Prénom;Date de naissance;Email;"
    "Téléphone\r\n";

// Today is 2026-03-10.
const std::string kExport = std::string(kHeader) +
                            "A-1;05/01/2026;10h00;45;Cabinet;Première consultation;Vu;D-1;Lefevre;Elodie;05/03/1980;"
                            "elodie@x.fr;\r\n"
                            "A-2;12/01/2026;10h00;45;Cabinet;Suivi;Vu;D-1;Lefevre;Elodie;05/03/1980;elodie@x.fr;\r\n"
                            "A-3;19/01/2026;10h00;45;Cabinet;Suivi;Absent non excusé;D-1;Lefevre;Elodie;05/03/1980;"
                            "elodie@x.fr;\r\n"
                            "A-4;06/01/2026;11h00;45;Cabinet;Suivi;Vu;D-2;Durand;Paul;01/01/1975;paul@b.fr;\r\n"
                            "A-5;13/01/2026;11h00;45;Cabinet;Suivi;Annulé;D-2;Durand;Paul;01/01/1975;paul@b.fr;\r\n"
                            "A-6;07/01/2026;14h00;45;Cabinet;Première consultation;Vu;D-3;Petit;Marc;02/02/1991;;\r\n"
                            "A-7;14/01/2026;14h00;45;Cabinet;Suivi;Vu;D-3;Petit;Marc;02/02/1991;;\r\n"
                            "A-8;08/01/2026;15h00;45;Visio;Suivi;Vu;D-4;Martin;Jean;;;\r\n"
                            "A-9;09/01/2026;16h00;45;Cabinet;Suivi;Vu;D-6;Roux;Zoé;01/01/2000;;\r\n"
                            "A-10;16/01/2026;16h00;45;Cabinet;Suivi;Vu;D-6;Roux;Zoé;01/01/2000;;\r\n"
                            "A-11;09/01/2026;17h00;45;Cabinet;Suivi;Vu;D-7;Moreau;Hugo;;;\r\n"
                            "A-20;02/02/2026;9h00;50;Cabinet;Première consultation;Vu;D-8;Garnier;Anaïs;12/12/1999;"
                            "anais@y.fr;0611\r\n"
                            "A-20;02/02/2026;9h00;50;Cabinet;Première consultation;Vu;D-8;Garnier;Anaïs;12/12/1999;"
                            "anais@y.fr;0611\r\n"
                            "A-21;10/03/2026;9h00;50;Cabinet;Suivi;À venir;D-8;Garnier;Anaïs;12/12/1999;;\r\n"
                            "A-22;17/03/2026;9h00;50;Cabinet;Suivi;À venir;D-8;Garnier;Anaïs;12/12/1999;;\r\n"
                            "A-23;03/02/2026;24h00;50;Cabinet;Suivi;Vu;D-8;Garnier;Anaïs;12/12/1999;;\r\n"
                            "A-24;04/02/2026;9h00;50;Cabinet;Suivi;Vu;;Nobody;X;;;\r\n"
                            "A-25;05/02/2026;9h00;50;Cabinet;Suivi;Vu;D-9;Futur;Bébé;01/01/2027;;\r\n";

struct BookingImport : test::ImportFixture {
  std::int64_t honored = 0, no_show = 0, cancelled = 0;
  std::int64_t elodie = 0, paul = 0, marc = 0, jean_a = 0, jean_b = 0, zoe = 0, hugo = 0;

  void SetUp() override {
    honored = add_tariff("Séance", 6000, false, true);
    no_show = add_tariff("Absence", 4000, true, true);
    cancelled = add_tariff("Annulation", 0, true, false);
    elodie = add_patient("Élodie", "LEFÈVRE", "1980-03-05", "Elodie@X.fr");
    paul = add_patient("Paul", "DURAND", "1975-01-01", "paul@a.fr");
    marc = add_patient("Marc", "PETIT", "1990-01-01");
    jean_a = add_patient("Jean", "MARTIN");
    jean_b = add_patient("Jean", "MARTIN");
    zoe = add_patient("Zoé", "ROUX", "2000-01-01");
    link("patient", std::to_string(zoe), "D-6");
    hugo = add_patient("Hugo", "MOREAU");
    link("patient", std::to_string(hugo), "D-7");
    sql("UPDATE patient SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = ?1", {hugo});
  }

  DoctolibImportInput input(const std::string& csv, std::vector<DoctolibPatientResolution> resolutions) {
    DoctolibImportInput in;
    in.csv_content = csv;
    in.honored_tariff_id = honored;
    in.no_show_tariff_id = no_show;
    in.cancelled_tariff_id = cancelled;
    in.mark_honored_as_paid = true;
    in.upcoming_status_action = "skip";
    in.resolutions = std::move(resolutions);
    return in;
  }

  // The decisions the wizard proposes for a scan: one per file patient
  // (the last conflict of a patient wins), merge into the match, the
  // register's values kept where they differ.
  static std::vector<DoctolibPatientResolution> proposed(const DoctolibScanResult& scan) {
    std::vector<DoctolibPatientResolution> out;
    for (const auto& c : scan.conflicts) {
      out.push_back({c.csv_patient_id, "merge",
                     c.has_data_conflict ? std::optional<std::string>("tolvarni") : std::nullopt, c.existing_patient_id,
                     c.auto_merge ? "auto" : "manual"});
    }
    return out;
  }

  std::int64_t count(const std::string& query, db::Params params = {}) { return value<std::int64_t>(query, params); }
};

TEST_F(BookingImport, TheScanReportsExistingPatientsByLinkOrNameAndWritesNothing) {
  const std::string before = snapshot();
  auto scan = scan_bookings(kExport);
  ASSERT_TRUE(scan.has_value()) << scan.error().display();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scan->total_rows, 18u);
  EXPECT_EQ(scan->upcoming_rows, 1u);  // A-21: still "à venir" today
  EXPECT_EQ(scan->agendas, (std::vector<std::string>{"Cabinet", "Visio"}));

  // Élodie: same names once accents and case are set aside, same birth date,
  // the same e-mail in other letters: merged without asking. Paul: another
  // e-mail: a decision. Marc: another birth date: not the same person. Jean:
  // two homonyms without birth dates: two decisions. Zoé: linked and
  // unchanged; Hugo: linked to a deleted patient: nothing to report.
  struct Expected {
    std::string csv_id;
    std::int64_t existing;
    bool conflict;
    bool auto_merge;
  };
  const std::vector<Expected> expected = {{"D-1", elodie, false, true},
                                          {"D-2", paul, true, false},
                                          {"D-4", jean_a, false, false},
                                          {"D-4", jean_b, false, false}};
  ASSERT_EQ(scan->conflicts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = scan->conflicts[i];
    EXPECT_EQ(c.csv_patient_id, expected[i].csv_id);
    EXPECT_EQ(c.existing_patient_id, expected[i].existing);
    EXPECT_EQ(c.has_data_conflict, expected[i].conflict) << c.csv_patient_id;
    EXPECT_EQ(c.auto_merge, expected[i].auto_merge) << c.csv_patient_id;
    EXPECT_FALSE(c.matched_by_doctolib_id);
  }
  const auto& first = scan->conflicts[0];
  EXPECT_EQ(first.csv_first_name, "Elodie");
  EXPECT_EQ(first.csv_last_name, "LEFEVRE");
  EXPECT_EQ(first.csv_birth_date, "1980-03-05");
  EXPECT_EQ(first.existing_last_name, "LEFÈVRE");
  EXPECT_EQ(json::encode(first).dump().substr(0, 60),
            R"({"csv_patient_id":"D-1","csv_first_name":"Elodie","csv_last_)");

  // A linked patient whose register values changed since is reported as
  // such, with the merge mandatory.
  sql("UPDATE patient SET phone = '0700' WHERE id = ?1", {zoe});
  sql("UPDATE patient SET phone = '0800' WHERE id = ?1", {zoe});
  const std::string with_phone =
      std::string(kHeader) + "A-9;09/01/2026;16h00;45;C;S;Vu;D-6;Roux;Zoé;01/01/2000;;0611\n";
  auto linked = scan_bookings(with_phone).value();
  ASSERT_EQ(linked.conflicts.size(), 1u);
  EXPECT_TRUE(linked.conflicts[0].matched_by_doctolib_id);
  EXPECT_TRUE(linked.conflicts[0].has_data_conflict);
  EXPECT_EQ(linked.conflicts[0].existing_phone, "0800");
}

TEST_F(BookingImport, ImportsMergesAndCreatesThenASecondImportChangesNothing) {
  test::LogCapture logs;
  auto scan = scan_bookings(kExport).value();
  auto resolutions = proposed(scan);
  // For the homonyms the practitioner picks the first Jean.
  resolutions.push_back({"D-4", "merge", std::nullopt, jean_a, "manual"});
  auto first = import_bookings(input(kExport, resolutions));
  ASSERT_TRUE(first.has_value()) << first.error().display();

  EXPECT_EQ(first->total_rows, 18u);
  EXPECT_EQ(first->inserted_rows, 13u);
  EXPECT_EQ(first->skipped_rows, 2u);  // the repeated A-20 and the upcoming A-21
  EXPECT_EQ(first->error_rows, 3u);
  EXPECT_EQ(first->patients_created, 3u);  // Marc (another birth date), Hugo (deleted since), Anaïs
  ASSERT_EQ(first->errors.size(), 3u);
  EXPECT_EQ(json::encode(first->errors[0]).dump(),
            R"({"row_num":17,"reason":"Invalid date/time: Invalid time '24h00', expected HHhmm",)"
            R"("patient_name":"Anaïs Garnier","date":"03/02/2026"})");
  EXPECT_EQ(first->errors[1].reason, "Missing patient ID");
  EXPECT_EQ(first->errors[2].reason,
            "Implausible row: birth date 2027-01-01 is in the future — likely a data entry error");

  // No duplicate patient: the three existing ones took their rows, Marc got
  // a record of his own, Hugo's stale link was replaced.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {elodie}), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {paul}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {jean_a}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {zoe}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {marc}), 0);
  EXPECT_EQ(value<std::string>("SELECT email FROM patient WHERE id = ?1", {paul}), "paul@a.fr");  // register wins
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mapping WHERE entity_type = 'session'"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mapping WHERE entity_type = 'patient' AND external_id = 'D-7' "
                  "AND local_id = CAST(?1 AS TEXT)",
                  {hugo}),
            0);
  const std::int64_t anais = count("SELECT id FROM patient WHERE first_name = 'Anaïs'");
  EXPECT_EQ(value<std::string>("SELECT last_name FROM patient WHERE id = ?1", {anais}), "GARNIER");

  // Audit rows for the three merges, with the call's request id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient_merge_event WHERE request_id = 'request-1'"), 3);
  EXPECT_EQ(value<std::string>("SELECT merge_kind || '/' || COALESCE(data_source, '-') || '/' || had_data_conflict "
                               "FROM patient_merge_event WHERE existing_patient_id = ?1",
                               {paul}),
            "manual/tolvarni/1");
  EXPECT_EQ(value<std::string>("SELECT merge_kind FROM patient_merge_event WHERE existing_patient_id = ?1", {elodie}),
            "auto");

  // Statuses, tariffs with both amounts, payment, motives, times.
  EXPECT_EQ(value<std::string>("SELECT status || '/' || payment_status || '/' || tariff_id || '/' || tariff_amount || "
                               "'/' || tariff_amount_minor || '/' || currency || '/' || motive || '/' || duration_min "
                               "FROM session WHERE patient_id = ?1 ORDER BY date_start LIMIT 1",
                               {anais}),
            "completed/paid/" + std::to_string(honored) + "/60/6000/EUR/new_patient/50");
  EXPECT_EQ(value<std::string>("SELECT status || '/' || tariff_id || '/' || tariff_amount_minor || '/' || motive FROM "
                               "session WHERE patient_id = ?1 AND date_start = '2026-03-17T09h00'",
                               {anais}),
            "to_do/" + std::to_string(honored) + "/6000/follow_up");
  EXPECT_EQ(value<std::string>("SELECT status || '/' || payment_status || '/' || tariff_id FROM session "
                               "WHERE patient_id = ?1 AND date_start = '2026-01-19T10h00'",
                               {elodie}),
            "no_show/unpaid/" + std::to_string(no_show));
  EXPECT_EQ(value<std::string>("SELECT status || '/' || tariff_id || '/' || tariff_amount_minor FROM session "
                               "WHERE patient_id = ?1 AND date_start = '2026-01-13T11h00'",
                               {paul}),
            "cancelled/" + std::to_string(cancelled) + "/0");
  EXPECT_EQ(value<std::string>("SELECT group_concat(motive, ',') FROM (SELECT motive FROM session WHERE patient_id = "
                               "?1 ORDER BY date_start)",
                               {elodie}),
            "new_patient,follow_up,follow_up");
  EXPECT_EQ(value<std::string>("SELECT DISTINCT created_at FROM session"), "2026-03-10T12:00:00");
  EXPECT_TRUE(logs.with_message("patient_merge_event audit write failed (best-effort, import continues)").empty());

  // Again, with the decisions the wizard proposes for the new scan: every
  // session is found through its link, nothing is written.
  const std::string before = snapshot();
  auto again_scan = scan_bookings(kExport).value();
  auto again = import_bookings(input(kExport, proposed(again_scan)), "request-2");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->inserted_rows, 0u);
  EXPECT_EQ(again->skipped_rows, 15u);
  EXPECT_EQ(again->error_rows, 3u);
  EXPECT_EQ(again->patients_created, 0u);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BookingImport, AFailingLinkWriteRejectsTheRowWithNothingLeftBehind) {
  // The link of appointment A-20 and the link of patient D-3 cannot be
  // written (a stand-in for any failure between a row's insert and its link).
  sql("CREATE TRIGGER refuse_links BEFORE INSERT ON external_mapping "
      "WHEN NEW.external_id IN ('A-20', 'D-3') BEGIN SELECT RAISE(ABORT, 'link refused'); END");
  auto r = import_bookings(input(kExport, {}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::map<std::uint64_t, std::string> reasons;
  for (const auto& e : r->errors) reasons[e.row_num] = e.reason;
  EXPECT_EQ(reasons[7], "Patient error: Database error: [insert_external_mapping] link refused");
  EXPECT_EQ(reasons[8], "Patient error: Database error: [insert_external_mapping] link refused");
  EXPECT_EQ(reasons[13], "Session error: Database error: [insert_external_mapping] link refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient WHERE first_name = 'Marc'"), 1);  // only the register's own
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE date_start = '2026-02-02T09h00'"), 0);

  // Once links can be written again, the same file brings each row in once.
  sql("DROP TRIGGER refuse_links");
  auto again = import_bookings(input(kExport, {}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient WHERE first_name = 'Marc'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE date_start = '2026-02-02T09h00'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 13);
}

// Reading sessions is refused on the import's connection while the rows are
// looked up: the links must stay, and nothing may be imported twice.
int refuse_session_reads(void*, int action, const char* table, const char*, const char*, const char*) {
  return action == SQLITE_READ && table != nullptr && std::string_view(table) == "session" ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(BookingImport, ALookupThatFailsNeverCountsAsAMissingRecord) {
  ASSERT_TRUE(import_bookings(input(kExport, {})).has_value());
  const std::string before = snapshot();
  {
    auto conn = db.connection();
    sqlite3_set_authorizer(conn->raw(), refuse_session_reads, nullptr);
    auto tx = conn->transaction(db::TransactionMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    auto r = run_booking_import(*conn, input(kExport, {}), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->inserted_rows, 0u);
    EXPECT_EQ(r->error_rows, 3u + 14u);  // every row that reached its session's link
    EXPECT_EQ(r->errors[0].reason.rfind("Session error: Database error: ", 0), 0u) << r->errors[0].reason;
    ASSERT_TRUE(tx->commit().has_value());
    sqlite3_set_authorizer(conn->raw(), nullptr, nullptr);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BookingImport, LinksWrittenBeforeIntegerKeysStillFindTheirRecords) {
  // Before integer keys a link held the record's text key, today its
  // legacy_id: such a session is still the imported one.
  const std::int64_t session = add_session(zoe, "2026-01-09T16h00");
  const std::string key = value<std::string>("SELECT legacy_id FROM session WHERE id = ?1", {session});
  link("session", key, "A-9");
  const std::string csv = std::string(kHeader) + "A-9;09/01/2026;16h00;45;Cabinet;Suivi;Vu;D-6;Roux;Zoé;;;\r\n";
  auto r = import_bookings(input(csv, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->skipped_rows, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE patient_id = ?1", {zoe}), 1);

  // A session deleted since loses its link and is imported anew.
  sql("DELETE FROM session WHERE id = ?1", {session});
  auto again = import_bookings(input(csv, {}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->inserted_rows, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mapping WHERE external_id = 'A-9'"), 1);
}

TEST_F(BookingImport, MotivesOfInvoicedAndPaidSessionsStayAsTheyWere) {
  // Élodie's earliest session was invoiced as a follow-up; a later one, not
  // yet billed, says new patient.
  const std::int64_t invoiced = add_session(elodie, "2025-12-01T10h00", "completed", "invoiced", "follow_up");
  const std::int64_t paid = add_session(elodie, "2025-12-08T10h00", "completed", "paid", "new_patient");
  const std::int64_t open = add_session(elodie, "2025-12-15T10h00", "completed", "pending", "new_patient");
  auto r = import_bookings(input(kExport, {{"D-1", "merge", std::nullopt, elodie, "auto"}}));
  ASSERT_TRUE(r.has_value());
  auto motive = [&](std::int64_t id) {
    return value<std::string>("SELECT motive || '/' || updated_at FROM session WHERE id = ?1", {id});
  };
  EXPECT_EQ(motive(invoiced), "follow_up/2025-01-01T00:00:00+00:00");
  EXPECT_EQ(motive(paid), "new_patient/2025-01-01T00:00:00+00:00");
  EXPECT_EQ(motive(open), "follow_up/2026-03-10T12:00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE patient_id = ?1 AND motive = 'new_patient'", {elodie}), 1);
}

TEST_F(BookingImport, AMergeTheAuditCannotRecordIsRefusedVisibly) {
  auto r = import_bookings(input(kExport, {{"D-2", "merge", "csv", paul, "automatic"}}));
  ASSERT_TRUE(r.has_value());
  std::vector<std::uint64_t> refused;
  for (const auto& e : r->errors) {
    if (e.reason == "Patient error: Validation error: merge_kind must be 'auto' or 'manual'")
      refused.push_back(e.row_num);
  }
  EXPECT_EQ(refused, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(value<std::string>("SELECT email FROM patient WHERE id = ?1", {paul}), "paul@a.fr");  // not merged
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mapping WHERE external_id = 'D-2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient_merge_event"), 0);
}

TEST_F(BookingImport, PlausibilityChecksAndUpcomingActions) {
  std::string csv = kHeader;
  for (int i = 0; i < 501; ++i) csv += "X-" + std::to_string(i) + ";05/01/2026;10h00;45;C;S;Vu;BULK;A;B;;;\n";
  csv += "Y-1;05/01/2026;10h00;45;C;S;Vu;TAB;\"Ann\te\";Lé;;;\n";
  csv += "Y-2;10/03/2026;10h00;45;C;S;À venir;UP;U;P;;;\n";
  csv += "Y-3;17/03/2026;10h00;45;C;S;Absent non excusé;UP;U;P;;;\n";
  DoctolibImportInput in = input(csv, {});
  in.upcoming_status_action = "later";
  auto r = import_bookings(in).value();
  ASSERT_EQ(r.errors.size(), 503u);
  EXPECT_EQ(r.errors[0].reason,
            "Implausible row: patient has 501 sessions which exceeds the plausible maximum of 500 — CSV may be "
            "malformed");
  EXPECT_EQ(r.errors[501].reason,
            "Implausible row: patient name contains control characters — CSV may be malformed (L\\u{e9} Ann\\te)");
  EXPECT_EQ(r.errors[502].reason, "Invalid upcoming_status_action: later");
  EXPECT_EQ(r.inserted_rows, 1u);  // Y-3: dated after today, imported as cancelled
  EXPECT_EQ(value<std::string>("SELECT status || '/' || tariff_id FROM session"),
            "cancelled/" + std::to_string(cancelled));
  EXPECT_EQ(r.patients_created, 1u);  // the rejected upcoming row left no patient behind
}

}  // namespace
