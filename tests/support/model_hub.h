#pragma once
// The model hub stand-in serving the tiny test model (generated at build
// time), with the core pointed at it, and a fresh model cache.
#include <filesystem>
#include <memory>

#include "services/ai/model_store.h"
#include "standins/model_hub_standin.h"
#include "support/temp_dir.h"

namespace tolvarin::test {

// The folder of the generated tiny model (onnx/model.onnx, vocab.txt).
std::filesystem::path tiny_model_dir();

class ModelHub {
 public:
  // Serves `folder` (the tiny model by default) and points
  // TOLVARIN_MODEL_HUB_URL at it for the life of the object.
  explicit ModelHub(std::filesystem::path folder = tiny_model_dir());
  ~ModelHub();

  standins::StandinServer& server() { return *server_; }
  // The model source on this hub.
  ai::ModelSource source() const;
  // A model cache folder of its own.
  const std::filesystem::path& cache() const { return cache_.path(); }

 private:
  std::unique_ptr<standins::StandinServer> server_;
  TempDir cache_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace tolvarin::test
