#pragma once
// A practice database with patients, sessions and notes written the way the
// note save writes them (chunks included), for the note-search tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/sessions/session_fixture.h"
#include "services/sessions/session_notes.h"

namespace tolvarin::test {

struct NotesFixture : SessionFixture {
  int session_minutes = 0;

  // A session of `patient_id` with `text` as its note; returns the note id.
  std::int64_t note(std::int64_t patient_id, const std::string& text) {
    char start[32];
    const int m = session_minutes++;
    std::snprintf(start, sizeof start, "2026-0%d-%02dT%02dh%02d", 1 + (m / (28 * 10)) % 9, 1 + (m / 10) % 28,
                  8 + m % 10, 0);
    const auto s = db.add_session({patient_id, start});
    return save_note(s, text);
  }
  // (Re)writes the note of session `session_id`; returns the note id.
  std::int64_t save_note(std::int64_t session_id, const std::string& text) {
    const std::string normalized = sessions::normalize_line_endings(text);
    auto r = sessions::write_session_note(db.connection().get(), session_id, normalized, sessions::note_content_hash(normalized),
                                          stamp());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return value<std::int64_t>("SELECT id FROM session_note WHERE session_id = ?1", {session_id});
  }
  // A text that the note save cuts into exactly `chunks` chunks (ASCII,
  // 1000 + 900 × (chunks − 1) characters), each chunk's text different.
  static std::string text_of_chunks(std::size_t chunks) {
    std::string text;
    const std::size_t length = 1000 + 900 * (chunks - 1);
    for (std::size_t i = 0; text.size() < length; ++i) {
      text += "mot";
      text += std::to_string(i);
      text += ' ';
    }
    text.resize(length);
    return text;
  }
  std::int64_t session_of(std::int64_t note_id) {
    return value<std::int64_t>("SELECT session_id FROM session_note WHERE id = ?1", {note_id});
  }
  void delete_patient(std::int64_t patient_id) {
    sql("UPDATE patient SET deleted_at = ?1 WHERE id = ?2", {kNowText, patient_id});
  }
  void delete_session_of(std::int64_t note_id) { sql("DELETE FROM session WHERE id = ?1", {session_of(note_id)}); }
  std::vector<std::int64_t> chunks_of(std::int64_t note_id) {
    auto conn = db.connection();
    auto r = conn->query_all("SELECT id FROM note_chunk WHERE note_id = ?1 ORDER BY chunk_index", {note_id},
                             [](const db::Row& row) { return row.int64("id"); });
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<std::int64_t>{});
  }
};

}  // namespace tolvarin::test
