#pragma once
// Links of local patients and sessions to their identifiers in an outside
// source, so that the next import of the same source recognises a record
// instead of creating it again: at most one link per (source, kind, outside
// identifier). Both operations run on the caller's connection and inside the
// caller's transaction, if any; they open none of their own.
//
// A link has no foreign key to its local record (local_id is text and may
// name a patient or a session): a reader must check that the record still
// exists. Links written before integer keys hold the record's former text
// key (its legacy_id today) instead of a decimal id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "util/command_error.h"

namespace tolvarin::patients {

struct ExternalMapping {
  std::int64_t id = 0;
  std::string legacy_id;
  std::string local_id;
  std::string external_id;
  std::string source;
  std::string entity_type;
  std::string created_at;

  bool operator==(const ExternalMapping&) const = default;
};

// The trimmed source when it is exactly "doctolib", "other" or the further
// practice software's identifier (case-sensitive); else ValidationError
// "source is invalid" (plain sentence, no log).
[[nodiscard]] CommandResult<std::string> validate_mapping_source(std::string_view source);
// The trimmed kind when it is exactly "patient" or "session"; else
// ValidationError "entity_type is invalid".
[[nodiscard]] CommandResult<std::string> validate_mapping_entity_type(std::string_view entity_type);

// The link with exactly this source, kind and (trimmed) outside identifier,
// or nullopt. A blank identifier is ValidationError "external_id is
// required". Database failures: Database "[find_external_mapping_prepare] …"
// or "[find_external_mapping_query] …".
[[nodiscard]] CommandResult<std::optional<ExternalMapping>> find_external_mapping(db::Connection& conn,
                                                                                  std::string_view source,
                                                                                  std::string_view entity_type,
                                                                                  std::string_view external_id);

// Stores a new link with a fresh random legacy_id and returns it (not read
// back). Every text is trimmed; a blank local id, outside identifier or
// timestamp is ValidationError "local_id is required", "external_id is
// required" or "created_at is required". A second link for the same source,
// kind and outside identifier is refused by the table: Database
// "[insert_external_mapping] <constraint message>".
[[nodiscard]] CommandResult<ExternalMapping> insert_external_mapping(db::Connection& conn, std::string_view local_id,
                                                                     std::string_view external_id,
                                                                     std::string_view source,
                                                                     std::string_view entity_type,
                                                                     std::string_view created_at);

}  // namespace tolvarin::patients
