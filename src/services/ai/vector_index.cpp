/*
 * Keeps an in-memory HNSW graph of the embedded chunks in step with the database and answers
 * nearest-neighbour queries from it. A full build makes its graph outside the locks and swaps it
 * in; an update plans under the shared lock, then removes and inserts points under short holds of
 * the write lock. The graph and the map from label to chunk have a mutex each, never held together
 * here, and the map is published after the graph, so the two can differ for a moment. Stop tokens
 * are checked with the lock held, just before shared state changes.
 */
#include "services/ai/vector_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

#include "services/ai/embedding_provider.h"
#include "services/ai/embedding_store.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/time_format.h"

namespace tolvarin::ai {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kVectorIndexTarget = "vector_index";
// Points added under one hold of the write lock, so that searches wait at
// most for that many insertions.
constexpr std::size_t kInsertSlice = 32;

double index_elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

VectorIndexError error(VectorIndexError::Kind kind, std::string text) { return {kind, std::move(text)}; }
// Every AiError becomes kind Embedding, including one from loading chunks out of the database;
// only the statements run directly on the connection here give kind Database.
VectorIndexError from_ai(const AiError& e) { return error(VectorIndexError::Kind::Embedding, e.display()); }

// The HNSW graph with the chunk behind each of its labels. Labels are
// positions in `entries`; a deleted chunk keeps its position (marked deleted
// in the graph) until the next full build.
class HnswIndex final : public NearestNeighbourIndex {
 public:
  HnswIndex(std::size_t dimension, std::size_t capacity)
      : dimension_(dimension),
        space_(dimension),
        graph_(std::make_unique<hnswlib::HierarchicalNSW<float>>(&space_, std::max<std::size_t>(capacity, 16), kHnswM,
                                                                 kHnswEfConstruction, random_seed())) {
    graph_->setEf(kHnswEfSearch);
  }

  // The candidate list for the graph's present size (callers hold the write
  // lock, or the graph is not shared yet: searches read it).
  void tune() { graph_->setEf(ef_search_for(entries_.size())); }
  void set_candidate_list(std::size_t ef) { graph_->setEf(ef); }

  std::size_t dimension() const { return dimension_; }
  std::size_t live() const { return label_of_.size(); }
  // Positions are never given back, so the difference is the number of tombstones: 100 entries
  // with 90 live chunks give 10.
  std::size_t deleted() const { return entries_.size() - label_of_.size(); }
  const std::unordered_map<std::int64_t, std::size_t>& labels() const { return label_of_; }
  const std::vector<IndexedChunk>& entries() const { return entries_; }

  // The vector cut or padded to the graph's dimension: components beyond
  // the common length take no part in the distance.
  std::vector<float> fit(std::span<const float> v) const {
    std::vector<float> out(dimension_, 0.0f);
    // With dimension 4, a vector of three components gets one trailing zero and one of six loses
    // its last two.
    std::copy_n(v.begin(), std::min(v.size(), dimension_), out.begin());
    return out;
  }

  // Reserves positions for `count` more points (single-threaded callers).
  void reserve(std::size_t count) {
    const std::size_t wanted = entries_.size() + count;
    // Growing by at least half keeps small updates from resizing each time: with room for 1000,
    // 990 entries and 32 more to come, 1022 is wanted and 1500 reserved. Resizing moves the
    // graph's memory, so no search or insertion may run meanwhile.
    if (wanted > graph_->max_elements_) graph_->resizeIndex(std::max(wanted, graph_->max_elements_ * 3 / 2));
  }

  // Returns the label to pass to insert(). A chunk already mapped is pointed at its new position,
  // so remove() must run first: it finds the old label only through this map.
  std::size_t append_entry(const IndexedChunk& chunk) {
    entries_.push_back(chunk);
    label_of_[chunk.chunk_id] = entries_.size() - 1;
    return entries_.size() - 1;
  }

  // The graph copies the components, so the temporary vector may go right after the call. It
  // touches neither entries_ nor label_of_, which lets build_graph call it from several threads.
  void insert(std::span<const float> vector, std::size_t label) { graph_->addPoint(fit(vector).data(), label); }

  void remove(std::int64_t chunk_id) {
    auto it = label_of_.find(chunk_id);
    // An unknown or already removed chunk is skipped, so an id listed twice does no harm;
    // markDelete would throw on a label deleted before.
    if (it == label_of_.end()) return;
    graph_->markDelete(it->second);
    label_of_.erase(it);
  }

  std::vector<std::pair<float, std::size_t>> nearest(std::span<const float> query, std::size_t k) const {
    std::vector<std::pair<float, std::size_t>> out;
    if (k == 0 || label_of_.empty()) return out;
    const std::vector<float> q = fit(query);
    // Capped at the live chunks, since deleted points are never returned.
    auto heap = graph_->searchKnn(q.data(), std::min(k, label_of_.size()));
    out.reserve(heap.size());
    while (!heap.empty()) {
      out.emplace_back(heap.top().first, heap.top().second);
      heap.pop();
    }
    // The heap gives up its farthest point first, so distances popped as 0.9, 0.4, 0.1 are turned
    // round to put the nearest in front.
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  static std::size_t random_seed() {
    // One generator per thread, so concurrent builds need no lock around it.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<std::size_t>(generator());
  }

  std::size_t dimension_;
  // Declared before graph_, which keeps a pointer into it: it must be constructed first, destroyed
  // last and never change its address.
  hnswlib::InnerProductSpace space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph_;
  // Indexed by label and only ever appended to, so a label stays valid for the life of the graph.
  std::vector<IndexedChunk> entries_;
  // Live chunks only; a replaced chunk maps to its newest label.
  std::unordered_map<std::int64_t, std::size_t> label_of_;
};

// Turns the chunk-to-label map round, leaving out deleted labels. The caller holds the index lock
// or owns a graph not yet shared.
std::unordered_map<std::size_t, std::int64_t> positions_of(const HnswIndex& index) {
  std::unordered_map<std::size_t, std::int64_t> out;
  out.reserve(index.live());
  for (const auto& [chunk, label] : index.labels()) out.emplace(label, chunk);
  return out;
}

void publish_positions(const VectorIndex& holder, std::unordered_map<std::size_t, std::int64_t> positions,
                       const std::stop_token& stop) {
  // Declared outside the locked scope, so the former map is freed after the mutex is released.
  std::unordered_map<std::size_t, std::int64_t> old;
  {
    std::unique_lock lock(holder.chunk_ids->mutex);
    // Checked under the lock: when stop is requested before clear() runs, a late publication
    // cannot refill the map that clear() emptied.
    if (stop.stop_requested()) return;
    old.swap(holder.chunk_ids->value);
    holder.chunk_ids->value = std::move(positions);
  }
}

// A new graph of `chunks`, built by several threads (hnswlib inserts
// concurrently), outside every lock.
std::unique_ptr<HnswIndex> build_graph(const std::vector<EmbeddedChunk>& chunks) {
  // `chunks` must not be empty. The first embedding sets the dimension for all; the others are cut
  // or padded to it.
  const std::size_t dimension =
      chunks.front().embedding.empty() ? kEmbeddingDimension : chunks.front().embedding.size();
  auto index = std::make_unique<HnswIndex>(dimension, chunks.size());
  // All entries are appended here, on one thread and in order, so chunk i has label i and the
  // threads below need not change the entries.
  for (const auto& c : chunks) index->append_entry({c.id, c.note_id, c.patient_id});
  // One thread per 256 chunks, up to model_threads(): 1000 chunks allow 3, and fewer than 512 stay
  // on the calling thread.
  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(model_threads()), std::max<std::size_t>(1, chunks.size() / 256));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each position to exactly one thread.
    for (std::size_t i = next++; i < chunks.size(); i = next++) index->insert(chunks[i].embedding, i);
  };
  {
    // Leaving this scope joins the helpers, so every point is in the graph before it is tuned and
    // returned.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  index->tune();
  return index;
}

// Clears both rebuild flags and stamps the time. It is called after the graph is in place, so a
// build that failed or stopped before that leaves the flags as they were.
std::expected<void, VectorIndexError> mark_indexed(db::Connection& conn) {
  auto r = conn.execute(
      "UPDATE vector_index_meta SET schema_version = ?1, rebuild_required = 0, rebuild_in_progress = 0, "
      "last_indexed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = 1",
      {1});
  if (!r) return std::unexpected(error(VectorIndexError::Kind::Database, r.error().message));
  return {};
}

}  // namespace

std::size_t ef_search_for(std::size_t points) {
  // Integer division adds one candidate per full step of points. tune() passes all entries,
  // deleted ones included, because a search still walks through those.
  return std::min(kHnswEfSearch + points / kHnswEfSearchPointsPerCandidate, kHnswEfSearchMax);
}

// The setting lasts until the next update slice or full build tunes the graph again. Without a
// graph it does nothing.
void use_candidate_list(const VectorIndex& holder, std::size_t ef) {
  std::unique_lock lock(holder.index->mutex);
  if (auto* graph = dynamic_cast<HnswIndex*>(holder.index->value.get())) graph->set_candidate_list(ef);
}

std::string VectorIndexError::display() const {
  switch (kind) {
    case Kind::Embedding:
      return "embedding error: " + text;
    case Kind::Database:
      return "database error: " + text;
    case Kind::Index:
      return "index error: " + text;
    case Kind::Io:
      return "io error: " + text;
  }
  return text;
}

void VectorIndex::clear() const {
  std::shared_ptr<NearestNeighbourIndex> dropped;
  {
    std::unique_lock lock(index->mutex);
    // The index goes before the ids, so for a moment has_index() can be false while chunk_count()
    // still gives the old number.
    dropped = std::exchange(index->value, nullptr);
  }
  // The old index is released outside the lock: searches waiting for the
  // lock need not wait for its memory to be freed.
  dropped.reset();
  std::unordered_map<std::size_t, std::int64_t> old_ids;
  {
    std::unique_lock lock(chunk_ids->mutex);
    old_ids.swap(chunk_ids->value);
  }
}

bool VectorIndex::has_index() const {
  std::shared_lock lock(index->mutex);
  return index->value != nullptr;
}

std::size_t VectorIndex::chunk_count() const {
  std::shared_lock lock(chunk_ids->mutex);
  return chunk_ids->value.size();
}

VectorIndex new_vector_index() {
  return VectorIndex{std::make_shared<VectorIndex::Index>(), std::make_shared<VectorIndex::ChunkIds>()};
}

std::expected<std::size_t, VectorIndexError> build_vector_index(const VectorIndex& holder,
                                                                const std::vector<EmbeddedChunk>& chunks,
                                                                std::stop_token stop) {
  if (chunks.empty()) {
    std::shared_ptr<NearestNeighbourIndex> dropped;
    {
      std::unique_lock lock(holder.index->mutex);
      // A return of 0 stands for a stopped build as well as for an empty one.
      if (stop.stop_requested()) return 0;
      dropped = std::exchange(holder.index->value, nullptr);
    }
    publish_positions(holder, {}, stop);
    log::info(kVectorIndexTarget, "no embedded chunks, index cleared");
    return 0;
  }
  log::info(kVectorIndexTarget, "building HNSW index", {{"count", chunks.size()}});
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<HnswIndex> built;
  try {
    // Searches go on using the old graph during this long step; hnswlib reports its failures by
    // throwing.
    built = build_graph(chunks);
  } catch (const std::exception& e) {
    return std::unexpected(error(VectorIndexError::Kind::Index, e.what()));
  }
  log::info(kVectorIndexTarget, "HNSW build complete",
            {{"count", chunks.size()}, {"build_ms", index_elapsed_ms(start)}});
  // Taken before `built` is moved into the holder, while no other thread can see the graph.
  auto positions = positions_of(*built);
  std::shared_ptr<NearestNeighbourIndex> previous;
  {
    std::unique_lock lock(holder.index->mutex);
    // A stop during the build throws the new graph away and leaves the holder as it was.
    if (stop.stop_requested()) return 0;
    previous = std::exchange(holder.index->value, std::move(built));
  }
  // Frees the old graph after the lock is released, so searches do not wait for it.
  previous.reset();
  publish_positions(holder, std::move(positions), stop);
  return chunks.size();
}

std::expected<std::size_t, VectorIndexError> rebuild_vector_index(const VectorIndex& holder, db::Connection& conn,
                                                                  std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  log::info(kVectorIndexTarget, "loading embedded chunks from database");
  auto chunks = load_embedded_chunks(conn);
  if (!chunks) return std::unexpected(from_ai(chunks.error()));
  log::info(kVectorIndexTarget, "loaded embedded chunks",
            {{"count", chunks->size()}, {"index_elapsed_ms", index_elapsed_ms(start)}});
  auto built = build_vector_index(holder, *chunks, stop);
  if (!built) return built;
  // Nothing to index or a stop: either way the meta row is left unmarked.
  if (*built == 0) return 0;
  log::info(kVectorIndexTarget, "vector index rebuilt", {{"count", *built}, {"total_ms", index_elapsed_ms(start)}});
  if (auto marked = mark_indexed(conn); !marked) return std::unexpected(std::move(marked.error()));
  return *built;
}

// Brings the graph in line with the chunk ids now in the database, using the vectors in `added`
// where it can and loading the rest. Returns the live chunks, or 0 when stopped or cleared on the
// way.
std::expected<std::size_t, VectorIndexError> update_vector_index(const VectorIndex& holder, db::Connection& conn,
                                                                 std::span<const EmbeddedChunk> added,
                                                                 std::stop_token stop) {
  auto live_ids = load_embedded_chunk_ids(conn);
  if (!live_ids) return std::unexpected(from_ai(live_ids.error()));
  const std::unordered_set<std::int64_t> live(live_ids->begin(), live_ids->end());

  // What the graph lacks, and what it holds that is gone. Read under the
  // shared lock; only this worker changes the graph, so the plan holds.
  std::vector<std::int64_t> missing;
  std::vector<std::int64_t> gone;
  bool rebuild = false;
  {
    std::shared_lock lock(holder.index->mutex);
    auto* index = dynamic_cast<HnswIndex*>(holder.index->value.get());
    if (index == nullptr) {
      rebuild = true;
    } else {
      for (const auto& [chunk, label] : index->labels()) {
        if (!live.contains(chunk)) gone.push_back(chunk);
      }
      // Chunks whose vectors the caller already supplies need not be loaded again.
      std::unordered_set<std::int64_t> in_hand;
      for (const auto& c : added) in_hand.insert(c.id);
      for (std::int64_t id : *live_ids) {
        if (!index->labels().contains(id) && !in_hand.contains(id)) missing.push_back(id);
      }
      // Vectors re-made by another model for chunks the graph still holds
      // replace their old points.
      for (const auto& c : added) {
        if (index->labels().contains(c.id)) gone.push_back(c.id);
      }
      const std::size_t entries = index->entries().size() + added.size() + missing.size();
      const std::size_t tombstones = index->deleted() + gone.size();
      // Rebuilds once more than a quarter of the positions would be tombstones: of 104 entries, 26
      // are still tolerated and 27 are not. Graphs of up to 64 entries are never rebuilt for this.
      rebuild = tombstones * 4 > entries && entries > 64;
    }
  }
  // Runs after the shared lock is released, since the build takes the write lock on the same
  // mutex. It reads the database and ignores `added`.
  if (rebuild) return rebuild_vector_index(holder, conn, stop);

  auto loaded = load_embedded_chunks(conn, missing);
  if (!loaded) return std::unexpected(from_ai(loaded.error()));
  // These pointers reach into `added` and `loaded`, which must both stay unchanged until the last
  // insertion.
  std::vector<const EmbeddedChunk*> to_add;
  for (const auto& c : added) {
    // Drops chunks that were deleted after their vectors were made.
    if (live.contains(c.id)) to_add.push_back(&c);
  }
  for (const auto& c : *loaded) to_add.push_back(&c);

  std::size_t count = 0;
  try {
    bool cleared = false;
    {
      std::unique_lock lock(holder.index->mutex);
      if (stop.stop_requested()) return 0;
      auto* index = dynamic_cast<HnswIndex*>(holder.index->value.get());
      if (index == nullptr) {
        cleared = true;
      } else {
        // From here until its own slice is inserted, a replaced chunk is absent from search
        // results.
        for (std::int64_t chunk : gone) index->remove(chunk);
        // Room for all the points is made once, so the slices below do not have to resize.
        index->reserve(to_add.size());
      }
    }
    // Cleared since the plan was made: built anew, once the write lock the
    // rebuild takes is let go.
    if (cleared) return rebuild_vector_index(holder, conn, stop);
    // 70 points go in as 32, 32 and 6. The lock is let go between slices, so the stop token and
    // the index pointer are read afresh each time.
    for (std::size_t first = 0; first < to_add.size(); first += kInsertSlice) {
      std::unique_lock lock(holder.index->mutex);
      // Slices already inserted stay in the graph, but the position map is not published for them.
      if (stop.stop_requested()) return 0;
      auto* index = dynamic_cast<HnswIndex*>(holder.index->value.get());
      if (index == nullptr) break;  // cleared by a lock of the session meanwhile
      const std::size_t last = std::min(to_add.size(), first + kInsertSlice);
      for (std::size_t i = first; i < last; ++i) {
        const EmbeddedChunk& c = *to_add[i];
        index->insert(c.embedding, index->append_entry({c.id, c.note_id, c.patient_id}));
      }
      index->tune();
    }
    std::unordered_map<std::size_t, std::int64_t> positions;
    {
      std::shared_lock lock(holder.index->mutex);
      auto* index = dynamic_cast<HnswIndex*>(holder.index->value.get());
      if (index == nullptr) return 0;
      positions = positions_of(*index);
      count = index->live();
    }
    publish_positions(holder, std::move(positions), stop);
  } catch (const std::exception& e) {
    return std::unexpected(error(VectorIndexError::Kind::Index, e.what()));
  }
  // If nothing was removed or added, or no live chunk is left, the meta row keeps its time and
  // flags.
  if (count > 0 && (!gone.empty() || !to_add.empty())) {
    if (auto marked = mark_indexed(conn); !marked) return std::unexpected(std::move(marked.error()));
  }
  return count;
}

std::expected<std::vector<VectorHit>, VectorIndexError> vector_index_search(const VectorIndex& holder,
                                                                            std::span<const float> query,
                                                                            std::size_t limit,
                                                                            std::optional<std::int64_t> patient_id) {
  // Held until the hits are copied out, because the entries belong to the graph that a writer may
  // replace.
  std::shared_lock lock(holder.index->mutex);
  const auto* index = dynamic_cast<const HnswIndex*>(holder.index->value.get());
  if (index == nullptr || limit == 0) return std::vector<VectorHit>{};
  // Asks for more than `limit`, as the patient filter runs after the graph search: a limit of 10
  // gives 50 candidates with a patient and 20 without. Fewer than `limit` hits can remain.
  const std::size_t candidates = limit * (patient_id ? 5 : 2);
  std::vector<VectorHit> hits;
  try {
    for (const auto& [distance, label] : index->nearest(query, candidates)) {
      const IndexedChunk& c = index->entries()[label];
      if (patient_id && c.patient_id != *patient_id) continue;
      // The distance is 1 minus the inner product, so smaller is nearer and equal unit vectors
      // give about 0.
      hits.push_back({c.chunk_id, c.note_id, c.patient_id, distance});
      if (hits.size() == limit) break;
    }
  } catch (const std::exception& e) {
    return std::unexpected(error(VectorIndexError::Kind::Index, e.what()));
  }
  return hits;
}

std::expected<void, VectorIndexError> write_meta_json(const fs::path& db_path, std::size_t count) {
  // The folder sits beside the database: for data/notes.db the file is
  // data/vector-index/meta.json.
  const fs::path dir = db_path.parent_path() / "vector-index";
  if (const std::error_code ec = util::create_private_directories(dir)) {
    return std::unexpected(error(VectorIndexError::Kind::Io, ec.message()));
  }
  nlohmann::ordered_json meta;
  meta["built_at"] = util::format_rfc3339_utc_offset(util::now());
  meta["count"] = count;
  meta["model_id"] = std::string(kEmbeddingModelName);
  // A true result means the write failed.
  if (util::write_private_file(dir / "meta.json", meta.dump(2))) {
    return std::unexpected(error(VectorIndexError::Kind::Io, "cannot write meta.json"));
  }
  log::debug(kVectorIndexTarget, "meta.json written", {{"count", count}});
  return {};
}

// Sets both flags together and leaves last_indexed_at alone. If row 1 is absent, the update
// changes nothing and still succeeds.
std::expected<void, VectorIndexError> set_vector_rebuild_flags(db::Connection& conn, bool required, bool in_progress) {
  auto r = conn.execute(
      "UPDATE vector_index_meta SET rebuild_required = ?1, rebuild_in_progress = ?2, schema_version = ?3 WHERE id = 1",
      {required ? 1 : 0, in_progress ? 1 : 0, 1});
  if (!r) return std::unexpected(error(VectorIndexError::Kind::Database, r.error().message));
  return {};
}

std::expected<bool, VectorIndexError> vector_rebuild_required(db::Connection& conn) {
  auto r = conn.query_optional("SELECT rebuild_required FROM vector_index_meta WHERE id = 1", {},
                               [](const db::Row& row) { return row.int64("rebuild_required"); });
  if (!r) return std::unexpected(error(VectorIndexError::Kind::Database, r.error().message));
  // A missing row counts as no rebuild required.
  return r->value_or(0) != 0;
}

}  // namespace tolvarin::ai
