#include "commands/session.h"

#include <optional>
#include <string>
#include <vector>

#include "app/session.h"
#include "app/telemetry.h"
#include "commands/blocking.h"
#include "services/sessions/session_bulk.h"
#include "services/sessions/session_input.h"
#include "services/sessions/session_list.h"
#include "services/sessions/session_notes.h"
#include "services/sessions/session_register.h"
#include "services/sessions/session_rules.h"
#include "services/sessions/session_timelines.h"
#include "services/validation/validators.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/random.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

using sessions::BulkUpdateResult;

std::string now_text() { return util::format_rfc3339_utc_offset(util::now()); }

// One call's events: "<command> started|succeeded|failed", each led by the
// call's request id.
class CommandLog {
 public:
  CommandLog(std::string_view target, std::string_view command)
      : target_(target), command_(command), request_id_(util::uuid_v4()) {}

  void started(std::initializer_list<log::Field> extra = {}) const { emit(log::Level::Info, " started", extra); }
  void succeeded(log::Level level, std::initializer_list<log::Field> extra = {}) const {
    emit(level, " succeeded", extra);
  }
  void failed(const CommandError& e, std::initializer_list<log::Field> extra = {}) const {
    std::vector<log::Field> fields{{"request_id", request_id_}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    fields.push_back({"error", log::display(e.display())});
    log::emit(log::Level::Error, target_, std::string(command_) + " failed", fields);
  }

 private:
  void emit(log::Level level, std::string_view suffix, std::initializer_list<log::Field> extra) const {
    if (!log::enabled(level, target_)) return;
    std::vector<log::Field> fields{{"request_id", request_id_}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    log::emit(level, target_, std::string(command_) + std::string(suffix), fields);
  }

  std::string_view target_;
  std::string_view command_;
  std::string request_id_;
};

constexpr std::string_view kSession = "session";

// Runs `body` (the command after its "started" event), then logs its outcome:
// "succeeded" at `level` (info after a change, debug after a read) or
// "failed".
template <class Body>
auto logged(const CommandLog& events, log::Level level, Body body) -> decltype(body()) {
  auto r = body();
  if (r) {
    events.succeeded(level);
  } else {
    events.failed(r.error());
  }
  return r;
}

// ---------------------------------------------------------------- create, update

CommandResult<sessions::Session> create_session(app::CommandContext& c, sessions::CreateSessionInput input) {
  const CommandLog events(kSession, c.command);
  events.started();
  return logged(events, log::Level::Info, [&]() -> CommandResult<sessions::Session> {
    if (auto r = sessions::check_date_and_duration(input.date_start, input.duration_min); !r) {
      return std::unexpected(r.error());
    }
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::string now = now_text();
    auto checked = sessions::check_session_fields(input);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (auto r = sessions::validate_session_rules(checked->status, checked->date_start, checked->duration_min); !r) {
      return std::unexpected(r.error());
    }
    return run_blocking_command(c.command, [db = std::move(*db), in = std::move(*checked), now] {
      return sessions::create_session(db, in, now);
    });
  });
}

CommandResult<sessions::Session> update_session(app::CommandContext& c, sessions::UpdateSessionInput input) {
  const CommandLog events(kSession, c.command);
  events.started({{"session_id", input.id}});
  return logged(events, log::Level::Info, [&]() -> CommandResult<sessions::Session> {
    if (auto r = sessions::check_date_and_duration(input.date_start, input.duration_min); !r) {
      return std::unexpected(r.error());
    }
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::string now = now_text();
    auto checked = sessions::check_session_fields(input);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Also for a billed session, whose date is not written: the form's
    // status must still fit the form's date.
    if (auto r = sessions::validate_session_rules(checked->status, checked->date_start, checked->duration_min); !r) {
      return std::unexpected(r.error());
    }
    return run_blocking_command(c.command, [db = std::move(*db), id = input.id, in = std::move(*checked), now] {
      return sessions::update_session(db, id, in, now);
    });
  });
}

// ---------------------------------------------------------------- reads, delete

CommandResult<sessions::Session> get_session(app::CommandContext& c, std::int64_t id) {
  const CommandLog events(kSession, c.command);
  events.started({{"session_id", id}});
  return logged(events, log::Level::Debug, [&] { return load_session(c.state, id); });
}

CommandResult<sessions::SessionProfile> get_session_profile(app::CommandContext& c, std::int64_t id) {
  const CommandLog events(kSession, c.command);
  events.started({{"session_id", id}});
  return logged(events, log::Level::Debug, [&]() -> CommandResult<sessions::SessionProfile> {
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    return run_blocking_command(c.command, [db = std::move(*db), id] { return sessions::get_session_profile(db, id); });
  });
}

CommandResult<void> delete_session(app::CommandContext& c, std::int64_t id) {
  const CommandLog events(kSession, c.command);
  events.started({{"session_id", id}});
  return logged(events, log::Level::Info, [&]() -> CommandResult<void> {
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    auto deleted =
        run_blocking_command(c.command, [db = std::move(*db), id] { return sessions::delete_session(db, id); });
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // The note's text must not outlive the session in the search indexes.
    if (deleted->note_id) queue_note_removed(c.state, *deleted->note_id);
    return {};
  });
}

CommandResult<sessions::SessionListResponse> list_sessions(app::CommandContext& c, sessions::SessionListQuery query) {
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  return run_blocking_command(c.command,
                              [db = std::move(*db), q = std::move(query)] { return sessions::list_sessions(db, q); });
}

// ---------------------------------------------------------------- note

CommandResult<void> update_session_note(app::CommandContext& c, sessions::UpdateSessionNoteInput input) {
  const CommandLog events(kSession, c.command);
  events.started({{"session_id", input.session_id}});
  return logged(events, log::Level::Info, [&]() -> CommandResult<void> {
    if (auto r = validation::validate_text_max_chars("content_raw", input.content_raw, sessions::kMaxNoteChars); !r) {
      return std::unexpected(validation::from_input_rule_error(r.error()));
    }
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    std::string text = sessions::normalize_line_endings(input.content_raw);
    std::string hash = sessions::note_content_hash(text);
    const std::string now = now_text();
    auto written = run_blocking_command(
        "update_session_note_internal",
        [db = std::move(*db), id = input.session_id, text = std::move(text), hash = std::move(hash), now] {
          return sessions::write_session_note(db, id, text, hash, now);
        });
    if (!written) return std::unexpected(std::move(written.error()));
    auto again = app::require_unlocked_database(c.state);
    if (!again) return std::unexpected(std::move(again.error()));
    auto live = run_blocking_command(
        c.command, [db = std::move(*again), id = input.session_id] { return sessions::live_note_id(db, id); });
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) queue_note_changed(c.state, **live);
    return {};
  });
}

// ---------------------------------------------------------------- bulk changes

CommandResult<BulkUpdateResult> bulk_update_sessions_modality(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                              std::string modality) {
  const CommandLog events(kSession, c.command);
  events.started({{"session_count", ids.size()}, {"modality", modality}});
  auto r = [&]() -> CommandResult<BulkUpdateResult> {
    if (auto checked = sessions::check_bulk_session_ids(ids); !checked) return std::unexpected(checked.error());
    auto value = validation::validate_one_of(modality, sessions::kModalities, "modality");
    if (!value) return std::unexpected(std::move(value.error()));
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::string now = now_text();
    return run_blocking_command(c.command, [db = std::move(*db), ids, m = std::move(*value), now] {
      return sessions::bulk_update_sessions_modality(db, ids, m, now);
    });
  }();
  if (r) {
    events.succeeded(log::Level::Info, {{"updated", r->updated}, {"skipped", r->skipped}});
  } else {
    events.failed(r.error());
  }
  return r;
}

CommandResult<BulkUpdateResult> bulk_update_sessions_tariff(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                            std::optional<std::int64_t> tariff_id) {
  const CommandLog events(kSession, c.command);
  events.started(
      {{"session_count", ids.size()}, {"tariff_id", tariff_id ? log::FieldValue(*tariff_id) : log::display("null")}});
  auto r = [&]() -> CommandResult<BulkUpdateResult> {
    if (auto checked = sessions::check_bulk_session_ids(ids); !checked) return std::unexpected(checked.error());
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::string now = now_text();
    return run_blocking_command(c.command, [db = std::move(*db), ids, tariff_id, now] {
      return sessions::bulk_update_sessions_tariff(db, ids, tariff_id, now);
    });
  }();
  if (r) {
    events.succeeded(log::Level::Info, {{"updated", r->updated}, {"skipped", r->skipped}});
  } else {
    events.failed(r.error());
  }
  return r;
}

CommandResult<void> update_sessions_payment_status(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                   std::string payment_status) {
  const CommandLog events("billing", c.command);
  events.started({{"session_count", ids.size()}, {"payment_status", payment_status}});
  return logged(events, log::Level::Info, [&]() -> CommandResult<void> {
    if (ids.empty()) {
      return std::unexpected(CommandError::validation("session_ids", "at least one session id is required"));
    }
    auto value = validation::validate_one_of(payment_status, sessions::kPaymentStatuses, "payment_status");
    if (!value) return std::unexpected(std::move(value.error()));
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    const std::string now = now_text();
    return run_blocking_command(c.command, [db = std::move(*db), ids, status = std::move(*value), now] {
      return sessions::update_sessions_payment_status(db, ids, status, now);
    });
  });
}

CommandResult<void> reset_session_billing(app::CommandContext& c, std::int64_t id) {
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string now = now_text();
  return run_blocking_command(c.command,
                              [db = std::move(*db), id, now] { return sessions::reset_session_billing(db, id, now); });
}

CommandResult<BulkUpdateResult> reset_sessions_billing(app::CommandContext& c, std::vector<std::int64_t> ids) {
  if (ids.empty()) {
    return std::unexpected(CommandError::validation("session_ids", "at least one session id is required"));
  }
  auto db = app::require_unlocked_database(c.state);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string now = now_text();
  return run_blocking_command(
      c.command, [db = std::move(*db), ids, now] { return sessions::reset_sessions_billing(db, ids, now); });
}

// ---------------------------------------------------------------- timelines

template <class Read>
auto session_history(app::CommandContext& c, std::int64_t session_id, Read read)
    -> decltype(read(std::declval<db::DatabaseHandle>())) {
  const CommandLog events(kSession, c.command);
  events.started({{"session_id", session_id}});
  return logged(events, log::Level::Debug, [&]() -> decltype(read(std::declval<db::DatabaseHandle>())) {
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    return run_blocking_command(c.command, [db = std::move(*db), read] { return read(db); });
  });
}

CommandResult<std::vector<sessions::PatientSessionTimelineEntry>> get_patient_session_timeline(
    app::CommandContext& c, std::int64_t patient_id) {
  const CommandLog events("patient", c.command);
  events.started({{"patient_id", patient_id}});
  auto r = [&]() -> CommandResult<std::vector<sessions::PatientSessionTimelineEntry>> {
    auto db = app::require_unlocked_database(c.state);
    if (!db) return std::unexpected(std::move(db.error()));
    return run_blocking_command(
        c.command, [db = std::move(*db), patient_id] { return sessions::patient_session_timeline(db, patient_id); });
  }();
  if (r) {
    events.succeeded(log::Level::Debug, {{"patient_id", patient_id}, {"count", r->size()}});
  } else {
    events.failed(r.error(), {{"patient_id", patient_id}});
    app::report_telemetry_message("patient.get_patient_session_timeline.failed", "error");
  }
  return r;
}

}  // namespace

void register_session_commands(app::CommandTable& table) {
  table.task("create_session", {"input"}, create_session);
  table.task("update_session", {"input"}, update_session);
  table.task("get_session", {"id"}, get_session);
  table.task("get_session_profile", {"id"}, get_session_profile);
  table.task("delete_session", {"id"}, delete_session);
  table.task("list_sessions", {"query"}, list_sessions);
  table.task("update_session_note", {"input"}, update_session_note);
  table.task("bulk_update_sessions_modality", {"sessionIds", "modality"}, bulk_update_sessions_modality);
  table.task("bulk_update_sessions_tariff", {"sessionIds", "tariffId"}, bulk_update_sessions_tariff);
  table.task("update_sessions_payment_status", {"sessionIds", "paymentStatus"}, update_sessions_payment_status);
  table.task("reset_session_billing", {"sessionId"}, reset_session_billing);
  table.task("reset_sessions_billing", {"sessionIds"}, reset_sessions_billing);
  table.task("get_session_update_timeline", {"sessionId"}, [](app::CommandContext& c, std::int64_t id) {
    return session_history(c, id,
                           [id](const db::DatabaseHandle& db) { return sessions::session_update_timeline(db, id); });
  });
  table.task("get_session_email_timeline", {"sessionId"}, [](app::CommandContext& c, std::int64_t id) {
    return session_history(c, id,
                           [id](const db::DatabaseHandle& db) { return sessions::session_email_timeline(db, id); });
  });
  table.task("get_patient_session_timeline", {"patientId"}, get_patient_session_timeline);
}

CommandResult<sessions::Session> load_session(app::AppState& state, std::int64_t id) {
  auto db = app::require_unlocked_database(state);
  if (!db) return std::unexpected(std::move(db.error()));
  return run_blocking_command("get_session", [db = std::move(*db), id] { return sessions::get_session(db, id); });
}

namespace {

// Sends the note's job to the full-text worker and a RebuildIndex to the
// embedding worker, each only while it runs; a failed send is dropped.
void queue_note_jobs(app::AppState& state, std::int64_t note_id) {
  const std::optional<std::shared_ptr<ai::SearchWorkerHandle>> search = state.search_worker.copy();
  if (search && *search) (void)(*search)->enqueue({ai::SearchJob::Kind::NoteChanged, note_id});
  const std::optional<std::shared_ptr<ai::EmbeddingWorkerHandle>> embedding = state.embedding_worker.copy();
  if (embedding && *embedding) (void)(*embedding)->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0});
}

}  // namespace

void queue_note_changed(app::AppState& state, std::int64_t note_id) { queue_note_jobs(state, note_id); }

// The full-text job of a note re-reads it: a note that is gone loses its
// documents. The embedding worker's pass drops the vectors of chunks that
// are gone from the vector index.
void queue_note_removed(app::AppState& state, std::int64_t note_id) { queue_note_jobs(state, note_id); }

}  // namespace tolvarin::commands
