/*
 * Keeps a full-text index of note chunks in step with the notes, sessions and patients they belong
 * to. Each document is a pair of rows under one chunk id: the searchable text in note_search and
 * its plain facts in note_search_doc, which are written and removed together inside a transaction.
 * open_search_index prepares the tables and the bookkeeping row; after that a single note or
 * patient can be reindexed, or the full sync can compare everything in slices. The flags and times
 * in search_index_meta are set by separate calls, not by the indexing functions.
 */
#include "services/search/fulltext_index.h"

#include <algorithm>
#include <vector>

#include "database/pool.h"
#include "util/log.h"

namespace tolvarin::search {
namespace {

constexpr std::string_view kFulltextIndexTarget = "search_worker";

// The layouts this build writes. A table whose stored statement differs is
// from another build: it is dropped and made again (the worker's full
// rebuild then fills it).
constexpr std::string_view kCreateIndex =
    "CREATE VIRTUAL TABLE note_search USING fts5(body, patient_first_name, patient_last_name, "
    "tokenize = 'unicode61 remove_diacritics 2')";
// Holds what the sync compares with the live data, so that names and owners can be checked by
// plain joins without going through the full-text table.
constexpr std::string_view kCreateDocs =
    "CREATE TABLE note_search_doc (chunk_id INTEGER PRIMARY KEY, note_id INTEGER NOT NULL, "
    "patient_id INTEGER NOT NULL, first_name TEXT NOT NULL, last_name TEXT NOT NULL, chunk_index INTEGER NOT NULL)";
// This index and the next serve the lookups by note and by patient in reindex_note and
// reindex_patient.
constexpr std::string_view kDocsByNote = "CREATE INDEX note_search_doc_note ON note_search_doc(note_id)";
constexpr std::string_view kDocsByPatient = "CREATE INDEX note_search_doc_patient ON note_search_doc(patient_id)";

// Documents written or removed per transaction by the full sync.
constexpr std::size_t kSyncSlice = 256;

SearchIndexError db_error(const db::SqlError& e) { return {SearchIndexError::Kind::Database, e.message}; }

template <class T>
std::expected<T, SearchIndexError> lift(db::SqlResult<T> r) {
  if (!r) return std::unexpected(db_error(r.error()));
  return std::move(*r);
}

// The statement text SQLite keeps for a table, or nothing when no object has that name.
std::expected<std::optional<std::string>, SearchIndexError> stored_sql(db::Connection& conn, std::string_view name) {
  return lift(conn.query_optional("SELECT sql FROM sqlite_master WHERE name = ?1", {name},
                                  [](const db::Row& r) { return r.text("sql"); }));
}

// The live chunks of a note (or of every note) with what their documents
// hold. A chunk is live while its note, the note's session and its patient
// exist and neither note nor patient is deleted.
constexpr std::string_view kLiveChunks =
    "SELECT nc.id AS chunk_id, nc.note_id, sn.patient_id, p.first_name, p.last_name, nc.chunk_index, nc.text_plain "
    "FROM note_chunk nc JOIN session_note sn ON sn.id = nc.note_id JOIN session s ON s.id = sn.session_id "
    "JOIN patient p ON p.id = sn.patient_id WHERE sn.deleted_at IS NULL AND p.deleted_at IS NULL";

// The fields stand in the order in which read_doc fills them by position, so they cannot be
// reordered on their own.
struct Doc {
  std::int64_t chunk_id = 0;
  std::int64_t note_id = 0;
  std::int64_t patient_id = 0;
  std::string first_name;
  std::string last_name;
  std::int64_t chunk_index = 0;
  std::string body;
};

// Reads by column name, so the names must match the aliases and columns of kLiveChunks, the query
// behind every use of it.
db::SqlResult<Doc> read_doc(const db::Row& r) {
  Doc d;
  auto a = r.int64("chunk_id");
  if (!a) return std::unexpected(a.error());
  auto b = r.int64("note_id");
  if (!b) return std::unexpected(b.error());
  auto c = r.int64("patient_id");
  if (!c) return std::unexpected(c.error());
  auto f = r.text("first_name");
  if (!f) return std::unexpected(f.error());
  auto l = r.text("last_name");
  if (!l) return std::unexpected(l.error());
  auto i = r.int64("chunk_index");
  if (!i) return std::unexpected(i.error());
  auto t = r.text("text_plain");
  if (!t) return std::unexpected(t.error());
  return Doc{*a, *b, *c, std::move(*f), std::move(*l), *i, std::move(*t)};
}

// Deleting a row that is not there is no error, so this may be called for a chunk without a
// document. It opens no transaction; its callers hold one, which keeps the two tables from
// drifting apart if the second statement fails.
std::expected<void, SearchIndexError> remove_doc(db::Connection& conn, std::int64_t chunk_id) {
  if (auto r = conn.execute("DELETE FROM note_search WHERE rowid = ?1", {chunk_id}); !r) {
    return std::unexpected(db_error(r.error()));
  }
  if (auto r = conn.execute("DELETE FROM note_search_doc WHERE chunk_id = ?1", {chunk_id}); !r) {
    return std::unexpected(db_error(r.error()));
  }
  return {};
}

std::expected<void, SearchIndexError> write_doc(db::Connection& conn, const Doc& d) {
  // Makes the write a replacement. Without it, a chunk that already has a document would fail on
  // the primary key.
  if (auto r = remove_doc(conn, d.chunk_id); !r) return r;
  if (auto r = conn.execute(
          "INSERT INTO note_search (rowid, body, patient_first_name, patient_last_name) VALUES (?1, ?2, ?3, ?4)",
          {d.chunk_id, d.body, d.first_name, d.last_name});
      !r) {
    return std::unexpected(db_error(r.error()));
  }
  if (auto r = conn.execute(
          "INSERT INTO note_search_doc (chunk_id, note_id, patient_id, first_name, last_name, chunk_index) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {d.chunk_id, d.note_id, d.patient_id, d.first_name, d.last_name, d.chunk_index});
      !r) {
    return std::unexpected(db_error(r.error()));
  }
  return {};
}

// Removes the documents whose chunk ids `ids` selects, then writes `docs`,
// in one IMMEDIATE transaction.
std::expected<std::size_t, SearchIndexError> replace_docs(db::Connection& conn, std::string_view ids_sql,
                                                          std::int64_t id, std::string_view docs_sql) {
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // The ids come from the stored documents and not from note_chunk, so documents whose chunk has
  // since disappeared are found too. Both this query and the next bind the same id as ?1.
  auto old = lift(conn.query_all(ids_sql, {id}, [](const db::Row& r) { return r.int64("chunk_id"); }));
  if (!old) return std::unexpected(std::move(old.error()));
  for (std::int64_t chunk : *old) {
    if (auto r = remove_doc(conn, chunk); !r) return std::unexpected(std::move(r.error()));
  }
  // For a deleted note or patient this list is empty: the old documents are gone and nothing takes
  // their place.
  auto docs = lift(conn.query_all(docs_sql, {id}, read_doc));
  if (!docs) return std::unexpected(std::move(docs.error()));
  for (const Doc& d : *docs) {
    if (auto r = write_doc(conn, d); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(c.error()));
  // Counts the documents written, not those removed, so 0 is a normal result for a deleted note.
  return docs->size();
}

}  // namespace

std::string SearchIndexError::display() const {
  switch (kind) {
    case Kind::Database:
      return "database error: " + text;
    case Kind::Io:
      return "io error: " + text;
    case Kind::Engine:
      return "full-text engine error: " + text;
    case Kind::QueryParser:
      return "query parser error: " + text;
    case Kind::Schema:
      return "schema error: " + text;
  }
  return text;
}

// Compares the stored statements with the constants character by character, so even a changed
// space in either table statement leads to new, empty tables. When both match, it returns without
// taking the write lock.
std::expected<void, SearchIndexError> ensure_search_tables(db::Connection& conn) {
  auto index_sql = stored_sql(conn, "note_search");
  if (!index_sql) return std::unexpected(std::move(index_sql.error()));
  auto docs_sql = stored_sql(conn, "note_search_doc");
  if (!docs_sql) return std::unexpected(std::move(docs_sql.error()));
  const bool index_ok = *index_sql && **index_sql == kCreateIndex;
  const bool docs_ok = *docs_sql && **docs_sql == kCreateDocs;
  if (index_ok && docs_ok) return {};

  // One transaction covers the drops and the creations, so a failure half-way leaves the former
  // tables in place.
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // A new database has neither table and gets its first index without a warning.
  if (*index_sql || *docs_sql)
    log::warn(kFulltextIndexTarget, "full-text index of another layout, starting an empty one");
  // Both tables go even if only one differs, because their rows must pair up. The order matters:
  // the drops free the names, and the document table must exist before its two indexes.
  for (std::string_view sql :
       {std::string_view("DROP TABLE IF EXISTS note_search"), std::string_view("DROP TABLE IF EXISTS note_search_doc"),
        kCreateIndex, kCreateDocs, kDocsByNote, kDocsByPatient}) {
    // Reported as Engine and not Database, unlike failures to begin or commit.
    if (auto r = conn.exec(sql); !r)
      return std::unexpected(SearchIndexError{SearchIndexError::Kind::Engine, r.error().message});
  }
  if (auto c = tx->commit(); !c) return std::unexpected(db_error(c.error()));
  return {};
}

// The connection is needed only for the preparation and is not passed to the returned object.
std::expected<std::shared_ptr<FullTextIndex>, SearchIndexError> open_search_index(const db::PoolHandle& db) {
  auto conn = db::pooled_connection(db);
  if (!conn) return std::unexpected(SearchIndexError{SearchIndexError::Kind::Database, conn.error().display()});
  if (auto r = ensure_search_tables(conn->get()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ensure_search_index_meta(conn->get()); !r) return std::unexpected(std::move(r.error()));
  return std::make_shared<FullTextIndex>();
}

// Appending a condition works because kLiveChunks ends inside its WHERE clause. The joined text is
// a temporary that lives until replace_docs returns, long enough for the view it receives.
std::expected<std::size_t, SearchIndexError> reindex_note(db::Connection& conn, std::int64_t note_id) {
  return replace_docs(conn, "SELECT chunk_id FROM note_search_doc WHERE note_id = ?1", note_id,
                      std::string(kLiveChunks) + " AND nc.note_id = ?1");
}

// Needed after a change of name, as each document carries the patient's names. A note that came
// from another patient is handled too: it is selected by its present patient, and write_doc
// removes the old document by chunk id.
std::expected<std::size_t, SearchIndexError> reindex_patient(db::Connection& conn, std::int64_t patient_id) {
  return replace_docs(conn, "SELECT chunk_id FROM note_search_doc WHERE patient_id = ?1", patient_id,
                      std::string(kLiveChunks) + " AND sn.patient_id = ?1");
}

// Works in two passes: the first removes outdated documents, the second writes a document for each
// live chunk that has none. A renamed patient with 3 indexed chunks thus gives 3 removed and 3
// written. Every slice is its own transaction, so other writers get a turn in between and slices
// already committed survive a stop or a later error.
std::expected<SyncCounts, SearchIndexError> sync_search_index(db::Connection& conn, std::stop_token stop,
                                                              const std::function<void()>& between) {
  SyncCounts counts;
  // Before each transaction: whether to stop there.
  const auto stopping = [&] {
    // Called before the stop request is read, so a stop made during the callback takes effect at
    // once. An empty function is allowed.
    if (between) between();
    counts.stopped = stop.stop_requested();
    return counts.stopped;
  };
  // Documents that no longer match a live chunk as it is now: the chunk,
  // note, session or patient is gone or deleted, or the names changed.
  auto stale = lift(conn.query_all(
      "SELECT d.chunk_id FROM note_search_doc d "
      "LEFT JOIN (" +
          std::string(kLiveChunks) +
          ") live ON live.chunk_id = d.chunk_id "
          "WHERE live.chunk_id IS NULL OR live.note_id IS NOT d.note_id OR live.patient_id IS NOT d.patient_id "
          "OR live.first_name IS NOT d.first_name OR live.last_name IS NOT d.last_name "
          "OR live.chunk_index IS NOT d.chunk_index "
          "UNION SELECT rowid AS chunk_id FROM note_search WHERE rowid NOT IN (SELECT chunk_id FROM note_search_doc)",
      {}, [](const db::Row& r) { return r.int64("chunk_id"); }));
  // IS NOT in the query above also compares NULL, where a plain inequality would give no answer.
  // The UNION adds full-text rows that have no row in note_search_doc.
  if (!stale) return std::unexpected(std::move(stale.error()));
  for (std::size_t first = 0; first < stale->size(); first += kSyncSlice) {
    if (stopping()) return counts;
    auto tx = conn.transaction(db::TransactionMode::Immediate);
    if (!tx) return std::unexpected(db_error(tx.error()));
    for (std::size_t i = first; i < std::min(stale->size(), first + kSyncSlice); ++i) {
      if (auto r = remove_doc(conn, (*stale)[i]); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(db_error(c.error()));
    // A running total set only after the commit: 600 outdated documents give 256, then 512, then
    // 600.
    counts.removed = std::min(stale->size(), first + kSyncSlice);
  }

  // Live chunks without a document.
  auto missing = lift(conn.query_all(std::string(kLiveChunks) +
                                         " AND NOT EXISTS (SELECT 1 FROM note_search_doc d WHERE d.chunk_id = nc.id)"
                                         " ORDER BY nc.id",
                                     {}, [](const db::Row& r) { return r.int64("chunk_id"); }));
  // This list has to be read after the first pass, since the chunks whose outdated documents were
  // just removed are among those it must find.
  if (!missing) return std::unexpected(std::move(missing.error()));
  const std::string one = std::string(kLiveChunks) + " AND nc.id = ?1";
  for (std::size_t first = 0; first < missing->size(); first += kSyncSlice) {
    if (stopping()) return counts;
    auto tx = conn.transaction(db::TransactionMode::Immediate);
    if (!tx) return std::unexpected(db_error(tx.error()));
    for (std::size_t i = first; i < std::min(missing->size(), first + kSyncSlice); ++i) {
      // The chunk is read again under the write lock, so the document holds its present text and
      // names and not those from when the list was made.
      auto doc = lift(conn.query_optional(one, {(*missing)[i]}, read_doc));
      if (!doc) return std::unexpected(std::move(doc.error()));
      if (!*doc) continue;  // changed since the list was read
      if (auto r = write_doc(conn, **doc); !r) return std::unexpected(std::move(r.error()));
      // Counted before the commit, but a failed commit returns an error in place of the counts.
      ++counts.written;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(db_error(c.error()));
  }
  return counts;
}

// Counts the plain table, which has one row for each indexed chunk.
std::expected<std::int64_t, SearchIndexError> count_documents(db::Connection& conn) {
  return lift(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM note_search_doc"));
}

// The whole state sits in the row with id 1. OR IGNORE leaves an existing row as it is, so opening
// the index again does not reset its flags or times.
std::expected<void, SearchIndexError> ensure_search_index_meta(db::Connection& conn) {
  auto r = conn.execute(
      "INSERT OR IGNORE INTO search_index_meta (id, schema_version, last_rebuild_at, rebuild_required, "
      "rebuild_in_progress, last_indexed_at) VALUES (1, ?1, NULL, 0, 0, NULL)",
      {3});
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}

// Sets both flags at once, so a caller changing one must pass the present value of the other.
// Without the row from ensure_search_index_meta nothing is updated and no error is given.
std::expected<void, SearchIndexError> set_search_rebuild_flags(db::Connection& conn, bool required, bool in_progress) {
  auto r = conn.execute("UPDATE search_index_meta SET rebuild_required = ?1, rebuild_in_progress = ?2 WHERE id = 1",
                        {required ? 1 : 0, in_progress ? 1 : 0});
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}

// Clears only the in-progress flag; rebuild_required keeps its value until
// set_search_rebuild_flags changes it. SQLite's datetime('now') is in UTC.
std::expected<void, SearchIndexError> mark_search_indexed(db::Connection& conn) {
  auto r = conn.execute(
      "UPDATE search_index_meta SET last_indexed_at = datetime('now'), rebuild_in_progress = 0 WHERE id = 1");
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}

std::expected<bool, SearchIndexError> search_rebuild_required(db::Connection& conn) {
  auto r = lift(conn.query_optional("SELECT rebuild_required FROM search_index_meta WHERE id = 1", {},
                                    [](const db::Row& row) { return row.int64("rebuild_required"); }));
  if (!r) return std::unexpected(std::move(r.error()));
  // A missing row counts as no rebuild required.
  return r->value_or(0) != 0;
}

}  // namespace tolvarin::search
