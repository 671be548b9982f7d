#pragma once
// The in-memory vector index: the embedding of every live embedded note
// chunk in an HNSW graph (hnswlib; inner-product distance 1 − a·b, M = 32,
// ef_construction = 100, ef_search from 100 up with the graph's size), so
// that the global search finds the chunks nearest to a query's embedding.
// The graph is never stored: each unlock builds it again from the encrypted
// embeddings of the database, and the embedding worker keeps it in step
// afterwards (new vectors added, vanished chunks marked deleted, a full
// rebuild once too many are).
//
// The holder lives in the state for the whole process: `index` guards the
// graph (readers share it for one query; a build makes its graph outside the
// lock and swaps it in), `chunk_ids` maps positions in the graph to chunk ids
// (its size is the number of indexed chunks). Locking the session clears both.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/sqlite.h"
#include "services/ai/ai_error.h"

namespace tolvarin::ai {

struct EmbeddedChunk;

struct IndexedChunk {
  std::int64_t chunk_id = 0;
  std::int64_t note_id = 0;
  std::int64_t patient_id = 0;
};

struct VectorHit {
  std::int64_t chunk_id = 0;
  std::int64_t note_id = 0;
  std::int64_t patient_id = 0;
  float distance = 0;
};

// The graph (defined in vector_index.cpp).
class NearestNeighbourIndex {
 public:
  virtual ~NearestNeighbourIndex() = default;
};

template <class T>
struct SharedGuarded {
  mutable std::shared_mutex mutex;
  T value{};
};

struct VectorIndex {
  using Index = SharedGuarded<std::shared_ptr<NearestNeighbourIndex>>;
  using ChunkIds = SharedGuarded<std::unordered_map<std::size_t, std::int64_t>>;

  std::shared_ptr<Index> index;
  std::shared_ptr<ChunkIds> chunk_ids;

  // Under the index's write lock the index becomes absent, then under the
  // map's write lock the map is emptied. Never fails, waits on nothing but
  // the two locks.
  void clear() const;
  bool has_index() const;
  std::size_t chunk_count() const;
};

// The empty holder: no index, no chunk ids.
VectorIndex new_vector_index();

struct VectorIndexError {
  enum class Kind { Embedding, Database, Index, Io };
  Kind kind = Kind::Index;
  std::string text;
  // "embedding error: …", "database error: …", "index error: …", "io error: …"
  std::string display() const;
};

inline constexpr std::size_t kHnswM = 32;
inline constexpr std::size_t kHnswEfConstruction = 100;
// The candidate list of a query: 100, plus one per 40 points of the graph,
// at most 2,000. 100 alone finds the ten nearest of sentence embeddings
// (which gather around topics) at any size here, but vectors spread evenly
// over the sphere give the graph no shortcut, and there it found only a third
// of the ten nearest among 50,000 points; with the list growing with the
// graph, recall@10 stays above 0.95 from a few thousand points to 50,000.
// Past the bound an exact scan would cost less than the graph anyway.
inline constexpr std::size_t kHnswEfSearch = 100;
inline constexpr std::size_t kHnswEfSearchPointsPerCandidate = 40;
inline constexpr std::size_t kHnswEfSearchMax = 2000;
// The candidate list used for a graph of `points` chunks.
[[nodiscard]] std::size_t ef_search_for(std::size_t points);
// For the benchmarks that compare candidate lists: queries of the index
// held now use `ef` (until its next build).
void use_candidate_list(const VectorIndex& holder, std::size_t ef);

// A stop requested on the `stop` given to the calls below (the embedding
// worker's, when its session is locked) is looked at under the holder's
// write locks: once it is requested they change the holder no more, so that
// the clearing of a lock is never undone by a worker still finishing a pass.
// They then give 0.

// Builds a new graph from every live embedded chunk and swaps it in; with no
// such chunk the index becomes absent (and the control row is left alone).
// Gives the number of chunks indexed.
[[nodiscard]] std::expected<std::size_t, VectorIndexError> rebuild_vector_index(const VectorIndex& holder,
                                                                                db::Connection& conn,
                                                                                std::stop_token stop = {});

// Builds a new graph of `chunks` and swaps it in (none when empty): the step
// of the rebuild after the rows are read. Gives the number indexed.
[[nodiscard]] std::expected<std::size_t, VectorIndexError> build_vector_index(const VectorIndex& holder,
                                                                              const std::vector<EmbeddedChunk>& chunks,
                                                                              std::stop_token stop = {});

// Brings the index in step with the database after the worker stored
// `added` (vectors it has in hand): chunks no longer live or embedded are
// marked deleted, new ones added (those not in `added` are read back). Falls
// back to a full rebuild when there is no graph yet or a quarter of it is
// deleted. Gives the number of chunks indexed.
[[nodiscard]] std::expected<std::size_t, VectorIndexError> update_vector_index(const VectorIndex& holder,
                                                                               db::Connection& conn,
                                                                               std::span<const EmbeddedChunk> added,
                                                                               std::stop_token stop = {});

// The `limit` chunks nearest to `query`, nearest first (of a patient only
// when `patient_id` is given: then 5 × limit candidates are looked at,
// otherwise 2 × limit). No graph: an empty list.
[[nodiscard]] std::expected<std::vector<VectorHit>, VectorIndexError> vector_index_search(
    const VectorIndex& holder, std::span<const float> query, std::size_t limit,
    std::optional<std::int64_t> patient_id = std::nullopt);

// "vector-index/meta.json" beside the database: {built_at, count, model_id},
// nothing about any note.
[[nodiscard]] std::expected<void, VectorIndexError> write_meta_json(const std::filesystem::path& db_path,
                                                                    std::size_t count);

// The bookkeeping flags of `vector_index_meta`.
[[nodiscard]] std::expected<void, VectorIndexError> set_vector_rebuild_flags(db::Connection& conn, bool required,
                                                                             bool in_progress);
// Whether the last full re-embedding or build failed (or never ran).
[[nodiscard]] std::expected<bool, VectorIndexError> vector_rebuild_required(db::Connection& conn);

}  // namespace tolvarin::ai
