#pragma once
// A provider for worker tests: each text's vector is a unit vector picked by
// a hash of the text (the same text, the same vector), failures on demand.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/ai/session_workers.h"

namespace tolvarin::test {

class FakeProvider final : public ai::EmbeddingProvider {
 public:
  explicit FakeProvider(std::string fingerprint = "fake-model1") : fingerprint_(std::move(fingerprint)) {}

  std::expected<std::vector<std::vector<float>>, ai::AiError> embed_batch(
      const std::vector<std::string>& texts) override {
    ++batches;
    if (failures_left > 0) {
      --failures_left;
      return std::unexpected(ai::AiError::embedding("boom"));
    }
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vector_of(t));
    embedded += static_cast<int>(texts.size());
    if (after_batch) after_batch();
    return out;
  }
  std::expected<std::vector<float>, ai::AiError> embed_query(std::string_view text) override {
    return vector_of(std::string(text));
  }
  std::string fingerprint() const override { return fingerprint_; }

  static std::vector<float> vector_of(const std::string& text) {
    std::vector<float> v(16, 0.0f);
    v[std::hash<std::string>{}(text) % v.size()] = 1.0f;
    return v;
  }

  // Called on the worker's thread once a batch is computed, before its
  // vectors are handed back.
  std::function<void()> after_batch;
  std::atomic<int> failures_left{0};
  std::atomic<int> batches{0};
  std::atomic<int> embedded{0};

 private:
  std::string fingerprint_;
};

}  // namespace tolvarin::test
