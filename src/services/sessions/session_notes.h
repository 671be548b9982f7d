#pragma once
// The note of a session: one `session_note` row per session (text, content
// hash, the session's patient and start instant) and its text cut into
// overlapping `note_chunk` slices, which the full-text and embedding workers
// index.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::sessions {

// The longest note accepted, in Unicode scalar values as received.
inline constexpr std::size_t kMaxNoteChars = 50000;

struct UpdateSessionNoteInput {
  std::int64_t session_id = 0;
  std::string content_raw;
  static constexpr auto describe() {
    return json::record<UpdateSessionNoteInput>("UpdateSessionNoteInput",
                                                json::member("session_id", &UpdateSessionNoteInput::session_id),
                                                json::member("content_raw", &UpdateSessionNoteInput::content_raw));
  }
};

// Every "\r\n" becomes "\n", then every remaining "\r" becomes "\n".
[[nodiscard]] std::string normalize_line_endings(std::string_view text);
// SHA-256 of the UTF-8 bytes of normalize_line_endings(text), 64 lower-case
// hexadecimal digits.
[[nodiscard]] std::string note_content_hash(std::string_view text);

struct NoteChunk {
  std::int64_t note_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t chunk_index = 0;
  std::string text_plain;
  std::string created_at;
  std::string updated_at;
  bool operator==(const NoteChunk&) const = default;
};

// Windows over the whole (untrimmed) text counted in Unicode scalar values:
// each covers up to 1000 characters, the next starts 900 after the previous
// start (consecutive chunks share 100), the last is the first that reaches
// the end. None for a text that is blank after trimming.
[[nodiscard]] std::vector<NoteChunk> chunk_note_text(std::int64_t note_id, std::int64_t patient_id,
                                                     std::string_view text, std::string_view timestamp);

// Writes the note of `session_id` (text already normalised, `hash` its
// note_content_hash) and its chunks in one transaction: either the note and
// all of its chunks are written, or nothing changes. A stored note with the
// same hash is left as it is. NotFound "session not found: <id>" for a
// missing session or one whose patient is deleted; Internal
// "[update_session_note] <reason>" for a start that does not convert.
[[nodiscard]] CommandResult<void> write_session_note(db::Connection& conn, std::int64_t session_id,
                                                     std::string_view text, std::string_view hash,
                                                     std::string_view now);

// The id of the session's note when it has one that is not marked deleted.
[[nodiscard]] CommandResult<std::optional<std::int64_t>> live_note_id(db::Connection& conn, std::int64_t session_id);

}  // namespace tolvarin::sessions
