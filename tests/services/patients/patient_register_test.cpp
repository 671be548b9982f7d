// Creating, changing, reading and softly deleting a patient on a real keyed
// database: stored forms, the record's JSON, the tariff check, full
// replacement on update, and writes that are all-or-nothing.
#include "services/patients/patient_register.h"

#include <gtest/gtest.h>

#include "services/patients/patient_lists.h"
#include "support/log_capture.h"
#include "support/practice_db.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::patients;
using json::Json;

// The creation time also makes the row's legacy_id ("patient-" plus the time), and that key is
// unique. A test that creates two patients must therefore give the second another time, which is
// what kLater is for.
constexpr std::string_view kPatientsNow = "2026-03-01T13:30:05.123456700+00:00";
constexpr std::string_view kLater = "2026-03-02T08:00:00+00:00";

// Leaves the optional members unset, so a test can tell what the register fills in or clears by
// itself.
NormalizedPatient minimal(const std::string& first, const std::string& last) {
  NormalizedPatient p;
  p.first_name = first;
  p.last_name = last;
  return p;
}

// Sets the optional members except default_tariff_id, which must name an existing tariff row;
// tests that need one add the tariff first and set it themselves.
NormalizedPatient full() {
  NormalizedPatient p = minimal("Jean-Pierre", "DUPONT");
  p.preferred_first_name = "Jp";
  p.mutuelle_sessions = 4;
  p.email = "jp@example.fr";
  p.phone = "0600000000";
  p.civility = "mr";
  p.sex = "M";
  p.birth_date = "1980-1-2";
  p.address_number = "3";
  p.address_type = "rue";
  p.address_street = "des Lilas";
  p.address_postal_code = "69001";
  p.address_city = "Lyon";
  p.address_complement = "bât. B";
  p.notes = "allergie";
  p.expected_currency = "CHF";
  return p;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own empty practice
// and row ids don't depend on the tests before it.
struct PatientRegister : ::testing::Test {
  test::PracticeDb db;

  // Uses EXPECT because an ASSERT can't leave a function that returns a value. After a failed
  // creation the test goes on with a default Patient and the error text is already in the report.
  Patient create(const NormalizedPatient& p, std::string_view now = kPatientsNow) {
    auto r = create_patient(*db.connection(), p, now);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(Patient{});
  }
  std::int64_t count(const std::string& sql) { return db.connection()->query_value<std::int64_t>(sql).value(); }
  // The local id is text because a link can name a patient by its number or by its older text key.
  // Give each link its own external_id, since the row's legacy_id is built from it. A failing
  // ASSERT here leaves the helper, not the calling test.
  void add_mapping(const std::string& local_id, const std::string& external_id, const std::string& kind) {
    auto conn = db.connection();
    ASSERT_TRUE(conn->execute("INSERT INTO external_mapping (legacy_id, local_id, external_id, source, entity_type, "
                              "created_at) VALUES (?1, ?2, ?3, 'doctolib', ?4, '2023-01-01')",
                              {"m-" + external_id, local_id, external_id, kind})
                    .has_value());
  }
  // Row id order is insertion order here, so a test can compare the result with a plain list of
  // the links it expects to survive.
  std::vector<std::string> mapping_externals() {
    return db.connection()
        ->query_all("SELECT external_id FROM external_mapping ORDER BY id", {},
                    [](const db::Row& r) { return r.text("external_id"); })
        .value();
  }
};

TEST_F(PatientRegister, CreateStoresTheRowAndReturnsItReadBack) {
  const auto tariff = db.add_tariff("Séance", /*active=*/false);  // an inactive tariff is accepted
  NormalizedPatient in = full();
  in.default_tariff_id = tariff;
  const Patient p = create(in);
  EXPECT_GT(p.id, 0);
  EXPECT_EQ(p.practitioner_id, std::nullopt);
  EXPECT_EQ(p.first_name, "Jean-Pierre");
  EXPECT_EQ(p.default_tariff_id, tariff);
  EXPECT_EQ(p.tags, std::nullopt);
  EXPECT_EQ(p.deleted_at, std::nullopt);
  EXPECT_EQ(p.created_at, kPatientsNow);
  EXPECT_EQ(p.updated_at, kPatientsNow);
  // A separate read must equal the returned record, so creation can't answer with values that
  // differ from the stored row.
  EXPECT_EQ(get_patient(*db.connection(), p.id).value(), p);
  auto conn = db.connection();
  EXPECT_EQ(conn->query_value<std::string>("SELECT legacy_id FROM patient WHERE id = ?1", {p.id}).value(),
            "patient-" + std::string(kPatientsNow));
  // These columns are not members of Patient, so they are read by SQL. The AND chain gives 1 when
  // the three are NULL and 0 as soon as one holds a value.
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT address IS NULL AND portal_patient_id IS NULL AND "
                                            "portal_token_id IS NULL FROM patient WHERE id = ?1",
                                            {p.id})
                .value(),
            1);
}

TEST_F(PatientRegister, RecordJsonHasAll24MembersInOrder) {
  const Patient p = create(minimal("Ann", "LEE"));
  const Json j = p.to_json();
  std::vector<std::string> keys;
  // Walks the members in the object's own order; the vector comparison below then fails on a moved
  // member as well as on a missing or extra one.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "practitioner_id",
                                            "first_name",
                                            "last_name",
                                            "civility",
                                            "preferred_first_name",
                                            "default_tariff_id",
                                            "mutuelle_sessions",
                                            "email",
                                            "phone",
                                            "sex",
                                            "birth_date",
                                            "address_number",
                                            "address_type",
                                            "address_street",
                                            "address_postal_code",
                                            "address_city",
                                            "address_complement",
                                            "notes",
                                            "tags",
                                            "expected_currency",
                                            "created_at",
                                            "updated_at",
                                            "deleted_at"}));
  int nulls = 0;
  for (const auto& v : j) nulls += v.is_null() ? 1 : 0;
  // Of the 24 members, six have a value for a minimal patient: id, both names, mutuelle_sessions
  // and the two timestamps. The other 18 must be present as null, not left out.
  EXPECT_EQ(nulls, 18);
  EXPECT_EQ(j["mutuelle_sessions"], 0);
  EXPECT_EQ(j["first_name"], "Ann");
}

TEST_F(PatientRegister, UnknownDefaultTariffIsRefusedAndNothingIsWritten) {
  test::LogCapture logs;
  NormalizedPatient in = minimal("Ann", "LEE");
  // The test adds no tariff, so no id can be found, 999 included.
  in.default_tariff_id = 999;
  auto r = create_patient(*db.connection(), in, kPatientsNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_json().dump(), R"({"ValidationError":"[default_tariff_id] tarif introuvable : 999"})");
  // The refusal goes back to the caller without this log line.
  EXPECT_FALSE(logs.contains("validation error"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient"), 0);

  // The same input is now refused on update. Comparing the whole record afterwards shows that
  // neither the names nor updated_at moved.
  const Patient p = create(minimal("Bob", "KANE"));
  auto u = update_patient(*db.connection(), p.id, in, kLater);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "[default_tariff_id] tarif introuvable : 999");
  EXPECT_EQ(get_patient(*db.connection(), p.id).value(), p);
  // Checked before the row is looked for: an unknown patient gets the same answer.
  EXPECT_EQ(update_patient(*db.connection(), 12345, in, kLater).error().message(),
            "[default_tariff_id] tarif introuvable : 999");
}

TEST_F(PatientRegister, AFailedReadBackLeavesNoRowBehind) {
  // A row that cannot be read back (here a trigger blanks its first name)
  // makes the creation fail; the insert must not stay, or a retry would
  // create the patient twice.
  auto conn = db.connection();
  // A TEMP trigger exists only on the connection that made it, so the creation below has to run on
  // this same conn. The NULL first name makes the row unreadable after the insert has already
  // succeeded.
  ASSERT_TRUE(conn->exec("CREATE TEMP TRIGGER spoil AFTER INSERT ON main.patient BEGIN "
                         "UPDATE patient SET first_name = NULL WHERE id = new.id; END")
                  .has_value());
  auto r = create_patient(*conn, minimal("Ann", "LEE"), kPatientsNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Database);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM patient").value(), 0);
  // The failure must also close the transaction, or the next write on this connection would start
  // inside the old one.
  EXPECT_FALSE(conn->in_transaction());
  ASSERT_TRUE(conn->exec("DROP TRIGGER spoil").has_value());
  // The retry uses the same creation time and so the same legacy_id. It would hit the unique key
  // if the failed row had stayed.
  EXPECT_TRUE(create_patient(*conn, minimal("Ann", "LEE"), kPatientsNow).has_value());
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM patient").value(), 1);
}

// The names differ, but both rows would get the same legacy_id from the shared creation time, so
// the second insert breaks the unique key.
TEST_F(PatientRegister, SameCreationTimeTwiceIsADatabaseError) {
  create(minimal("Ann", "LEE"));
  auto r = create_patient(*db.connection(), minimal("Bob", "KANE"), kPatientsNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Database);
  EXPECT_NE(r.error().message().find("UNIQUE"), std::string::npos) << r.error().message();
}

TEST_F(PatientRegister, UpdateReplacesEveryFieldAndKeepsTheRest) {
  const auto tariff = db.add_tariff("Séance");
  NormalizedPatient in = full();
  in.default_tariff_id = tariff;
  const Patient before = create(in);
  // Puts values by SQL into columns that an update must leave alone, so that the checks below can
  // see whether they survive.
  ASSERT_TRUE(db.connection()
                  ->execute("UPDATE patient SET tags = 'vip', portal_patient_id = 'pp', portal_token_id = 'pt', "
                            "practitioner_id = NULL WHERE id = ?1",
                            {before.id})
                  .has_value());

  // Every optional member absent: each is cleared.
  NormalizedPatient cleared = minimal("Ann", "LEE");
  auto r = update_patient(*db.connection(), before.id, cleared, kLater);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Starts from a default Patient and sets just what should remain. The comparison then shows that
  // each optional member not named here was cleared.
  Patient expected;
  expected.id = before.id;
  expected.first_name = "Ann";
  expected.last_name = "LEE";
  expected.tags = "vip";
  expected.created_at = std::string(kPatientsNow);
  expected.updated_at = std::string(kLater);
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(get_patient(*db.connection(), before.id).value(), expected);
  auto conn = db.connection();
  // In SQL, joining with NULL gives NULL, so this text can be read only if the three kept columns
  // still have values.
  EXPECT_EQ(conn->query_value<std::string>("SELECT legacy_id || '|' || portal_patient_id || '|' || portal_token_id "
                                           "FROM patient WHERE id = ?1",
                                           {before.id})
                .value(),
            "patient-" + std::string(kPatientsNow) + "|pp|pt");

  // And back: every value written.
  auto again = update_patient(*db.connection(), before.id, in, "2026-03-03T00:00:00+00:00");
  ASSERT_TRUE(again.has_value());
  // The record taken before the SQL change has no tags, so the value written since then is added
  // by hand.
  Patient full_expected = before;
  full_expected.tags = "vip";
  full_expected.updated_at = "2026-03-03T00:00:00+00:00";
  EXPECT_EQ(*again, full_expected);

  // Nothing differs: updated_at still moves.
  auto same = update_patient(*db.connection(), before.id, in, "2026-03-04T00:00:00+00:00");
  EXPECT_EQ(same.value().updated_at, "2026-03-04T00:00:00+00:00");
}

TEST_F(PatientRegister, UnknownIdsAreNotFound) {
  test::LogCapture logs;
  // Zero and a negative number get the same answer as an unused positive id; there is no separate
  // range error.
  for (std::int64_t id : {0LL, -3LL, 424242LL}) {
    auto g = get_patient(*db.connection(), id);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().to_json().dump(), R"({"NotFound":"patient not found: )" + std::to_string(id) + "\"}");
    EXPECT_EQ(update_patient(*db.connection(), id, minimal("A", "B"), kLater).error().message(),
              "patient not found: " + std::to_string(id));
    EXPECT_EQ(delete_patient(*db.connection(), id, kLater).error().message(),
              "patient not found: " + std::to_string(id));
  }
  // Three ids times three calls (read, update, delete) give nine log entries, one for each
  // refusal.
  EXPECT_EQ(logs.with_message("resource not found").size(), 9u);
}

TEST_F(PatientRegister, SoftDeleteHidesThePatientFromEveryRead) {
  // This patient has four mutuelle sessions and the other has none, so the remaining-mutuelle list
  // is empty below only if the deleted patient is left out.
  const Patient gone = create(full());
  const Patient kept = create(minimal("Bob", "KANE"), kLater);
  db.add_session({.patient_id = gone.id, .date_start = "2026-03-01T10h00", .billing_status = "invoiced"});

  ASSERT_TRUE(delete_patient(*db.connection(), gone.id, "2026-04-01T09:00:00.5+00:00").has_value());

  EXPECT_EQ(get_patient(*db.connection(), gone.id).error().message(), "patient not found: " + std::to_string(gone.id));
  EXPECT_EQ(update_patient(*db.connection(), gone.id, full(), kLater).error().kind(), CommandError::Kind::NotFound);
  const auto list = query_patient_list(*db.connection()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kept.id);
  const auto recent = query_recent_patients(*db.connection(), 10).value();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].id, kept.id);
  EXPECT_TRUE(query_patients_with_remaining_mutuelle(*db.connection()).value().empty());
  EXPECT_EQ(get_patient(*db.connection(), kept.id).value(), kept);

  // The row stays, marked, with its other values; the session stays too.
  auto conn = db.connection();
  // get_patient no longer finds the row, so it is read with a statement that has no deleted_at
  // condition but uses the same columns and row reader.
  auto st = conn->prepare("SELECT " + std::string(kPatientColumns) + " FROM patient WHERE id = ?1").value();
  const Patient row = query_patient_row(st, gone.id).value();
  EXPECT_EQ(row.deleted_at, "2026-04-01T09:00:00.5+00:00");
  // Deletion counts as a change: updated_at takes the deletion time too.
  EXPECT_EQ(row.updated_at, row.deleted_at);
  EXPECT_EQ(row.notes, gone.notes);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM session").value(), 1);

  // A second deletion is NotFound and keeps the first deletion time.
  EXPECT_EQ(delete_patient(*db.connection(), gone.id, "2027-01-01T00:00:00+00:00").error().kind(),
            CommandError::Kind::NotFound);
  EXPECT_EQ(query_patient_row(st, gone.id).value().deleted_at, "2026-04-01T09:00:00.5+00:00");
}

TEST_F(PatientRegister, DeleteRemovesThePatientsLinksOnly) {
  const Patient p = create(minimal("Ann", "LEE"));
  const Patient other = create(minimal("Bob", "KANE"), kLater);
  auto conn = db.connection();
  // A patient carried over from before integer keys: its early links name
  // its former text key.
  ASSERT_TRUE(conn->execute("UPDATE patient SET legacy_id = 'pat-7f3a' WHERE id = ?1", {p.id}).has_value());
  // Two of these five links belong to the patient, one by number and one by old key. The others
  // differ in one respect each: the entity type, the patient, or a key that merely begins the same
  // way.
  add_mapping(std::to_string(p.id), "dl-by-id", "patient");
  add_mapping("pat-7f3a", "dl-by-old-key", "patient");
  add_mapping(std::to_string(p.id), "dl-session-with-same-number", "session");
  add_mapping(std::to_string(other.id), "dl-other", "patient");
  add_mapping("pat-7f3a-x", "dl-similar-key", "patient");

  // An unknown id touches nothing, even links whose text equals it.
  add_mapping("999", "dl-999", "patient");
  EXPECT_EQ(delete_patient(*db.connection(), 999, kLater).error().kind(), CommandError::Kind::NotFound);
  // The five links above plus "dl-999" make six, so the refused deletion removed none.
  EXPECT_EQ(mapping_externals().size(), 6u);

  ASSERT_TRUE(delete_patient(*db.connection(), p.id, kLater).has_value());
  EXPECT_EQ(mapping_externals(),
            (std::vector<std::string>{"dl-session-with-same-number", "dl-other", "dl-similar-key", "dl-999"}));
}

TEST_F(PatientRegister, DigitOnlyLegacyKeysAreNotTakenForLinks) {
  const Patient p = create(minimal("Ann", "LEE"));
  const Patient other = create(minimal("Bob", "KANE"), kLater);
  // Ann's old key becomes the text of Bob's id. In a new database Ann is 1 and Bob is 2, so a link
  // to "2" would match Ann's old key and Bob's number alike.
  ASSERT_TRUE(db.connection()
                  ->execute("UPDATE patient SET legacy_id = ?1 WHERE id = ?2", {std::to_string(other.id), p.id})
                  .has_value());
  add_mapping(std::to_string(other.id), "dl-other", "patient");
  ASSERT_TRUE(delete_patient(*db.connection(), p.id, kLater).has_value());
  // Bob's link survives Ann's deletion: a key made of digits must be read as a patient number, not
  // as a former text key.
  EXPECT_EQ(mapping_externals(), std::vector<std::string>{"dl-other"});
}

TEST_F(PatientRegister, AFailedLinkRemovalUndoesTheDeletion) {
  const Patient p = create(minimal("Ann", "LEE"));
  add_mapping(std::to_string(p.id), "dl-1", "patient");
  auto conn = db.connection();
  // Makes the link removal fail inside the deletion. As with other TEMP triggers, delete_patient
  // must use this conn to meet it.
  ASSERT_TRUE(conn->exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.external_mapping BEGIN "
                         "SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  auto r = delete_patient(*conn, p.id, kLater);
  ASSERT_FALSE(r.has_value());
  // The text given to RAISE comes back unchanged as the database error's message.
  EXPECT_EQ(r.error().to_json().dump(), R"({"Database":"disk full"})");
  // Still live, link still there: a retry does the whole deletion.
  EXPECT_EQ(get_patient(*conn, p.id).value(), p);
  ASSERT_TRUE(conn->exec("DROP TRIGGER refuse").has_value());
  ASSERT_TRUE(delete_patient(*conn, p.id, kLater).has_value());
  EXPECT_TRUE(mapping_externals().empty());
}

TEST_F(PatientRegister, RowReaderRules) {
  auto conn = db.connection();
  // The three rows get ids 1, 2 and 3 in this new database. The first has a NULL session
  // allowance, the second a NULL first name, and the third a blob where the phone text belongs.
  ASSERT_TRUE(conn->exec("INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at, "
                         "mutuelle_sessions, tags) VALUES ('old-1', 'Ann', 'LEE', 'c', 'u', NULL, 'vip'); "
                         "INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at) "
                         "VALUES ('old-2', NULL, 'KANE', 'c', 'u'); "
                         "INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at, phone) "
                         "VALUES ('old-3', 'Cy', 'ROE', 'c', 'u', x'01')")
                  .has_value());
  const Patient first = get_patient(*conn, 1).value();
  // A NULL allowance reads as 0, so callers don't need a separate case for it.
  EXPECT_EQ(first.mutuelle_sessions, 0);
  EXPECT_EQ(first.tags, "vip");
  // A missing required name and a value of the wrong type both fail the read. The phone may be
  // absent, but a blob is neither absent nor text.
  for (std::int64_t bad : {2, 3}) {
    auto r = get_patient(*conn, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Database) << r.error().message();
  }
}

}  // namespace
