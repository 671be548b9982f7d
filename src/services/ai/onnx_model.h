#pragma once
// The sentence-embedding model on ONNX Runtime (CPU): a BERT-shaped graph
// taking input_ids, attention_mask (and token_type_ids when it has that
// input) [batch, sequence] and giving the token states [batch, sequence,
// hidden]. The embedding of a text is the mean of its token states under the
// attention mask, divided by its Euclidean norm plus 1e-12.
//
// One loaded model serves any number of threads at once: ONNX Runtime's
// session runs concurrent calls, so a search query never waits for a batch of
// the embedding worker to finish.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvarin::ai {

// The padded tensors of one batch (row-major, batch × sequence).
struct ModelBatch {
  std::int64_t batch = 0;
  std::int64_t sequence = 0;
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> token_type_ids;
};

// Pads the encodings to the longest of them with `pad_id` (mask 0).
[[nodiscard]] ModelBatch pad_batch(const std::vector<std::vector<std::int64_t>>& encodings, std::int64_t pad_id);

// Mean pooling under the mask, then division by the norm plus 1e-12: one
// vector of `hidden` components per row of the batch.
[[nodiscard]] std::vector<std::vector<float>> pool_and_normalize(const float* states, const ModelBatch& batch,
                                                                 std::size_t hidden);

class OnnxModel {
 public:
  // Opens the model file with `threads` threads for the work inside one call
  // (no spinning between calls, so an idle model costs no processor time).
  // The error is ONNX Runtime's text.
  [[nodiscard]] static std::expected<std::unique_ptr<OnnxModel>, std::string> load(const std::filesystem::path& file,
                                                                                   int threads);
  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

  // The pooled, normalised vectors of one padded batch.
  [[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> embed(const ModelBatch& batch) const;

  // The raw token states of one padded batch, flattened (benchmarks compare
  // the provider with this bare call).
  [[nodiscard]] std::expected<std::vector<float>, std::string> run(const ModelBatch& batch) const;

  std::size_t hidden_size() const { return hidden_; }

 private:
  OnnxModel();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t hidden_ = 0;
};

}  // namespace tolvarin::ai
