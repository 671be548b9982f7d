#pragma once
// The local embedding provider: the sentence-embedding model (all-MiniLM-L6-v2
// in ONNX form, 384 components, inputs cut at 512 tokens) run in this process
// on ONNX Runtime, its files fetched once into the model cache.
//
// The model is loaded at most once per process and then shared by every
// worker and search of every unlock; a failed load leaves nothing behind and
// the next call tries again.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "services/ai/ai_error.h"
#include "services/ai/model_store.h"
#include "services/ai/session_workers.h"

namespace tolvarin::ai {

inline constexpr std::string_view kEmbeddingModelName = "AllMiniLML6V2";
inline constexpr std::size_t kEmbeddingDimension = 384;
inline constexpr std::size_t kMaxInputTokens = 512;
// Texts per call of the model inside one embed_batch.
inline constexpr std::size_t kModelBatchSize = 32;

class OnnxModel;
class WordPieceTokenizer;

class LocalEmbeddingProvider final : public EmbeddingProvider {
 public:
  // Loads the model and vocabulary from checked files (no download).
  [[nodiscard]] static std::expected<std::shared_ptr<LocalEmbeddingProvider>, AiError> load(const ModelFiles& files);
  ~LocalEmbeddingProvider() override;

  [[nodiscard]] std::expected<std::vector<std::vector<float>>, AiError> embed_batch(
      const std::vector<std::string>& texts) override;
  [[nodiscard]] std::expected<std::vector<float>, AiError> embed_query(std::string_view text) override;
  std::string fingerprint() const override { return fingerprint_; }

  // The token ids of one text as the model receives them.
  [[nodiscard]] std::vector<std::int64_t> encode(std::string_view text) const;
  const OnnxModel& model() const { return *model_; }
  std::int64_t pad_id() const;

 private:
  LocalEmbeddingProvider() = default;
  std::unique_ptr<OnnxModel> model_;
  std::unique_ptr<WordPieceTokenizer> tokenizer_;
  std::string fingerprint_;
};

// The process-wide provider: the first successful call fetches (when needed)
// and loads the model; later calls return the same provider whatever their
// directory. Concurrent first calls share one load.
[[nodiscard]] std::expected<std::shared_ptr<EmbeddingProvider>, AiError> get_or_init_local_provider(
    const std::filesystem::path& cache_dir, const ModelSource& source = default_model_source(),
    std::stop_token stop = {});

// Tests only: forgets the loaded provider, so the next call loads again.
void reset_local_provider_for_tests();

// Threads of one model computation: half the processors (at least one), so
// that indexing leaves the other half to the interface's commands.
[[nodiscard]] int model_threads();

}  // namespace tolvarin::ai
