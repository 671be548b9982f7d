/*
 * Binds the patient commands to the patient services, and lets other commands list patients or
 * wake the note-search workers. Handlers pass a closure over a database connection to a shared
 * recipe that runs it and, except for the billing and portal questions, logs the call. Creating,
 * updating and deleting queue index work only after their write has succeeded, so a refused or
 * failed write leaves the workers untouched. Two of the lists leave as text already written from
 * the rows, the recent patients as rows.
 */
#include "commands/patient.h"

#include <optional>
#include <string>

#include "commands/recipe.h"
#include "runtime/telemetry.h"
#include "services/patients/patient_input.h"
#include "services/patients/patient_lists.h"
#include "services/patients/patient_register.h"
#include "services/statistics/statistics.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

using patients::Patient;

constexpr Course kPatientWrites{"patient"};
// Debug lowers the success event alone: Call writes " started" at Info and " failed" at Error for
// this course too.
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
    // Normalizing inside the closure keeps the guard first: with a locked database the caller
    // hears about the lock, not about a bad field.
    auto fields = patients::normalize_patient_input(input);
    if (!fields) return std::unexpected(std::move(fields.error()));
    return write(conn, *fields, util::now_text());
  });
  // A new patient's id is known only from the stored row, so the job takes it from there. Keep
  // this ahead of finish, which is given stored by move.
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

// The query must return a CommandResult of a vector. The first value_type below is that vector and
// the second its row type, so for recent patients the success event uses
// count_of<PatientListItem>.
template <class Query>
auto list_command(app::CommandContext& c, Query query) {
  Call call(c, kPatientReads);
  auto rows = call.read(query);
  return call.finish(std::move(rows), count_of<typename decltype(rows)::value_type::value_type>);
}

// A long list answered as the text its rows were written to.
template <class R, class Write>
CommandResult<json::WrittenAhead<std::vector<R>>> written_list_command(app::CommandContext& c, Write write) {
  Call call(c, kPatientReads);
  // The answer is already text and has no row count to ask for, so finish logs the count carried
  // beside it. Only then is the wrapper dropped and the bare answer returned.
  auto written = call.finish(call.read(write), [](const patients::WrittenList<R>& w) -> Fields {
    return {{"count", w.count}};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->answer);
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
  // The longest answers the page asks for: written straight from the rows.
  table.task("get_all_patients", [](app::CommandContext& c) {
    return written_list_command<patients::PatientListItem>(
        c, [](db::Connection& conn) { return patients::write_patient_list(conn); });
  });
  table.task("get_recent_patients", {"limit"}, [](app::CommandContext& c, std::optional<std::uint32_t> limit) {
    const std::int64_t bounded = patients::bound_recent_limit(limit);
    return list_command(c, [bounded](db::Connection& conn) { return patients::query_recent_patients(conn, bounded); });
  });
  // The patient page's money figures over the current local calendar year;
  // neither this nor the portal question logs events of its own.
  table.task("get_patient_billing_summary", {"patientId"}, [](app::CommandContext& c, std::int64_t patient_id) {
    // The year is read once, so both bounds belong to the same year even if midnight of 31
    // December passes meanwhile. A local date of 2025-03-14 gives "2025", hence 2025-01-01 to
    // 2025-12-31.
    const std::string year = stats::local_today().substr(0, 4);
    return read_database(c.state, "get_patient_billing_summary", [&](db::Connection& conn) {
      return stats::patient_billing_summary(conn, patient_id, year + "-01-01", year + "-12-31");
    });
  });
  table.task("patient_has_portal_space", {"patientId"}, [](app::CommandContext& c, std::int64_t patient_id) {
    return read_database(c.state, "patient_has_portal_space",
                         [&](db::Connection& conn) { return patients::patient_has_portal_space(conn, patient_id); });
  });
  table.task("get_patients_with_remaining_mutuelle", [](app::CommandContext& c) {
    return written_list_command<patients::PatientWithRemainingMutuelle>(
        c, [](db::Connection& conn) { return patients::write_patients_with_remaining_mutuelle(conn); });
  });
}

// Gives the rows themselves through query_patient_list, where the command of the same name answers
// with written text.
CommandResult<std::vector<patients::PatientListItem>> list_all_patients(app::AppState& state) {
  return read_database(state, "get_all_patients",
                       [](db::Connection& conn) { return patients::query_patient_list(conn); });
}

void queue_patient_changed(app::AppState& state, std::int64_t patient_id) {
  // The copied shared_ptr keeps the handle alive during enqueue even if the slot is changed
  // meanwhile. Both the optional and the pointer inside it can be empty, hence the double test.
  const std::optional<std::shared_ptr<ai::SearchWorkerHandle>> worker = state.search_worker.copy();
  if (worker && *worker) (void)(*worker)->enqueue({ai::SearchJob::Kind::PatientChanged, patient_id});
}

void queue_patient_removed(app::AppState& state, std::int64_t patient_id) {
  // Deletion uses the same full-text job as a change of name. The embedding worker is then told to
  // rebuild its index, with 0 in place of a patient id, and is reached even when no full-text
  // worker runs.
  queue_patient_changed(state, patient_id);
  const std::optional<std::shared_ptr<ai::EmbeddingWorkerHandle>> embedding = state.embedding_worker.copy();
  if (embedding && *embedding) (void)(*embedding)->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0});
}

}  // namespace tolvarin::commands
