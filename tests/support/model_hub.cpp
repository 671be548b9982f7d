/*
 * Starts a hub server for a folder and keeps an environment variable pointing at it until the
 * object goes.
 */
#include "support/model_hub.h"

#include <gtest/gtest.h>

namespace tolvarin::test {

std::filesystem::path tiny_model_dir() {
  const std::filesystem::path dir = TOLVARIN_TEST_MODEL_DIR;
  EXPECT_TRUE(std::filesystem::exists(dir / "onnx" / "model.onnx"))
      << "the tiny test model is missing: install python3-onnx (scripts/setup --tests) and build again";
  return dir;
}

ModelHub::ModelHub(std::filesystem::path folder) : server_(standins::make_model_hub(std::move(folder))) {
  EXPECT_TRUE(server_->start());
  env_ = std::make_unique<ScopedEnv>("TOLVARIN_MODEL_HUB_URL", server_->base_url());
}

ModelHub::~ModelHub() {
  // The scoped variable is dropped before the server stops, so that it does not name a stopped
  // server.
  env_.reset();
  server_->stop();
}

ai::ModelSource ModelHub::source() const {
  ai::ModelSource s;
  s.hub_url = server_->base_url();
  return s;
}

}  // namespace tolvarin::test
