#pragma once
// The in-memory vector index holder of the state: two shared parts, a lock
// around the (optional) nearest-neighbour index and a lock around the map from
// index positions to note-chunk ids. Search reads both; a rebuild swaps a new
// index in; locking the session clears both.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace tolvarin::ai {

// The nearest-neighbour index itself (built by the note-search area).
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

}  // namespace tolvarin::ai
