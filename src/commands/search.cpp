#include "commands/search.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/app_state.h"
#include "commands/recipe.h"
#include "services/ai/vector_index.h"
#include "services/patients/patient_lists.h"
#include "services/search/global_search.h"
#include "services/search/patient_search.h"
#include "util/blocking_pool.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace {

constexpr Course kSearch{"search", log::Level::Debug};

// The semantic step: nothing when the model or the vector index is not ready;
// any failure leaves the lexical result as it is.
void add_semantic_notes(Call& call, app::AppState& state, const std::string& query, GlobalSearchResponse& out) {
  std::optional<std::shared_ptr<ai::EmbeddingProvider>> provider = state.embedder.copy();
  if (!provider || !*provider || !state.vector_index.has_index()) return;

  // The query as typed, not trimmed.
  auto vector = util::run_blocking([&] { return (*provider)->embed_query(query); });
  if (!vector) {
    (void)CommandError::internal("embed_query", vector.error());
    return;
  }
  if (!*vector) {
    (void)CommandError::internal("embed_query", vector->error().display());
    return;
  }
  auto hits = ai::vector_index_search(state.vector_index, **vector, search::kVectorHits);
  if (!hits) {
    (void)CommandError::internal("vector_index_search", hits.error().display());
    return;
  }
  auto notes = call.read([&](db::Connection& conn) { return search::semantic_search_notes(conn, *hits); });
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
  GlobalSearchResponse out;
  if (util::scalar_count(trimmed) >= 2) {
    auto lexical = call.read([&](db::Connection& conn) {
      return search::search_global_internal(conn, search::like_pattern(trimmed), trimmed, has_index);
    });
    if (!lexical) return call.finish(std::move(lexical));
    out = std::move(*lexical);
  }
  add_semantic_notes(call, c.state, query, out);
  const std::size_t patients = out.patients.size();
  const std::size_t notes = out.notes.size();
  return call.finish(CommandResult<GlobalSearchResponse>(std::move(out)), {{"patients", patients}, {"notes", notes}});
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
