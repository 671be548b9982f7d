// Session notes: line endings, hash, chunk windows, the no-op save, the
// note and its chunks written together or not at all.
#include "services/sessions/session_notes.h"

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace {

using namespace tolvarin;
using sessions::chunk_note_text;

// `n` characters, each two bytes ("é"), so that windows are counted in
// characters and never cut inside one.
std::string accented(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "é";
  return s;
}

TEST(NoteText, LineEndingsAndHash) {
  EXPECT_EQ(sessions::normalize_line_endings("a\r\nb\rc\n\r\nd\r"), "a\nb\nc\n\nd\n");
  EXPECT_EQ(sessions::note_content_hash("a\r\nb\rc"), sessions::note_content_hash("a\nb\nc"));
  EXPECT_EQ(sessions::note_content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sessions::note_content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NoteText, ChunkWindows) {
  struct Case {
    std::size_t chars;
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // [start, end) in characters
  };
  const Case cases[] = {
      {1, {{0, 1}}},
      {1000, {{0, 1000}}},
      {1001, {{0, 1000}, {900, 1001}}},
      {1900, {{0, 1000}, {900, 1900}}},
      {1901, {{0, 1000}, {900, 1900}, {1800, 1901}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chars);
    // Characters of one, two and four bytes (an emoji), so that windows are
    // counted in characters and recognisable by their content.
    auto character = [](std::size_t k) { return k % 3 == 0 ? "a" : k % 3 == 1 ? "é" : "\U0001F600"; };
    std::string text;
    for (std::size_t i = 0; i < c.chars; ++i) text += character(i);
    const auto chunks = chunk_note_text(7, 3, text, "T");
    ASSERT_EQ(chunks.size(), c.windows.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto [start, end] = c.windows[i];
      std::string want;
      for (std::size_t k = start; k < end; ++k) want += character(k);
      EXPECT_EQ(chunks[i].text_plain, want) << i;
      EXPECT_EQ(chunks[i].chunk_index, static_cast<std::int64_t>(i));
      EXPECT_EQ(chunks[i].note_id, 7);
      EXPECT_EQ(chunks[i].patient_id, 3);
      EXPECT_EQ(chunks[i].created_at, "T");
    }
  }
  EXPECT_TRUE(chunk_note_text(1, 1, "", "T").empty());
  EXPECT_TRUE(chunk_note_text(1, 1, " \n\t\u00a0\u2003", "T").empty());
  // Blanks around a non-blank text stay inside the first and last chunks.
  EXPECT_EQ(chunk_note_text(1, 1, "  x \n", "T").at(0).text_plain, "  x \n");
  EXPECT_EQ(chunk_note_text(1, 1, accented(50000), "T").size(), 56u);
  // One word of 2500 letters is cut like any text: 1000, then 900 further on.
  const auto long_word = chunk_note_text(1, 1, std::string(2500, 'x'), "T");
  ASSERT_EQ(long_word.size(), 3u);
  EXPECT_EQ(long_word[2].text_plain, std::string(700, 'x'));
}

struct SessionNotes : test::SessionFixture {
  std::int64_t p = 0;
  sessions::Session s;
  void SetUp() override {
    p = patient("Louise", "DURAND");
    s = created(form(p, "2026-06-20T10h00"));
  }
  CommandResult<void> save(const std::string& raw, const std::string& now, std::int64_t session_id = 0) {
    const std::string text = sessions::normalize_line_endings(raw);
    return sessions::write_session_note(*db.connection(), session_id ? session_id : s.id, text,
                                        sessions::note_content_hash(text), now);
  }
  std::string chunk_ids() {
    return value<std::string>("SELECT COALESCE(group_concat(id || ':' || chunk_index, ','), '') FROM note_chunk");
  }
  std::string note_row() {
    return value<std::string>(
        "SELECT id || '|' || legacy_id || '|' || patient_id || '|' || session_date || '|' || content_raw || '|' || "
        "created_at || '|' || updated_at || '|' || COALESCE(deleted_at, '-') FROM session_note WHERE session_id = ?1",
        {s.id});
  }
};

TEST_F(SessionNotes, FirstSaveChangedTextAndTheNoOp) {
  ASSERT_TRUE(save(accented(1001), "2026-06-15T10:00:00+00:00"));
  // 20 June 10h00 Paris is 08:00Z: 1781942400000 ms.
  const auto note = value<std::int64_t>("SELECT id FROM session_note WHERE session_id = ?1", {s.id});
  EXPECT_EQ(note_row(), std::to_string(note) + "|session-note-" + std::to_string(s.id) + "-2026-06-15T10:00:00+00:00|" +
                            std::to_string(p) + "|1781942400000|" + accented(1001) +
                            "|2026-06-15T10:00:00+00:00|2026-06-15T10:00:00+00:00|-");
  EXPECT_EQ(value<std::string>("SELECT group_concat(legacy_id, ',') FROM note_chunk"),
            "chunk-" + std::to_string(note) + "-0,chunk-" + std::to_string(note) + "-1");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_chunk WHERE embedding IS NULL AND start_ts IS NULL"), 2);
  const std::string first_chunks = chunk_ids();

  // Same text (typed with other line endings would hash the same): nothing changes.
  ASSERT_TRUE(save(accented(1001), "2026-06-15T11:00:00+00:00"));
  EXPECT_EQ(chunk_ids(), first_chunks);
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM session_note"), "2026-06-15T10:00:00+00:00");

  // Changed text: same note row, new chunks from index 0.
  ASSERT_TRUE(save("un\r\ndeux", "2026-06-15T12:00:00+00:00"));
  EXPECT_EQ(value<std::int64_t>("SELECT id FROM session_note"), note);
  EXPECT_EQ(value<std::string>("SELECT content_raw || '|' || updated_at || '|' || created_at FROM session_note"),
            "un\ndeux|2026-06-15T12:00:00+00:00|2026-06-15T10:00:00+00:00");
  const std::string now_chunks = chunk_ids();
  EXPECT_NE(now_chunks, first_chunks);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_chunk WHERE chunk_index = 0"), 1);

  // A blank note is stored and has no chunk.
  ASSERT_TRUE(save("  \n ", "2026-06-15T13:00:00+00:00"));
  EXPECT_EQ(chunk_ids(), "");
  EXPECT_EQ(value<std::string>("SELECT content_raw FROM session_note"), "  \n ");
}

TEST_F(SessionNotes, ASavedNoteFollowsTheSessionsPatientAndDate) {
  ASSERT_TRUE(save("avant", "2026-06-15T10:00:00+00:00"));
  const auto q = patient("Marc", "PETIT");
  sql("UPDATE session SET patient_id = ?1, date_start = '2026-12-20T10h00' WHERE id = ?2", {q, s.id});
  ASSERT_TRUE(save("avant", "2026-06-15T11:00:00+00:00"));  // unchanged text: nothing rewritten
  EXPECT_EQ(value<std::int64_t>("SELECT patient_id FROM session_note"), p);
  ASSERT_TRUE(save("après", "2026-06-15T12:00:00+00:00"));
  // 20 December 10h00 Paris is 09:00Z.
  EXPECT_EQ(value<std::string>("SELECT patient_id || '|' || session_date FROM session_note"),
            std::to_string(q) + "|1797757200000");
  EXPECT_EQ(value<std::int64_t>("SELECT patient_id FROM note_chunk"), q);
}

TEST_F(SessionNotes, MissingSessionsDeletedPatientsAndUnreadableStarts) {
  EXPECT_EQ(save("x", test::kNowText, 9999).error().display(), "Not found: session not found: 9999");
  sql("UPDATE patient SET deleted_at = ?1 WHERE id = ?2", {test::kNowText, p});
  EXPECT_EQ(save("x", test::kNowText).error().display(), "Not found: session not found: " + std::to_string(s.id));
  sql("UPDATE patient SET deleted_at = NULL");
  sql("UPDATE session SET date_start = '2026-03-29T02h30' WHERE id = ?1", {s.id});
  EXPECT_EQ(save("x", test::kNowText).error().display(),
            "Internal error: [update_session_note] session date_start is invalid in local timezone");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM session_note"), 0);
}

TEST_F(SessionNotes, ADeletedNoteComesBackWithChangedTextOnly) {
  ASSERT_TRUE(save("texte", "2026-06-15T10:00:00+00:00"));
  sql("UPDATE session_note SET deleted_at = ?1", {test::kNowText});
  ASSERT_TRUE(save("texte", "2026-06-15T11:00:00+00:00"));
  EXPECT_EQ(sessions::live_note_id(*db.connection(), s.id).value(), std::nullopt);
  ASSERT_TRUE(save("texte modifié", "2026-06-15T12:00:00+00:00"));
  EXPECT_EQ(sessions::live_note_id(*db.connection(), s.id).value(),
            value<std::int64_t>("SELECT id FROM session_note WHERE session_id = ?1", {s.id}));
}

TEST_F(SessionNotes, AFailureWhileWritingChunksLeavesTheEarlierNoteWhole) {
  ASSERT_TRUE(save("premier", "2026-06-15T10:00:00+00:00"));
  const std::string before_note = note_row();
  const std::string before_chunks = chunk_ids();
  // The second chunk of any note cannot be written.
  sql("CREATE TRIGGER no_second_chunk BEFORE INSERT ON note_chunk WHEN NEW.chunk_index = 1 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto r = save(accented(1500), "2026-06-15T11:00:00+00:00");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: disk full");
  EXPECT_EQ(note_row(), before_note);
  EXPECT_EQ(chunk_ids(), before_chunks);

  // Once the cause is gone, saving the same text writes it with all its
  // chunks: the hash of the failed save was never stored.
  sql("DROP TRIGGER no_second_chunk");
  ASSERT_TRUE(save(accented(1500), "2026-06-15T12:00:00+00:00"));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_chunk"), 2);
}

}  // namespace
