// What the imports keep about patients: links to outside identifiers and the
// audit of patient merges, written and read back on a real database.
#include <gtest/gtest.h>

#include <set>

#include "database/migrations.h"
#include "services/patients/external_mapping.h"
#include "services/patients/patient_merge_audit.h"
#include "support/log_capture.h"
#include "support/practice_db.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::patients;

// Runs the import bookkeeping functions against a practice database that each test gets anew, so
// row ids start over and counts are exact. Two tables are covered: external_mapping, where a
// source, an entity type and an outside identifier lead to one local id, and patient_merge_event,
// a log read back per patient. Tests write through the insert functions, read through the matching
// queries, and fall back on raw SQL for states those functions would not produce. Validation
// refusals are expected to leave no row and no log event, while a refusal by the database itself
// is logged.
struct ImportLinks : ::testing::Test {
  test::PracticeDb db;
  // Declared after db because members are built in order and destroyed in reverse: the connection
  // is taken from a ready database and given back before that database goes away.
  db::PooledConnection conn = db.connection();
  // The table name is pasted into the SQL, since a name cannot be bound as a parameter; pass
  // literals only.
  std::int64_t rows(const char* table) {
    return conn->query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value();
  }
};

TEST_F(ImportLinks, MappingInsertedTrimmedAndFoundAgain) {
  // Each text argument carries outer blanks, one of them a no-break space. Trimming has to come
  // before the check of source and entity type, or " session" would be refused as unknown.
  auto m = insert_external_mapping(*conn, " 42 ", " dl-1 ", " doctolib\u00a0", " session", " 2026-03-01T10:00:00Z ");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_GT(m->id, 0);
  // The key is generated by the insert, not supplied by the caller.
  EXPECT_EQ(m->legacy_id.size(), 36u);
  EXPECT_EQ(m->local_id, "42");
  EXPECT_EQ(m->external_id, "dl-1");
  EXPECT_EQ(m->source, "doctolib");
  EXPECT_EQ(m->entity_type, "session");
  EXPECT_EQ(m->created_at, "2026-03-01T10:00:00Z");

  // The lookup trims the identifier too, so a caller need not clean it first.
  auto found = find_external_mapping(*conn, "doctolib", "session", "  dl-1");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  // There are two layers here: the outer result says whether the query worked, the inner optional
  // whether a link exists.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, *m);

  // Same identifier under another kind or source is another link; a miss is no error.
  EXPECT_EQ(find_external_mapping(*conn, "doctolib", "patient", "dl-1").value(), std::nullopt);
  // The creation time only has to be non-blank; "t" is stored without being parsed as a date.
  ASSERT_TRUE(insert_external_mapping(*conn, "7", "dl-1", "doctolib", "patient", "t").has_value());
  ASSERT_TRUE(insert_external_mapping(*conn, "8", "dl-1", db::kExternalSourcePracticeSoftware, "patient", "t"));
  ASSERT_TRUE(insert_external_mapping(*conn, "9", "dl-1", "other", "patient", "t"));
  // The four links share one outside identifier but have different local ids, so getting "9"
  // proves that the source took part in the match.
  EXPECT_EQ(find_external_mapping(*conn, "other", "patient", "dl-1").value()->local_id, "9");
  EXPECT_EQ(find_external_mapping(*conn, "doctolib", "patient", "never").value(), std::nullopt);

  const auto keys = conn->query_all("SELECT legacy_id FROM external_mapping", {},
                                    [](const db::Row& r) { return r.text("legacy_id"); })
                        .value();
  // The set drops repeats, so a size of 4 means that the four inserts each received their own key.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 4u);
}

TEST_F(ImportLinks, MappingRefusals) {
  test::LogCapture logs;
  struct Case {
    const char* local;
    const char* external;
    const char* source;
    const char* kind;
    const char* created;
    const char* error;
  };
  // Source and entity type are compared with case: "Doctolib" and "Patient" are refused although
  // their lower-case forms are valid. Apart from the second row, each case breaks a single
  // argument, so its message can come from one check only.
  const Case cases[] = {
      {"1", "x", "Doctolib", "patient", "t", "source is invalid"},
      {"1", " ", "nope", "patient", "t", "source is invalid"},  // the source comes first
      {"1", "x", "doctolib", "Patient", "t", "entity_type is invalid"},
      {" ", "x", "doctolib", "patient", "t", "local_id is required"},
      {"1", "\u3000", "doctolib", "patient", "t", "external_id is required"},
      {"1", "x", "doctolib", "patient", " ", "created_at is required"},
  };
  for (const auto& c : cases) {
    auto r = insert_external_mapping(*conn, c.local, c.external, c.source, c.kind, c.created);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_json().dump(), std::string(R"({"ValidationError":")") + c.error + "\"}");
  }
  // The lookup applies the same checks as the insert and refuses a blank identifier instead of
  // reporting a miss. With both a bad source and a blank identifier, the source is again named
  // first.
  EXPECT_EQ(find_external_mapping(*conn, "doctolib", "patient", "  ").error().message(), "external_id is required");
  EXPECT_EQ(find_external_mapping(*conn, "x", "y", "  ").error().message(), "source is invalid");
  EXPECT_EQ(find_external_mapping(*conn, "doctolib", "y", "z").error().message(), "entity_type is invalid");
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(rows("external_mapping"), 0);
}

TEST_F(ImportLinks, SecondLinkForOneIdentifierIsRefusedByTheTable) {
  ASSERT_TRUE(insert_external_mapping(*conn, "1", "dl-1", "doctolib", "patient", "t").has_value());
  test::LogCapture logs;
  // The local id differs, yet the insert still collides: the uniqueness covers the source, the
  // entity type and the outside identifier, not the patient they lead to.
  auto again = insert_external_mapping(*conn, "2", "dl-1", "doctolib", "patient", "t");
  ASSERT_FALSE(again.has_value());
  // The duplicate surfaces as a Database error carrying SQLite's own text, so a caller can tell it
  // from a ValidationError.
  EXPECT_EQ(again.error().kind(), CommandError::Kind::Database);
  EXPECT_TRUE(again.error().message().starts_with("[insert_external_mapping] UNIQUE constraint failed"))
      << again.error().message();
  EXPECT_TRUE(logs.contains("database operation error"));
  EXPECT_EQ(rows("external_mapping"), 1);
  // The first link stays as it was; a repeated insert does not redirect the identifier to another
  // patient.
  EXPECT_EQ(find_external_mapping(*conn, "doctolib", "patient", "dl-1").value()->local_id, "1");
}

TEST_F(ImportLinks, MappingRunsInsideTheCallersTransaction) {
  {
    // The guard leaves its scope without a commit. If the insert committed on its own, its row
    // would survive the rollback and the count below would be 1.
    auto tx = conn->transaction().value();
    ASSERT_TRUE(insert_external_mapping(*conn, "1", "dl-1", "doctolib", "patient", "t").has_value());
    // The read goes through the same connection, which is why it sees the row before any commit.
    EXPECT_TRUE(find_external_mapping(*conn, "doctolib", "patient", "dl-1").value().has_value());
  }  // rolled back
  EXPECT_EQ(rows("external_mapping"), 0);
}

TEST_F(ImportLinks, MergeEventsWrittenAndListedNewestFirst) {
  // The insert order matters in this test: the rows get ids 1 to 4 in turn, and the assertions
  // below refer to them by those ids.
  ASSERT_TRUE(insert_patient_merge_event(*conn, 5, "  ext-1 ", "auto", std::nullopt, false, std::nullopt,
                                         "2026-03-01T10:00:00+00:00")
                  .has_value());
  ASSERT_TRUE(insert_patient_merge_event(*conn, 5, "ext-2", "manual", "csv", true, "req-1",
                                         "2026-03-02T10:00:00+00:00")
                  .has_value());
  // Same time as the first: the later row comes first among the two.
  ASSERT_TRUE(insert_patient_merge_event(*conn, 5, "ext-1", "manual", "tolvarni", false, std::nullopt,
                                         "2026-03-01T10:00:00+00:00")
                  .has_value());
  // An event of another patient, which must stay out of the list for patient 5. Its time "x" is
  // accepted because the insert does not parse it.
  ASSERT_TRUE(insert_patient_merge_event(*conn, 6, "ext-9", "auto", std::nullopt, false, std::nullopt, "x")
                  .has_value());

  const auto events = query_patient_merge_events(*conn, 5).value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].external_patient_id, "ext-2");
  EXPECT_EQ(events[1].id, 3);
  EXPECT_EQ(events[2].id, 1);
  EXPECT_EQ(events[2].external_patient_id, "ext-1");  // stored trimmed
  // The insert takes no source argument; the stored value is the same for each event, whatever its
  // data_source says.
  for (const auto& e : events) EXPECT_EQ(e.external_source, "doctolib");
  EXPECT_EQ(json::compact(events[0].to_json()),
            R"({"id":2,"existing_patient_id":5,"external_source":"doctolib","external_patient_id":"ext-2",)"
            R"("merge_kind":"manual","data_source":"csv","had_data_conflict":true,"request_id":"req-1",)"
            R"("merged_at":"2026-03-02T10:00:00+00:00"})");
  EXPECT_EQ(json::compact(events[2].to_json()),
            R"({"id":1,"existing_patient_id":5,"external_source":"doctolib","external_patient_id":"ext-1",)"
            R"("merge_kind":"auto","data_source":null,"had_data_conflict":false,"request_id":null,)"
            R"("merged_at":"2026-03-01T10:00:00+00:00"})");
  EXPECT_TRUE(query_patient_merge_events(*conn, 404).value().empty());

  // Any stored non-zero flag reads as true.
  ASSERT_TRUE(conn->execute("UPDATE patient_merge_event SET had_data_conflict = 7 WHERE id = 1").has_value());
  // Index 2 is the row with id 1, the oldest of the three, which was inserted with the flag false.
  EXPECT_TRUE(query_patient_merge_events(*conn, 5).value()[2].had_data_conflict);
}

TEST_F(ImportLinks, MergeEventRefusals) {
  test::LogCapture logs;
  // The kind is matched exactly, without trimming, so " auto" is refused here while the mapping
  // insert accepts " session". The outside identifier is blank in each round as well, which shows
  // that the kind is checked first.
  for (const char* kind : {"Auto", " auto", "merge", ""}) {
    auto r = insert_patient_merge_event(*conn, 1, " ", kind, std::nullopt, false, std::nullopt, "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_json().dump(), R"({"ValidationError":"merge_kind must be 'auto' or 'manual'"})");
  }
  auto blank = insert_patient_merge_event(*conn, 1, " \t", "auto", std::nullopt, false, std::nullopt, "t");
  EXPECT_EQ(blank.error().to_json().dump(), R"({"ValidationError":"external_patient_id is required"})");
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(rows("patient_merge_event"), 0);
}

TEST_F(ImportLinks, UnreadableMergeRowFailsTheWholeList) {
  ASSERT_TRUE(insert_patient_merge_event(*conn, 5, "ext-1", "auto", std::nullopt, false, std::nullopt, "a"));
  // Raw SQL is needed to store a blob where text belongs. SQLite does not convert a blob to text
  // on insert, so the bad value is still there when the row is read.
  ASSERT_TRUE(conn->execute("INSERT INTO patient_merge_event (existing_patient_id, external_source, "
                            "external_patient_id, merge_kind, merged_at) VALUES (5, 'doctolib', x'00', 'auto', 'b')")
                  .has_value());
  auto r = query_patient_merge_events(*conn, 5);
  // One readable row exists, but the call returns an error rather than a shortened list, so an
  // audit never looks complete when it is not.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Database);
  EXPECT_TRUE(r.error().message().starts_with("[list_patient_merge_events_collect] ")) << r.error().message();
}

}  // namespace
