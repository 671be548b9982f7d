// The in-memory vector index: built from the live embeddings, searched
// nearest first, kept in step with stored and vanished chunks, cleared at
// lock; its meta file says nothing about any note.
#include "services/ai/vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "notes_fixture.h"
#include "services/ai/embedding_store.h"

using namespace tolvarin;

namespace {

std::vector<float> unit(std::size_t dim, std::size_t axis, float other = 0) {
  std::vector<float> v(dim, other);
  v[axis] = 1;
  return v;
}

struct VectorIndexTest : test::NotesFixture {
  ai::VectorIndex holder = ai::new_vector_index();
  std::int64_t p = 0;
  void SetUp() override { p = patient("Louise", "DURAND"); }

  // A one-chunk note whose chunk is embedded as `v`; returns the chunk id.
  std::int64_t embedded(std::int64_t patient_id, const std::vector<float>& v) {
    const auto chunk = chunks_of(note(patient_id, "texte"))[0];
    auto c = db.connection();
    EXPECT_TRUE(ai::store_embedding(*c, chunk, v, "fp"));
    return chunk;
  }
  std::vector<std::int64_t> nearest(const std::vector<float>& q, std::size_t limit,
                                    std::optional<std::int64_t> patient = std::nullopt) {
    auto hits = ai::vector_index_search(holder, q, limit, patient);
    EXPECT_TRUE(hits);
    std::vector<std::int64_t> ids;
    for (const auto& h : hits.value_or(std::vector<ai::VectorHit>{})) ids.push_back(h.chunk_id);
    return ids;
  }
};

}  // namespace

TEST_F(VectorIndexTest, WithoutEmbeddingsThereIsNoIndexAndSearchesFindNothing) {
  EXPECT_TRUE(nearest(unit(4, 0), 10).empty());
  auto c = db.connection();
  const auto meta_before =
      value<std::string>("SELECT rebuild_required || '|' || COALESCE(last_indexed_at, '-') FROM vector_index_meta");
  EXPECT_EQ(*ai::rebuild_vector_index(holder, *c), 0u);
  EXPECT_FALSE(holder.has_index());
  EXPECT_EQ(
      value<std::string>("SELECT rebuild_required || '|' || COALESCE(last_indexed_at, '-') FROM vector_index_meta"),
      meta_before);
}

TEST_F(VectorIndexTest, NearestFirstWithDistancesOfTheInnerProduct) {
  const auto a = embedded(p, unit(4, 0));
  const auto b = embedded(p, unit(4, 1));
  const auto q = patient("Marc", "PETIT");
  const auto c_chunk = embedded(q, {0.8f, 0.6f, 0, 0});
  auto c = db.connection();
  ASSERT_EQ(*ai::rebuild_vector_index(holder, *c), 3u);
  EXPECT_EQ(holder.chunk_count(), 3u);
  auto hits = ai::vector_index_search(holder, unit(4, 0), 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].chunk_id, a);
  EXPECT_NEAR((*hits)[0].distance, 0.0f, 1e-6f);
  EXPECT_EQ((*hits)[1].chunk_id, c_chunk);
  EXPECT_NEAR((*hits)[1].distance, 0.2f, 1e-6f);
  EXPECT_EQ((*hits)[1].patient_id, q);
  EXPECT_EQ((*hits)[2].chunk_id, b);
  EXPECT_NEAR((*hits)[2].distance, 1.0f, 1e-6f);
  EXPECT_TRUE(nearest(unit(4, 0), 0).empty());
  EXPECT_EQ(nearest(unit(4, 0), 10, q), std::vector<std::int64_t>{c_chunk});
  // A query of another length is compared over the common length.
  EXPECT_EQ(nearest({0, 1}, 1), std::vector<std::int64_t>{b});
  EXPECT_EQ(nearest({0, 0, 0, 0, 0, 0, 1, 0}, 3).size(), 3u);
  EXPECT_EQ(value<std::int64_t>("SELECT rebuild_required + rebuild_in_progress FROM vector_index_meta"), 0);
  EXPECT_FALSE(value<std::string>("SELECT COALESCE(last_indexed_at, '') FROM vector_index_meta").empty());

  holder.clear();
  EXPECT_TRUE(nearest(unit(4, 0), 10).empty());
  EXPECT_EQ(holder.chunk_count(), 0u);
}

TEST_F(VectorIndexTest, UpdatesAddNewVectorsAndDropChunksThatAreGoneOrDeleted) {
  std::vector<std::int64_t> chunks;
  for (std::size_t i = 0; i < 8; ++i) chunks.push_back(embedded(p, unit(8, i)));
  auto c = db.connection();
  ASSERT_EQ(*ai::rebuild_vector_index(holder, *c), 8u);

  // A new chunk stored by the worker is added from the vector in hand.
  const auto q = patient("Marc", "PETIT");
  const auto fresh = embedded(q, unit(8, 3, 0.01f));
  auto loaded = ai::load_embedded_chunks(*c, std::vector<std::int64_t>{fresh});
  ASSERT_EQ(*ai::update_vector_index(holder, *c, *loaded), 9u);
  EXPECT_EQ(nearest(unit(8, 3, 0.01f), 1), std::vector<std::int64_t>{fresh});

  // The patient is deleted, a session goes with its note: both leave the index.
  delete_patient(q);
  const auto gone_note = value<std::int64_t>("SELECT note_id FROM note_chunk WHERE id = ?1", {chunks[5]});
  delete_session_of(gone_note);
  ASSERT_EQ(*ai::update_vector_index(holder, *c, {}), 7u);
  EXPECT_EQ(nearest(unit(8, 3, 0.01f), 1), std::vector<std::int64_t>{chunks[3]});
  for (auto id : nearest(unit(8, 5), 8)) {
    EXPECT_NE(id, chunks[5]);
    EXPECT_NE(id, fresh);
  }
  EXPECT_EQ(holder.chunk_count(), 7u);
}

TEST_F(VectorIndexTest, MetaFileHoldsTheCountAndModelOnly) {
  test::TempDir dir;
  ASSERT_TRUE(ai::write_meta_json(dir / "quenterra.db3", 0));
  const auto meta = nlohmann::json::parse(test::read_file(dir / "vector-index" / "meta.json"));
  EXPECT_EQ(meta["count"], 0);
  EXPECT_EQ(meta["model_id"], "AllMiniLML6V2");
  EXPECT_TRUE(meta["built_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(meta.size(), 3u);
}

namespace {

struct RecallCase {
  const char* name;
  std::size_t points;
  std::size_t topics;  // 0: uniform on the sphere; else points spread around that many directions
  double at_least;
};

// A seeded unit vector of 384 components, around `centre` when given.
std::vector<float> random_unit(std::mt19937& rng, const std::vector<float>* centre, float spread) {
  std::normal_distribution<float> normal;
  std::vector<float> v(384);
  float norm = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = (centre ? (*centre)[i] : 0.0f) + spread * normal(rng);
    norm += v[i] * v[i];
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

}  // namespace

// Recall@10 of the graph against brute force: sentence embeddings gather
// around topics; vectors spread evenly over the sphere are the graph's worst
// case, where a candidate list that does not grow with the graph misses the
// nearest (under 0.9 of them at 6,000 points, a third at 50,000).
TEST(VectorIndexRecall, TenNearestAsBruteForceFindsThem) {
  for (const RecallCase& c : {RecallCase{"clustered", 3000, 60, 0.95}, RecallCase{"uniform", 1000, 0, 0.95},
                              RecallCase{"uniform", 6000, 0, 0.95}}) {
    std::mt19937 rng(11);
    std::vector<std::vector<float>> centres;
    for (std::size_t i = 0; i < c.topics; ++i) centres.push_back(random_unit(rng, nullptr, 1.0f));
    auto draw = [&] {
      if (centres.empty()) return random_unit(rng, nullptr, 1.0f);
      return random_unit(rng, &centres[rng() % centres.size()], 0.06f);
    };
    std::vector<ai::EmbeddedChunk> chunks;
    for (std::size_t i = 0; i < c.points; ++i) chunks.push_back({static_cast<std::int64_t>(i + 1), 1, 1, draw()});
    const ai::VectorIndex holder = ai::new_vector_index();
    ASSERT_TRUE(ai::build_vector_index(holder, chunks));

    std::size_t found = 0;
    const std::size_t queries = 100;
    for (std::size_t q = 0; q < queries; ++q) {
      const std::vector<float> query = draw();
      std::vector<std::pair<float, std::int64_t>> exact;
      for (const auto& chunk : chunks) {
        float dot = 0;
        for (std::size_t d = 0; d < query.size(); ++d) dot += query[d] * chunk.embedding[d];
        exact.emplace_back(1 - dot, chunk.id);
      }
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
      auto hits = ai::vector_index_search(holder, query, 10);
      ASSERT_TRUE(hits);
      ASSERT_EQ(hits->size(), 10u);
      for (std::size_t k = 0; k < 10; ++k) {
        found += std::any_of(hits->begin(), hits->end(),
                             [&](const ai::VectorHit& h) { return h.chunk_id == exact[k].second; });
      }
    }
    EXPECT_GE(static_cast<double>(found) / (queries * 10.0), c.at_least) << c.name;
  }
}
