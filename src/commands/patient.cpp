#include "commands/patient.h"

#include <optional>
#include <string>

#include "commands/recipe.h"
#include "runtime/telemetry.h"
#include "services/patients/patient_input.h"
#include "services/patients/patient_register.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

using patients::Patient;

constexpr Course kPatientWrites{"patient"};
constexpr Course kPatientReads{"patient", log::Level::Debug};

Fields patient_id_of(const Patient& p) { return {{"patient_id", p.id}}; }

template <class T>
Fields count_of(const std::vector<T>& rows) {
  return {{"count", static_cast<std::int64_t>(rows.size())}};
}

// create_patient and update_patient: the guard, then the field checks and
// the write in one transaction, then the full-text job.
template <class Write>
CommandResult<Patient> write_patient(app::CommandContext& c, const patients::PatientFields& input, Write write) {
  Call call(c, kPatientWrites);
  auto stored = call.write([&](db::Connection& conn) -> CommandResult<Patient> {
    auto fields = patients::normalize_patient_input(input);
    if (!fields) return std::unexpected(std::move(fields.error()));
    return write(conn, *fields, util::now_text());
  });
  if (stored) queue_patient_changed(c.state, stored->id);
  return call.finish(std::move(stored), patient_id_of);
}

// Every failure of get_patient is also reported, as one fixed message.
CommandResult<Patient> get_patient(app::CommandContext& c, std::int64_t id) {
  auto r = read_command(c, kPatientReads, {{"patient_id", id}},
                        [&](db::Connection& conn) { return patients::get_patient(conn, id); });
  if (!r) app::report_telemetry_message("patient.get_patient.failed", "error");
  return r;
}

template <class Query>
auto list_command(app::CommandContext& c, Query query) {
  Call call(c, kPatientReads);
  auto rows = call.read(query);
  return call.finish(std::move(rows), count_of<typename decltype(rows)::value_type::value_type>);
}

}  // namespace

void register_patient_commands(app::CommandTable& table) {
  table.task("create_patient", {"input"}, [](app::CommandContext& c, patients::CreatePatientInput input) {
    return write_patient(c, input,
                         [](db::Connection& conn, const patients::NormalizedPatient& f, const std::string& now) {
                           return patients::create_patient(conn, f, now);
                         });
  });
  table.task("update_patient", {"input"}, [](app::CommandContext& c, patients::UpdatePatientInput input) {
    return write_patient(
        c, input, [id = input.id](db::Connection& conn, const patients::NormalizedPatient& f, const std::string& now) {
          return patients::update_patient(conn, id, f, now);
        });
  });
  table.task("get_patient", {"id"}, get_patient);
  table.task("delete_patient", {"id"}, [](app::CommandContext& c, std::int64_t id) {
    auto r = write_command(c, kPatientWrites, {{"patient_id", id}},
                           [&](db::Connection& conn) { return patients::delete_patient(conn, id, util::now_text()); });
    // The patient's notes must not stay findable once the patient is deleted.
    if (r) queue_patient_removed(c.state, id);
    return r;
  });
  table.task("get_all_patients", [](app::CommandContext& c) {
    return list_command(c, [](db::Connection& conn) { return patients::query_patient_list(conn); });
  });
  table.task("get_recent_patients", {"limit"}, [](app::CommandContext& c, std::optional<std::uint32_t> limit) {
    const std::int64_t bounded = patients::bound_recent_limit(limit);
    return list_command(c, [bounded](db::Connection& conn) { return patients::query_recent_patients(conn, bounded); });
  });
  table.task("get_patients_with_remaining_mutuelle", [](app::CommandContext& c) {
    return list_command(c, [](db::Connection& conn) { return patients::query_patients_with_remaining_mutuelle(conn); });
  });
}

CommandResult<std::vector<patients::PatientListItem>> list_all_patients(app::AppState& state) {
  return read_database(state, "get_all_patients",
                       [](db::Connection& conn) { return patients::query_patient_list(conn); });
}

void queue_patient_changed(app::AppState& state, std::int64_t patient_id) {
  const std::optional<std::shared_ptr<ai::SearchWorkerHandle>> worker = state.search_worker.copy();
  if (worker && *worker) (void)(*worker)->enqueue({ai::SearchJob::Kind::PatientChanged, patient_id});
}

void queue_patient_removed(app::AppState& state, std::int64_t patient_id) {
  queue_patient_changed(state, patient_id);
  const std::optional<std::shared_ptr<ai::EmbeddingWorkerHandle>> embedding = state.embedding_worker.copy();
  if (embedding && *embedding) (void)(*embedding)->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0});
}

}  // namespace tolvarin::commands
