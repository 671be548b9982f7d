// The embedding columns of note_chunk: the blob form, the pending rows of
// live notes (oldest first, 512 at a time), and the embeddings that must go.
#include "services/ai/embedding_store.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "notes_fixture.h"
#include "services/ai/embedding_provider.h"

using namespace tolvarin;

namespace {

struct EmbeddingStore : test::NotesFixture {
  std::int64_t p = 0;
  void SetUp() override { p = patient("Louise", "DURAND"); }
  db::PooledConnection conn() { return db.connection(); }
};

}  // namespace

TEST(EmbeddingBlob, LittleEndianFloatsAndTrailingBytesIgnored) {
  std::vector<float> v(384);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * -0.37f + 1e-7f;
  const auto blob = ai::encode_embedding(v);
  ASSERT_EQ(blob.size(), 1536u);
  EXPECT_EQ(ai::decode_embedding(blob), v);  // bit for bit
  const std::vector<std::uint8_t> one{0x00, 0x00, 0x80, 0x3f};
  EXPECT_EQ(ai::encode_embedding(std::vector<float>{1.0f}), one);
  const std::vector<std::uint8_t> seven{0x00, 0x00, 0x80, 0x3f, 1, 2, 3};
  EXPECT_EQ(ai::decode_embedding(seven), std::vector<float>{1.0f});
  EXPECT_TRUE(ai::decode_embedding(std::vector<std::uint8_t>{}).empty());
}

TEST_F(EmbeddingStore, PendingChunksComeOldestFirstFiveHundredTwelveAtATime) {
  // 600 pending chunks: an older note of 100, then a newer one of 500.
  const auto older = note(p, text_of_chunks(100));
  const auto newer = note(p, text_of_chunks(500));
  auto c = conn();
  auto first = ai::load_pending_chunks(*c);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 512u);
  EXPECT_EQ(first->front().id, chunks_of(older).front());
  EXPECT_EQ(first->back().id, chunks_of(newer).at(411));
  EXPECT_EQ(*ai::count_pending_chunks(*c), 600);
  for (const auto& chunk : *first) ASSERT_TRUE(ai::store_embedding(*c, chunk.id, std::vector<float>{1, 0}, "fp"));
  auto rest = ai::load_pending_chunks(*c);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 88u);
  EXPECT_EQ(rest->front().id, chunks_of(newer).at(412));
  // An embedded row is never pending and a pending one never embedded.
  auto embedded = ai::load_embedded_chunks(*c);
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->size(), 512u);
}

TEST_F(EmbeddingStore, StoredVectorRecordsItsModelDimensionAndNorm) {
  const auto n = note(p, "un texte");
  const auto chunk = chunks_of(n).at(0);
  auto c = conn();
  ASSERT_TRUE(ai::store_embedding(*c, chunk, std::vector<float>{3, 4}, "0123456789a"));
  EXPECT_EQ(value<std::string>("SELECT embedding_model || '|' || embedding_model_version || '|' || embedding_dim || "
                               "'|' || embedding_norm || '|' || length(embedding) FROM note_chunk"),
            "AllMiniLML6V2|0123456789a|384|5.0|8");
  // A chunk that is gone is no error.
  EXPECT_TRUE(ai::store_embedding(*c, chunk + 1000, std::vector<float>{1}, "x"));
}

TEST_F(EmbeddingStore, DeletedNotesAndPatientsAreNeitherPendingNorIndexedAndLoseTheirVectors) {
  const auto q = patient("Marc", "PETIT");
  const auto kept = note(p, "gardée");
  const auto of_deleted_patient = note(q, "patient supprimé");
  const auto of_deleted_note = note(p, "note supprimée");
  auto c = conn();
  for (auto n : {kept, of_deleted_patient, of_deleted_note}) {
    ASSERT_TRUE(ai::store_embedding(*c, chunks_of(n).at(0), std::vector<float>{1, 0}, "fp-1"));
  }
  delete_patient(q);
  sql("UPDATE session_note SET deleted_at = ?1 WHERE id = ?2", {test::kNowText, of_deleted_note});
  EXPECT_EQ(*ai::load_embedded_chunk_ids(*c), std::vector<std::int64_t>{chunks_of(kept).at(0)});

  // Deleted records lose their vectors; the live one keeps its own.
  auto cleared = ai::clear_outdated_embeddings(*c, "fp-1");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 2);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_chunk WHERE embedding IS NOT NULL"), 1);
  // … and are not pending either: nothing re-embeds them.
  EXPECT_EQ(*ai::count_pending_chunks(*c), 0);

  // Another model: the remaining vector is outdated too.
  EXPECT_EQ(*ai::clear_outdated_embeddings(*c, "fp-2"), 1);
  EXPECT_EQ(*ai::count_pending_chunks(*c), 1);
}
