// The histories beside a session (updates, e-mails) and a patient's session
// timeline with its note extracts.
#include "services/sessions/session_timelines.h"

#include <gtest/gtest.h>

#include "services/sessions/session_notes.h"
#include "session_fixture.h"

namespace {

using namespace tolvarin;
using sessions::note_snippet;

// One patient is made before each test. Sessions go in as raw rows and notes through the notes
// service, so a test picks dates, motives and statuses freely while its notes are stored as the
// service stores them.
struct Timelines : test::SessionFixture {
  std::int64_t p = 0;
  void SetUp() override { p = patient("Louise", "DURAND"); }

  // Inserts past the creation rules, so that motive and status can be NULL. The counter keeps
  // legacy_id distinct; the fixed 45 minutes, remote and paid come back in the JSON expected
  // further down.
  std::int64_t session(const std::string& date, std::optional<std::string> motive = "follow_up",
                       std::optional<std::string> status = "completed") {
    return sql(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, currency) VALUES (?1, ?2, ?3, 45, 'remote', ?4, ?5, 'paid', 'EUR')",
        {"t-" + std::to_string(++legacy), p, date, motive, status});
  }
  // The text is passed without normalising its line endings, and the hash is taken from that same
  // text. A failed ASSERT_TRUE returns from this helper alone; the calling test goes on.
  void note(std::int64_t session_id, const std::string& text) {
    ASSERT_TRUE(sessions::write_session_note(*db.connection(), session_id, text, sessions::note_content_hash(text),
                                             test::kNowText));
  }
};

// Rows are ordered by the instant they name, not by their text: 12:00:03+02:00 is 10:00:03Z and
// belongs below 10:00:05, though as text it would sort above it. The text that is no time comes
// last, although it was recorded after the others of this session.
TEST_F(Timelines, UpdateHistoryNewestFirstTiesByRowId) {
  const auto s = session("2026-06-01T10h00");
  const auto other = session("2026-06-02T10h00");
  auto conn = db.connection();
  // Three changes in three seconds (written in another order), two in one
  // second with different fractions and zones, one text that is no time.
  for (const char* at : {"2026-06-15T10:00:02+00:00", "2026-06-15T10:00:01+00:00", "2026-06-15T12:00:03+02:00",
                         "2026-06-15T10:00:05.100+00:00", "2026-06-15T10:00:05.900Z", "garbage"}) {
    // Recording does not parse the time: "garbage" is accepted here, so the read has to cope with
    // it.
    ASSERT_TRUE(sessions::record_session_update(*conn, s, at));
  }
  ASSERT_TRUE(sessions::record_session_update(*conn, other, test::kNowText));
  auto history = sessions::session_update_timeline(*db.connection(), s);
  ASSERT_TRUE(history.has_value());
  std::vector<std::string> order;
  for (const auto& e : *history) order.push_back(e.updated_at);
  EXPECT_EQ(order, (std::vector<std::string>{"2026-06-15T10:00:05.900Z", "2026-06-15T10:00:05.100+00:00",
                                             "2026-06-15T12:00:03+02:00", "2026-06-15T10:00:02+00:00",
                                             "2026-06-15T10:00:01+00:00", "garbage"}));
  // Id 5 is the fifth row recorded; its time comes back as written, with its Z and fraction.
  EXPECT_EQ(json::compact(history->front().to_json()),
            R"({"id":5,"session_id":)" + std::to_string(s) + R"(,"updated_at":"2026-06-15T10:00:05.900Z"})");
  EXPECT_TRUE(sessions::session_update_timeline(*db.connection(), 9999)->empty());

  // Reading an unknown session gives an empty list, but writing for one is refused, which needs a
  // connection that enforces foreign keys.
  auto refused = sessions::record_session_update(*conn, 9999, test::kNowText);
  EXPECT_EQ(refused.error().display(), "Database error: FOREIGN KEY constraint failed");
}

// One e-mail about two sessions is stored as one row per session, with the same job id and a group
// size of 2.
TEST_F(Timelines, EmailHistoryOfEachSessionOfOneEmail) {
  const auto a = session("2026-06-01T10h00");
  const auto b = session("2026-06-02T10h00");
  for (auto id : {a, b}) {
    sql("INSERT INTO session_email_delivery_event (session_id, job_id, delivery_status, recipient, error_message, "
        "sent_at, delivery_group_size, created_at) VALUES (?1, 'job-1', 'completed', 'l@example.fr', NULL, "
        "'2026-06-10T09:00:00+00:00', 2, ?2)",
        {id, test::kNowText});
  }
  // A failed sending without job or recipient, whose negative group size must be read as 0. It has
  // the latest sent_at and the highest id, so it comes first in the history of a.
  sql("INSERT INTO session_email_delivery_event (session_id, job_id, delivery_status, recipient, error_message, "
      "sent_at, delivery_group_size, created_at) VALUES (?1, NULL, 'failed', NULL, 'smtp refused', "
      "'2026-06-11T09:00:00+00:00', -3, ?2)",
      {a, test::kNowText});
  auto history = sessions::session_email_timeline(*db.connection(), a);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(json::compact((*history)[0].to_json()),
            R"({"id":3,"session_id":)" + std::to_string(a) +
                R"(,"job_id":null,"delivery_status":"failed","recipient":null,"error_message":"smtp refused",)"
                R"("sent_at":"2026-06-11T09:00:00+00:00","delivery_group_size":0})");
  EXPECT_EQ((*history)[1].delivery_group_size, 2u);
  EXPECT_EQ(sessions::session_email_timeline(*db.connection(), b)->at(0).delivery_group_size, 2u);
  EXPECT_TRUE(sessions::session_email_timeline(*db.connection(), 9999)->empty());
}

// These 160 characters take 373 bytes and 213 UTF-16 units, so a cut counted in either unit would
// shorten a text that must come back whole.
TEST(NoteSnippet, CutAfter160ScalarValues) {
  std::string exact;
  for (int i = 0; i < 160; ++i) exact += i % 3 == 0 ? "é" : (i % 3 == 1 ? "🙂" : "a");
  EXPECT_EQ(note_snippet(exact), exact);
  // Blanks are trimmed before counting: 161 characters remain, so the last is dropped and the
  // ellipsis follows the 160th.
  EXPECT_EQ(note_snippet("\n  " + exact + "\u00e9 \n"), exact + "…");
  EXPECT_EQ(note_snippet(" \n\t "), std::nullopt);
  EXPECT_EQ(note_snippet(std::nullopt), std::nullopt);
  EXPECT_EQ(note_snippet("  court\n"), "court");
  EXPECT_EQ(sessions::session_type_of_motive("new_patient"), "new_patient");
  EXPECT_EQ(sessions::session_type_of_motive("follow_up"), "follow_up");
  // An unknown or missing motive falls back to follow_up.
  EXPECT_EQ(sessions::session_type_of_motive("other"), "follow_up");
  EXPECT_EQ(sessions::session_type_of_motive(std::nullopt), "follow_up");
}

TEST_F(Timelines, PatientTimelineNewestFirstWithNotes) {
  const auto first = session("2026-05-01T10h00", "new_patient");
  const auto blank = session("2026-05-08T10h00", std::nullopt, "cancelled");
  const auto noted = session("2026-05-15T10h00", "follow_up", std::nullopt);
  const auto later = session("2026-05-22T10h00", "follow_up", "no_show");
  note(blank, "  \n ");
  note(noted, "\n Séance calme. \n");
  patient("Other", "PERSON");

  auto r = sessions::patient_session_timeline(*db.connection(), p);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Newest first puts 22 May at index 0, 15 May at 1, 8 May at 2 and 1 May at 3, the reverse of
  // the insertions.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].session_id, later);
  EXPECT_EQ((*r)[3].session_id, first);
  EXPECT_EQ((*r)[3].session_type, "new_patient");
  EXPECT_EQ((*r)[2].session_type, "follow_up");  // NULL motive
  EXPECT_EQ((*r)[2].note_snippet, std::nullopt);
  // The full note keeps its blanks even when there is no snippet, so a blank note can be told from
  // a missing one, which is null at index 0.
  EXPECT_EQ((*r)[2].note_full, "  \n ");
  EXPECT_EQ(json::compact((*r)[1].to_json()),
            R"({"session_id":)" + std::to_string(noted) +
                R"(,"date_start":"2026-05-15T10h00","session_type":"follow_up","status":null,)"
                R"("note_snippet":"Séance calme.","note_full":"\n Séance calme. \n","modality":"remote",)"
                R"("payment_status":"paid","duration_min":45})");
  EXPECT_EQ((*r)[0].note_full, std::nullopt);
}

// A patient without sessions has an empty timeline, while an unknown and a deleted patient get the
// same not found error.
TEST_F(Timelines, PatientTimelineOfUnknownOrDeletedPatientsAndWithoutNoteTable) {
  EXPECT_TRUE(sessions::patient_session_timeline(*db.connection(), patient("Marc", "PETIT"))->empty());
  EXPECT_EQ(sessions::patient_session_timeline(*db.connection(), 9999).error().display(),
            "Not found: patient not found: 9999");
  const auto gone = patient("Anne", "ZOLA");
  sql("UPDATE patient SET deleted_at = ?1 WHERE id = ?2", {test::kNowText, gone});
  EXPECT_EQ(sessions::patient_session_timeline(*db.connection(), gone).error().display(),
            "Not found: patient not found: " + std::to_string(gone));

  const auto s = session("2026-05-01T10h00");
  // With the note tables gone, the sessions must still be listed, without note text, instead of
  // the whole read failing.
  sql("DROP TABLE concept_mention");
  sql("DROP TABLE note_chunk");
  sql("DROP TABLE session_note");
  auto r = sessions::patient_session_timeline(*db.connection(), p);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].session_id, s);
  EXPECT_EQ((*r)[0].note_full, std::nullopt);
}

}  // namespace
