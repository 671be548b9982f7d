#pragma once
// The full-text index of the session notes: one document per note chunk, in
// an SQLite FTS5 table inside the encrypted database (never a folder of its
// own: a note's words must not sit on disk in the clear).
//
//   note_search      FTS5, rowid = the chunk's id; indexed columns `body`
//                    (the chunk text), `patient_first_name` and
//                    `patient_last_name`; tokenizer unicode61 with accents
//                    removed, so "anxiété" and "anxiete" meet.
//   note_search_doc  one row per document: the chunk, its note and patient
//                    and the names it was written with, so that the
//                    documents of a note or a patient are found without
//                    reading the index, and a rebuild sees what changed.
//
// Both are created when the database is unlocked (they are derived data, not
// part of the schema's migrations, so backups and restores keep schema 36),
// and replaced by empty ones when their layout differs from this build's.
// The single row of `search_index_meta` records the worker's progress.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "database/handle.h"
#include "database/sqlite.h"
#include "services/ai/session_workers.h"

namespace tolvarin::search {

struct SearchIndexError {
  enum class Kind { Database, Io, Engine, QueryParser, Schema };
  Kind kind = Kind::Database;
  std::string text;
  // "database error: …", "io error: …", "full-text engine error: …",
  // "query parser error: …", "schema error: …"
  std::string display() const;
};

// The open index of one unlocked session, shared by the full-text worker and
// the global search.
class FullTextIndex final : public ai::SearchIndex {};

// Creates the tables (or replaces those of another layout) and ensures the
// meta row, on one connection of the pool.
[[nodiscard]] std::expected<std::shared_ptr<FullTextIndex>, SearchIndexError> open_search_index(
    const db::PoolHandle& db);
[[nodiscard]] std::expected<void, SearchIndexError> ensure_search_tables(db::Connection& conn);

// Writes the documents of `note_id` as the database holds it now, in one
// transaction: its old documents go, and every chunk of the note gets its
// document when the note, its session and its patient exist and neither the
// note nor the patient is deleted. Gives the number of documents written.
[[nodiscard]] std::expected<std::size_t, SearchIndexError> reindex_note(db::Connection& conn, std::int64_t note_id);

// The same for every note of a patient (all documents go when the patient is
// deleted).
[[nodiscard]] std::expected<std::size_t, SearchIndexError> reindex_patient(db::Connection& conn,
                                                                           std::int64_t patient_id);

// Brings the whole index in step with the database: documents of chunks
// that are gone, deleted or written with other names are removed, missing
// ones are written; in transactions of a few hundred documents, so that
// searches and other writers are never held up long. `between`, when given,
// runs before each of those transactions (the worker takes the jobs queued
// meanwhile there); a stop requested on `stop` ends it there (`stopped`: the
// index is then only partly in step). Gives the number of documents removed
// and written.
struct SyncCounts {
  std::size_t removed = 0;
  std::size_t written = 0;
  bool stopped = false;
};
[[nodiscard]] std::expected<SyncCounts, SearchIndexError> sync_search_index(db::Connection& conn,
                                                                            std::stop_token stop = {},
                                                                            const std::function<void()>& between = {});

// The number of documents.
[[nodiscard]] std::expected<std::int64_t, SearchIndexError> count_documents(db::Connection& conn);

// The statements on `search_index_meta`.
[[nodiscard]] std::expected<void, SearchIndexError> ensure_search_index_meta(db::Connection& conn);
[[nodiscard]] std::expected<void, SearchIndexError> set_search_rebuild_flags(db::Connection& conn, bool required,
                                                                             bool in_progress);
[[nodiscard]] std::expected<void, SearchIndexError> mark_search_indexed(db::Connection& conn);
[[nodiscard]] std::expected<bool, SearchIndexError> search_rebuild_required(db::Connection& conn);

}  // namespace tolvarin::search
