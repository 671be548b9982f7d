#pragma once
// The append-only audit of imported patients joined with a patient already in
// the register: which local patient, which outside patient, how the join was
// decided and whether their data disagreed. Identifiers and flags only,
// never contact values; no foreign key, so the rows outlive the patient.
// Both operations run on the caller's connection and inside its transaction,
// if any.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::patients {

struct PatientMergeEvent {
  std::int64_t id = 0;
  std::int64_t existing_patient_id = 0;
  std::string external_source;
  std::string external_patient_id;
  std::string merge_kind;  // "auto" or "manual"
  std::optional<std::string> data_source;
  bool had_data_conflict = false;
  std::optional<std::string> request_id;
  std::string merged_at;

  // The nine members in the order above.
  json::Json to_json() const;
  static constexpr auto describe() {
    using R = PatientMergeEvent;
    return json::record<R>("PatientMergeEvent", json::member("id", &R::id),
                           json::member("existing_patient_id", &R::existing_patient_id),
                           json::member("external_source", &R::external_source),
                           json::member("external_patient_id", &R::external_patient_id),
                           json::member("merge_kind", &R::merge_kind), json::member("data_source", &R::data_source),
                           json::member("had_data_conflict", &R::had_data_conflict),
                           json::member("request_id", &R::request_id), json::member("merged_at", &R::merged_at));
  }
  bool operator==(const PatientMergeEvent&) const = default;
};

// Appends one row with the source "doctolib". `merge_kind` must be exactly
// "auto" or "manual" (ValidationError "merge_kind must be 'auto' or
// 'manual'"); the outside id is trimmed and must not be blank
// ("external_patient_id is required"). Nothing else is checked. A failing
// statement is Database "[insert_patient_merge_event] …".
[[nodiscard]] CommandResult<void> insert_patient_merge_event(db::Connection& conn, std::int64_t existing_patient_id,
                                                             std::string_view external_patient_id,
                                                             std::string_view merge_kind,
                                                             const std::optional<std::string>& data_source,
                                                             bool had_data_conflict,
                                                             const std::optional<std::string>& request_id,
                                                             std::string_view merged_at);

// Every row of the local patient, newest first (merged_at compared as text,
// then id), whether or not the patient still exists. Failures: Database
// "[list_patient_merge_events_prepare|_query|_collect] …"; no partial list.
[[nodiscard]] CommandResult<std::vector<PatientMergeEvent>> query_patient_merge_events(db::Connection& conn,
                                                                                       std::int64_t patient_id);

}  // namespace tolvarin::patients
