#pragma once
// The session commands: create_session, update_session, get_session,
// get_session_profile, delete_session, list_sessions, update_session_note,
// bulk_update_sessions_modality, bulk_update_sessions_tariff,
// update_sessions_payment_status, reset_session_billing,
// reset_sessions_billing, get_session_update_timeline,
// get_session_email_timeline, and the patient screen's
// get_patient_session_timeline. Thin glue around services/sessions: argument
// keys, the checks that answer before the unlocked-database guard, the
// blocking closure, the command's events (target "session"; "billing" for
// the payment status, "patient" for the patient timeline) and the jobs for
// the note-search workers.
#include <cstdint>

#include "commands/command_table.h"
#include "runtime/app_state.h"
#include "services/sessions/session.h"
#include "util/command_error.h"

namespace tolvarin::commands {

void register_session_commands(app::CommandTable& table);

// The body of get_session without its request id and events, for invoicing
// and e-mail sending: the guard, then the read. NotFound "session not found:
// <id>" for an unknown id; Internal "[get_session] ..." when the blocking task
// fails.
[[nodiscard]] CommandResult<sessions::Session> load_session(app::AppState& state, std::int64_t id);

// Tells the note-search workers, when they run, that a note was saved: the
// full-text worker reindexes it and the embedding worker embeds its new
// chunks. Without a worker nothing is sent; a failed send is dropped and
// never fails the caller.
void queue_note_changed(app::AppState& state, std::int64_t note_id);

// Tells the note-search workers, when they run, that a note is gone with its
// session, so that its text leaves the full-text index and its vectors the
// vector index. Same rules as queue_note_changed.
void queue_note_removed(app::AppState& state, std::int64_t note_id);

}  // namespace tolvarin::commands
