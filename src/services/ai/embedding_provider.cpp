/*
 * Turns text into embedding vectors inside this process and keeps one loaded provider for all
 * callers. Loading goes from a vocabulary file to a tokenizer, then to the ONNX model, and a
 * provider is handed out only once both are in place and the vector width matches. Texts are
 * tokenized, padded into a batch and run through the model, whether they come in bulk or as a
 * single query. The shared provider sits in a mutex-guarded cell that is filled on the first
 * success, so a failed attempt leaves the cell empty.
 */
#include "services/ai/embedding_provider.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "services/ai/onnx_model.h"
#include "services/ai/wordpiece_tokenizer.h"
#include "util/log.h"
#include "util/regular_file.h"

namespace tolvarin::ai {
namespace {

constexpr std::string_view kEmbeddingProviderTarget = "embedding";
// One token a line: the model's 30 522 make about 230 KB.
constexpr std::uint64_t kMaxVocabularyBytes = std::uint64_t{64} << 20;

// Uses the steady clock, so a change of the system time cannot distort a logged duration.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

struct Cell {
  std::mutex mutex;  // held for the whole of a load: concurrent first calls share it
  std::shared_ptr<EmbeddingProvider> provider;
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive at once.
Cell& cell() {
  static Cell c;
  return c;
}

}  // namespace

int model_threads() {
  // hardware_concurrency() may give 0 when the count is unknown. The inner max covers that, the
  // outer one a single core: 0 or 1 gives 1 thread, 7 gives 3, 8 gives 4.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::max(1u, cores / 2));
}

// Defined here because the header only forward-declares the model and tokenizer types, and
// unique_ptr needs the complete types to delete them.
LocalEmbeddingProvider::~LocalEmbeddingProvider() = default;

std::int64_t LocalEmbeddingProvider::pad_id() const { return tokenizer_->pad_id(); }

std::expected<std::shared_ptr<LocalEmbeddingProvider>, AiError> LocalEmbeddingProvider::load(const ModelFiles& files) {
  auto vocabulary = util::read_regular_file(files.vocabulary, kMaxVocabularyBytes);
  if (!vocabulary) return std::unexpected(AiError::model_init("cannot read the vocabulary: " + vocabulary.error().text));
  // The vocabulary is parsed before the model is opened, so a bad one fails without the cost of a
  // model load.
  auto tokenizer = WordPieceTokenizer::from_vocabulary(*vocabulary);
  if (!tokenizer) return std::unexpected(AiError::model_init(std::move(tokenizer.error())));
  auto model = OnnxModel::load(files.model, model_threads());
  if (!model) return std::unexpected(AiError::model_init(std::move(model.error())));
  // The store records kEmbeddingDimension beside every vector it writes, so a model of another
  // width is refused here.
  if ((*model)->hidden_size() != kEmbeddingDimension) {
    return std::unexpected(AiError::model_init("model gives " + std::to_string((*model)->hidden_size()) +
                                               " components instead of " + std::to_string(kEmbeddingDimension)));
  }
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<LocalEmbeddingProvider> provider(new LocalEmbeddingProvider());
  provider->model_ = std::move(*model);
  provider->tokenizer_ = std::make_unique<WordPieceTokenizer>(std::move(*tokenizer));
  provider->fingerprint_ = files.fingerprint;
  return provider;
}

std::vector<std::int64_t> LocalEmbeddingProvider::encode(std::string_view text) const {
  return tokenizer_->encode(text, kMaxInputTokens);
}

std::expected<std::vector<std::vector<float>>, AiError> LocalEmbeddingProvider::embed_batch(
    const std::vector<std::string>& texts) {
  if (texts.empty()) {
    log::debug(kEmbeddingProviderTarget, "embed_batch: empty input");
    return std::vector<std::vector<float>>{};
  }
  log::debug(kEmbeddingProviderTarget, "embed_batch: spawning blocking task", {{"count", texts.size()}});
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // Works in groups of kModelBatchSize and keeps the input order, since the worker matches vectors
  // to chunks by position. With 70 texts the groups are 0-31, 32-63 and 64-69.
  for (std::size_t first = 0; first < texts.size(); first += kModelBatchSize) {
    const std::size_t last = std::min(texts.size(), first + kModelBatchSize);
    std::vector<std::vector<std::int64_t>> encodings;
    encodings.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) encodings.push_back(encode(texts[i]));
    auto vectors = model_->embed(pad_batch(encodings, tokenizer_->pad_id()));
    // One failed group fails the whole call: the vectors of earlier groups are dropped with out.
    if (!vectors) {
      log::error(kEmbeddingProviderTarget, "embed_batch failed", {{"error", log::display(vectors.error())}});
      return std::unexpected(AiError::embedding(std::move(vectors.error())));
    }
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  log::debug(kEmbeddingProviderTarget, "embed_batch produced vectors",
             {{"count", out.size()}, {"elapsed_ms", elapsed_ms(start)}});
  return out;
}

std::expected<std::vector<float>, AiError> LocalEmbeddingProvider::embed_query(std::string_view text) {
  // The query is the practitioner's search text: only its length is logged.
  log::debug(kEmbeddingProviderTarget, "embed_query", {{"length", text.size()}});
  const auto start = std::chrono::steady_clock::now();
  // A batch of one, through the same encode and padding as embed_batch, so query and chunk vectors
  // stay comparable.
  auto vectors = model_->embed(pad_batch({encode(text)}, tokenizer_->pad_id()));
  if (!vectors) return std::unexpected(AiError::embedding(std::move(vectors.error())));
  // Guards the front() below, which is undefined on an empty vector.
  if (vectors->empty()) return std::unexpected(AiError::embedding("empty embedding result"));
  log::debug(kEmbeddingProviderTarget, "embed_query completed", {{"elapsed_ms", elapsed_ms(start)}});
  return std::move(vectors->front());
}

std::expected<std::shared_ptr<EmbeddingProvider>, AiError> get_or_init_local_provider(
    const std::filesystem::path& cache_dir, const ModelSource& source, std::stop_token stop) {
  Cell& c = cell();
  std::lock_guard lock(c.mutex);
  if (c.provider) {
    log::debug(kEmbeddingProviderTarget, "get_or_init: model already initialized — cache_dir argument ignored");
    return c.provider;
  }
  log::info(kEmbeddingProviderTarget, "LocalEmbeddingProvider::get_or_init called");
  log::info(kEmbeddingProviderTarget, "initializing model (first time)",
            {{"model", log::display(kEmbeddingModelName)}});
  const auto start = std::chrono::steady_clock::now();
  // The stop token reaches the fetching of files only; the load after it takes none and runs to
  // its end.
  auto files = ensure_model_files(cache_dir, source, stop);
  if (!files) {
    log::error(kEmbeddingProviderTarget, "model init failed", {{"error", log::display(files.error())}});
    // The error text is passed on with nothing put before it, because the worker tests whether it
    // starts with kHubUnreachable.
    return std::unexpected(AiError::model_init(std::move(files.error())));
  }
  auto provider = LocalEmbeddingProvider::load(*files);
  if (!provider) {
    log::error(kEmbeddingProviderTarget, "model init failed", {{"error", log::display(provider.error().text)}});
    return std::unexpected(std::move(provider.error()));
  }
  log::info(kEmbeddingProviderTarget, "model initialized", {{"elapsed_ms", elapsed_ms(start)}});
  c.provider = std::move(*provider);
  return c.provider;
}

void reset_local_provider_for_tests() {
  Cell& c = cell();
  std::lock_guard lock(c.mutex);
  // Drops the cell's own reference; a caller still holding the provider keeps it alive.
  c.provider.reset();
}

}  // namespace tolvarin::ai
