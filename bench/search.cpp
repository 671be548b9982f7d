// Notes search at the size of a long practice: 50,000 note chunks.
//
//   1. Embedding throughput of the provider (tokenizer, model, pooling) against
//      bare ONNX Runtime runs of the same padded batches, on a BERT-shaped
//      model of six layers (generated with python3-onnx, random weights).
//   2. Recall@10 of the vector index against brute force, on 50,000 random
//      unit vectors (uniform on the sphere, and clustered as sentence
//      embeddings are), and the time of a full build; then the same kind of
//      graph queried with the fixed candidate list of 100 and with the one
//      the index uses at this size, each with its recall and query time.
//   3. A global search with 50,000 chunks indexed (notes of a realistic
//      vocabulary), against the sum of its parts measured bare: the FTS5
//      query, the HNSW query and one query embedding; and the full-text sync
//      of 50,000 chunks.
//   4. Both workers indexing 50,000 chunks, as after an unlock, while
//      interface commands run: their latency with and without it, and the
//      progress events sent.
//
// Run: build/bench/bench_search [seconds of indexing, default 20] [parts, default 1234]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "database/open.h"
#include "database/pool.h"
#include "runtime/app_state.h"
#include "services/ai/embedding_provider.h"
#include "services/ai/embedding_store.h"
#include "services/ai/embedding_worker.h"
#include "services/ai/onnx_model.h"
#include "services/ai/vector_index.h"
#include "services/search/fts_query.h"
#include "services/search/fulltext_index.h"
#include "services/search/global_search.h"
#include "services/search/search_worker.h"
#include "support/command_runner.h"
#include "support/temp_dir.h"
#include "util/random.h"

namespace {

using namespace tolvarin;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 50000;
constexpr int kPatients = 500;
constexpr std::size_t kDim = 384;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_search: %s\n", why.c_str());
  std::exit(1);
}

// "<prefix><n>" (built by appending: g++ 12 warns wrongly about a
// concatenation of a literal and std::to_string).
std::string tag(std::string prefix, long long n) {
  prefix += std::to_string(n);
  return prefix;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Notes as practitioners write them: a vocabulary of some 6,000 words whose
// frequencies fall off as in natural text (the word of rank r is drawn with a
// weight of 1/r), so that a few function words are in every note, clinical
// words in a few percent of them and most words are rare. The vocabulary is
// made of real words at chosen ranks and made-up words of French syllables.
struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;  // of the 1/r weights, for drawing
};

// Real words at the ranks where they would sit in a practice's notes.
const std::vector<std::pair<std::size_t, std::string>>& placed_words() {
  static const std::vector<std::pair<std::size_t, std::string>> w = {
      {0, "de"},           {1, "la"},          {2, "le"},
      {3, "et"},           {4, "les"},         {5, "à"},
      {6, "il"},           {7, "elle"},        {8, "en"},
      {9, "que"},          {10, "un"},         {11, "une"},
      {12, "est"},         {13, "pas"},        {14, "avec"},
      {15, "sa"},          {16, "son"},        {17, "ses"},
      {18, "patient"},     {19, "dit"},        {40, "séance"},
      {60, "mère"},        {80, "père"},       {110, "travail"},
      {150, "famille"},    {190, "enfant"},    {240, "sommeil"},
      {300, "école"},      {360, "relation"},  {420, "angoisse"},
      {500, "confiance"},  {580, "soi"},       {650, "colère"},
      {720, "séparation"}, {800, "tristesse"}, {900, "agité"},
      {1000, "conflit"},   {1100, "rêve"},     {1250, "deuil"},
      {1500, "cauchemar"}, {1800, "estime"},   {2100, "concentration"}};
  return w;
}

const Vocabulary& vocabulary() {
  static const Vocabulary v = [] {
    constexpr std::size_t kWords = 6000;
    static const char* const syllables[] = {"ma",  "ri", "to",  "lé",  "con", "pa", "sé", "vi", "en", "ta",  "bou",
                                            "che", "ra", "mi",  "lo",  "dé",  "fa", "gu", "ne", "po", "qui", "si",
                                            "tu",  "vè", "cla", "pro", "tri", "an", "on", "ul", "ir", "es"};
    constexpr std::size_t n = std::size(syllables);
    Vocabulary out;
    out.words.resize(kWords);
    for (const auto& [rank, word] : placed_words()) out.words[rank] = word;
    std::size_t made = 0;
    for (auto& w : out.words) {
      if (!w.empty()) continue;
      // Three or four syllables: distinct for every `made` below n^3.
      std::size_t k = made++;
      w = std::string(syllables[k % n]) + syllables[(k / n) % n] + syllables[(k / n / n) % n];
      if (made % 3 == 0) w += syllables[(made / 3) % n];
    }
    double sum = 0;
    for (std::size_t r = 0; r < kWords; ++r) {
      sum += 1.0 / static_cast<double>(r + 1);
      out.cumulative.push_back(sum);
    }
    return out;
  }();
  return v;
}

std::string random_text(std::mt19937& rng, std::size_t chars) {
  const Vocabulary& v = vocabulary();
  std::uniform_real_distribution<double> pick(0, v.cumulative.back());
  std::string out;
  while (out.size() < chars) {
    const auto at = std::lower_bound(v.cumulative.begin(), v.cumulative.end(), pick(rng)) - v.cumulative.begin();
    out += v.words[static_cast<std::size_t>(std::min<std::ptrdiff_t>(at, std::ssize(v.words) - 1))];
    out += ' ';
  }
  return out;
}

std::vector<float> random_unit(std::mt19937& rng, const std::vector<float>* centre = nullptr, float spread = 1.0f) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  float n = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    v[i] = (centre ? (*centre)[i] : 0.0f) + spread * normal(rng);
    n += v[i] * v[i];
  }
  n = std::sqrt(n);
  for (float& x : v) x /= n;
  return v;
}

std::filesystem::path generate_model(const test::TempDir& dir) {
  const auto folder = dir / "model6";
  const std::string cmd =
      "/usr/bin/python3 '" TOLVARIN_MODEL_SCRIPT "' '" + folder.string() + "' --layers 6 > /dev/null";
  if (std::system(cmd.c_str()) != 0) die("cannot generate the benchmark model (python3-onnx)");
  return folder;
}

// ------------------------------------------------------------------ 1

void provider_throughput(const ai::ModelFiles& files) {
  auto provider = ai::LocalEmbeddingProvider::load(files);
  if (!provider) die(provider.error().display());
  std::mt19937 rng(1);
  std::vector<std::string> texts;
  for (int i = 0; i < 256; ++i) texts.push_back(random_text(rng, 1000));
  // The same batches, tokenised and padded beforehand for the bare runs.
  std::vector<ai::ModelBatch> batches;
  for (std::size_t first = 0; first < texts.size(); first += ai::kModelBatchSize) {
    std::vector<std::vector<std::int64_t>> enc;
    for (std::size_t i = first; i < std::min(texts.size(), first + ai::kModelBatchSize); ++i) {
      enc.push_back((*provider)->encode(texts[i]));
    }
    batches.push_back(ai::pad_batch(enc, (*provider)->pad_id()));
  }
  (void)(*provider)->embed_batch({texts[0]});  // warm-up
  std::vector<double> bare;
  std::vector<double> full;
  for (int round = 0; round < 3; ++round) {
    auto t = Clock::now();
    for (const auto& b : batches) {
      if (!(*provider)->model().run(b)) die("bare run failed");
    }
    bare.push_back(ms_since(t));
    t = Clock::now();
    if (!(*provider)->embed_batch(texts)) die("embed_batch failed");
    full.push_back(ms_since(t));
  }
  const double b = median(bare);
  const double f = median(full);
  std::printf("1. embedding throughput, 256 texts of ~1000 characters, 6-layer model, %d threads:\n",
              ai::model_threads());
  std::printf("   bare ONNX Runtime %.0f ms (%.1f texts/s), provider %.0f ms (%.1f texts/s): provider at %.2fx\n", b,
              256000.0 / b, f, 256000.0 / f, b / f);
}

// ------------------------------------------------------------------ 2

// Recall@10 and the mean query time of the index built of `data`, queried
// with the candidate list it uses at this size, then with `other_ef` (the
// same queries).
struct Recall {
  double recall = 0, query_ms = 0, other_recall = 0, other_query_ms = 0;
};
Recall recall(const std::vector<std::vector<float>>& data, std::mt19937& rng, bool clustered,
              const std::vector<std::vector<float>>& centres, std::size_t other_ef, double* build_ms) {
  std::vector<ai::EmbeddedChunk> chunks;
  chunks.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    chunks.push_back({static_cast<std::int64_t>(i), 0, 0, data[i]});
  }
  const ai::VectorIndex holder = ai::new_vector_index();
  auto t = Clock::now();
  if (!ai::build_vector_index(holder, chunks)) die("build failed");
  *build_ms = ms_since(t);
  std::uniform_int_distribution<std::size_t> which(0, centres.size() - 1);
  const int queries = 200;
  std::vector<std::vector<float>> asked;
  std::vector<std::vector<std::int64_t>> nearest;
  for (int q = 0; q < queries; ++q) {
    asked.push_back(clustered ? random_unit(rng, &centres[which(rng)], 0.06f) : random_unit(rng));
    std::vector<std::pair<float, std::int64_t>> exact;
    exact.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      float dot = 0;
      for (std::size_t d = 0; d < kDim; ++d) dot += asked.back()[d] * data[i][d];
      exact.emplace_back(1 - dot, static_cast<std::int64_t>(i));
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    nearest.emplace_back();
    for (int k = 0; k < 10; ++k) nearest.back().push_back(exact[k].second);
  }
  auto measure = [&](double* recall_out, double* ms_out) {
    double hits = 0;
    double q_ms = 0;
    for (int q = 0; q < queries; ++q) {
      t = Clock::now();
      auto found = ai::vector_index_search(holder, asked[q], 10);
      q_ms += ms_since(t);
      if (!found) die("search failed");
      for (const auto id : nearest[q]) {
        hits += std::any_of(found->begin(), found->end(), [&](const ai::VectorHit& h) { return h.chunk_id == id; });
      }
    }
    *ms_out = q_ms / queries;
    *recall_out = hits / (queries * 10.0);
  };
  Recall out;
  measure(&out.recall, &out.query_ms);
  ai::use_candidate_list(holder, other_ef);
  measure(&out.other_recall, &out.other_query_ms);
  return out;
}

void vector_recall() {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> centres;
  for (int i = 0; i < 1000; ++i) centres.push_back(random_unit(rng));
  // Both sides rank by the same distance (1 − a·b over unit vectors), on
  // exactly the indexed set, ten nearest each.
  std::printf(
      "2. vector index recall@10 against brute force, 50,000 random unit vectors, M=%zu ef_construction=%zu "
      "ef_search=%zu:\n",
      ai::kHnswM, ai::kHnswEfConstruction, ai::ef_search_for(kChunks));
  for (bool clustered : {true, false}) {
    std::vector<std::vector<float>> data;
    std::uniform_int_distribution<std::size_t> which(0, centres.size() - 1);
    for (int i = 0; i < kChunks; ++i) {
      data.push_back(clustered ? random_unit(rng, &centres[which(rng)], 0.06f) : random_unit(rng));
    }
    double build = 0;
    const Recall r = recall(data, rng, clustered, centres, ai::kHnswEfSearch, &build);
    std::printf("   %s: recall %.3f, build %.0f ms, query %.2f ms; with ef_search %zu: recall %.3f, query %.2f ms\n",
                clustered ? "clustered (1,000 topics, as embeddings are)" : "uniform on the sphere", r.recall, build,
                r.query_ms, ai::kHnswEfSearch, r.other_recall, r.other_query_ms);
  }
}

// ------------------------------------------------------------------ 3, 4

struct Practice {
  test::TempDir dir;
  db::DatabaseHandle handle;
  Practice() {
    auto h = db::open_pool_with_key(dir / "quenterra.db3", util::random_secret<32>());
    if (!h) die(h.error().display());
    handle = std::move(*h);
  }
};

// 500 patients, 50,000 sessions each with a one-chunk note of ~1000
// characters; `embedded` of them with vectors around `centres` (topics), as
// sentence embeddings gather.
void fill(Practice& p, int embedded, const std::vector<std::vector<float>>& centres = {}) {
  auto conn = db::pooled_connection(p.handle);
  if (!conn) die("no connection");
  db::Connection& c = conn->get();
  auto tx = c.transaction(db::TransactionMode::Immediate);
  std::mt19937 rng(3);
  for (int i = 0; i < kPatients; ++i) {
    if (!c.execute("INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at) VALUES (?1, ?2, ?3, "
                   "'x', 'x')",
                   {tag("p", i), tag("Prénom", i), tag("NOM", i)})) {
      die("patient");
    }
  }
  for (int i = 0; i < kChunks; ++i) {
    const std::int64_t patient = 1 + i % kPatients;
    char start[32];
    std::snprintf(start, sizeof start, "20%02d-%02d-%02dT%02dh00", 16 + i / 5000, 1 + (i / 400) % 12, 1 + (i / 14) % 28,
                  8 + i % 10);
    if (!c.execute("INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
                   "payment_status, billing_status, created_at, updated_at) VALUES (?1, ?2, ?3, 50, 'in_person', "
                   "'follow_up', 'completed', 'unpaid', 'pending', 'x', 'x')",
                   {tag("s", i), patient, std::string(start)})) {
      die("session");
    }
    const auto session = c.last_insert_rowid();
    const std::string text = random_text(rng, 1000);
    if (!c.execute(
            "INSERT INTO session_note (legacy_id, session_id, patient_id, session_date, content_raw, content_hash, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, 'h', 'x', 'x')",
            {tag("n", i), session, patient, text})) {
      die("note");
    }
    const auto note = c.last_insert_rowid();
    const auto blob = i < embedded ? ai::encode_embedding(random_unit(rng, &centres[rng() % centres.size()], 0.06f))
                                   : std::vector<std::uint8_t>{};
    if (!c.execute("INSERT INTO note_chunk (legacy_id, note_id, patient_id, chunk_index, text_plain, created_at, "
                   "updated_at, embedding, embedding_model_version) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?5, ?6, ?7)",
                   {tag("c", i), note, patient, text, tag("2026-01-01T00:00:00.", 100000 + i),
                    i < embedded ? db::Param(blob) : db::Param(nullptr),
                    i < embedded ? db::Param("bench-model") : db::Param(nullptr)})) {
      die("chunk");
    }
  }
  if (!tx || !tx->commit()) die("commit");
  (void)c.exec("ANALYZE");
}

class Quiet final : public app::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    if (payload.value("status", "") == "indexing") ++progress;
  }
  std::atomic<int> progress{0};
};

// The notes of an answer found by meaning (alone or with the words).
std::size_t count_semantic(const app::Json& answer) {
  std::size_t n = 0;
  for (const auto& note : answer["notes"]) n += note.value("match_source", "") != "lexical";
  return n;
}

void global_search(const ai::ModelFiles& files) {
  auto provider = ai::LocalEmbeddingProvider::load(files);
  if (!provider) die("provider");
  // Words of ordinary frequency (in 0.5 to 5 % of the notes) and a name;
  // then texts holding very common words, which match nearly every note.
  struct Case {
    const char* label;
    std::vector<std::string> queries;
  };
  const std::vector<Case> cases = {
      {"ordinary words",
       {"angoisse", "sommeil agité", "école", "deuil séparation", "cauchemar", "confiance estime", "NOM42"}},
      {"very common words", {"relation avec sa mère", "elle dit"}}};
  // 1,000 topics, and one around each query's embedding, so that every
  // query has notes near enough in meaning to be read and merged.
  std::mt19937 rng(5);
  std::vector<std::vector<float>> centres;
  for (int i = 0; i < 1000; ++i) centres.push_back(random_unit(rng));
  for (const Case& c : cases) {
    for (const auto& q : c.queries) {
      auto v = (*provider)->embed_query(q);
      if (!v) die("embed_query");
      centres.push_back(*v);
    }
  }
  Practice p;
  auto t = Clock::now();
  fill(p, kChunks, centres);
  std::printf("3. global search, 50,000 chunks indexed (fill %.1f s):\n", ms_since(t) / 1000);
  if (!search::open_search_index(p.handle.pool_handle())) die("open index");
  auto conn = db::pooled_connection(p.handle);
  t = Clock::now();
  auto synced = search::sync_search_index(conn->get());
  if (!synced) die(synced.error().display());
  std::printf("   full-text sync of 50,000 chunks: %.1f s\n", ms_since(t) / 1000);

  app::AppStateInit init;
  init.db_path = p.handle.path;
  auto state = std::make_shared<app::AppState>(std::move(init));
  state->database.store(p.handle);
  t = Clock::now();
  auto built = ai::rebuild_vector_index(state->vector_index, conn->get());
  if (!built) die(built.error().display());
  std::printf("   vector index built from the database at unlock: %zu chunks in %.1f s\n", *built, ms_since(t) / 1000);
  state->embedder.store(*provider);
  state->search_index.store(std::make_shared<search::FullTextIndex>());
  test::CommandRunner runner(state, std::make_shared<Quiet>());

  for (const Case& c : cases) {
    std::vector<double> whole;
    std::vector<double> fts;
    std::vector<double> hnsw;
    std::vector<double> embed;
    std::vector<double> patients;
    std::vector<double> lexical;
    std::vector<double> details;
    std::size_t matched = 0;
    std::size_t semantic = 0;
    for (int round = 0; round < 5; ++round) {
      for (const auto& q : c.queries) {
        auto a = Clock::now();
        auto answer = runner.call("search_global", {{"query", q}});
        whole.push_back(ms_since(a));
        if (!answer) die("search failed");
        if (round == 0) semantic += count_semantic(*answer);

        a = Clock::now();
        auto rows = conn->get().query_all(
            "SELECT rowid, rank FROM note_search WHERE note_search MATCH ?1 ORDER BY rank LIMIT 50",
            {search::to_fts_query(q)}, [](const db::Row& r) { return r.int64("rowid"); });
        fts.push_back(ms_since(a));
        a = Clock::now();
        auto v = (*provider)->embed_query(q);
        embed.push_back(ms_since(a));
        a = Clock::now();
        auto hits = ai::vector_index_search(state->vector_index, *v, 50);
        hnsw.push_back(ms_since(a));
        if (!rows || !hits) die("bare parts failed");
        // Not bare parts: the patients by name, which the command looks for
        // besides the notes; its whole lexical step; the reads of the notes
        // found by meaning.
        a = Clock::now();
        auto found = search::search_global_internal(conn->get(), search::like_pattern(q), "", true);
        patients.push_back(ms_since(a));
        a = Clock::now();
        auto lexical_notes = search::search_global_internal(conn->get(), search::like_pattern(q), q, true);
        lexical.push_back(ms_since(a));
        a = Clock::now();
        auto meaning = search::semantic_search_notes(conn->get(), *hits);
        details.push_back(ms_since(a));
        if (!found || !lexical_notes || !meaning) die("steps failed");
        if (round == 0) {
          matched += static_cast<std::size_t>(
              conn->get()
                  .query_value<std::int64_t>("SELECT COUNT(*) FROM note_search WHERE note_search MATCH ?1",
                                             {search::to_fts_query(q)})
                  .value_or(0));
        }
      }
    }
    const double parts = median(fts) + median(hnsw) + median(embed);
    std::printf(
        "   %s (per query on average %zu notes match the words, %zu found by meaning): search_global median "
        "%.2f ms; bare parts: FTS5 %.2f + HNSW %.2f + query embedding %.2f = %.2f ms (%.2fx); not bare parts: "
        "patients by name %.2f ms, whole lexical step %.2f ms, reads of the notes found by meaning %.2f ms\n",
        c.label, matched / c.queries.size(), semantic / c.queries.size(), median(whole), median(fts), median(hnsw),
        median(embed), parts, median(whole) / parts, median(patients), median(lexical), median(details));
  }
}

// Stops a worker and waits until its thread has ended.
template <class Base>
void join(const std::shared_ptr<Base>& worker) {
  using Job = std::conditional_t<std::is_same_v<Base, ai::SearchWorkerHandle>, ai::SearchJob, ai::EmbeddingEvent>;
  auto* queue = dynamic_cast<ai::QueueWorkerHandle<Job, Base>*>(worker.get());
  if (queue == nullptr) die("not a queue worker");
  queue->stop_and_join_for_tests();
}

void indexing_interference(const ai::ModelFiles& files, int seconds) {
  Practice p;
  fill(p, 0);
  std::printf("4. indexing 50,000 pending chunks while interface commands run (6-layer model, %d s window):\n",
              seconds);
  app::AppStateInit init;
  init.db_path = p.handle.path;
  auto state = std::make_shared<app::AppState>(std::move(init));
  state->database.store(p.handle);
  auto handle = std::make_shared<Quiet>();
  test::CommandRunner runner(state, handle);
  auto commands = [&](int n) {
    std::vector<double> took;
    for (int i = 0; i < n; ++i) {
      auto a = Clock::now();
      if (!runner.call("list_sessions", {{"query", {{"page", 1 + i % 20}, {"page_size", 50}}}})) die("list_sessions");
      if (!runner.call("get_patient", {{"id", 1 + i % kPatients}})) die("get_patient");
      took.push_back(ms_since(a));
    }
    return median(took);
  };
  commands(20);
  const double idle = commands(200);

  ai::EmbeddingWorkerConfig config;
  config.db = p.handle.pool_handle();
  config.vector_index = state->vector_index;
  config.db_path = p.handle.path;
  // The worker's callbacks own what they use: nothing of this frame.
  config.emit_status = [handle](const nlohmann::ordered_json& j) { handle->emit("indexing://status", j); };
  config.load_provider = [files](
                             const std::filesystem::path&,
                             std::stop_token) -> std::expected<std::shared_ptr<ai::EmbeddingProvider>, ai::AiError> {
    // Loaded by the worker's own thread, as the application does.
    auto provider = ai::LocalEmbeddingProvider::load(files);
    if (!provider) return std::unexpected(provider.error());
    return std::shared_ptr<ai::EmbeddingProvider>(*provider);
  };
  auto worker = ai::start_embedding_worker(config);
  if (!worker->enqueue({ai::EmbeddingEvent::Kind::RebuildAll, 0})) die("enqueue");
  // The full-text worker starts with a full rebuild too, as at unlock: both
  // indexers run while the commands are timed.
  auto index = search::open_search_index(p.handle.pool_handle());
  if (!index) die(index.error().display());
  search::SearchWorkerConfig text_config;
  text_config.db = p.handle.pool_handle();
  text_config.index = *index;
  auto text_worker = search::start_search_worker(text_config);
  if (!text_worker->enqueue({ai::SearchJob::Kind::RebuildAll, 0})) die("enqueue");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> busy;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) busy.push_back(commands(20));
  auto c = db::pooled_connection(p.handle);
  const auto embedded =
      c->get().query_value<std::int64_t>("SELECT COUNT(*) FROM note_chunk WHERE embedding IS NOT NULL");
  auto documents = search::count_documents(c->get());
  // Cancelled, the workers end within a step; they are waited for, so that
  // none still works on the practice's database once it is gone, nor while
  // the process exits (its libraries' exit handlers free what SQLCipher and
  // ONNX Runtime use).
  join(text_worker);
  join(worker);
  const double during = median(busy);
  std::printf(
      "   list_sessions + get_patient median: idle %.2f ms, while indexing %.2f ms (%+.0f %%); %lld chunks "
      "embedded, %lld full-text documents written, %d progress events\n",
      idle, during, 100.0 * (during - idle) / idle, static_cast<long long>(embedded.value_or(0)),
      static_cast<long long>(documents.value_or(0)), handle->progress.load());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  test::TempDir dir;
  const auto folder = generate_model(dir);
  const ai::ModelFiles files{folder / "onnx" / "model.onnx", folder / "vocab.txt", "bench-model"};
  const std::string parts = argc > 2 ? argv[2] : "1234";
  if (parts.contains('1')) provider_throughput(files);
  if (parts.contains('2')) vector_recall();
  if (parts.contains('3')) global_search(files);
  if (parts.contains('4')) indexing_interference(files, seconds);
  return 0;
}
