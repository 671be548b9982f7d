#include "services/ai/vector_index.h"

#include <mutex>
#include <utility>

namespace tolvarin::ai {

void VectorIndex::clear() const {
  std::shared_ptr<NearestNeighbourIndex> dropped;
  {
    std::unique_lock lock(index->mutex);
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

}  // namespace tolvarin::ai
