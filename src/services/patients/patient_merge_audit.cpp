/*
 * Writes and reads the audit rows that record an imported patient being joined to a local one. An
 * insert checks its two text arguments first and then runs a single statement, while a query steps
 * through the rows of one local patient and turns each into a PatientMergeEvent through
 * read_event. The column order of the SELECT and the positions in read_event form one contract and
 * must change together. Failures come back as values, with a label naming the stage that failed.
 */
#include "services/patients/patient_merge_audit.h"

#include "database/command_errors.h"
#include "database/migrations.h"
#include "services/validation/validators.h"

namespace tolvarin::patients {
namespace {

// Columns by position, in the order of the record.
db::SqlResult<PatientMergeEvent> read_event(const db::Row& row) {
  // Each column is checked before anything is copied into the event, so a column that cannot be
  // read ends the call with its own error and no half-filled event gets out. The indexes 0 to 8
  // follow the SELECT list in query_patient_merge_events, and a column inserted there shifts every
  // index after it.
  PatientMergeEvent e;
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto existing = row.get<std::int64_t>(1);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto source = row.get<std::string>(2);
  if (!source) return std::unexpected(std::move(source.error()));
  auto external = row.get<std::string>(3);
  if (!external) return std::unexpected(std::move(external.error()));
  auto kind = row.get<std::string>(4);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Read as optional because the insert takes this value, like request_id, as an optional one.
  auto data_source = row.get<std::optional<std::string>>(5);
  if (!data_source) return std::unexpected(std::move(data_source.error()));
  auto conflict = row.get<std::int64_t>(6);
  if (!conflict) return std::unexpected(std::move(conflict.error()));
  auto request = row.get<std::optional<std::string>>(7);
  if (!request) return std::unexpected(std::move(request.error()));
  auto merged = row.get<std::string>(8);
  if (!merged) return std::unexpected(std::move(merged.error()));
  e.id = *id;
  e.existing_patient_id = *existing;
  e.external_source = std::move(*source);
  e.external_patient_id = std::move(*external);
  e.merge_kind = std::move(*kind);
  e.data_source = std::move(*data_source);
  // The insert stores the flag as 1 or 0, and any value other than 0 reads back as true.
  e.had_data_conflict = *conflict != 0;
  e.request_id = std::move(*request);
  e.merged_at = std::move(*merged);
  return e;
}

}  // namespace

// The keys repeat the names given in describe(), so a renamed or added member has to be changed in
// both places.
json::Json PatientMergeEvent::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["existing_patient_id"] = existing_patient_id;
  j["external_source"] = external_source;
  j["external_patient_id"] = external_patient_id;
  j["merge_kind"] = merge_kind;
  j["data_source"] = json::encode(data_source);
  j["had_data_conflict"] = had_data_conflict;
  j["request_id"] = json::encode(request_id);
  j["merged_at"] = merged_at;
  return j;
}

CommandResult<void> insert_patient_merge_event(db::Connection& conn, std::int64_t existing_patient_id,
                                               std::string_view external_patient_id, std::string_view merge_kind,
                                               const std::optional<std::string>& data_source, bool had_data_conflict,
                                               const std::optional<std::string>& request_id,
                                               std::string_view merged_at) {
  // The comparison is exact, so "Auto" or "manual " is refused before the database is touched.
  if (merge_kind != "auto" && merge_kind != "manual") {
    return std::unexpected(
        CommandError(CommandError::Kind::ValidationError, "merge_kind must be 'auto' or 'manual'"));
  }
  // The trimmed text is what gets stored, so " 123 " is recorded as "123" and an id of blanks only
  // is refused.
  const std::string_view external = validation::trim(external_patient_id);
  if (external.empty()) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError, "external_patient_id is required"));
  }
  auto inserted = conn.execute(
      "INSERT INTO patient_merge_event (existing_patient_id, external_source, external_patient_id, merge_kind, "
      "data_source, had_data_conflict, request_id, merged_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {existing_patient_id, db::kExternalSourceDoctolib, external, merge_kind, data_source, had_data_conflict ? 1 : 0,
       request_id, merged_at});
  if (!inserted) return std::unexpected(db::command_error("insert_patient_merge_event", inserted.error()));
  return {};
}

CommandResult<std::vector<PatientMergeEvent>> query_patient_merge_events(db::Connection& conn,
                                                                         std::int64_t patient_id) {
  // The id settles ties: of two rows with the same merged_at and ids 7 and 9, row 9 comes first.
  auto st = conn.prepare_cached(
      "SELECT id, existing_patient_id, external_source, external_patient_id, merge_kind, data_source, "
      "had_data_conflict, request_id, merged_at FROM patient_merge_event WHERE existing_patient_id = ?1 "
      "ORDER BY merged_at DESC, id DESC");
  if (!st) return std::unexpected(db::command_error("list_patient_merge_events_prepare", st.error()));
  if (auto b = st->bind({patient_id}); !b) {
    return std::unexpected(db::command_error("list_patient_merge_events_query", b.error()));
  }
  // A patient without rows gives an empty list, not an error.
  std::vector<PatientMergeEvent> events;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(db::command_error("list_patient_merge_events_collect", has.error()));
    if (!*has) break;
    // The row is converted before the next step, which moves the statement on to another row.
    auto event = read_event(st->row());
    if (!event) return std::unexpected(db::command_error("list_patient_merge_events_collect", event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace tolvarin::patients
