// The local embedding provider on the tiny test model: unit vectors of 384
// components in the order of the texts, inputs cut at 512 tokens, one load
// per process, and a load failure reported as a model initialisation error.
#include "services/ai/embedding_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "services/ai/onnx_model.h"
#include "support/model_hub.h"

using namespace tolvarin;

namespace {

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

struct Provider : ::testing::Test {
  test::ModelHub hub;
  Provider() { ai::reset_local_provider_for_tests(); }
  ~Provider() override { ai::reset_local_provider_for_tests(); }

  std::shared_ptr<ai::EmbeddingProvider> load() {
    auto p = ai::get_or_init_local_provider(hub.cache(), hub.source());
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p ? *p : nullptr;
  }
};

}  // namespace

TEST_F(Provider, EmbedsTextsAsUnitVectorsInTheirOrder) {
  auto provider = load();
  ASSERT_TRUE(provider);
  auto empty = provider->embed_batch({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto vectors = provider->embed_batch({"Une forte angoisse", "Un cauchemar la nuit", "Une forte anxiété"});
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 3u);
  for (const auto& v : *vectors) {
    ASSERT_EQ(v.size(), 384u);
    EXPECT_NEAR(std::sqrt(dot(v, v)), 1.0f, 1e-4f);
  }
  // Words of one meaning share a vector in the tiny model: the first and the
  // third texts are near, the second is not.
  EXPECT_GT(dot((*vectors)[0], (*vectors)[2]), 0.95f);
  EXPECT_LT(dot((*vectors)[0], (*vectors)[1]), 0.5f);

  // A query is embedded as the same text in a batch would be.
  auto query = provider->embed_query("Une forte anxiété");
  ASSERT_TRUE(query);
  EXPECT_NEAR(dot(*query, (*vectors)[2]), 1.0f, 1e-4f);
  // The batch is cut into several model calls without changing a vector.
  std::vector<std::string> many(ai::kModelBatchSize + 3, "Un cauchemar la nuit");
  many.back() = "Une forte angoisse";
  auto batch = provider->embed_batch(many);
  ASSERT_TRUE(batch);
  EXPECT_NEAR(dot(batch->back(), (*vectors)[0]), 1.0f, 1e-4f);
  EXPECT_NEAR(dot(batch->front(), (*vectors)[1]), 1.0f, 1e-4f);
}

TEST_F(Provider, ALongTextIsEmbeddedFromItsFirst512Tokens) {
  auto provider = std::dynamic_pointer_cast<ai::LocalEmbeddingProvider>(load());
  ASSERT_TRUE(provider);
  std::string head;
  for (int i = 0; i < 600; ++i) head += "angoisse ";
  EXPECT_EQ(provider->encode(head).size(), 512u);
  // What follows the first 510 words changes nothing.
  auto a = provider->embed_query(head);
  auto b = provider->embed_query(head + " cauchemar cauchemar cauchemar");
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(dot(*a, *b), 1.0f, 1e-5f);
}

TEST_F(Provider, TheModelIsLoadedOncePerProcess) {
  auto first = load();
  const auto requests = hub.server().request_count();
  test::TempDir other;
  auto second = ai::get_or_init_local_provider(other.path(), hub.source());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first.get());
  EXPECT_EQ(hub.server().request_count(), requests);

  // Concurrent queries run on the one model without waiting for each other's
  // results to mix.
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto v = first->embed_query(t % 2 ? "angoisse" : "cauchemar");
      auto w = first->embed_query(t % 2 ? "anxiété" : "rêve");
      if (v && w && dot(*v, *w) > 0.95f) ++good;
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 4);
}

TEST_F(Provider, AFailedLoadIsAModelInitialisationErrorAndTheNextCallTriesAgain) {
  hub.server().script({{.status = 503}});
  auto failed = ai::get_or_init_local_provider(hub.cache(), hub.source());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ai::AiError::Kind::ModelInit);
  EXPECT_TRUE(failed.error().display().starts_with("model initialization failed: ")) << failed.error().display();
  EXPECT_TRUE(load());
}

TEST_F(Provider, AFileThatIsNotAModelFailsTheLoad) {
  test::TempDir folder;
  std::filesystem::create_directories(folder / "onnx");
  test::write_file(folder / "onnx" / "model.onnx", "not a model");
  std::filesystem::copy_file(test::tiny_model_dir() / "vocab.txt", folder / "vocab.txt");
  test::ModelHub broken(folder.path());
  auto failed = ai::get_or_init_local_provider(broken.cache(), broken.source());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ai::AiError::Kind::ModelInit);
}
