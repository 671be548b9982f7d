/*
 * Runs a text embedding model through ONNX Runtime and turns its output into one vector per text,
 * scaled to unit length. load opens the session and records which inputs the model takes and the
 * shape of its output; run and embed depend on those records. pad_batch lays token ids out as a
 * rectangle, run gives the raw floats, and embed hands them to pool_and_normalize. Sessions share
 * one runtime environment for the whole process, made by the first load. Exceptions thrown inside
 * load and run come back as error strings.
 */
#include "services/ai/onnx_model.h"

#include <onnxruntime_cxx_api.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "util/log.h"

namespace tolvarin::ai {
namespace {

constexpr std::string_view kOnnxModelTarget = "embedding";

// ONNX Runtime's own messages go to our log (never to standard error). They
// name graph nodes and files, never a text that was embedded.
void ort_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char*, const char* message) {
  const log::Level level = severity >= ORT_LOGGING_LEVEL_ERROR ? log::Level::Error : log::Level::Warn;
  log::emit(level, "onnxruntime", message ? message : "", {{"category", log::display(category ? category : "")}});
}

// The library carries its vendor's telemetry, on by default: it looks up the
// vendor's collector and writes a device id and an event store under the
// user's cache and temporary folders. Nothing leaves this program without the
// user's consent, and nothing is written outside its own folders, so it is
// switched off for good, both ways the library offers: the environment
// switch, which the library reads when its environment is created (before
// that it has done nothing), whatever value the user's environment gave it,
// and the call on the environment once it exists.
Ort::Env create_environment() {
  const char* off = std::getenv("ORT_DISABLE_TELEMETRY");
  if (off == nullptr || std::string_view(off) != "1") ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tolvarin", ort_log, nullptr);
  env.DisableTelemetryEvents();
  return env;
}

// The static is built on first use, once even if threads race, and outlives the call because
// sessions need their environment for as long as they exist.
Ort::Env& environment() {
  static Ort::Env env = create_environment();
  return env;
}

std::string text_of(const Ort::Exception& e) { return e.what(); }

}  // namespace

// Filled in by load and only read afterwards. The session starts empty, so a model is usable only
// once load has returned it.
struct OnnxModel::Impl {
  Ort::Session session{nullptr};
  std::vector<std::string> input_names;  // in the order given to Run
  bool has_token_types = false;
  std::string output_name;
  // 3 for one vector per token (batch, sequence, hidden), 2 for one vector per text (batch,
  // hidden); embed chooses its route by this.
  std::size_t output_rank = 3;
};

OnnxModel::OnnxModel() : impl_(std::make_unique<Impl>()) {}
OnnxModel::~OnnxModel() = default;

// Pads each row on the right to the longest one. With pad_id 0, the rows {5, 7, 9} and {5, 9} give
// sequence 3, ids 5 7 9 5 9 0 and mask 1 1 1 1 1 0. Token types are all 0, as each text is a
// single segment. No encodings give a batch of 0 with empty buffers.
ModelBatch pad_batch(const std::vector<std::vector<std::int64_t>>& encodings, std::int64_t pad_id) {
  ModelBatch b;
  b.batch = static_cast<std::int64_t>(encodings.size());
  std::size_t longest = 0;
  for (const auto& e : encodings) longest = std::max(longest, e.size());
  b.sequence = static_cast<std::int64_t>(longest);
  const std::size_t cells = encodings.size() * longest;
  b.input_ids.assign(cells, pad_id);
  b.attention_mask.assign(cells, 0);
  b.token_type_ids.assign(cells, 0);
  for (std::size_t row = 0; row < encodings.size(); ++row) {
    std::copy(encodings[row].begin(), encodings[row].end(),
              b.input_ids.begin() + static_cast<std::ptrdiff_t>(row * longest));
    std::fill_n(b.attention_mask.begin() + static_cast<std::ptrdiff_t>(row * longest), encodings[row].size(), 1);
  }
  return b;
}

// Averages the vectors of the unmasked tokens and divides by the Euclidean length. Tokens (2, 4)
// and (4, 4) average to (3, 4), whose length is 5, giving (0.6, 0.8). states must hold batch *
// sequence * hidden floats, row after row; nothing here checks that.
std::vector<std::vector<float>> pool_and_normalize(const float* states, const ModelBatch& batch, std::size_t hidden) {
  const auto rows = static_cast<std::size_t>(batch.batch);
  const auto seq = static_cast<std::size_t>(batch.sequence);
  std::vector<std::vector<float>> out(rows, std::vector<float>(hidden, 0.0f));
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<float>& v = out[r];
    float counted = 0;
    for (std::size_t t = 0; t < seq; ++t) {
      // Padding must not enter the mean, or a text's vector would depend on the longest text that
      // shares its batch.
      if (batch.attention_mask[r * seq + t] == 0) continue;
      const float* token = states + (r * seq + t) * hidden;
      for (std::size_t h = 0; h < hidden; ++h) v[h] += token[h];
      counted += 1;
    }
    // A row without a counted token would divide by zero; with this floor and the small term added
    // to the norm it stays a zero vector instead of turning into NaN.
    const float divisor = std::max(counted, 1e-9f);
    float norm = 0;
    for (float& x : v) {
      x /= divisor;
      norm += x * x;
    }
    norm = std::sqrt(norm) + 1e-12f;
    for (float& x : v) x /= norm;
  }
  return out;
}

std::expected<std::unique_ptr<OnnxModel>, std::string> OnnxModel::load(const std::filesystem::path& file, int threads) {
  try {
    Ort::SessionOptions options;
    // At least 1, because ONNX Runtime takes 0 as leave to choose the number of threads itself.
    options.SetIntraOpNumThreads(std::max(1, threads));
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Idle worker threads sleep instead of spinning, so no processor time is burnt between calls.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    std::unique_ptr<OnnxModel> model(new OnnxModel());
    model->impl_->session = Ort::Session(environment(), file.c_str(), options);
    Ort::Session& session = model->impl_->session;
    Ort::AllocatorWithDefaultOptions allocator;

    bool ids = false;
    bool mask = false;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      std::string name = session.GetInputNameAllocated(i, allocator).get();
      if (name == "input_ids") ids = true;
      if (name == "attention_mask") mask = true;
      if (name == "token_type_ids") model->impl_->has_token_types = true;
    }
    if (!ids || !mask) return std::unexpected(std::string("model has no input_ids or attention_mask input"));
    // run pushes its tensors in this same order, and names and tensors are paired by position, so
    // the two places must change together.
    model->impl_->input_names = {"input_ids", "attention_mask"};
    if (model->impl_->has_token_types) model->impl_->input_names.emplace_back("token_type_ids");

    // The token states: "last_hidden_state" when the model names it, else its
    // first output.
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
      if (std::string(session.GetOutputNameAllocated(i, allocator).get()) == "last_hidden_state") chosen = i;
    }
    model->impl_->output_name = session.GetOutputNameAllocated(chosen, allocator).get();
    auto shape = session.GetOutputTypeInfo(chosen).GetTensorTypeAndShapeInfo().GetShape();
    model->impl_->output_rank = shape.size();
    // A dimension the model leaves open is reported as -1. A shape of (-1, -1, 384) is accepted
    // with a hidden size of 384; (-1, -1, -1) is refused because the vector length would be
    // unknown.
    if (shape.empty() || shape.back() <= 0 || (shape.size() != 3 && shape.size() != 2)) {
      return std::unexpected(std::string("model output has no fixed hidden size"));
    }
    model->hidden_ = static_cast<std::size_t>(shape.back());
    return model;
  } catch (const Ort::Exception& e) {
    return std::unexpected(text_of(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Gives the model's output as one flat array, without checking its size; embed does that for
// output per token. An empty batch returns before the session is touched.
std::expected<std::vector<float>, std::string> OnnxModel::run(const ModelBatch& batch) const {
  if (batch.batch == 0) return std::vector<float>{};
  try {
    const std::array<std::int64_t, 2> shape{batch.batch, batch.sequence};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    auto tensor = [&](const std::vector<std::int64_t>& data) {
      // The tensor refers to the batch's own buffer without copying it, so the batch must live
      // until Run returns. The const_cast is there because the interface takes a mutable pointer
      // even for inputs.
      return Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(data.data()), data.size(),
                                                    shape.data(), shape.size());
    };
    std::vector<Ort::Value> inputs;
    inputs.push_back(tensor(batch.input_ids));
    inputs.push_back(tensor(batch.attention_mask));
    if (impl_->has_token_types) inputs.push_back(tensor(batch.token_type_ids));
    std::vector<const char*> names;
    for (const auto& n : impl_->input_names) names.push_back(n.c_str());
    const char* output = impl_->output_name.c_str();
    auto outputs = impl_->session.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output, 1);
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    const float* data = outputs[0].GetTensorData<float>();
    // Copied out because the output tensor owns this memory and is released on return.
    return std::vector<float>(data, data + info.GetElementCount());
  } catch (const Ort::Exception& e) {
    return std::unexpected(text_of(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<std::vector<float>>, std::string> OnnxModel::embed(const ModelBatch& batch) const {
  auto states = run(batch);
  if (!states) return std::unexpected(std::move(states.error()));
  if (batch.batch == 0) return std::vector<std::vector<float>>{};
  if (impl_->output_rank == 2) {
    // Already one vector per text: only the normalisation is left.
    ModelBatch one_token = batch;
    // Each text is treated as a sequence of one counted token, so the mean leaves the vector as it
    // is. The copy is changed because the original sequence and mask describe tokens that this
    // output no longer has.
    one_token.sequence = 1;
    one_token.attention_mask.assign(static_cast<std::size_t>(batch.batch), 1);
    return pool_and_normalize(states->data(), one_token, hidden_);
  }
  // Pooling indexes the array without bounds checks, so the count is verified first: 2 texts of 3
  // tokens with a hidden size of 384 need 2304 floats.
  const std::size_t expected_size = static_cast<std::size_t>(batch.batch * batch.sequence) * hidden_;
  if (states->size() != expected_size) return std::unexpected(std::string("model output has an unexpected shape"));
  return pool_and_normalize(states->data(), batch, hidden_);
}

}  // namespace tolvarin::ai
