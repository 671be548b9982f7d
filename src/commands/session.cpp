/*
 * Carries out the session commands by wrapping the functions of services/sessions in a Call, which
 * holds the command's course, its database access and its closing event. Arguments are checked
 * first where a check needs no database, then call.write or call.read runs the service function on
 * a connection, and call.finish passes the result through to the caller. Simple reads and the
 * single billing reset use read_command and write_command instead. Commands that change or remove
 * a note queue jobs for the search workers once the write has succeeded, because the full-text job
 * reads the note again from the database.
 */
#include "commands/session.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/recipe.h"
#include "runtime/telemetry.h"
#include "services/sessions/session_bulk.h"
#include "services/sessions/session_input.h"
#include "services/sessions/session_list.h"
#include "services/sessions/session_notes.h"
#include "services/sessions/session_register.h"
#include "services/sessions/session_rules.h"
#include "services/sessions/session_timelines.h"
#include "services/validation/validators.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

using sessions::BulkUpdateResult;
using sessions::Session;

// The first value is the log target. Writes and billing leave the level at its default, while the
// reads ask for Debug.
constexpr Course kSessionWrites{"session"};
constexpr Course kSessionReads{"session", log::Level::Debug};
constexpr Course kBilling{"billing"};
// The list and the billing resets log nothing of their own course.
constexpr Course kUnlogged{"session", log::Level::Debug, false};
constexpr Course kPatientTimeline{"patient", log::Level::Debug};

// Handed to call.finish as its second argument to turn a successful result into event fields: 3
// updated and 2 skipped become updated=3, skipped=2. It takes the result itself, so a failure has
// nothing to count.
Fields bulk_counts(const BulkUpdateResult& r) { return {{"updated", r.updated}, {"skipped", r.skipped}}; }

// create_session and update_session: the date and duration answer before
// the guard; after it the form's fields and the rules that need no database,
// then the write with the rules that do.
template <class Write>
CommandResult<Session> save_session(app::CommandContext& c, std::initializer_list<log::Field> ids,
                                    const sessions::SessionFormFields& input, Write write) {
  // The ids differ by caller: create_session has none to give yet, update_session passes its
  // session_id.
  Call call(c, kSessionWrites, ids);
  if (auto r = sessions::check_date_and_duration(input.date_start, input.duration_min); !r) {
    return call.finish<Session>(std::unexpected(r.error()));
  }
  // Only asks whether the database is open; the handle is not kept, and call.write below gets its
  // own connection. Asking here lets a locked database answer before the field errors do.
  if (auto db = call.database(); !db) return call.finish<Session>(std::unexpected(std::move(db.error())));
  auto checked = sessions::check_session_fields(input);
  if (!checked) return call.finish<Session>(std::unexpected(std::move(checked.error())));
  // Also for a billed session, whose date is not written: the form's status
  // must still fit the form's date.
  if (auto r = sessions::validate_session_rules(checked->status, checked->date_start, checked->duration_min); !r) {
    return call.finish<Session>(std::unexpected(r.error()));
  }
  // The time is taken inside the closure, so it is that of the write and not of the command's
  // arrival. The closure borrows checked and write, which is sound because the result is awaited
  // before this function returns.
  return call.finish(call.write([&](db::Connection& conn) { return write(conn, *checked, util::now_text()); }));
}

CommandResult<void> delete_session(app::CommandContext& c, std::int64_t id) {
  Call call(c, kSessionWrites, {{"session_id", id}});
  // The service returns the id of the note that went with the session, since after the deletion it
  // could no longer be looked up through the session.
  auto deleted = call.write([&](db::Connection& conn) { return sessions::delete_session(conn, id); });
  // The note's text must not outlive the session in the search indexes.
  if (deleted && deleted->note_id) queue_note_removed(c.state, *deleted->note_id);
  // The error is moved out last, after the test above has read the result; a session without a
  // note also reaches the success return, with no job sent.
  if (!deleted) return call.finish<void>(std::unexpected(std::move(deleted.error())));
  return call.finish(CommandResult<void>{});
}

CommandResult<void> update_session_note(app::CommandContext& c, sessions::UpdateSessionNoteInput input) {
  Call call(c, kSessionWrites, {{"session_id", input.session_id}});
  // The limit applies to the text as received, before its line endings are normalized, and is
  // checked ahead of any database access.
  if (auto r = validation::validate_text_max_chars("content_raw", input.content_raw, sessions::kMaxNoteChars); !r) {
    return call.finish<void>(std::unexpected(validation::from_input_rule_error(r.error())));
  }
  const std::string text = sessions::normalize_line_endings(input.content_raw);
  // Hashed after normalizing, so the hash matches the text that is stored and does not change with
  // the line endings a client sends.
  const std::string hash = sessions::note_content_hash(text);
  // Write and lookup share one closure and one connection, so the lookup sees the note just
  // written. The result has three outcomes: an error, an id to index, or an empty optional when no
  // live note remains.
  auto live = call.write([&](db::Connection& conn) -> CommandResult<std::optional<std::int64_t>> {
    if (auto w = sessions::write_session_note(conn, input.session_id, text, hash, util::now_text()); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return sessions::live_note_id(conn, input.session_id);
  });
  // Both levels are tested: the outer for a successful write, the inner for a note to index. An
  // empty inner value is still a success for the caller.
  if (live && *live) queue_note_changed(c.state, **live);
  if (!live) return call.finish<void>(std::unexpected(std::move(live.error())));
  return call.finish(CommandResult<void>{});
}

CommandResult<BulkUpdateResult> bulk_update_sessions_modality(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                              std::string modality) {
  // The count and the modality are recorded as they were sent, before either is checked, so a
  // refused call can be told from its event.
  Call call(c, kSessionWrites, {}, {{"session_count", ids.size()}, {"modality", modality}});
  if (auto checked = sessions::check_bulk_session_ids(ids); !checked) {
    return call.finish<BulkUpdateResult>(std::unexpected(checked.error()));
  }
  // The ids are checked before the modality, so a call wrong in both answers for the ids. The
  // closure below uses the validated value, not the raw argument.
  auto value = validation::validate_one_of(modality, sessions::kModalities, "modality");
  if (!value) return call.finish<BulkUpdateResult>(std::unexpected(std::move(value.error())));
  return call.finish(call.write([&](db::Connection& conn) {
    return sessions::bulk_update_sessions_modality(conn, ids, *value, util::now_text());
  }),
                     bulk_counts);
}

CommandResult<BulkUpdateResult> bulk_update_sessions_tariff(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                            std::optional<std::int64_t> tariff_id) {
  Call call(
      c, kSessionWrites, {},
      {{"session_count", ids.size()}, {"tariff_id", tariff_id ? log::FieldValue(*tariff_id) : log::display("null")}});
  if (auto checked = sessions::check_bulk_session_ids(ids); !checked) {
    return call.finish<BulkUpdateResult>(std::unexpected(checked.error()));
  }
  return call.finish(call.write([&](db::Connection& conn) {
    return sessions::bulk_update_sessions_tariff(conn, ids, tariff_id, util::now_text());
  }),
                     bulk_counts);
}

CommandResult<void> update_sessions_payment_status(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                   std::string payment_status) {
  Call call(c, kBilling, {}, {{"session_count", ids.size()}, {"payment_status", payment_status}});
  // Tested by hand instead of through check_bulk_session_ids: only emptiness is refused at this
  // point, and before the payment status is looked at.
  if (ids.empty()) {
    return call.finish<void>(
        std::unexpected(CommandError::validation("session_ids", "at least one session id is required")));
  }
  auto value = validation::validate_one_of(payment_status, sessions::kPaymentStatuses, "payment_status");
  if (!value) return call.finish<void>(std::unexpected(std::move(value.error())));
  // No counts are passed to finish, because the service reports only success or failure for the
  // whole list.
  return call.finish(call.write([&](db::Connection& conn) {
    return sessions::update_sessions_payment_status(conn, ids, *value, util::now_text());
  }));
}

CommandResult<BulkUpdateResult> reset_sessions_billing(app::CommandContext& c, std::vector<std::int64_t> ids) {
  Call call(c, kUnlogged);
  if (ids.empty()) {
    // Returned without call.finish, as is the write below: this course is unlogged, so there is no
    // closing event to produce.
    return std::unexpected(CommandError::validation("session_ids", "at least one session id is required"));
  }
  return call.write(
      [&](db::Connection& conn) { return sessions::reset_sessions_billing(conn, ids, util::now_text()); });
}

// Every failure of the patient's timeline is also reported, as one fixed
// message.
CommandResult<std::vector<sessions::PatientSessionTimelineEntry>> get_patient_session_timeline(
    app::CommandContext& c, std::int64_t patient_id) {
  Call call(c, kPatientTimeline, {{"patient_id", patient_id}});
  auto entries =
      call.finish(call.read([&](db::Connection& conn) { return sessions::patient_session_timeline(conn, patient_id); }),
                  [](const std::vector<sessions::PatientSessionTimelineEntry>& e) -> Fields {
                    return {{"count", e.size()}};
                  });
  // Tests the finished result, so an error from the guard and one from the query are reported
  // alike. The message carries neither the patient's id nor the error text.
  if (!entries) app::report_telemetry_message("patient.get_patient_session_timeline.failed", "error");
  return entries;
}

}  // namespace

// The key lists name the arguments in the order in which the handlers take them after the context,
// so a key and its parameter must move together.
void register_session_commands(app::CommandTable& table) {
  table.task("create_session", {"input"}, [](app::CommandContext& c, sessions::CreateSessionInput input) {
    return save_session(c, {}, input,
                        [](db::Connection& conn, const sessions::CheckedSession& in, const std::string& now) {
                          return sessions::create_session(conn, in, now);
                        });
  });
  table.task("update_session", {"input"}, [](app::CommandContext& c, sessions::UpdateSessionInput input) {
    return save_session(
        c, {{"session_id", input.id}}, input,
        [id = input.id](db::Connection& conn, const sessions::CheckedSession& in, const std::string& now) {
          return sessions::update_session(conn, id, in, now);
        });
  });
  table.task("get_session", {"id"}, [](app::CommandContext& c, std::int64_t id) {
    return read_command(c, kSessionReads, {{"session_id", id}},
                        [&](db::Connection& conn) { return sessions::get_session(conn, id); });
  });
  table.task("get_session_profile", {"id"}, [](app::CommandContext& c, std::int64_t id) {
    return read_command(c, kSessionReads, {{"session_id", id}},
                        [&](db::Connection& conn) { return sessions::get_session_profile(conn, id); });
  });
  table.task("delete_session", {"id"}, delete_session);
  // Asked at every turn of the session screens: the page is written straight
  // from its rows.
  table.task("list_sessions", {"query"}, [](app::CommandContext& c, sessions::SessionListQuery query) {
    return read_command(c, kUnlogged, {},
                        [&](db::Connection& conn) { return sessions::write_session_list(conn, query); });
  });
  table.task("update_session_note", {"input"}, update_session_note);
  table.task("bulk_update_sessions_modality", {"sessionIds", "modality"}, bulk_update_sessions_modality);
  table.task("bulk_update_sessions_tariff", {"sessionIds", "tariffId"}, bulk_update_sessions_tariff);
  table.task("update_sessions_payment_status", {"sessionIds", "paymentStatus"}, update_sessions_payment_status);
  table.task("reset_session_billing", {"sessionId"}, [](app::CommandContext& c, std::int64_t id) {
    // Takes one id and no list, so there is no emptiness to refuse and the shared write recipe is
    // enough.
    return write_command(c, kUnlogged, {}, [&](db::Connection& conn) {
      return sessions::reset_session_billing(conn, id, util::now_text());
    });
  });
  table.task("reset_sessions_billing", {"sessionIds"}, reset_sessions_billing);
  table.task("get_session_update_timeline", {"sessionId"}, [](app::CommandContext& c, std::int64_t id) {
    return read_command(c, kSessionReads, {{"session_id", id}},
                        [&](db::Connection& conn) { return sessions::session_update_timeline(conn, id); });
  });
  table.task("get_session_email_timeline", {"sessionId"}, [](app::CommandContext& c, std::int64_t id) {
    return read_command(c, kSessionReads, {{"session_id", id}},
                        [&](db::Connection& conn) { return sessions::session_email_timeline(conn, id); });
  });
  table.task("get_patient_session_timeline", {"patientId"}, get_patient_session_timeline);
}

CommandResult<Session> load_session(app::AppState& state, std::int64_t id) {
  // The name passed here is the one shown in the internal error text, so failures read like those
  // of the command itself.
  return read_database(state, "get_session", [&](db::Connection& conn) { return sessions::get_session(conn, id); });
}

namespace {

// Sends the note's job to the full-text worker and a RebuildIndex to the
// embedding worker, each only while it runs; a failed send is dropped.
void queue_note_jobs(app::AppState& state, std::int64_t note_id) {
  // The shared pointer is copied out of the state, so the handle stays alive through enqueue even
  // if the session ends meanwhile. The slot may be empty or hold a null pointer, hence the double
  // test.
  const std::optional<std::shared_ptr<ai::SearchWorkerHandle>> search = state.search_worker.copy();
  if (search && *search) (void)(*search)->enqueue({ai::SearchJob::Kind::NoteChanged, note_id});
  const std::optional<std::shared_ptr<ai::EmbeddingWorkerHandle>> embedding = state.embedding_worker.copy();
  // Carries 0 and not the note's id: this event asks for a pass over the index, not for work on
  // one note.
  if (embedding && *embedding) (void)(*embedding)->enqueue({ai::EmbeddingEvent::Kind::RebuildIndex, 0});
}

}  // namespace

// A saved and a removed note send the same two jobs; what differs is what the workers then find in
// the database. Call it after the write has succeeded, or they may still find the old text.
void queue_note_changed(app::AppState& state, std::int64_t note_id) { queue_note_jobs(state, note_id); }

// The full-text job of a note re-reads it: a note that is gone loses its
// documents. The embedding worker's pass drops the vectors of chunks that
// are gone from the vector index.
void queue_note_removed(app::AppState& state, std::int64_t note_id) { queue_note_jobs(state, note_id); }

}  // namespace tolvarin::commands
