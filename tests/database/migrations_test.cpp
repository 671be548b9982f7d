// Schema migrations: a new file reaches the current version with its seed
// rows, older files upgrade without losing rows (also when rows lost their
// parent), a failure leaves the file where it was, and a newer file is refused.
#include "database/migrations.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "database/command_errors.h"
#include "database/open.h"
#include "database/pool.h"
#include "db_fixture.h"
#include "support/log_capture.h"
#include "util/command_error.h"

namespace {

using namespace tolvarin;
using test::KeyedDb;

// A file at `version`, filled by `fill`, closed again.
template <class Fill>
void build_fixture(const KeyedDb& db, int version, Fill&& fill) {
  // A failed ASSERT in a helper returns from the helper alone, so the calling test goes on and
  // opens whatever was written up to that point. The connection closes when this function ends,
  // and the test that follows then opens the finished file afresh.
  auto conn = db.connect();
  auto r = db::migrate_to_for_tests(conn, version);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(test::user_version(conn), version);
  // The filler gets the same connection that ran the migrations, so it can change per-connection
  // settings such as foreign key enforcement without touching the connections a test opens later.
  fill(conn);
}

using test::open_ok;

// Every table of the file with all its rows (current columns).
std::map<std::string, std::vector<std::string>> snapshot(db::Connection& c) {
  // The map is keyed by table name, so comparing two snapshots checks the set of tables as well as
  // their rows. Columns are read at the time of the call: a column added in between changes the
  // text of the rows and makes the snapshots differ.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : test::table_names(c)) out[t] = test::dump_table(c, t, test::column_names(c, t));
  return out;
}

// The failure is recorded with EXPECT because ASSERT needs a function returning void. The
// placeholder text is returned after a failed query so that the caller can still compare and the
// test can carry on.
std::string text_of(db::Connection& c, const std::string& sql, db::Params params = {}) {
  auto v = c.query_value<std::string>(sql, params);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
  return v.value_or("<error>");
}

// Works like text_of, with -1 as the failure value. A COUNT cannot be negative, so a failed query
// cannot be mistaken for an expected count of 0.
std::int64_t int_of(db::Connection& c, const std::string& sql, db::Params params = {}) {
  auto v = c.query_value<std::int64_t>(sql, params);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
  return v.value_or(-1);
}

// --- A new file --------------------------------------------------------------

TEST(Migrations, NewFileReachesTheCurrentVersionWithExactlyTheSeedRows) {
  KeyedDb db;
  // The capture has to exist before the file is opened, because opening runs the migrations and
  // the messages checked at the end are written then.
  test::LogCapture logs;
  auto handle = open_ok(db);
  auto conn = db::pooled_connection(handle).value();
  auto& c = *conn;
  // The number is written out here and checked against the constant below, so a new schema version
  // makes this test fail until its expectations are updated along with it.
  EXPECT_EQ(test::user_version(c), 36);
  EXPECT_EQ(db::kSchemaVersion, 36);

  // sqlite_sequence is SQLite's own table of AUTOINCREMENT counters, not part of the schema, so it
  // is left out here and checked by itself below.
  std::map<std::string, std::int64_t> counts;
  for (const auto& t : test::table_names(c)) {
    if (t != "sqlite_sequence") counts[t] = test::count_rows(c, t);
  }
  const std::map<std::string, std::int64_t> expected = {
      {"app_settings", 5},
      {"backup_records", 0},
      {"cabinet", 0},
      {"calendar_conflicts", 0},
      {"concept", 0},
      {"concept_mention", 0},
      {"external_calendar_events", 0},
      {"external_mapping", 0},
      {"note_chunk", 0},
      {"patient", 0},
      {"patient_merge_event", 0},
      {"practitioner", 0},
      {"psychology_school", 0},
      {"search_index_meta", 1},
      {"session", 0},
      {"session_email_delivery_event", 0},
      {"session_note", 0},
      {"session_update_event", 0},
      {"tariff", 1},
      {"tariff_price_history", 1},
      {"vector_index_meta", 1},
  };
  // Comparing the whole map fails on a table that is missing or unexpected as well as on a wrong
  // row count. A migration that adds a table or a seed row therefore needs a change in the list
  // above.
  EXPECT_EQ(counts, expected);
  // SQLite keeps one counter here for a table with an AUTOINCREMENT key once rows have gone in.
  // Five tables hold seed rows, but just two counters may have moved.
  EXPECT_EQ(int_of(c, "SELECT COUNT(*) FROM sqlite_sequence WHERE seq > 0"), 2);

  // Dumped values carry their storage class in front: i for integer, t for text, r for real, b for
  // the bytes of a blob in hex. A number that comes back stored as text therefore fails the
  // comparison even if it looks the same.
  EXPECT_EQ(test::dump_table(c, "search_index_meta", test::column_names(c, "search_index_meta")),
            std::vector<std::string>{"id=i:1; schema_version=i:1; last_rebuild_at=NULL; rebuild_required=i:0; "
                                     "rebuild_in_progress=i:0; last_indexed_at=NULL; "});
  // Unlike the search index above, the vector index starts out with rebuild_required set, so a new
  // file already asks for its first build.
  EXPECT_EQ(test::dump_table(c, "vector_index_meta", test::column_names(c, "vector_index_meta")),
            std::vector<std::string>{"id=i:1; schema_version=i:1; model_id=t:AllMiniLML6V2; embedding_dim=i:384; "
                                     "rebuild_required=i:1; rebuild_in_progress=i:0; last_indexed_at=NULL; "
                                     "last_rebuild_at=NULL; "});
  // The columns are listed by hand to leave out created_at, which depends on the clock. Its form
  // is checked separately below by its length.
  EXPECT_EQ(test::dump_table(c, "tariff",
                             {"id", "legacy_id", "practitioner_id", "label", "amount", "is_active", "is_cancellation",
                              "is_default", "invoice_label", "currency", "amount_minor"}),
            std::vector<std::string>{"id=i:1; legacy_id=t:default-cancellation-tariff; practitioner_id=NULL; "
                                     "label=t:Cancellation (default); amount=i:0; is_active=i:1; is_cancellation=i:1; "
                                     "is_default=i:0; invoice_label=NULL; currency=t:EUR; amount_minor=i:0; "});
  EXPECT_EQ(text_of(c, "SELECT created_at FROM tariff").size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(test::dump_table(c, "tariff_price_history", {"id", "tariff_id", "amount", "amount_minor"}),
            std::vector<std::string>{"id=i:1; tariff_id=i:1; amount=i:0; amount_minor=i:0; "});
  // The first price entry has to carry the tariff's own creation time. Comparing the two columns
  // avoids any need to know the time at which the test ran.
  EXPECT_EQ(text_of(c, "SELECT changed_at FROM tariff_price_history"), text_of(c, "SELECT created_at FROM tariff"));
  // The rows are expected in the order in which they were inserted, which is not the alphabetical
  // order of the keys. Moving a seed within the migrations changes this result.
  EXPECT_EQ(test::dump_table(c, "app_settings", {"key", "value"}),
            (std::vector<std::string>{
                "key=t:onboarding_completed; value=t:false; ",
                "key=t:payment_methods; value=t:[\"Espèces\",\"Carte bancaire\",\"Chèque\",\"Virement\"]; ",
                "key=t:invoice_number_format; value=t:YEAR_SEQ; ",
                "key=t:invoice_seq_padding; value=t:4; ",
                "key=t:invoice_sequences; value=t:{}; ",
            }));

  EXPECT_TRUE(logs.contains("applying schema migrations"));
  EXPECT_TRUE(logs.contains("schema migrations applied"));
  // A new file has no rows that could have lost a parent, so the repair step must stay silent
  // here. The warning is reserved for files that really needed the repair.
  EXPECT_FALSE(logs.contains("schema upgrade found rows whose parent row is missing"));
}

TEST(Migrations, UpToDateFileRunsNoTransaction) {
  KeyedDb db;
  { auto h = open_ok(db); }
  // The capture starts after the first opening has finished, since that one does log its
  // migrations. Only the second run, on a file already at the current version, is observed.
  test::LogCapture logs;
  auto c = db.connect();
  ASSERT_TRUE(db::run_migrations(c).has_value());
  EXPECT_FALSE(logs.contains("applying schema migrations"));
  EXPECT_EQ(test::user_version(c), 36);
}

TEST(Migrations, FilesAtTheCurrentVersionGetTheQueryIndexesAtOpening) {
  KeyedDb db;
  // The eight names here are the same as in the DROP loop below. The two lists must change
  // together, or the check for 0 after the loop or the check for 8 after reopening fails.
  const std::string ours =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_session_list_date', "
      "'idx_session_list_patient', 'idx_session_patient_date', 'idx_session_irregular_span', "
      "'idx_patient_name_lower', 'idx_session_invoice_number_trimmed', 'idx_session_stats_day_patient', "
      "'idx_session_patient_status_time')";
  const std::string replaced =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_session_patient_billing_date', "
      "'idx_session_date_start', 'idx_session_date_start_desc', 'idx_session_stats_cover', "
      "'idx_session_patient_status_date', 'idx_session_stats_day')";
  { auto h = open_ok(db); }
  {
    // A file made at version 36 by an earlier build: its own query indexes,
    // none of today's.
    auto c = db.connect();
    // The indexes are dropped without touching user_version, so the file still claims to be
    // current. The numbered migrations have nothing left to do on it, and whatever restores the
    // indexes must run at opening regardless of the version.
    for (const char* index :
         {"idx_session_list_date", "idx_session_list_patient", "idx_session_patient_date", "idx_session_irregular_span",
          "idx_patient_name_lower", "idx_session_invoice_number_trimmed", "idx_session_stats_day_patient",
          "idx_session_patient_status_time"}) {
      ASSERT_TRUE(c.exec(std::string("DROP INDEX ") + index).has_value());
    }
    ASSERT_TRUE(c.exec("CREATE INDEX idx_session_patient_billing_date ON session(patient_id, billing_status, "
                       "date_start); CREATE INDEX idx_session_date_start ON session(date_start); "
                       "CREATE INDEX idx_session_date_start_desc ON session(date_start DESC); "
                       "CREATE INDEX idx_session_stats_cover ON session(date_start, patient_id, status); "
                       "CREATE INDEX idx_session_patient_status_date ON session(patient_id, status, date_start); "
                       "CREATE INDEX idx_session_stats_day ON session(date(date_start), currency, patient_id)")
                    .has_value());
    // Confirms that the starting state is really bare. Without this check, the count of 8 below
    // could come from indexes that were still there instead of from the second opening.
    EXPECT_EQ(int_of(c, ours), 0);
  }
  auto h = open_ok(db);
  auto conn = db::pooled_connection(h).value();
  EXPECT_EQ(int_of(*conn, ours), 8);
  // Opening also removes the six superseded indexes, so they do not stay behind and cost time on
  // each write to the session table.
  EXPECT_EQ(int_of(*conn, replaced), 0);
  EXPECT_EQ(test::user_version(*conn), 36);
}

// --- Version 8 to 36 ----------------------------------------------------------

TEST(Migrations, TextKeysBecomeIntegerKeysWithEveryReferenceTranslated) {
  KeyedDb db;
  build_fixture(db, 8, test::fill_text_key_schema);
  auto handle = open_ok(db);
  auto conn = db::pooled_connection(handle).value();
  auto& c = *conn;

  // Keys numbered from 1 in storage order; the old keys in legacy_id.
  EXPECT_EQ(
      test::dump_table(c, "patient", {"id", "legacy_id", "practitioner_id", "first_name", "address_street"}),
      (std::vector<std::string>{
          "id=i:1; legacy_id=t:pat-a; practitioner_id=i:1; first_name=t:Élodie; address_street=t:3 rue des Lilas; ",
          "id=i:2; legacy_id=t:pat-b; practitioner_id=NULL; first_name=t:Noël; address_street=NULL; "}));
  // The reference was the text key of a school and is now that school's new integer key. The row
  // is looked up by legacy_id because the old text keys live on there after the upgrade.
  EXPECT_EQ(int_of(c, "SELECT psychology_school_id FROM practitioner WHERE legacy_id = 'pr-1'"), 1);
  EXPECT_EQ(int_of(c, "SELECT practitioner_id FROM cabinet WHERE legacy_id = 'cab-1'"), 1);
  // tar-1 becomes tariff 2, not 1, because the default cancellation tariff comes first in storage
  // order and takes key 1. Amounts go to minor units as 60 to 6000, while a session without a
  // billed amount keeps NULL instead of getting 0.
  EXPECT_EQ(test::dump_table(
                c, "session",
                {"id", "legacy_id", "patient_id", "cabinet_id", "tariff_id", "tariff_amount", "billed_amount_minor"}),
            (std::vector<std::string>{
                "id=i:1; legacy_id=t:ses-a; patient_id=i:1; cabinet_id=i:1; tariff_id=i:2; tariff_amount=i:60; "
                "billed_amount_minor=i:6000; ",
                "id=i:2; legacy_id=t:ses-b; patient_id=i:2; cabinet_id=NULL; tariff_id=i:2; tariff_amount=i:60; "
                "billed_amount_minor=NULL; "}));
  // Each note points at its session; chunks and mentions at the new keys.
  EXPECT_EQ(test::dump_table(c, "session_note", {"id", "legacy_id", "session_id", "patient_id", "content_raw"}),
            (std::vector<std::string>{
                "id=i:1; legacy_id=t:ses-a; session_id=i:1; patient_id=i:1; content_raw=t:Première séance : anxiété.; ",
                "id=i:2; legacy_id=t:ses-b; session_id=i:2; patient_id=i:2; content_raw=t:Absent.; "}));
  // Chunks refer to notes by the note's new key, so both chunks of ses-a carry note_id 1. The
  // embedding has to come through byte for byte, and a chunk without one keeps NULL.
  EXPECT_EQ(
      test::dump_table(c, "note_chunk", {"id", "legacy_id", "note_id", "patient_id", "chunk_index", "embedding"}),
      (std::vector<std::string>{
          "id=i:1; legacy_id=t:chk-a0; note_id=i:1; patient_id=i:1; chunk_index=i:0; embedding=b:0000803f00000040; ",
          "id=i:2; legacy_id=t:chk-a1; note_id=i:1; patient_id=i:1; chunk_index=i:1; embedding=NULL; ",
          "id=i:3; legacy_id=t:chk-b0; note_id=i:2; patient_id=i:2; chunk_index=i:0; embedding=NULL; "}));
  EXPECT_EQ(
      test::dump_table(c, "concept", {"id", "type", "patient_id"}),
      (std::vector<std::string>{"id=i:1; type=t:theme; patient_id=NULL; ", "id=i:2; type=t:person; patient_id=i:1; "}));
  // A mention holds three references that are translated independently. men-2 had no chunk and
  // keeps NULL there, while men-3 must follow chk-b0 to its new key 3.
  EXPECT_EQ(
      test::dump_table(c, "concept_mention", {"legacy_id", "note_id", "chunk_id", "concept_id", "confidence"}),
      (std::vector<std::string>{"legacy_id=t:men-1; note_id=i:1; chunk_id=i:2; concept_id=i:1; confidence=r:0.900000; ",
                                "legacy_id=t:men-2; note_id=i:1; chunk_id=NULL; concept_id=i:2; confidence=NULL; ",
                                "legacy_id=t:men-3; note_id=i:2; chunk_id=i:3; concept_id=i:1; confidence=NULL; "}));
  // Outside identifiers keep the old text key of the local record.
  EXPECT_EQ(text_of(c, "SELECT local_id FROM external_mapping WHERE legacy_id = 'map-1'"), "pat-a");
  // The default cancellation tariff went through every later version.
  EXPECT_EQ(test::dump_table(c, "tariff", {"id", "legacy_id", "is_default", "currency", "amount_minor"}),
            (std::vector<std::string>{
                "id=i:1; legacy_id=t:default-cancellation-tariff; is_default=i:0; currency=t:EUR; amount_minor=i:0; ",
                "id=i:2; legacy_id=t:tar-1; is_default=i:0; currency=t:EUR; amount_minor=i:6000; "}));
  // Each tariff that has an amount gets one opening entry in the price history, including tariffs
  // that were in the file long before the history table existed.
  EXPECT_EQ(test::dump_table(c, "tariff_price_history", {"tariff_id", "amount", "amount_minor"}),
            (std::vector<std::string>{"tariff_id=i:1; amount=i:0; amount_minor=i:0; ",
                                      "tariff_id=i:2; amount=i:60; amount_minor=i:6000; "}));
  EXPECT_EQ(int_of(c, "SELECT mutuelle_sessions FROM patient WHERE id = 1"), 0);
  // New keys continue after the carried-over ones.
  EXPECT_EQ(int_of(c, "SELECT seq FROM sqlite_sequence WHERE name = 'session'"), 2);
}

TEST(Migrations, TwoGlobalConceptsOfOneLabelCannotCoexistBeforeOrAfterIntegerKeys) {
  KeyedDb db;
  build_fixture(db, 8, [](db::Connection& c) {
    // No patient is given, so the concept is global and its patient_id is NULL. SQLite treats
    // NULLs as distinct in a plain unique index, so a rule that merely listed patient_id among its
    // columns would let the second row in.
    ASSERT_TRUE(c.execute("INSERT INTO concept (id, type, label, normalized, created_at) "
                          "VALUES ('c1', 'tag', 'X', 'x', 'now')")
                    .has_value());
    EXPECT_FALSE(c.execute("INSERT INTO concept (id, type, label, normalized, created_at) "
                           "VALUES ('c2', 'tag', 'X', 'x', 'now')")
                     .has_value());
  });
  auto handle = open_ok(db);
  auto c = db::pooled_connection(handle).value();
  // The row c1 came through the upgrade and is what this insert collides with. The legacy_id is a
  // new one, so the refusal comes from the label and not from a repeated old key.
  auto dup = c->execute(
      "INSERT INTO concept (legacy_id, type, label, normalized, created_at) "
      "VALUES ('c3', 'tag', 'X', 'x', 'now')");
  ASSERT_FALSE(dup.has_value());
  // Looking for UNIQUE in the message makes sure that the insert failed on the constraint, not on
  // something unrelated such as a renamed column.
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos);
}

// Rows whose parent row is missing: before the repair, one orphan concept
// made version 9 fail (and so every later opening), a note without its
// session was dropped with its chunks and mentions, and a tariff without an
// amount made version 19 fail.
TEST(Migrations, RowsWithoutTheirParentAreCarriedOverInsteadOfLockingThePractitionerOut) {
  KeyedDb db;
  build_fixture(db, 8, [](db::Connection& c) {
    test::fill_text_key_schema(c);
    // Written while foreign keys were not enforced (as a bulk import or an
    // earlier release could): the parents of these rows do not exist.
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys = OFF").has_value());
    // At version 8 a note has no session column: its own id is the id of its session. The notes
    // ses-deleted and ses-lost therefore name sessions that do not exist. Missing patients are
    // named from three different tables: pat-gone by a concept, pat-lost by a note and pat-nobody
    // by a session.
    auto r = c.exec(R"sql(
      INSERT INTO concept (id, type, patient_id, label, normalized, created_at)
        VALUES ('con-orphan', 'person', 'pat-gone', 'Son père', 'son pere', '2023-03-01');
      INSERT INTO concept_mention (id, note_id, concept_id, source, created_at)
        VALUES ('men-orphan-concept', 'ses-a', 'con-orphan', 'llm', '2023-03-01');
      INSERT INTO session_note (id, patient_id, session_date, content_raw, content_hash, created_at, updated_at)
        VALUES ('ses-deleted', 'pat-a', 1678788000000, 'Note clinique sans séance.', 'hash-x',
                '2023-03-14T10:00:00Z', '2023-03-14T10:00:00Z');
      INSERT INTO note_chunk (id, note_id, patient_id, chunk_index, text_plain, created_at, updated_at)
        VALUES ('chk-x0', 'ses-deleted', 'pat-a', 0, 'Note clinique sans séance.', '2023-03-14', '2023-03-14');
      INSERT INTO concept_mention (id, note_id, chunk_id, concept_id, source, created_at)
        VALUES ('men-x', 'ses-deleted', 'chk-x0', 'con-theme', 'rule', '2023-03-14');
      INSERT INTO session_note (id, patient_id, session_date, content_raw, content_hash, created_at, updated_at)
        VALUES ('ses-lost', 'pat-lost', 1678874400000, 'Patient et séance disparus.', 'hash-y',
                '2023-03-15T10:00:00Z', '2023-03-15T10:00:00Z');
      INSERT INTO session (id, patient_id, date_start, duration_min, modality, motive, status, payment_status,
                           created_at, updated_at)
        VALUES ('ses-x', 'pat-nobody', '2023-03-20T10h00', 50, 'in_person', 'follow_up', 'completed', 'unpaid',
                '2023-03-20', '2023-03-20');
      INSERT INTO tariff (id, label, amount, is_active, created_at) VALUES ('tar-free', 'Gratuit', NULL, 1, NULL);
      INSERT INTO tariff (id, label, amount, is_active, created_at) VALUES ('tar-undated', 'Sans date', 45, 1, NULL);
    )sql");
    ASSERT_TRUE(r.has_value()) << r.error().message;
  });
  test::LogCapture logs;
  auto handle = open_ok(db);
  auto conn = db::pooled_connection(handle).value();
  auto& c = *conn;
  ASSERT_EQ(test::user_version(c), 36);

  // Every note, chunk, concept and mention is still there.
  EXPECT_EQ(test::count_rows(c, "session_note"), 4);
  // The totals are the fixture's rows plus those added above: 2 + 2 notes, 3 + 1 chunks, 2 + 1
  // concepts and 3 + 2 mentions. A lower number means that the upgrade dropped something a
  // practitioner had written.
  EXPECT_EQ(test::count_rows(c, "note_chunk"), 4);
  EXPECT_EQ(test::count_rows(c, "concept"), 3);
  EXPECT_EQ(test::count_rows(c, "concept_mention"), 5);
  EXPECT_EQ(text_of(c, "SELECT content_raw FROM session_note WHERE legacy_id = 'ses-deleted'"),
            "Note clinique sans séance.");

  // The missing patients come back as recovered rows named by their old key
  // (also the one only a session named, which would otherwise lose its
  // patient and break every session list that reads it).
  EXPECT_EQ(
      test::dump_table(c, "patient", {"id", "legacy_id", "first_name", "last_name", "deleted_at", "mutuelle_sessions"}),
      (std::vector<std::string>{
          "id=i:1; legacy_id=t:pat-a; first_name=t:Élodie; last_name=t:MARTIN; deleted_at=NULL; "
          "mutuelle_sessions=i:0; ",
          "id=i:2; legacy_id=t:pat-b; first_name=t:Noël; last_name=t:BERNARD; deleted_at=NULL; "
          "mutuelle_sessions=i:0; ",
          "id=i:3; legacy_id=t:pat-gone; first_name=t:; last_name=t:pat-gone; deleted_at=NULL; "
          "mutuelle_sessions=i:0; ",
          "id=i:4; legacy_id=t:pat-lost; first_name=t:; last_name=t:pat-lost; deleted_at=NULL; "
          "mutuelle_sessions=i:0; ",
          "id=i:5; legacy_id=t:pat-nobody; first_name=t:; last_name=t:pat-nobody; deleted_at=NULL; "
          "mutuelle_sessions=i:0; "}));
  EXPECT_FALSE(text_of(c, "SELECT created_at FROM patient WHERE id = 3").empty());
  // The orphan concept now points at the recovered patient with key 3 instead of losing its
  // patient. With NULL there it would have turned into a global concept.
  EXPECT_EQ(int_of(c, "SELECT patient_id FROM concept WHERE legacy_id = 'con-orphan'"), 3);

  // Notes whose session was gone get a recovered session that asks for
  // neither an invoice nor a payment; the session reader's required columns
  // are all set.
  EXPECT_EQ(test::dump_table(c, "session",
                             {"legacy_id", "patient_id", "duration_min", "modality", "motive", "status",
                              "payment_status", "billing_status", "tariff_id", "currency"}),
            (std::vector<std::string>{
                "legacy_id=t:ses-a; patient_id=i:1; duration_min=i:50; modality=t:in_person; motive=t:new_patient; "
                "status=t:completed; payment_status=t:paid; billing_status=t:invoiced; tariff_id=i:2; currency=t:EUR; ",
                "legacy_id=t:ses-b; patient_id=i:2; duration_min=i:45; modality=t:remote; motive=t:follow_up; "
                "status=t:no_show; payment_status=t:unpaid; billing_status=NULL; tariff_id=i:2; currency=t:EUR; ",
                "legacy_id=t:ses-x; patient_id=i:5; duration_min=i:50; modality=t:in_person; motive=t:follow_up; "
                "status=t:completed; payment_status=t:unpaid; billing_status=NULL; tariff_id=NULL; currency=t:EUR; ",
                "legacy_id=t:ses-deleted; patient_id=i:1; duration_min=i:0; modality=t:in_person; "
                "motive=t:follow_up; status=t:completed; payment_status=t:paid; billing_status=t:paid; "
                "tariff_id=NULL; currency=t:EUR; ",
                "legacy_id=t:ses-lost; patient_id=i:4; duration_min=i:0; modality=t:in_person; motive=t:follow_up; "
                "status=t:completed; payment_status=t:paid; billing_status=t:paid; tariff_id=NULL; currency=t:EUR; "}));
  // The note's session_date is in milliseconds: 1678788000000 is 10:00 UTC on 14 March 2023,
  // giving a text such as 2023-03-14T10h00 with 16 characters and the h at index 13. The hour
  // itself is not compared because it depends on the time zone of the machine running the test.
  const auto start = text_of(c, "SELECT date_start FROM session WHERE legacy_id = 'ses-deleted'");
  EXPECT_EQ(start.size(), 16u) << start;  // "%Y-%m-%dT%Hh%M", local time of the note's session_date
  EXPECT_EQ(start.substr(0, 10), "2023-03-14");
  EXPECT_EQ(start[13], 'h');
  // The recovered session takes over the note's old key as its legacy_id, so the two stay
  // recognisable as a pair. The join also proves that session_id points at that very session and
  // not at another one.
  EXPECT_EQ(int_of(c,
                   "SELECT COUNT(*) FROM session_note n JOIN session s ON s.id = n.session_id "
                   "WHERE n.legacy_id = 'ses-deleted' AND s.legacy_id = 'ses-deleted'"),
            1);
  EXPECT_EQ(int_of(c,
                   "SELECT COUNT(*) FROM note_chunk k JOIN session_note n ON n.id = k.note_id "
                   "WHERE n.legacy_id = 'ses-deleted'"),
            1);

  // A tariff without an amount has no price history; one without a creation
  // time is dated by the upgrade.
  EXPECT_EQ(int_of(c,
                   "SELECT COUNT(*) FROM tariff_price_history h JOIN tariff t ON t.id = h.tariff_id "
                   "WHERE t.legacy_id = 'tar-free'"),
            0);
  // The amount of 45 becomes 4500 in minor units. The tariff had no created_at to copy into the
  // history, so the test asks just for some date and does not compare its value.
  EXPECT_EQ(int_of(c,
                   "SELECT COUNT(*) FROM tariff_price_history h JOIN tariff t ON t.id = h.tariff_id "
                   "WHERE t.legacy_id = 'tar-undated' AND h.changed_at IS NOT NULL AND h.amount_minor = 4500"),
            1);
  // The two tariffs added above, tar-1 and the default cancellation tariff make four. A tariff
  // without an amount loses nothing but its history entry.
  EXPECT_EQ(test::count_rows(c, "tariff"), 4);

  // The repair is logged (counts only, never content).
  auto warned = logs.with_message("schema upgrade found rows whose parent row is missing");
  // This must be an ASSERT, since the lines below read the first element and would run past the
  // end of an empty list.
  ASSERT_EQ(warned.size(), 1u);
  // The three are pat-gone, pat-lost and pat-nobody, and the two sessions are ses-deleted and
  // ses-lost. A parent is counted once, however many rows name it: ses-deleted is named by a note,
  // a chunk and a mention.
  EXPECT_EQ(warned[0].field("recovered_patients"), "3");
  EXPECT_EQ(warned[0].field("recovered_sessions"), "2");
  EXPECT_EQ(logs.with_message("schema upgrade found tariffs without an amount; no price history row for them").size(),
            1u);
  EXPECT_EQ(logs.all_text().find("Note clinique"), std::string::npos);

  // The database is usable as any other: foreign keys hold for the repaired rows.
  EXPECT_EQ(c.query_all("PRAGMA foreign_key_check", {}, [](const db::Row& r) { return r.text("table"); })->size(), 0u);
}

TEST(Migrations, MentionsWhoseChunksDidNotSurviveDoNotCollide) {
  KeyedDb db;
  build_fixture(db, 8, [](db::Connection& c) {
    // The ordinary rows go in first, while their references can still be checked. Enforcement is
    // switched off afterwards for the broken rows alone.
    test::fill_text_key_schema(c);
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys = OFF").has_value());
    // Two mentions of one concept in one note, each naming a chunk that no
    // longer exists: both lose their chunk, and only one can stay.
    ASSERT_TRUE(c.exec(R"sql(
      INSERT INTO concept_mention (id, note_id, chunk_id, concept_id, source, created_at)
        VALUES ('men-g1', 'ses-b', 'chk-gone-1', 'con-person', 'llm', '2023-03-02');
      INSERT INTO concept_mention (id, note_id, chunk_id, concept_id, source, created_at)
        VALUES ('men-g2', 'ses-b', 'chk-gone-2', 'con-person', 'llm', '2023-03-02');
    )sql")
                    .has_value());
  });
  auto handle = open_ok(db);
  auto c = db::pooled_connection(handle).value();
  // Without their chunks, men-g1 and men-g2 have the same note and concept, so carrying over both
  // would break the uniqueness of mentions and fail the upgrade. The one stored first stays. men-2
  // also has no chunk and names the same concept, but it belongs to the other note and does not
  // collide.
  EXPECT_EQ(test::dump_table(*c, "concept_mention", {"legacy_id", "chunk_id"}),
            (std::vector<std::string>{"legacy_id=t:men-1; chunk_id=i:2; ", "legacy_id=t:men-2; chunk_id=NULL; ",
                                      "legacy_id=t:men-3; chunk_id=i:3; ", "legacy_id=t:men-g1; chunk_id=NULL; "}));
}

// --- Later versions: every row survives -------------------------------------

class UpgradeFromVersion : public ::testing::TestWithParam<int> {};

TEST_P(UpgradeFromVersion, KeepsEveryRowOfEveryTable) {
  const int from = GetParam();
  KeyedDb db;
  // Both maps live outside the filler because they are taken from the old schema and read again
  // after the upgrade.
  std::map<std::string, std::vector<std::string>> before;
  std::map<std::string, std::vector<std::string>> columns_before;
  build_fixture(db, from, [&](db::Connection& c) {
    test::fill_integer_key_schema(c);
    before = snapshot(c);
    // The old column names are kept so that the upgraded table can be dumped with exactly those
    // columns. Columns added by later versions would otherwise make each row look changed.
    for (const auto& [t, _] : before) columns_before[t] = test::column_names(c, t);
  });
  auto handle = open_ok(db);
  auto conn = db::pooled_connection(handle).value();
  auto& c = *conn;
  ASSERT_EQ(test::user_version(c), 36);

  // The loop goes over the tables the old file had, so tables introduced by the upgrade are
  // ignored, while an old table that has gone missing fails.
  for (const auto& [table, rows] : before) {
    SCOPED_TRACE(table);
    if (table == "sqlite_sequence") continue;
    ASSERT_TRUE(test::has_table(c, table));
    // This is a copy on purpose: the unchanged list in columns_before is needed below to tell
    // whether a column was taken out.
    auto columns = columns_before[table];
    if (table == "patient" && from < 22) std::erase(columns, "mutuelle_name");  // dropped at 22
    const auto now = test::dump_table(c, table, columns);
    std::vector<std::string> then;
    {
      // The same columns read from the snapshot taken before the upgrade.
      auto fresh = test::KeyedDb();
      (void)fresh;
    }
    if (table == "app_settings") {
      // Seeds are added after what was there; nothing is overwritten.
      ASSERT_GE(now.size(), rows.size());
      // The old settings must form the beginning of the new list, in the same order and with the
      // same values. std::equal takes its length from the old rows, so the size check above is
      // what keeps it from reading past the end of the new ones.
      EXPECT_TRUE(std::equal(rows.begin(), rows.end(), now.begin()));
      continue;
    }
    // Whole rows can be compared only if the same columns were dumped before and after. For
    // patients from before version 22 the old text still contains the dropped column, so just the
    // number of rows is compared.
    if (columns.size() == columns_before[table].size()) {
      EXPECT_EQ(now, rows);
    } else {
      EXPECT_EQ(now.size(), rows.size());
    }
  }
  // A value set before its seed ran is kept.
  if (from >= 18 && from < 32) {
    // The seed for this setting is 4, as the new-file test shows, while the fixture stored 6. Of
    // the versions tested, this applies to 18, 23 and 28.
    EXPECT_EQ(text_of(c, "SELECT value FROM app_settings WHERE key = 'invoice_seq_padding'"), "6");
  }
  // The key counter of sessions survives the rebuild of version 24: a
  // deleted session's id is not handed out again.
  ASSERT_TRUE(c.execute("INSERT INTO session (legacy_id, patient_id) VALUES ('ses-new', 1)").has_value());
  // The key is 4 only if the counter still stands at 3. Had it been lost, SQLite would continue
  // from the highest id left in the table and could give a new session the key of a deleted one.
  EXPECT_EQ(c.last_insert_rowid(), 4);
}

// The versions include 9, the first with integer keys, 23, the last before the session table is
// rebuilt, and 35, the last before the current one. The name function yields names such as From9,
// because test names must consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, UpgradeFromVersion, ::testing::Values(9, 12, 18, 23, 28, 35),
                         [](const auto& info) { return "From" + std::to_string(info.param); });

TEST(Migrations, VersionTwentyThreeNotesChunksMentionsAndDeliveriesSurviveTheSessionRebuild) {
  KeyedDb db;
  build_fixture(db, 23, test::fill_integer_key_schema);
  auto handle = open_ok(db);
  auto c = db::pooled_connection(handle).value();
  // With foreign keys enforced, SQLite deletes the rows of a table before dropping it, which would
  // cascade to notes and deliveries. The rebuild must avoid that, and the joins show that the
  // surviving rows still find their sessions.
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM session_note n JOIN session s ON s.id = n.session_id"), 2);
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM note_chunk"), 2);
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM concept_mention"), 2);
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM session_email_delivery_event e JOIN session s ON s.id = e.session_id"), 1);
  // Deleting a session now cascades to everything that hangs on it, except
  // calendar conflicts, which name it without a reference.
  ASSERT_TRUE(c->execute("INSERT INTO calendar_conflicts (session_id, external_event_id, created_at, updated_at) "
                         "VALUES (1, 'evt', 'now', 'now')")
                  .has_value());
  // This row is added so that the count of 0 after the deletion says something: an empty table
  // would pass without any cascade.
  ASSERT_TRUE(c->execute("INSERT INTO session_update_event (session_id, updated_at) VALUES (1, 'now')").has_value());
  ASSERT_TRUE(c->execute("DELETE FROM session WHERE id = 1").has_value());
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM session_note WHERE session_id = 1"), 0);
  // Chunks and mentions go by way of the note and not directly with the session. The chunk that is
  // left belongs to the other session's note, while both mentions hung on the deleted one.
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM note_chunk"), 1);
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM concept_mention"), 0);
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM session_email_delivery_event"), 0);
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM session_update_event"), 0);
  EXPECT_EQ(int_of(*c, "SELECT COUNT(*) FROM calendar_conflicts"), 1);
}

// --- Individual versions ------------------------------------------------------

TEST(Migrations, MinorUnitsRoundHalfAwayFromZero) {
  KeyedDb db;
  // The file stops at 34 so that these amounts are in place before the upgrade derives the minor
  // units from them.
  build_fixture(db, 34, [](db::Connection& c) {
    test::fill_integer_key_schema(c);
    ASSERT_TRUE(c.exec("UPDATE session SET billed_amount = 0.125, third_party_amount = 12.5 WHERE legacy_id = 'ses-a';"
                       "UPDATE session SET billed_amount = 60 WHERE legacy_id = 'ses-b';")
                    .has_value());
  });
  auto handle = open_ok(db);
  auto c = db::pooled_connection(handle).value();
  // 0.125 gives 12.5 minor units and must become 13; rounding half to even would give 12. The
  // value is exact in binary, so the result really tests the rounding rule and not a
  // representation error. The other amounts convert without a remainder, 12.5 to 1250 and 60 to
  // 6000, and a missing amount stays NULL.
  EXPECT_EQ(test::dump_table(
                *c, "session",
                {"legacy_id", "billed_amount_minor", "third_party_amount_minor", "tariff_amount_minor", "currency"}),
            (std::vector<std::string>{"legacy_id=t:ses-a; billed_amount_minor=i:13; third_party_amount_minor=i:1250; "
                                      "tariff_amount_minor=i:6000; currency=t:EUR; ",
                                      "legacy_id=t:ses-b; billed_amount_minor=i:6000; third_party_amount_minor=NULL; "
                                      "tariff_amount_minor=NULL; currency=t:EUR; "}));
  EXPECT_EQ(int_of(*c, "SELECT amount_minor FROM tariff_price_history WHERE amount = 65.5"), 6550);
}

TEST(Migrations, NonEmptyAddressIsCopiedIntoTheStreetColumn) {
  KeyedDb db;
  build_fixture(db, 22, [](db::Connection& c) {
    // The three patients cover an address with text, an empty one and none at all.
    test::insert_row(c, "patient", {{"legacy_id", "p1"}, {"address", "3 rue des Lilas"}});
    test::insert_row(c, "patient", {{"legacy_id", "p2"}, {"address", ""}});
    test::insert_row(c, "patient", {{"legacy_id", "p3"}});
  });
  auto handle = open_ok(db);
  auto c = db::pooled_connection(handle).value();
  // The old address column keeps its value in all three cases. An empty address is not copied, so
  // the street column holds NULL for both kinds of missing address.
  EXPECT_EQ(test::dump_table(*c, "patient", {"address", "address_street"}),
            (std::vector<std::string>{"address=t:3 rue des Lilas; address_street=t:3 rue des Lilas; ",
                                      "address=t:; address_street=NULL; ", "address=NULL; address_street=NULL; "}));
}

TEST(Migrations, ToDoStatusIsAcceptedFromVersion24On) {
  KeyedDb db;
  // A plain connection is used and moved forward step by step, because opening the pool would take
  // the file straight to the current version.
  auto c = db.connect();
  ASSERT_TRUE(db::migrate_to_for_tests(c, 23).has_value());
  // The refused insert leaves no row behind, so the same legacy_id can be used again after the
  // step to 24. The status rule is then the one thing that differs between the two attempts.
  EXPECT_FALSE(c.execute("INSERT INTO session (legacy_id, status) VALUES ('s1', 'to_do')").has_value());
  ASSERT_TRUE(db::migrate_to_for_tests(c, 24).has_value());
  EXPECT_TRUE(c.execute("INSERT INTO session (legacy_id, status) VALUES ('s1', 'to_do')").has_value());
}

TEST(Migrations, OneDefaultTariffPerCategory) {
  KeyedDb db;
  auto handle = open_ok(db);
  auto c = db::pooled_connection(handle).value();
  // Each tariff added here is marked as default, and only the category varies.
  auto add = [&](const char* id, int cancellation) {
    return c->execute("INSERT INTO tariff (legacy_id, amount, is_default, is_cancellation) VALUES (?1, 1, 1, ?2)",
                      {id, cancellation});
  };
  ASSERT_TRUE(add("ordinary", 0).has_value());
  // This succeeds although the seeds already contain a cancellation tariff, because that one is
  // not marked as default. An ordinary and a cancellation default can stand side by side; the
  // limit applies within a category.
  ASSERT_TRUE(add("cancellation", 1).has_value());
  auto second = add("ordinary-2", 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("UNIQUE"), std::string::npos);
}

TEST(Migrations, ReferencesAtVersion36) {
  KeyedDb db;
  auto handle = open_ok(db);
  auto c = db::pooled_connection(handle).value();
  // The ids written here rely on the seeds: the default cancellation tariff has key 1, so
  // t-default gets 2 and t-used gets 3. A further seeded tariff would shift both and make the rows
  // below name the wrong ones.
  ASSERT_TRUE(c->exec(R"sql(
    INSERT INTO tariff (legacy_id, amount) VALUES ('t-default', 50);
    INSERT INTO tariff (legacy_id, amount) VALUES ('t-used', 60);
    INSERT INTO patient (legacy_id, first_name, last_name, default_tariff_id) VALUES ('p', 'A', 'B', 2);
    INSERT INTO session (legacy_id, patient_id, tariff_id) VALUES ('s', 1, 3);
  )sql")
                  .has_value());
  // A patient's default tariff may go (the patient keeps no dangling id) ...
  ASSERT_TRUE(c->execute("DELETE FROM tariff WHERE legacy_id = 't-default'").has_value());
  // The deletion has to clear the reference and keep the patient. query_row would have no row to
  // read if the patient had been deleted along with the tariff.
  EXPECT_TRUE(c->query_row("SELECT default_tariff_id FROM patient", {}, [](const db::Row& r) {
                 return r.is_null("default_tariff_id");
               }).value());
  // ... a tariff a session uses may not, nor a patient that a session names.
  EXPECT_FALSE(c->execute("DELETE FROM tariff WHERE legacy_id = 't-used'").has_value());
  // The session inserted above still names this patient, so the deletion is refused instead of
  // cascading to the session and its notes.
  EXPECT_FALSE(c->execute("DELETE FROM patient").has_value());
  EXPECT_FALSE(c->execute("INSERT INTO session (legacy_id, patient_id) VALUES ('s2', 99)").has_value());
}

// --- Failures -------------------------------------------------------------------

TEST(Migrations, FailureMidChainRollsBackToWhereTheRunStarted) {
  KeyedDb db;
  std::map<std::string, std::vector<std::string>> before;
  build_fixture(db, 12, [&](db::Connection& c) {
    test::fill_integer_key_schema(c);
    before = snapshot(c);
  });
  {
    auto c = db.connect();
    db::MigrationTestHooks hooks;
    std::vector<int> seen;
    // The hook runs before the given version is applied, and an error it returns is treated as a
    // failure of that version. The version is recorded before the check, so the failing one shows
    // up in the list too.
    hooks.before_version = [&](db::Connection&, int version) -> db::SqlResult<void> {
      seen.push_back(version);
      if (version == 20) {
        db::SqlError e;
        e.message = "injected failure";
        return std::unexpected(e);
      }
      return {};
    };
    test::LogCapture logs;
    auto r = db::run_migrations_for_tests(c, hooks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "migration error: version 20 failed: injected failure");
    // The run starts with the version after the file's own 12 and stops at the failure, so nothing
    // beyond 20 is attempted.
    EXPECT_EQ(seen, (std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_TRUE(logs.contains("schema migration failed"));
    // Foreign keys are back on for whoever uses this connection next.
    EXPECT_EQ(c.query_value<int>("PRAGMA foreign_keys").value(), 1);
    // SQLite ignores a change of the foreign_keys setting inside a transaction, so the rollback
    // has to be finished before enforcement can be switched back on. Both must hold once a failed
    // run returns.
    EXPECT_FALSE(c.in_transaction());
  }
  // A fresh connection reads what is really in the file, without any state left over from the one
  // that failed.
  auto c = db.connect();
  EXPECT_EQ(test::user_version(c), 12);
  // Versions 13 to 19 had already been applied when 20 failed, and they are undone as well. The
  // whole run counts as one unit, not each version by itself.
  EXPECT_EQ(snapshot(c), before);  // no table of 13..19 (app_settings, price history ...), no changed row
}

TEST(Migrations, FailingStatementFailsTheOpeningAndNamesTheStatement) {
  KeyedDb db;
  std::map<std::string, std::vector<std::string>> before;
  build_fixture(db, 23, [&](db::Connection& c) {
    test::fill_integer_key_schema(c);
    // A stray table in the way of version 24's plain CREATE TABLE.
    ASSERT_TRUE(c.exec("CREATE TABLE session_corrected (x)").has_value());
    // The snapshot is taken after the stray table is added, so that table must also still be there
    // once the failed upgrade is rolled back.
    before = snapshot(c);
  });
  // The pool is opened directly because the error itself is examined here, while open_ok is meant
  // for openings that succeed.
  auto h = db::open_pool_with_key(db.path, db.key);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), db::DbError::Kind::Migration);
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix. The rest of the statement is left open, and later columns of the table can change
  // without breaking the test.
  EXPECT_EQ(h.error().display().rfind("migration error: version 24 failed: table session_corrected already exists "
                                      "(statement: CREATE TABLE session_corrected ( id INTEGER PRIMARY KEY",
                                      0),
            0u)
      << h.error().display();
  // The command error carries the full migration message on unchanged, so the failing version and
  // statement are still named at that level.
  const auto command_error = db::command_error(h.error());
  EXPECT_EQ(command_error.kind(), CommandError::Kind::Database);
  EXPECT_EQ(command_error.message(), h.error().display());

  auto c = db.connect();
  EXPECT_EQ(test::user_version(c), 23);
  EXPECT_EQ(snapshot(c), before);
}

TEST(Migrations, NewerSchemaIsRefusedAndLeftUntouched) {
  KeyedDb db;
  {
    auto h = open_ok(db);
    auto c = db::pooled_connection(h).value();
    // The number is one above the current version, which makes the file look as if a later release
    // had written it. The scope ends right after, so the connection and the pool are closed before
    // the file is read.
    ASSERT_TRUE(c->exec("PRAGMA user_version = 37").has_value());
  }
  const auto before = test::read_file(db.path);
  auto h = db::open_pool_with_key(db.path, db.key);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), db::DbError::Kind::SchemaFromNewerVersion);
  EXPECT_EQ(h.error().display(), "database schema is from a newer version of the application");
  // The bytes of the file are compared, not just its tables, so even a harmless write such as
  // creating the query indexes at opening would be noticed. The version check therefore has to
  // come before anything that writes.
  EXPECT_EQ(test::read_file(db.path), before);
  auto c = db.connect();
  EXPECT_EQ(test::user_version(c), 37);
}

TEST(Migrations, TestHookRefusesToGoBackwards) {
  KeyedDb db;
  auto c = db.connect();
  ASSERT_TRUE(db::migrate_to_for_tests(c, 10).has_value());
  // Migrations run forward only. A lower target is reported as an error and not taken as nothing
  // to do, and the file stays at 10.
  auto r = db::migrate_to_for_tests(c, 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "migration error: cannot migrate from version 10 to 9");
  EXPECT_EQ(test::user_version(c), 10);
}

}  // namespace
