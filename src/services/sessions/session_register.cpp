/*
 * Creates, updates, reads and deletes session rows, with the business rules checked just before
 * each write. Create and update run their checks, the write, the calendar conflict recompute and
 * the final read in one transaction, so the returned session is the row as stored. An update takes
 * one of two paths, chosen by the stored billing status: a full rewrite, or a narrow one for a
 * session already invoiced or paid. Delete refuses sessions with any trace of an invoice. A failed
 * rule or statement ends the operation with an error, whereas a failed conflict recompute is only
 * logged.
 */
#include "services/sessions/session_register.h"

#include <string>

#include "services/calendar_sync/conflicts.h"
#include "services/sessions/db_support.h"
#include "services/sessions/session_rules.h"
#include "services/sessions/session_time.h"
#include "services/sessions/session_timelines.h"
#include "util/log.h"

namespace tolvarin::sessions {
namespace {

using detail::in_transaction;
using detail::lift;
using detail::sql_error;

constexpr std::string_view kSessionRegisterTarget = "session";

// The parameter numbers do not follow the column order at the end: payment_method is ?13, both
// timestamps share ?12, and currency and the minor amount are ?14 and ?15. The values bound in
// create_session must keep this numbering. The billed amount and invoice number start as NULL.
constexpr std::string_view kInsert =
    "INSERT INTO session (legacy_id, practitioner_id, patient_id, cabinet_id, agenda_id, date_start, duration_min, "
    "modality, motive, status, payment_status, has_third_party, third_party_amount, tariff_id, tariff_amount, "
    "billed_amount, billing_status, invoice_number, payment_method, created_at, updated_at, currency, "
    "tariff_amount_minor) "
    "VALUES (?1, NULL, ?2, NULL, NULL, ?3, ?4, ?5, ?6, ?7, ?8, 0, NULL, ?9, ?10, NULL, ?11, NULL, ?13, ?12, ?12, ?14, "
    "?15)";

// The amounts follow the tariff: none without one, kept when the tariff is
// the stored one (an equality test, never true for a stored NULL), else the
// tariff's current values. In an UPDATE every column on the right-hand side
// is the value before the update.
constexpr std::string_view kFullUpdate =
    "UPDATE session SET patient_id = ?1, date_start = ?2, duration_min = ?3, modality = ?4, motive = ?5, "
    "status = ?6, payment_status = ?7, tariff_id = ?8, "
    "tariff_amount = CASE WHEN ?8 IS NULL THEN NULL WHEN ?8 = tariff_id THEN tariff_amount "
    "ELSE (SELECT amount FROM tariff WHERE id = ?8) END, "
    "tariff_amount_minor = CASE WHEN ?8 IS NULL THEN NULL WHEN ?8 = tariff_id THEN tariff_amount_minor "
    "ELSE (SELECT amount_minor FROM tariff WHERE id = ?8) END, "
    "currency = CASE WHEN ?8 IS NULL THEN 'EUR' WHEN ?8 = tariff_id THEN currency "
    "ELSE (SELECT currency FROM tariff WHERE id = ?8) END, "
    "billing_status = 'pending', updated_at = ?9, payment_method = ?11 "
    "WHERE id = ?10";

// A billed session refreshes its amounts from the tariff in every case. When
// the tariff changes (a NULL-safe test) the billed amount no longer applies:
// both of its forms are cleared together, so the minor-unit column that sums
// rely on never keeps an amount the major-unit column has dropped.
constexpr std::string_view kRestrictedUpdate =
    "UPDATE session SET status = ?1, payment_status = ?2, tariff_id = ?3, "
    "tariff_amount = CASE WHEN ?3 IS NULL THEN NULL ELSE (SELECT amount FROM tariff WHERE id = ?3) END, "
    "tariff_amount_minor = CASE WHEN ?3 IS NULL THEN NULL ELSE (SELECT amount_minor FROM tariff WHERE id = ?3) END, "
    "currency = CASE WHEN ?3 IS NULL THEN 'EUR' ELSE (SELECT currency FROM tariff WHERE id = ?3) END, "
    "billed_amount = CASE WHEN tariff_id IS ?3 THEN billed_amount ELSE NULL END, "
    "billed_amount_minor = CASE WHEN tariff_id IS ?3 THEN billed_amount_minor ELSE NULL END, "
    "updated_at = ?4, payment_method = ?6 "
    "WHERE id = ?5";

// The LEFT JOIN keeps sessions without a tariff, with a NULL label. The label is read from the
// tariff as it is now, while the amounts are the session's own stored copies, so the two can come
// from different moments.
constexpr std::string_view kProfile =
    "SELECT s.id, s.patient_id, "
    "(COALESCE(p.preferred_first_name, p.first_name) || ' ' || p.last_name) AS patient_display_name, "
    "s.date_start, s.duration_min, s.modality, s.motive, s.status, s.payment_status, s.billing_status, "
    "s.email_status, s.email_sent_at, s.email_recipient, s.invoice_number, s.invoice_file_path, s.tariff_id, "
    "t.label AS tariff_label, s.tariff_amount, s.billed_amount, s.currency, s.created_at, s.updated_at, "
    "s.payment_method, s.tariff_amount_minor, s.billed_amount_minor "
    "FROM session s INNER JOIN patient p ON p.id = s.patient_id LEFT JOIN tariff t ON t.id = s.tariff_id "
    "WHERE s.id = ?1";

// Conflicts are derived data: a failed recompute leaves the session saved and
// without its conflict rows until its next save. The failure is logged so it
// can be found; the database's text carries no patient data.
void recompute_conflicts(db::Connection& conn, std::int64_t id, std::string_view date_start, std::int64_t duration_min,
                         std::string_view status) {
  auto r = calendar_sync::recompute_session_conflicts(conn, id, date_start, duration_min, status);
  if (!r) {
    log::warn(kSessionRegisterTarget, "calendar conflict recompute failed",
              {{"session_id", id}, {"error", log::display(r.error().message)}});
  }
}

// Meant for a row written earlier in the same transaction, so a missing row gets no NotFound
// mapping here, unlike in get_session.
CommandResult<Session> read_back(db::Connection& conn, std::int64_t id) { return lift(read_session(conn, id)); }

// The row as it was before an update. Its billing status selects the update path, and its patient,
// start, duration, modality and motive are compared with the input when the session is billed.
struct StoredSession {
  std::string payment_status;
  std::int64_t patient_id = 0;
  std::string date_start;
  std::int64_t duration_min = 0;
  std::string modality;
  std::string motive;
  std::string status;
  std::string billing_status;
  std::optional<std::int64_t> tariff_id;
};

db::SqlResult<StoredSession> read_stored(const db::Row& row) {
  StoredSession s;
  detail::RowReader r(row);
  r.get_or("payment_status", s.payment_status, kPaymentStatusWhenNull)
      .get("patient_id", s.patient_id)
      .get("date_start", s.date_start)
      .get("duration_min", s.duration_min)
      .get("modality", s.modality)
      .get("motive", s.motive)
      .get("status", s.status)
      .get("billing_status", s.billing_status)
      .get("tariff_id", s.tariff_id);
  return r.finish(std::move(s));
}

// Only the stored side is converted, so the input must already be in normalised form; an input in
// another form would be taken for a change.
bool same_start(const std::string& stored, const std::string& input) {
  if (stored == input) return true;
  // A start stored in another accepted form names the same time when it
  // normalises to the input's.
  return stored_session_start(stored) == input;
}

// A billed session keeps its patient, date, duration, modality and motive:
// they are on the issued invoice. Sending them unchanged is fine; a change is
// refused rather than dropped without a word.
CommandResult<void> check_restricted_fields(const StoredSession& stored, const CheckedSession& in) {
  // Only the first difference in this order is reported: if both the patient and the motive
  // differ, the error names patient_id.
  const char* changed = nullptr;
  if (in.patient_id != stored.patient_id) {
    changed = "patient_id";
  } else if (!same_start(stored.date_start, in.date_start)) {
    changed = "date_start";
  } else if (in.duration_min != stored.duration_min) {
    changed = "duration_min";
  } else if (in.modality != stored.modality) {
    changed = "modality";
  } else if (in.motive != stored.motive) {
    changed = "motive";
  }
  if (changed == nullptr) return {};
  return std::unexpected(CommandError::validation(changed, "cannot be changed once the session is invoiced or paid"));
}

}  // namespace

// All checks run inside the transaction that inserts, so the overlap and first-session rules are
// judged on the same state the row is added to. The nullopt arguments stand where update_session
// passes the id of the session being edited; here no row exists yet.
CommandResult<Session> create_session(db::Connection& conn, const CheckedSession& in, std::string_view now) {
  return in_transaction(conn, [&]() -> CommandResult<Session> {
    if (auto r = check_paid_has_tariff(in.payment_status, in.tariff_id); !r) return std::unexpected(r.error());
    if (auto r = validate_first_session_motive(conn, in.patient_id, in.motive, std::nullopt); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = validate_session_tariff(conn, in.tariff_id, in.status); !r) return std::unexpected(r.error());
    if (auto r = check_session_overlap(conn, in.date_start, in.duration_min, std::nullopt); !r) {
      return std::unexpected(r.error());
    }
    auto method = validate_payment_method(conn, in.payment_method);
    if (!method) return std::unexpected(std::move(method.error()));
    // Copies the tariff's amounts and currency into the session. From then on the session has its
    // own figures, which a later full update keeps as long as the tariff stays the same.
    auto amounts = resolve_session_amounts(conn, in.tariff_id);
    if (!amounts) return std::unexpected(std::move(amounts.error()));

    const std::string legacy_id = "session-" + std::string(now);
    auto inserted =
        conn.execute(kInsert, {legacy_id, in.patient_id, in.date_start, in.duration_min, in.modality, in.motive,
                               in.status, in.payment_status, in.tariff_id, amounts->tariff_amount, "pending", now,
                               *method, amounts->currency, amounts->tariff_amount_minor});
    if (!inserted) return std::unexpected(sql_error(inserted.error()));
    // Must be read before anything else inserts on this connection, since last_insert_rowid
    // reports the latest insert, and the conflict recompute that follows may write rows of its
    // own.
    const std::int64_t id = conn.last_insert_rowid();
    recompute_conflicts(conn, id, in.date_start, in.duration_min, in.status);
    return read_back(conn, id);
  });
}

// The payment method is validated before the row is looked up, so a refused method is reported
// even when the session does not exist. Everything after that depends on the stored billing
// status, read in the same transaction as the write it governs.
CommandResult<Session> update_session(db::Connection& conn, std::int64_t id, const CheckedSession& in,
                                      std::string_view now) {
  return in_transaction(conn, [&]() -> CommandResult<Session> {
    auto method = validate_payment_method(conn, in.payment_method);
    if (!method) return std::unexpected(std::move(method.error()));
    auto stored = conn.query_optional(
        "SELECT payment_status, patient_id, date_start, duration_min, modality, motive, status, billing_status, "
        "tariff_id FROM session WHERE id = ?1",
        {id}, read_stored);
    if (!stored) return std::unexpected(sql_error(stored.error()));
    if (!*stored) return std::unexpected(CommandError::not_found("session", id));
    // Decides which statement may run. The full update sets billing_status back to 'pending', so
    // running it on an invoiced or paid session would erase that state; the restricted one leaves
    // the column alone.
    const bool restricted = (*stored)->billing_status == "invoiced" || (*stored)->billing_status == "paid";
    if (restricted) {
      if (auto r = check_restricted_fields(**stored, in); !r) return std::unexpected(r.error());
    }
    if (auto r = check_paid_has_tariff(in.payment_status, in.tariff_id); !r) return std::unexpected(r.error());

    // The motive and overlap rules apply only here: on the other path the patient, motive, start
    // and duration have just been found equal to the stored ones. Passing the id tells both checks
    // which session is being edited.
    if (!restricted) {
      if (auto r = validate_first_session_motive(conn, in.patient_id, in.motive, id); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = validate_session_tariff(conn, in.tariff_id, in.status); !r) return std::unexpected(r.error());
      if (auto r = check_session_overlap(conn, in.date_start, in.duration_min, id); !r) {
        return std::unexpected(r.error());
      }
      // Suppose the session holds tariff 3 at 60 and that tariff has since risen to 70. Saving
      // with tariff 3 keeps 60, saving with tariff 4 takes the current amount of tariff 4, and
      // saving without a tariff clears the amounts and sets the currency to EUR.
      auto updated = conn.execute(kFullUpdate, {in.patient_id, in.date_start, in.duration_min, in.modality, in.motive,
                                                in.status, in.payment_status, in.tariff_id, now, id, *method});
      if (!updated) return std::unexpected(sql_error(updated.error()));
      recompute_conflicts(conn, id, in.date_start, in.duration_min, in.status);
    } else {
      // With the stored tariff 3 sent again, the tariff amounts are refreshed and the billed
      // amounts stay; with tariff 5 the billed amounts become NULL. No tariff before and after
      // counts as unchanged, because IS treats two NULLs as equal.
      auto updated = conn.execute(kRestrictedUpdate, {in.status, in.payment_status, in.tariff_id, now, id, *method});
      if (!updated) return std::unexpected(sql_error(updated.error()));
      // The restricted update does not write the start, and the input may spell the same time
      // differently from the row. Reading the stored values back makes the conflicts follow what
      // the row really holds.
      auto kept = read_session_start_duration(conn, id);
      if (!kept) return std::unexpected(std::move(kept.error()));
      recompute_conflicts(conn, id, kept->date_start, kept->duration_min, in.status);
    }
    // Unlike the conflict recompute, a failure here is returned, so the update fails with it and
    // is not kept without its record.
    if (auto r = record_session_update(conn, id, now); !r) return std::unexpected(r.error());
    return read_back(conn, id);
  });
}

// The no-row case is picked out before lift, so that an unknown id is answered as NotFound and
// other database errors keep their general conversion.
CommandResult<Session> get_session(db::Connection& conn, std::int64_t id) {
  auto s = read_session(conn, id);
  if (!s && s.error().is_no_row()) return std::unexpected(CommandError::not_found("session", id));
  return lift(std::move(s));
}

// The query joins the patient with an INNER JOIN, so NotFound also covers a session whose patient
// row is absent. A patient merely marked deleted does not hide the profile, as deleted_at is not
// tested.
CommandResult<SessionProfile> get_session_profile(db::Connection& conn, std::int64_t id) {
  auto p = conn.query_row(kProfile, {id}, read_session_profile_row);
  if (!p && p.error().is_no_row()) return std::unexpected(CommandError::not_found("session", id));
  return lift(std::move(p));
}

// Reads the billing columns and the note id first, then deletes the session and its external
// mappings together. The note id goes back to the caller in DeletedSession, empty when the session
// had no note.
CommandResult<DeletedSession> delete_session(db::Connection& conn, std::int64_t id) {
  return in_transaction(conn, [&]() -> CommandResult<DeletedSession> {
    struct Billing {
      std::optional<std::string> billing_status;
      std::optional<std::string> invoice_number;
      std::optional<std::string> invoice_file_path;
    };
    auto billing =
        conn.query_optional("SELECT billing_status, invoice_number, invoice_file_path FROM session WHERE id = ?1", {id},
                            [](const db::Row& row) -> db::SqlResult<Billing> {
                              Billing b;
                              detail::RowReader r(row);
                              r.get("billing_status", b.billing_status)
                                  .get("invoice_number", b.invoice_number)
                                  .get("invoice_file_path", b.invoice_file_path);
                              return r.finish(std::move(b));
                            });
    if (!billing) return std::unexpected(sql_error(billing.error()));
    if (!*billing) return std::unexpected(CommandError::not_found("session", id));
    const Billing& b = **billing;
    // Comparing an empty optional with a string gives false, so a NULL billing status does not
    // count as billed.
    const bool billed = b.billing_status == "invoiced" || b.billing_status == "paid";
    // An invoice number or file path blocks the deletion by itself, whatever the status says: a
    // 'pending' session that still carries a number is refused. Even an empty string counts, since
    // only NULL leaves these optionals without a value.
    if (billed || b.invoice_number || b.invoice_file_path) {
      return std::unexpected(CommandError::validation("billing_status", "sessions.delete.blocked_invoiced"));
    }
    // Read before the DELETE, so the answer does not depend on what removing the session does to
    // its note. Unlike live_note_id, this also returns a note marked deleted.
    auto note = conn.query_optional("SELECT id FROM session_note WHERE session_id = ?1", {id},
                                    [](const db::Row& r) { return r.int64("id"); });
    if (!note) return std::unexpected(sql_error(note.error()));
    auto deleted = conn.execute("DELETE FROM session WHERE id = ?1", {id});
    if (!deleted) return std::unexpected(sql_error(deleted.error()));
    if (*deleted == 0) return std::unexpected(CommandError::not_found("session", id));
    // Mappings are keyed by entity type and a local id bound as text, hence to_string. The type
    // test matters because another kind of entity may have the same number. Having no mapping is
    // not an error: the count of deleted rows is not checked.
    auto unlinked = conn.execute("DELETE FROM external_mapping WHERE entity_type = 'session' AND local_id = ?1",
                                 {std::to_string(id)});
    if (!unlinked) return std::unexpected(sql_error(unlinked.error()));
    return DeletedSession{*note};
  });
}

}  // namespace tolvarin::sessions
