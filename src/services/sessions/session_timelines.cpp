/*
 * Adds rows to the update history and reads back the two histories and a patient's sessions, all
 * on the caller's connection and without opening a transaction. Rows are turned into records one
 * by one, and database errors are converted to command errors on the way out. The patient's
 * timeline needs more steps: it checks the patient, looks whether the note table exists, picks the
 * query to match, then derives the session type and the note extract from each row.
 */
#include "services/sessions/session_timelines.h"

#include "database/record_row.h"
#include "services/patients/live_patient.h"
#include "services/sessions/db_support.h"
#include "services/sessions/session.h"
#include "services/validation/validators.h"

namespace tolvarin::sessions {
namespace {

using detail::lift;
using detail::sql_error;

}  // namespace

CommandResult<void> record_session_update(db::Connection& conn, std::int64_t session_id, std::string_view timestamp) {
  // The timestamp is bound once and ?2 fills both columns, so the two dates of a row cannot
  // differ.
  auto r = conn.execute("INSERT INTO session_update_event (session_id, updated_at, created_at) VALUES (?1, ?2, ?2)",
                        {session_id, timestamp});
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

CommandResult<std::vector<SessionUpdateEvent>> session_update_timeline(db::Connection& conn, std::int64_t session_id) {
  // Sorting on datetime() compares instants rather than spellings: 10:00:00+02:00 counts as
  // 08:00:00 and is listed after 09:00:00Z of the same day. It drops fractions, so the id decides
  // between updates within one second.
  return lift(
      conn.query_all("SELECT id, session_id, updated_at FROM session_update_event WHERE session_id = ?1 "
                     "ORDER BY datetime(updated_at) DESC, id DESC",
                     {session_id}, db::read_record<SessionUpdateEvent>));
}

CommandResult<std::vector<EmailDeliveryEvent>> session_email_timeline(db::Connection& conn, std::int64_t session_id) {
  return lift(conn.query_all(
      "SELECT id, session_id, job_id, delivery_status, recipient, error_message, sent_at, delivery_group_size "
      "FROM session_email_delivery_event WHERE session_id = ?1 ORDER BY datetime(sent_at) DESC, id DESC",
      {session_id}, [](const db::Row& row) -> db::SqlResult<EmailDeliveryEvent> {
        EmailDeliveryEvent e;
        std::int64_t group = 0;
        detail::RowReader r(row);
        r.get("id", e.id)
            .get("session_id", e.session_id)
            .get("job_id", e.job_id)
            .get("delivery_status", e.delivery_status)
            .get("recipient", e.recipient)
            .get("error_message", e.error_message)
            .get("sent_at", e.sent_at)
            .get("delivery_group_size", group);
        // The size is read as a signed number and clamped before the cast, because -1 converted
        // directly would become 18446744073709551615.
        e.delivery_group_size = group < 0 ? 0 : static_cast<std::uint64_t>(group);
        return r.finish(std::move(e));
      }));
}

std::string_view session_type_of_motive(const std::optional<std::string>& motive) {
  // An absent motive compares unequal to the text, so it gives follow_up without a separate test.
  return motive == "new_patient" ? "new_patient" : "follow_up";
}

std::optional<std::string> note_snippet(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  const std::string_view t = validation::trim(*note);
  if (t.empty()) return std::nullopt;
  // Cut after the 160th scalar value: lead bytes start a character, and
  // continuation bytes (10xxxxxx) never do, so the cut never splits one.
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    // This is reached at the first byte of the 161st character, so a note of exactly 160 is
    // returned whole and without the ellipsis. An "é" takes two bytes in UTF-8 and counts once.
    if (count == 160) return std::string(t.substr(0, i)) + "\u2026";
    ++count;
  }
  return std::string(t);
}

CommandResult<std::vector<PatientSessionTimelineEntry>> patient_session_timeline(db::Connection& conn,
                                                                                 std::int64_t patient_id) {
  // Checked first so that an unknown patient is an error, while a live patient without sessions
  // gets an empty list.
  if (auto p = patients::require_live_patient(conn, patient_id); !p) return std::unexpected(std::move(p.error()));
  // The answer picks the query below: naming a table that does not exist would make the whole
  // statement fail, sessions included. With the table, the LEFT JOIN keeps sessions that have no
  // note.
  auto has_notes = conn.query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='session_note')");
  if (!has_notes) return std::unexpected(sql_error(has_notes.error()));
  const bool with_notes = *has_notes == 1;
  const std::string_view sql =
      with_notes ? "SELECT s.id AS session_id, s.date_start, s.motive, s.status, s.modality, s.payment_status, "
                   "s.duration_min, sn.content_raw AS note_full FROM session s "
                   "LEFT JOIN session_note sn ON sn.session_id = s.id WHERE s.patient_id = ?1 "
                   "ORDER BY s.date_start DESC"
                 : "SELECT s.id AS session_id, s.date_start, s.motive, s.status, s.modality, s.payment_status, "
                   "s.duration_min FROM session s WHERE s.patient_id = ?1 ORDER BY s.date_start DESC";
  // Prepared for this call only: without the note table the first text
  // could not even be prepared, so neither is kept in the cache.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  return lift(st->query_all({patient_id}, [&](const db::Row& row) -> db::SqlResult<PatientSessionTimelineEntry> {
    PatientSessionTimelineEntry e;
    std::optional<std::string> motive;
    detail::RowReader r(row);
    r.get("session_id", e.session_id)
        .get("date_start", e.date_start)
        .get("motive", motive)
        .get("status", e.status)
        .get("modality", e.modality)
        .get_or("payment_status", e.payment_status, kPaymentStatusWhenNull)
        .get("duration_min", e.duration_min);
    // The second query has no note_full column, so it is read only when the first one ran;
    // otherwise the note and its extract stay empty.
    if (with_notes) r.get("note_full", e.note_full);
    e.session_type = std::string(session_type_of_motive(motive));
    e.note_snippet = note_snippet(e.note_full);
    return r.finish(std::move(e));
  }));
}

}  // namespace tolvarin::sessions
