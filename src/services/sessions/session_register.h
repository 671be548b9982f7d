#pragma once
// Creating, changing, reading and deleting one session. Each function runs
// on the connection its caller holds, on the caller's thread (the commands
// call them inside their blocking closure).
//
// The writes run their rules and their statements inside one write
// transaction: two saves of overlapping slots cannot both pass the double
// booking check, and a failure leaves nothing half-written behind (no
// session row changed without its history row, no session deleted with its
// outside links left over).
//
// Errors: an unknown session is NotFound "session not found: <id>"; refusals are the
// rule texts of session_rules.h; other database failures are Database with
// the database's own text.
#include <cstdint>
#include <optional>
#include <string_view>

#include "database/sqlite.h"
#include "services/sessions/session.h"
#include "services/sessions/session_input.h"
#include "util/command_error.h"

namespace tolvarin::sessions {

// Inserts a session after the rules, in this order: paid needs a tariff,
// first-session motive, tariff fit, no double booking, payment method, then
// the tariff's amounts. `legacy_id` "session-<now>", `created_at` and
// `updated_at` `now`, billing "pending", no e-mail state. Then the new
// session's calendar conflicts are recomputed (a failure there is logged and
// does not fail the creation). Returns the row as read back.
[[nodiscard]] CommandResult<Session> create_session(db::Connection& conn, const CheckedSession& input,
                                                    std::string_view now);

// Saves the form over session `id`. The payment-method rule comes first
// (before the session is looked up). A pending session gets the full update
// under the whole rule set; an invoiced or paid one the restricted update
// (status, payment status, tariff with its amounts, payment method), which
// refuses a change of patient, date, duration, modality or motive with
// "[<field>] cannot be changed once the session is invoiced or paid" (the
// same values as stored pass). Then conflicts are recomputed (failure
// logged, not fatal), one history row written with `now`, and the row read
// back.
[[nodiscard]] CommandResult<Session> update_session(db::Connection& conn, std::int64_t id, const CheckedSession& input,
                                                    std::string_view now);

// The session `id` (whatever its patient's state).
[[nodiscard]] CommandResult<Session> get_session(db::Connection& conn, std::int64_t id);

// The profile of session `id`; NotFound also when its patient row is gone.
[[nodiscard]] CommandResult<SessionProfile> get_session_profile(db::Connection& conn, std::int64_t id);

// Deletes session `id` for good with what hangs on it (note, chunks, concept
// mentions, update and e-mail histories by cascade; its 'session' outside
// links explicitly). A billed session, or one with an invoice number or
// invoice document (even empty), is refused with "[billing_status]
// sessions.delete.blocked_invoiced". Returns the id of the note the session
// had, if any, so that the caller can have it removed from the search
// indexes.
struct DeletedSession {
  std::optional<std::int64_t> note_id;
};
[[nodiscard]] CommandResult<DeletedSession> delete_session(db::Connection& conn, std::int64_t id);

}  // namespace tolvarin::sessions
