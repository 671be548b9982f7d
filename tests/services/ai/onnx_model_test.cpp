// The inference runtime itself, on the tiny test model.
#include "services/ai/onnx_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/model_hub.h"
#include "support/temp_dir.h"

using namespace tolvarin;

// The runtime's vendor telemetry, on by default, wrote a device id and an
// event store under the cache and temporary folders when the runtime started
// (and looked up its collector some seconds later): it stays off, whatever
// the environment says.
TEST(InferenceRuntime, KeepsItsVendorsTelemetryOffAndWritesNothingOfItsOwn) {
  test::TempDir folders;
  test::ScopedEnv home("HOME", folders.path().string());
  test::ScopedEnv cache("XDG_CACHE_HOME", (folders / ".cache").string());
  test::ScopedEnv tmp("TMPDIR", folders.path().string());
  test::ScopedEnv switched_on("ORT_DISABLE_TELEMETRY", "0");

  auto model = ai::OnnxModel::load(test::tiny_model_dir() / "onnx" / "model.onnx", 1);
  ASSERT_TRUE(model) << model.error();
  auto vectors = (*model)->embed(ai::pad_batch({{2, 7, 3}}, 0));
  ASSERT_TRUE(vectors) << vectors.error();

  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
  EXPECT_TRUE(std::filesystem::is_empty(folders.path()));
}
