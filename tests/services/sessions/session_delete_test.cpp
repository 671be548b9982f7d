// Deleting a session: refused once billed, otherwise gone with everything
// that hangs on it; its calendar conflict rows stay.
#include <gtest/gtest.h>

#include "services/sessions/session_notes.h"
#include "session_fixture.h"

namespace {

using namespace tolvarin;

// Adds one patient and a row counter to the session fixture. The tests build sessions for that
// patient through created(), put them into a state with plain SQL, call delete_session and then
// count what is left. gtest makes a new fixture object for each test, so p is set afresh in SetUp
// before a body runs.
struct DeleteSession : test::SessionFixture {
  std::int64_t p = 0;
  void SetUp() override { p = patient("Louise", "DURAND"); }
  // The table and condition are pasted into the SQL text, so they come from literals in the tests,
  // while values travel as bound parameters. A condition of "1" counts the whole table. A failing
  // query also returns 0, but value() has then recorded a failure, so it cannot pass for an
  // expected 0.
  std::int64_t count(const std::string& table, const std::string& where, db::Params params) {
    return value<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE " + where, params);
  }
};

TEST_F(DeleteSession, BilledOrInvoiceBearingSessionsAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> billing_status;
    std::optional<std::string> invoice_number;
    std::optional<std::string> invoice_file_path;
    bool deletable;
  };
  // A missing value and an empty one are different cases: with status pending, a null number and
  // file leave the session deletable, while an empty string in either column already blocks it.
  // What counts is that the column holds something, not what it holds.
  const Case cases[] = {
      {"invoiced", "invoiced", std::nullopt, std::nullopt, false},
      {"paid", "paid", std::nullopt, std::nullopt, false},
      {"pending with a number", "pending", "F-2026-0001", std::nullopt, false},
      {"pending with an empty number", "pending", "", std::nullopt, false},
      {"pending with a file", "pending", std::nullopt, "/data/invoices/F.pdf", false},
      {"pending with an empty file", "pending", std::nullopt, "", false},
      {"pending", "pending", std::nullopt, std::nullopt, true},
      {"no billing status", std::nullopt, std::nullopt, std::nullopt, true},
  };
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The literal zero leaves room for one digit. The eight cases use days 1 to 8, from
    // "2026-07-01T10h00" to "2026-07-08T10h00"; a tenth case would yield "010".
    const std::string date = "2026-07-0" + std::to_string(day) + "T10h00";
    // Refused sessions stay in the table, so from the second case on the patient already has one
    // and the motive changes to follow_up.
    const auto s = created(form(p, date, "to_do", day == 1 ? "new_patient" : "follow_up"));
    ++day;
    // form() sets none of these three columns, so the billing state is written directly to the
    // row.
    sql("UPDATE session SET billing_status = ?1, invoice_number = ?2, invoice_file_path = ?3 WHERE id = ?4",
        {c.billing_status, c.invoice_number, c.invoice_file_path, s.id});
    auto r = sessions::delete_session(*db.connection(), s.id);
    EXPECT_EQ(r.has_value(), c.deletable);
    if (!c.deletable) {
      // The same message, naming billing_status, is expected when only the number or the file
      // caused the refusal.
      EXPECT_EQ(r.error().display(), "Validation error: [billing_status] sessions.delete.blocked_invoiced");
      EXPECT_EQ(count("session", "id = ?1", {s.id}), 1);
    }
  }
}

TEST_F(DeleteSession, CascadesToEverythingThatHangsOnTheSession) {
  // The first session is the one deleted. The second is the control that shows the deletion stays
  // within one session.
  const auto s = created(form(p, "2026-07-01T10h00"));
  const auto other = created(form(p, "2026-07-02T10h00", "to_do", "follow_up"));
  ASSERT_TRUE(sessions::write_session_note(*db.connection(), s.id, std::string(1500, 'a'), "h", test::kNowText));
  ASSERT_TRUE(sessions::write_session_note(*db.connection(), other.id, "autre", "h2", test::kNowText));
  // The note and chunk ids are read before the deletion, because the later counts look rows up by
  // note id once the note itself is gone.
  const auto note = value<std::int64_t>("SELECT id FROM session_note WHERE session_id = ?1", {s.id});
  const auto chunk = value<std::int64_t>("SELECT MIN(id) FROM note_chunk WHERE note_id = ?1", {note});
  const auto concept_id =
      sql("INSERT INTO concept (legacy_id, type, label, normalized, created_at) VALUES ('c1', 'theme', 'Sommeil', "
          "'sommeil', ?1)",
          {test::kNowText});
  sql("INSERT INTO concept_mention (legacy_id, note_id, chunk_id, concept_id, source, created_at) "
      "VALUES ('m1', ?1, ?2, ?3, 'rule', ?4)",
      {note, chunk, concept_id, test::kNowText});
  sql("INSERT INTO session_update_event (session_id, updated_at, created_at) VALUES (?1, ?2, ?2)",
      {s.id, test::kNowText});
  sql("INSERT INTO session_email_delivery_event (session_id, delivery_status, sent_at, delivery_group_size, "
      "created_at) VALUES (?1, 'failed', ?2, 1, ?2)",
      {s.id, test::kNowText});
  const std::string local = std::to_string(s.id);
  // Both mappings carry the same local id and differ in entity type. Deleting by local id alone
  // would also take the patient's mapping, which must survive.
  for (const char* kind : {"session", "patient"}) {
    sql("INSERT INTO external_mapping (legacy_id, local_id, external_id, source, entity_type, created_at) "
        "VALUES (?1, ?2, ?3, 'doctolib', ?4, ?5)",
        {std::string("map-") + kind, local, std::string("ext-") + kind, kind, test::kNowText});
  }
  sql("INSERT INTO calendar_conflicts (session_id, external_event_id, ignored, created_at, updated_at) "
      "VALUES (?1, 'ev-1', 0, ?2, ?2)",
      {s.id, test::kNowText});

  auto r = sessions::delete_session(*db.connection(), s.id);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The result reports the id of the note that went with the session.
  EXPECT_EQ(r->note_id, note);
  EXPECT_EQ(count("session", "id = ?1", {s.id}), 0);
  EXPECT_EQ(count("session_note", "session_id = ?1", {s.id}), 0);
  EXPECT_EQ(count("note_chunk", "note_id = ?1", {note}), 0);
  EXPECT_EQ(count("concept_mention", "note_id = ?1", {note}), 0);
  EXPECT_EQ(count("session_update_event", "session_id = ?1", {s.id}), 0);
  EXPECT_EQ(count("session_email_delivery_event", "session_id = ?1", {s.id}), 0);
  EXPECT_EQ(count("external_mapping", "entity_type = 'session'", {}), 0);
  EXPECT_EQ(count("external_mapping", "entity_type = 'patient' AND local_id = ?1", {local}), 1);
  EXPECT_EQ(count("calendar_conflicts", "session_id = ?1", {s.id}), 1);
  // The other session keeps its note.
  EXPECT_EQ(count("note_chunk", "1", {}), 1);

  // Deleting again finds no row and answers with an error, so a repeated call is not reported as a
  // success.
  EXPECT_EQ(sessions::delete_session(*db.connection(), s.id).error().display(),
            "Not found: session not found: " + local);
  // A session without a note has none to report.
  EXPECT_EQ(sessions::delete_session(*db.connection(), created(form(p, "2026-07-03T10h00", "to_do", "follow_up")).id)
                ->note_id,
            std::nullopt);
}

TEST_F(DeleteSession, UnknownIdsTouchNoMapping) {
  // The mapping's local id equals the first unknown id tried below. If mappings were removed and
  // kept so before the session was found missing, the final count would drop to 0.
  sql("INSERT INTO external_mapping (legacy_id, local_id, external_id, source, entity_type, created_at) "
      "VALUES ('m', '9999', 'x', 'doctolib', 'session', ?1)",
      {test::kNowText});
  for (const std::int64_t id : {9999, 0, -1}) {
    EXPECT_EQ(sessions::delete_session(*db.connection(), id).error().display(),
              "Not found: session not found: " + std::to_string(id));
  }
  EXPECT_EQ(count("external_mapping", "1", {}), 1);
}

}  // namespace
