#include "commands/search.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/recipe.h"
#include "runtime/app_state.h"
#include "services/ai/vector_index.h"
#include "services/patients/patient_lists.h"
#include "services/search/global_search.h"
#include "services/search/patient_search.h"
#include "util/blocking_pool.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace {

constexpr Course kSearch{"search", log::Level::Debug};

using QueryEmbedding = util::BlockingResult<std::function<std::expected<std::vector<float>, ai::AiError>()>>;

// The query's embedding, started on the blocking pool at once so that it is
// computed while the lexical step runs; nothing when the model or the vector
// index is not ready.
std::optional<std::future<QueryEmbedding>> start_query_embedding(app::AppState& state, const std::string& query) {
  std::optional<std::shared_ptr<ai::EmbeddingProvider>> provider = state.embedder.copy();
  if (!provider || !*provider || !state.vector_index.has_index()) return std::nullopt;
  // The query as typed, not trimmed.
  std::function<std::expected<std::vector<float>, ai::AiError>()> embed = [p = *provider, query] {
    return p->embed_query(query);
  };
  return util::spawn_blocking(std::move(embed));
}

// The semantic step on the lexical step's connection: any failure leaves the
// lexical result as it is.
void add_semantic_notes(db::Connection& conn, const ai::VectorIndex& index, std::future<QueryEmbedding>& embedding,
                        GlobalSearchResponse& out) {
  QueryEmbedding vector = embedding.get();
  if (!vector) {
    (void)CommandError::internal("embed_query", vector.error());
    return;
  }
  if (!*vector) {
    (void)CommandError::internal("embed_query", vector->error().display());
    return;
  }
  auto hits = ai::vector_index_search(index, **vector, search::kVectorHits);
  if (!hits) {
    (void)CommandError::internal("vector_index_search", hits.error().display());
    return;
  }
  auto notes = search::semantic_search_notes(conn, *hits);
  if (!notes) return;
  search::merge_semantic(out, std::move(*notes));
}

CommandResult<GlobalSearchResponse> search_global(app::CommandContext& c, std::string query) {
  Call call(c, kSearch, {{"query_length", query.size()}});
  const bool has_index = [&] {
    auto index = c.state.search_index.copy();
    return index && *index;
  }();
  const std::string trimmed(util::trim_white_space(query));
  const bool lexical_step = util::scalar_count(trimmed) >= 2;
  std::optional<std::future<QueryEmbedding>> embedding = start_query_embedding(c.state, query);
  // A text too short for the lexical step, with no model ready: nothing to
  // look for, and no database needed.
  if (!lexical_step && !embedding) return call.finish(CommandResult<GlobalSearchResponse>(GlobalSearchResponse{}));
  // Both steps on one connection, in one trip to the blocking pool.
  auto found = call.read([&](db::Connection& conn) -> CommandResult<GlobalSearchResponse> {
    GlobalSearchResponse out;
    if (lexical_step) {
      auto lexical = search::search_global_internal(conn, search::like_pattern(trimmed), trimmed, has_index);
      if (!lexical) return lexical;
      out = std::move(*lexical);
    }
    if (embedding) add_semantic_notes(conn, c.state.vector_index, *embedding, out);
    return out;
  });
  return call.finish(std::move(found), [](const GlobalSearchResponse& out) {
    return Fields{{"patients", out.patients.size()}, {"notes", out.notes.size()}};
  });
}

CommandResult<std::vector<patients::PatientListItem>> search_patients(app::CommandContext& c, std::string query) {
  Call call(c, kSearch, {{"query_length", query.size()}});
  const std::string trimmed(util::trim_white_space(query));
  if (trimmed.empty()) {
    return call.finish(call.read([](db::Connection& conn) { return patients::query_patient_list(conn); }));
  }
  return call.finish(call.read(
      [&](db::Connection& conn) { return search::query_patient_search(conn, search::like_pattern(trimmed)); }));
}

}  // namespace

void register_search_commands(app::CommandTable& table) {
  table.task("search_global", {"query"}, search_global);
  table.task("search_patients", {"query"}, search_patients);
}

}  // namespace tolvarin::commands
