#include "commands/patient.h"

#include "app/telemetry.h"

#include <optional>
#include <string>

#include "app/session.h"
#include "commands/blocking.h"
#include "services/patients/patient_input.h"
#include "services/patients/patient_register.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/random.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

constexpr std::string_view kTarget = "patient";

std::string now_text() { return util::format_rfc3339_utc_offset(util::now()); }

// One call's events: "<command> started|succeeded|failed", each with the
// call's request id.
class CommandLog {
 public:
  explicit CommandLog(std::string_view command) : command_(command), request_id_(util::uuid_v4()) {}

  void started() const { log::info(kTarget, message(" started"), {{"request_id", request_id_}}); }
  void started(std::int64_t patient_id) const {
    log::info(kTarget, message(" started"), {{"request_id", request_id_}, {"patient_id", patient_id}});
  }
  void succeeded(log::Level level, const char* field, std::int64_t value) const {
    log::emit(level, kTarget, message(" succeeded"), {{"request_id", request_id_}, {field, value}});
  }
  void failed(const CommandError& e) const {
    log::error(kTarget, message(" failed"), {{"request_id", request_id_}, {"error", log::display(e.display())}});
  }
  void failed(const CommandError& e, std::int64_t patient_id) const {
    log::error(kTarget, message(" failed"),
               {{"request_id", request_id_}, {"patient_id", patient_id}, {"error", log::display(e.display())}});
  }

 private:
  std::string message(std::string_view suffix) const { return std::string(command_) + std::string(suffix); }
  std::string_view command_;
  std::string request_id_;
};

// Logs the failure of `result` (if any) and passes it on.
template <class T, class... Extra>
CommandResult<T> log_failure(const CommandLog& events, CommandResult<T> result, Extra... extra) {
  if (!result) events.failed(result.error(), extra...);
  return result;
}

// The shared course of create_patient and update_patient after the guard:
// the field checks, the write on the blocking pool, then the full-text job.
template <class Write>
CommandResult<patients::Patient> write_patient(app::AppState& state, std::string_view command,
                                               const patients::PatientFields& input, Write write) {
  auto db = app::require_unlocked_database(state);
  if (!db) return std::unexpected(std::move(db.error()));
  auto fields = patients::normalize_patient_input(input);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const std::string now = now_text();
  auto stored = run_blocking_command(command, [db = std::move(*db), fields = std::move(*fields), now, &write] {
    return write(db, fields, now);
  });
  if (stored) queue_patient_changed(state, stored->id);
  return stored;
}

CommandResult<patients::Patient> create_patient(app::CommandContext& c, patients::CreatePatientInput input) {
  const CommandLog events(c.command);
  events.started();
  auto r = write_patient(c.state, c.command, input,
                         [](const db::DatabaseHandle& db, const patients::NormalizedPatient& f, const std::string& now) {
                           return patients::create_patient(db, f, now);
                         });
  if (r) events.succeeded(log::Level::Info, "patient_id", r->id);
  return log_failure(events, std::move(r));
}

CommandResult<patients::Patient> update_patient(app::CommandContext& c, patients::UpdatePatientInput input) {
  const CommandLog events(c.command);
  events.started();
  const std::int64_t id = input.id;
  auto r = write_patient(c.state, c.command, input,
                         [id](const db::DatabaseHandle& db, const patients::NormalizedPatient& f,
                              const std::string& now) { return patients::update_patient(db, id, f, now); });
  if (r) events.succeeded(log::Level::Info, "patient_id", r->id);
  return log_failure(events, std::move(r));
}

CommandResult<patients::Patient> get_patient(app::CommandContext& c, std::int64_t id) {
  const CommandLog events(c.command);
  events.started(id);
  auto r = [&]() -> CommandResult<patients::Patient> {
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    return run_blocking_command(c.command, [db = std::move(*db), id] { return patients::get_patient(db, id); });
  }();
  if (r) {
    events.succeeded(log::Level::Debug, "patient_id", id);
    return r;
  }
  r = log_failure(events, std::move(r), id);
  app::report_telemetry_message("patient.get_patient.failed", "error");
  return r;
}

CommandResult<void> delete_patient(app::CommandContext& c, std::int64_t id) {
  const CommandLog events(c.command);
  events.started(id);
  auto r = [&]() -> CommandResult<void> {
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::string now = now_text();
    return run_blocking_command(c.command,
                                [db = std::move(*db), id, now] { return patients::delete_patient(db, id, now); });
  }();
  if (r) {
    events.succeeded(log::Level::Info, "patient_id", id);
    // The patient's notes must not stay findable once the patient is deleted.
    queue_patient_removed(c.state, id);
  }
  return log_failure(events, std::move(r), id);
}

// The course of the three lists: guard, one blocking query, "count" on success.
template <class Query>
auto run_list_command(app::CommandContext& c, Query query) -> decltype(query(std::declval<db::DatabaseHandle>())) {
  const CommandLog events(c.command);
  events.started();
  auto r = [&]() -> decltype(query(std::declval<db::DatabaseHandle>())) {
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    return run_blocking_command(c.command, [db = std::move(*db), &query] { return query(db); });
  }();
  if (r) events.succeeded(log::Level::Debug, "count", static_cast<std::int64_t>(r->size()));
  return log_failure(events, std::move(r));
}

}  // namespace

void register_patient_commands(app::CommandTable& table) {
  table.task("create_patient", {"input"}, create_patient);
  table.task("update_patient", {"input"}, update_patient);
  table.task("get_patient", {"id"}, get_patient);
  table.task("delete_patient", {"id"}, delete_patient);
  table.task("get_all_patients", [](app::CommandContext& c) {
    return run_list_command(c, [](const db::DatabaseHandle& db) { return patients::query_patient_list(db); });
  });
  table.task("get_recent_patients", {"limit"}, [](app::CommandContext& c, std::optional<std::uint32_t> limit) {
    const std::int64_t bounded = patients::bound_recent_limit(limit);
    return run_list_command(
        c, [bounded](const db::DatabaseHandle& db) { return patients::query_recent_patients(db, bounded); });
  });
  table.task("get_patients_with_remaining_mutuelle", [](app::CommandContext& c) {
    return run_list_command(
        c, [](const db::DatabaseHandle& db) { return patients::query_patients_with_remaining_mutuelle(db); });
  });
}

CommandResult<std::vector<patients::PatientListItem>> list_all_patients(app::AppState& state) {
  auto db = app::require_unlocked_database(state);
  if (!db) return std::unexpected(std::move(db.error()));
  return run_blocking_command("get_all_patients",
                              [db = std::move(*db)] { return patients::query_patient_list(db); });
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
