#include "services/search/global_search.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "database/command_errors.h"
#include "database/row_reader.h"
#include "services/search/fts_query.h"
#include "util/search_text.h"

namespace tolvarin::search {
namespace {

// A name matches when the pattern is found in its first name, last name,
// preferred first name or either "first last" / "last first". The two
// joined forms hold each name whole (and the normal form is taken character
// by character), so they answer for the names alone too: three normal forms
// per patient instead of five.
constexpr std::string_view kPatientsSql =
    "SELECT p.id AS patient_id, p.first_name, p.last_name FROM patient p WHERE p.deleted_at IS NULL AND ("
    "normalize_search(p.first_name || ' ' || p.last_name) LIKE ?1 "
    "OR normalize_search(p.last_name || ' ' || p.first_name) LIKE ?1 "
    "OR normalize_search(COALESCE(p.preferred_first_name, '')) LIKE ?1) "
    "ORDER BY p.last_name ASC, p.first_name ASC LIMIT 10";

// The best documents first. Deleted records normally left the index
// already; a few more candidates than needed cover those that have not yet.
constexpr std::string_view kFullTextSql =
    "SELECT rowid AS chunk_id, rank FROM note_search WHERE note_search MATCH ?1 ORDER BY rank LIMIT 200";

// What a hit shows of the candidates given (a JSON array of chunk ids), for
// live notes of live patients only. Read for as few candidates as the hits
// need, best first: each read costs a page of the chunk, of its note and of
// its session, where the ranking itself reads only the index. CROSS JOIN
// keeps the chunks of the list as the outer loop (a few key lookups), never
// a walk of every note of every patient.
constexpr std::string_view kFullTextDetailSql =
    "SELECT nc.id AS chunk_id, nc.note_id, sn.patient_id, p.first_name, p.last_name, "
    "COALESCE(s.date_start, '') AS session_date, nc.chunk_index, substr(nc.text_plain, 1, 200) AS snippet, "
    "0.0 AS score FROM note_chunk nc CROSS JOIN session_note sn ON sn.id = nc.note_id "
    "CROSS JOIN patient p ON p.id = sn.patient_id LEFT JOIN session s ON s.id = sn.session_id "
    "WHERE nc.id IN (SELECT value FROM json_each(?1)) AND sn.deleted_at IS NULL AND p.deleted_at IS NULL";

constexpr std::string_view kFallbackSql =
    "SELECT sn.id AS note_id, sn.patient_id, s.date_start AS session_date, nc.id AS chunk_id, nc.chunk_index, "
    "substr(nc.text_plain, 1, 220) AS snippet, p.last_name, p.first_name, "
    "CASE WHEN normalize_search(nc.text_plain) LIKE ?1 THEN 2.0 ELSE 1.0 END AS score "
    "FROM note_chunk nc INNER JOIN session_note sn ON sn.id = nc.note_id "
    "INNER JOIN session s ON s.id = sn.session_id INNER JOIN patient p ON p.id = sn.patient_id "
    "WHERE p.deleted_at IS NULL AND sn.deleted_at IS NULL AND normalize_search(nc.text_plain) LIKE ?1 "
    "ORDER BY score DESC, s.date_start DESC, p.last_name ASC, p.first_name ASC, nc.chunk_index ASC LIMIT 50";

// The notes of the vector hits, all in one statement: the chunk ids come as
// one JSON array, and chunks that are gone or deleted simply do not answer.
constexpr std::string_view kDetailSql =
    "SELECT nc.id AS chunk_id, sn.id AS note_id, sn.patient_id, s.date_start AS session_date, "
    "substr(nc.text_plain, 1, 220) AS snippet, p.last_name, p.first_name FROM note_chunk nc "
    "INNER JOIN session_note sn ON sn.id = nc.note_id INNER JOIN session s ON s.id = sn.session_id "
    "INNER JOIN patient p ON p.id = sn.patient_id "
    "WHERE nc.id IN (SELECT value FROM json_each(?1)) AND sn.deleted_at IS NULL AND p.deleted_at IS NULL";

db::SqlResult<NoteSearchHit> read_note(const db::Row& r) {
  NoteSearchHit h;
  TOLVARIN_READ(h.note_id, r.int64("note_id"));
  TOLVARIN_READ(h.patient_id, r.int64("patient_id"));
  TOLVARIN_READ(h.patient_first_name, r.text("first_name"));
  TOLVARIN_READ(h.patient_last_name, r.text("last_name"));
  TOLVARIN_READ(h.session_date, r.text("session_date"));
  TOLVARIN_READ(h.chunk_id, r.opt_int64("chunk_id"));
  TOLVARIN_READ(h.chunk_index, r.opt_int64("chunk_index"));
  TOLVARIN_READ(h.snippet, r.text("snippet"));
  TOLVARIN_READ(h.score, r.real("score"));
  h.match_source = "lexical";
  return h;
}

struct RankedChunk {
  std::int64_t chunk_id = 0;
  double rank = 0;  // FTS5's bm25: lower is better
};

// The notes of the ranked candidates, best first, at most 50: the details of
// the next candidates are read until enough of them are live.
db::SqlResult<std::vector<NoteSearchHit>> lexical_notes(db::Connection& conn, const std::vector<RankedChunk>& ranked) {
  std::vector<NoteSearchHit> out;
  std::size_t next = 0;
  while (out.size() < kLexicalHits && next < ranked.size()) {
    const std::size_t first = next;
    next = std::min(ranked.size(), first + (kLexicalHits - out.size()));
    std::string ids = "[";
    for (std::size_t i = first; i < next; ++i) {
      if (i > first) ids += ',';
      ids += std::to_string(ranked[i].chunk_id);
    }
    ids += ']';
    auto rows = conn.query_all(kFullTextDetailSql, {ids}, read_note);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::unordered_map<std::int64_t, NoteSearchHit*> by_chunk;
    for (NoteSearchHit& row : *rows) by_chunk.emplace(row.chunk_id.value_or(0), &row);
    for (std::size_t i = first; i < next; ++i) {
      auto found = by_chunk.find(ranked[i].chunk_id);
      if (found == by_chunk.end() || found->second == nullptr) continue;
      NoteSearchHit h = std::move(*found->second);
      found->second = nullptr;
      h.score = -ranked[i].rank;
      out.push_back(std::move(h));
    }
  }
  return out;
}

}  // namespace

std::string like_pattern(std::string_view trimmed) {
  std::string pattern = "%";
  pattern += util::normalize_search(trimmed);
  pattern += '%';
  return pattern;
}

CommandResult<GlobalSearchResponse> search_global_internal(db::Connection& conn, std::string_view pattern,
                                                           std::string_view trimmed_query, bool use_index) {
  GlobalSearchResponse out;
  auto patients = conn.query_all(kPatientsSql, {pattern}, [](const db::Row& r) -> db::SqlResult<PatientSearchHit> {
    PatientSearchHit h;
    TOLVARIN_READ(h.patient_id, r.int64("patient_id"));
    TOLVARIN_READ(h.first_name, r.text("first_name"));
    TOLVARIN_READ(h.last_name, r.text("last_name"));
    return h;
  });
  if (!patients) return std::unexpected(db::command_error(patients.error()));
  out.patients = std::move(*patients);

  if (use_index) {
    const std::string query = to_fts_query(trimmed_query);
    if (query.empty()) return out;
    auto ranked = conn.query_all(kFullTextSql, {query}, [](const db::Row& r) -> db::SqlResult<RankedChunk> {
      RankedChunk c;
      TOLVARIN_READ(c.chunk_id, r.int64("chunk_id"));
      TOLVARIN_READ(c.rank, r.real("rank"));
      return c;
    });
    if (!ranked) {
      // FTS5 quotes the search text in its parse errors: the error (which is
      // logged) says that the text was refused, never what it was.
      if (ranked.error().message.starts_with("fts5:")) {
        return std::unexpected(CommandError::from_sql_error("query parser error: the search text was refused", false));
      }
      return std::unexpected(db::command_error(ranked.error()));
    }
    auto notes = lexical_notes(conn, *ranked);
    if (!notes) return std::unexpected(db::command_error(notes.error()));
    out.notes = std::move(*notes);
  } else {
    auto notes = conn.query_all(kFallbackSql, {pattern}, read_note);
    if (!notes) return std::unexpected(db::command_error(notes.error()));
    out.notes = std::move(*notes);
  }
  return out;
}

CommandResult<std::vector<NoteSearchHit>> semantic_search_notes(db::Connection& conn,
                                                                std::span<const ai::VectorHit> hits) {
  std::string ids = "[";
  for (const ai::VectorHit& hit : hits) {
    if (hit.distance > kMaxDistance) continue;
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(hit.chunk_id);
  }
  ids += ']';
  std::vector<NoteSearchHit> out;
  if (ids.size() == 2) return out;
  auto rows = conn.query_all(kDetailSql, {ids}, [](const db::Row& r) -> db::SqlResult<NoteSearchHit> {
    NoteSearchHit h;
    TOLVARIN_READ(h.chunk_id, r.opt_int64("chunk_id"));
    TOLVARIN_READ(h.note_id, r.int64("note_id"));
    TOLVARIN_READ(h.patient_id, r.int64("patient_id"));
    TOLVARIN_READ(h.patient_first_name, r.text("first_name"));
    TOLVARIN_READ(h.patient_last_name, r.text("last_name"));
    TOLVARIN_READ(h.session_date, r.text("session_date"));
    TOLVARIN_READ(h.snippet, r.text("snippet"));
    return h;
  });
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  std::unordered_map<std::int64_t, NoteSearchHit*> by_chunk;
  for (NoteSearchHit& row : *rows) by_chunk.emplace(row.chunk_id.value_or(0), &row);
  // In the hits' order, nearest first.
  for (const ai::VectorHit& hit : hits) {
    if (hit.distance > kMaxDistance) continue;
    auto found = by_chunk.find(hit.chunk_id);
    if (found == by_chunk.end() || found->second == nullptr) continue;
    NoteSearchHit h = std::move(*found->second);
    found->second = nullptr;
    h.score = static_cast<double>(1.0f - hit.distance);
    h.match_source = "semantic";
    out.push_back(std::move(h));
  }
  return out;
}

void merge_semantic(GlobalSearchResponse& response, std::vector<NoteSearchHit> semantic) {
  std::vector<NoteSearchHit>& notes = response.notes;
  std::unordered_set<std::int64_t> seen;
  for (const auto& n : notes) {
    if (n.chunk_id) seen.insert(*n.chunk_id);
  }
  for (NoteSearchHit& s : semantic) {
    if (!s.chunk_id) {
      notes.push_back(std::move(s));
      continue;
    }
    if (seen.contains(*s.chunk_id)) {
      auto same =
          std::find_if(notes.begin(), notes.end(), [&](const NoteSearchHit& n) { return n.chunk_id == s.chunk_id; });
      if (same != notes.end()) {
        same->match_source = "hybrid";
        same->score = 0.5 * same->score + 0.5 * s.score;
      }
      continue;
    }
    seen.insert(*s.chunk_id);
    notes.push_back(std::move(s));
  }
  if (notes.size() >= 2) {
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteSearchHit& a, const NoteSearchHit& b) { return a.score > b.score; });
  }
  if (notes.size() > kNoteHits) notes.resize(kNoteHits);
}

}  // namespace tolvarin::search
