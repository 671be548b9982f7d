/*
 * Normalises and hashes note text, cuts it into overlapping chunks and saves the note with those
 * chunks under its session. The save compares the caller's hash with the stored one, so the text
 * and hash passed to it must belong together. When they differ from what is stored, the note row
 * is written first, because its id is needed to replace the chunks. The stored text and the chunks
 * come from the same argument, which keeps them in step.
 */
#include "services/sessions/session_notes.h"

#include <array>

#include "services/sessions/db_support.h"
#include "services/sessions/session_time.h"
#include "services/validation/validators.h"
#include "util/sha256.h"

namespace tolvarin::sessions {
namespace {

using detail::in_transaction;
using detail::lift;
using detail::sql_error;

// The step must stay below the window size: the difference, 1000 - 900 = 100 characters, is what
// neighbouring chunks share, and a step above 1000 would leave text in no chunk.
constexpr std::size_t kChunkChars = 1000;
constexpr std::size_t kChunkStep = 900;

}  // namespace

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the "\n" of a pair so that it is not copied as a second break: "a\r\r\nb" becomes
      // "a\n\nb", one break for the lone "\r" and one for the pair.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string note_content_hash(std::string_view text) { return util::sha256_hex(normalize_line_endings(text)); }

std::vector<NoteChunk> chunk_note_text(std::int64_t note_id, std::int64_t patient_id, std::string_view text,
                                       std::string_view timestamp) {
  std::vector<NoteChunk> out;
  // The loop below pushes a chunk before it tests for the end, so an empty text has to leave here.
  if (validation::trim(text).empty()) return out;
  // Byte offset of every scalar value, and the end.
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Passing over them keeps one offset per
    // character, so a cut cannot fall inside one: for the bytes C3 A9 only the offset of C3 is
    // recorded.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const std::size_t n = starts.size();
  // The extra entry makes starts[e] valid when e equals n, which gives the last chunk its end.
  starts.push_back(text.size());
  for (std::size_t s = 0;; s += kChunkStep) {
    const std::size_t e = std::min(s + kChunkChars, n);
    out.push_back({note_id, patient_id, static_cast<std::int64_t>(out.size()),
                   std::string(text.substr(starts[s], starts[e] - starts[s])), std::string(timestamp),
                   std::string(timestamp)});
    // Stopping at the first window that reaches the end avoids a chunk made only of shared text.
    // With n = 1900 the windows are 0-1000 and 900-1900; n = 1901 adds 1800-1901.
    if (s + kChunkChars >= n) break;
  }
  return out;
}

CommandResult<void> write_session_note(db::Connection& conn, std::int64_t session_id, std::string_view text,
                                       std::string_view hash, std::string_view now) {
  // One transaction for the note and its chunks: a failure half-way cannot
  // leave a note whose chunks are missing, which a later save of the same
  // text (stopped by the hash) would never rebuild.
  return in_transaction(conn, [&]() -> CommandResult<void> {
    auto patient_id = conn.query_optional(
        "SELECT s.patient_id FROM session s INNER JOIN patient p ON p.id = s.patient_id "
        "WHERE s.id = ?1 AND p.deleted_at IS NULL",
        {session_id}, [](const db::Row& r) { return r.int64("patient_id"); });
    if (!patient_id) return std::unexpected(sql_error(patient_id.error()));
    if (!*patient_id) return std::unexpected(CommandError::not_found("session", session_id));

    auto start = conn.query_row("SELECT date_start FROM session WHERE id = ?1", {session_id},
                                [](const db::Row& r) { return r.text("date_start"); });
    if (!start) return std::unexpected(sql_error(start.error()));
    auto session_date = session_start_epoch_ms(*start);
    if (!session_date) return std::unexpected(CommandError::internal("update_session_note", session_date.error()));

    // Does not test deleted_at, so a note marked deleted is found too; a changed text then revives
    // that row instead of inserting a second one for the session.
    auto existing = conn.query_optional("SELECT id FROM session_note WHERE session_id = ?1", {session_id},
                                        [](const db::Row& r) { return r.int64("id"); });
    if (!existing) return std::unexpected(sql_error(existing.error()));
    if (*existing) {
      auto stored_hash = conn.query_row("SELECT content_hash FROM session_note WHERE id = ?1", {**existing},
                                        [](const db::Row& r) { return r.text("content_hash"); });
      if (!stored_hash) return std::unexpected(sql_error(stored_hash.error()));
      if (*stored_hash == hash) return {};
      auto updated = conn.execute(
          "UPDATE session_note SET content_raw = ?1, content_hash = ?2, patient_id = ?3, session_date = ?4, "
          "deleted_at = NULL, updated_at = ?5 WHERE id = ?6",
          {text, hash, **patient_id, *session_date, now, **existing});
      if (!updated) return std::unexpected(sql_error(updated.error()));
    } else {
      const std::string legacy_id = "session-note-" + std::to_string(session_id) + "-" + std::string(now);
      auto inserted = conn.execute(
          "INSERT INTO session_note (legacy_id, session_id, patient_id, session_date, content_raw, content_rich, "
          "summary_text, summary_rich, content_hash, created_at, updated_at, deleted_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, NULL, ?6, ?7, ?7, NULL)",
          {legacy_id, session_id, **patient_id, *session_date, text, hash, now});
      if (!inserted) return std::unexpected(sql_error(inserted.error()));
    }

    auto note_id = conn.query_row("SELECT id FROM session_note WHERE session_id = ?1", {session_id},
                                  [](const db::Row& r) { return r.int64("id"); });
    if (!note_id) return std::unexpected(sql_error(note_id.error()));
    // Old chunks go first because the new text may need fewer: going from 1901 characters to 500
    // would otherwise leave chunks 1 and 2 of the old text behind. The new rows also reuse the
    // same legacy ids, built from note id and index.
    if (auto d = conn.execute("DELETE FROM note_chunk WHERE note_id = ?1", {*note_id}); !d) {
      return std::unexpected(sql_error(d.error()));
    }
    for (const NoteChunk& c : chunk_note_text(*note_id, **patient_id, text, now)) {
      auto i = conn.execute(
          "INSERT INTO note_chunk (legacy_id, note_id, patient_id, chunk_index, text_plain, start_ts, end_ts, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6, ?7)",
          {"chunk-" + std::to_string(c.note_id) + "-" + std::to_string(c.chunk_index), c.note_id, c.patient_id,
           c.chunk_index, c.text_plain, c.created_at, c.updated_at});
      if (!i) return std::unexpected(sql_error(i.error()));
    }
    return {};
  });
}

CommandResult<std::optional<std::int64_t>> live_note_id(db::Connection& conn, std::int64_t session_id) {
  return lift(conn.query_optional("SELECT id FROM session_note WHERE session_id = ?1 AND deleted_at IS NULL",
                                  {session_id}, [](const db::Row& r) { return r.int64("id"); }));
}

}  // namespace tolvarin::sessions
