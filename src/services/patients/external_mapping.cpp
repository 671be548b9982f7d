/*
 * Links local records to their ids in outside sources through the external_mapping table. Lookup
 * and insert pass source and entity type through the same validators and trim the external id
 * alike, so a mapping is sought under the text it was stored with. All checks run before any SQL,
 * and the first that fails decides the error. The insert does not look for an existing mapping
 * first.
 */
#include "services/patients/external_mapping.h"

#include "database/command_errors.h"
#include "database/migrations.h"
#include "services/validation/validators.h"
#include "util/random.h"

namespace tolvarin::patients {
namespace {

CommandError invalid(std::string sentence) {
  return {CommandError::Kind::ValidationError, std::move(sentence)};
}

db::SqlResult<ExternalMapping> read_mapping(const db::Row& row) {
  ExternalMapping m;
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  m.id = *id;
  // Entry i takes column i + 1, as column 0 is the id: source, at index 3, comes from column 4.
  // The SELECT in find_external_mapping must keep this order; all six are text, so swapped columns
  // would raise no error.
  std::string* texts[] = {&m.legacy_id, &m.local_id, &m.external_id, &m.source, &m.entity_type, &m.created_at};
  for (int i = 0; i < 6; ++i) {
    auto t = row.get<std::string>(i + 1);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  return m;
}

}  // namespace

// Returns the trimmed text, and callers must go on with that instead of their argument. The
// comparison is exact, so a different letter case is refused.
CommandResult<std::string> validate_mapping_source(std::string_view source) {
  const std::string_view s = validation::trim(source);
  if (s == db::kExternalSourceDoctolib || s == db::kExternalSourceOther || s == db::kExternalSourcePracticeSoftware) {
    return std::string(s);
  }
  return std::unexpected(invalid("source is invalid"));
}

// " patient " gives "patient", while "Patient" is refused.
CommandResult<std::string> validate_mapping_entity_type(std::string_view entity_type) {
  const std::string_view k = validation::trim(entity_type);
  if (k == "patient" || k == "session") return std::string(k);
  return std::unexpected(invalid("entity_type is invalid"));
}

// Has three outcomes: an error for bad input or a failed query, an empty optional when nothing is
// mapped, or the mapping itself.
CommandResult<std::optional<ExternalMapping>> find_external_mapping(db::Connection& conn, std::string_view source,
                                                                    std::string_view entity_type,
                                                                    std::string_view external_id) {
  auto src = validate_mapping_source(source);
  if (!src) return std::unexpected(std::move(src.error()));
  auto kind = validate_mapping_entity_type(entity_type);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const std::string_view ext = validation::trim(external_id);
  if (ext.empty()) return std::unexpected(invalid("external_id is required"));

  auto st = conn.prepare_cached(
      "SELECT id, legacy_id, local_id, external_id, source, entity_type, created_at FROM external_mapping "
      "WHERE source = ?1 AND entity_type = ?2 AND external_id = ?3");
  if (!st) return std::unexpected(db::command_error("find_external_mapping_prepare", st.error()));
  auto found = st->query_optional({*src, *kind, ext}, read_mapping);
  if (!found) return std::unexpected(db::command_error("find_external_mapping_query", found.error()));
  return std::move(*found);
}

CommandResult<ExternalMapping> insert_external_mapping(db::Connection& conn, std::string_view local_id,
                                                       std::string_view external_id, std::string_view source,
                                                       std::string_view entity_type, std::string_view created_at) {
  auto src = validate_mapping_source(source);
  if (!src) return std::unexpected(std::move(src.error()));
  auto kind = validate_mapping_entity_type(entity_type);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const std::string_view local = validation::trim(local_id);
  if (local.empty()) return std::unexpected(invalid("local_id is required"));
  const std::string_view ext = validation::trim(external_id);
  if (ext.empty()) return std::unexpected(invalid("external_id is required"));
  // Only a blank time is refused; its format is not checked, and it is stored as given apart from
  // the trim.
  const std::string_view created = validation::trim(created_at);
  if (created.empty()) return std::unexpected(invalid("created_at is required"));

  // Filled by position, so the values must follow the member order of ExternalMapping. The id
  // stays 0 until the database assigns one. src and kind are moved from here, which is why the
  // insert binds the members of m.
  ExternalMapping m{0,
                    util::uuid_v4(),
                    std::string(local),
                    std::string(ext),
                    std::move(*src),
                    std::move(*kind),
                    std::string(created)};
  auto inserted = conn.execute(
      "INSERT INTO external_mapping (legacy_id, local_id, external_id, source, entity_type, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {m.legacy_id, m.local_id, m.external_id, m.source, m.entity_type, m.created_at});
  if (!inserted) return std::unexpected(db::command_error("insert_external_mapping", inserted.error()));
  // SQLite keeps the last rowid per connection, so it has to be read before anything else is
  // inserted on this one.
  m.id = conn.last_insert_rowid();
  return m;
}

}  // namespace tolvarin::patients
