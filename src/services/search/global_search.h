#pragma once
// The global search: patients by name, note chunks by their words (the
// full-text index) and by their meaning (the vector index), merged into one
// ranking. Deleted notes and deleted patients are never returned, whatever
// an index still holds.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/ai/vector_index.h"
#include "services/search/search_records.h"
#include "util/command_error.h"

namespace tolvarin::search {

inline constexpr std::size_t kPatientHits = 10;
inline constexpr std::size_t kLexicalHits = 50;
inline constexpr std::size_t kVectorHits = 50;
inline constexpr std::size_t kNoteHits = 100;
inline constexpr float kMaxDistance = 0.65f;

// "%" + normalize_search(trimmed) + "%" (the query's own % and _ keep their
// LIKE meaning).
[[nodiscard]] std::string like_pattern(std::string_view trimmed);

// The lexical step: up to 10 live patients whose names contain the pattern,
// and up to 50 note chunks found by `trimmed_query` in the full-text index
// (score = FTS5's bm25 relevance, higher is better) — or, when `use_index` is
// false, by a LIKE scan of the chunk texts (score 2.0).
[[nodiscard]] CommandResult<GlobalSearchResponse> search_global_internal(db::Connection& conn,
                                                                         std::string_view like_pattern,
                                                                         std::string_view trimmed_query,
                                                                         bool use_index);

// The notes of the vector hits nearer than 0.65, in the hits' order (score 1 −
// distance, "semantic"), skipping chunks that are gone or deleted.
[[nodiscard]] CommandResult<std::vector<NoteSearchHit>> semantic_search_notes(db::Connection& conn,
                                                                              std::span<const ai::VectorHit> hits);

// Adds the semantic notes to the lexical result: a chunk found both ways
// becomes one "hybrid" note with the mean of both scores; then every note is
// ranked by score (stable) and the first 100 kept.
void merge_semantic(GlobalSearchResponse& response, std::vector<NoteSearchHit> semantic);

}  // namespace tolvarin::search
