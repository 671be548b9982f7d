/*
 * Creates, updates, reads and soft-deletes single patient rows. The three writes go through
 * in_write_transaction, whose body does the checks, the statement and any read-back, so an error
 * at any point undoes the whole call. Live rows are those with deleted_at NULL; the update and the
 * deletion carry that condition in their own WHERE clause and take a count of zero changed rows as
 * not found. Values are bound by position, so each SQL text and its argument list must be kept in
 * step.
 */
#include "services/patients/patient_register.h"

#include <string>

#include "database/command_errors.h"
#include "services/patients/live_patient.h"

namespace tolvarin::patients {
namespace {

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. It does not look at deleted_at, which is enough for create_patient, as the row it reads
// was inserted a moment before in the same transaction.
const std::string& select_by_id() {
  static const std::string sql = "SELECT " + patient_columns() + " FROM patient WHERE id = ?1";
  return sql;
}
// The condition on deleted_at is what makes a soft-deleted patient look unknown to get_patient.
const std::string& select_live_by_id() {
  static const std::string sql = "SELECT " + patient_columns() + " FROM patient WHERE id = ?1 AND deleted_at IS NULL";
  return sql;
}

// The placeholders ?1 to ?24 follow the column list, and create_patient passes its values in that
// same order. The three it passes as nullptr are ?2 practitioner_id, ?20 tags and ?24 deleted_at.
constexpr std::string_view kInsert =
    "INSERT INTO patient (legacy_id, practitioner_id, first_name, last_name, preferred_first_name, "
    "default_tariff_id, mutuelle_sessions, email, phone, civility, sex, birth_date, address_number, address_type, "
    "address_street, address_postal_code, address_city, address_complement, notes, tags, expected_currency, "
    "created_at, updated_at, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24)";

// The numbering differs from kInsert: without legacy_id and practitioner_id in front, first_name
// is ?1 here and ?3 there. The id comes last, as ?20.
constexpr std::string_view kUpdate =
    "UPDATE patient SET first_name = ?1, last_name = ?2, preferred_first_name = ?3, default_tariff_id = ?4, "
    "mutuelle_sessions = ?5, email = ?6, phone = ?7, civility = ?8, sex = ?9, birth_date = ?10, "
    "address_number = ?11, address_type = ?12, address_street = ?13, address_postal_code = ?14, "
    "address_city = ?15, address_complement = ?16, notes = ?17, expected_currency = ?18, updated_at = ?19 "
    "WHERE id = ?20 AND deleted_at IS NULL";

// Both columns take ?1, so the two times are equal. The test for NULL keeps a second deletion from
// moving the first deletion time.
constexpr std::string_view kSoftDelete =
    "UPDATE patient SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2 AND deleted_at IS NULL";

// The patient's links: those keyed by its id in decimal, and those written
// before integer keys, which still hold the patient's former text key (now
// its legacy_id). A legacy_id made of digits only could equal another
// patient's decimal id, so it is not used as a key here.
constexpr std::string_view kDeleteMappings =
    "DELETE FROM external_mapping WHERE entity_type = 'patient' AND "
    "(local_id = ?1 OR local_id = (SELECT legacy_id FROM patient WHERE id = ?2 "
    "AND legacy_id GLOB '*[^0-9]*'))";

CommandError sql_error(const db::SqlError& e) { return db::command_error(e); }

// Turns a database result into a command result, moving the value out, so the argument is spent
// afterwards.
template <class T>
CommandResult<T> lift(db::SqlResult<T>&& r) {
  if (!r) return std::unexpected(sql_error(r.error()));
  return std::move(*r);
}

// Refuses a default tariff that names no tariff row (any row counts:
// inactive, cancellation or default alike).
CommandResult<void> check_default_tariff(db::Connection& conn, const std::optional<std::int64_t>& tariff_id) {
  if (!tariff_id) return {};
  auto exists = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM tariff WHERE id = ?1)", {*tariff_id});
  if (!exists) return std::unexpected(sql_error(exists.error()));
  // EXISTS gives one row holding 0 or 1, so an unknown tariff shows as the value 0 and not as a
  // missing row.
  if (*exists == 0) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError,
                                        "[default_tariff_id] tarif introuvable : " + std::to_string(*tariff_id)));
  }
  return {};
}

// Runs on the same connection as the write, so it sees the change before it is committed. An error
// here reaches in_write_transaction and takes the write back with it.
CommandResult<Patient> read_back(db::Connection& conn, const std::string& sql, std::int64_t id) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  return lift(query_patient_row(*st, id));
}

// Runs `body` inside one write transaction, committed only when it succeeds.
// The write lock is taken at BEGIN, so a statement that reads first and then
// writes cannot be refused half-way by a concurrent writer's snapshot.
template <class F>
auto in_write_transaction(db::Connection& conn, F&& body) -> decltype(body()) {
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto result = body();
  if (!result) return result;  // the transaction rolls back when dropped
  // A failed commit replaces the body's success, so the caller is not handed a record that was
  // never stored.
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  return result;
}

}  // namespace

CommandResult<Patient> create_patient(db::Connection& conn, const NormalizedPatient& f, std::string_view now) {
  return in_write_transaction(conn, [&]() -> CommandResult<Patient> {
    if (auto t = check_default_tariff(conn, f.default_tariff_id); !t) return std::unexpected(std::move(t.error()));
    // The prefix guarantees a character that is not a digit, so kDeleteMappings accepts this key
    // when it later looks for links under the legacy_id.
    const std::string legacy_id = "patient-" + std::string(now);
    auto inserted = conn.execute(kInsert, {legacy_id,
                                           nullptr,
                                           f.first_name,
                                           f.last_name,
                                           f.preferred_first_name,
                                           f.default_tariff_id,
                                           f.mutuelle_sessions,
                                           f.email,
                                           f.phone,
                                           f.civility,
                                           f.sex,
                                           f.birth_date,
                                           f.address_number,
                                           f.address_type,
                                           f.address_street,
                                           f.address_postal_code,
                                           f.address_city,
                                           f.address_complement,
                                           f.notes,
                                           nullptr,
                                           f.expected_currency,
                                           now,
                                           now,
                                           nullptr});
    if (!inserted) return std::unexpected(sql_error(inserted.error()));
    // The rowid is the one of the latest insert on this connection, so no other insert may come
    // between the statement above and this call.
    return read_back(conn, select_by_id(), conn.last_insert_rowid());
  });
}

CommandResult<Patient> update_patient(db::Connection& conn, std::int64_t id, const NormalizedPatient& f,
                                      std::string_view now) {
  return in_write_transaction(conn, [&]() -> CommandResult<Patient> {
    // Comes before the patient is looked for, so a call with both an unknown tariff and an unknown
    // patient fails with the tariff's ValidationError.
    if (auto t = check_default_tariff(conn, f.default_tariff_id); !t) return std::unexpected(std::move(t.error()));
    auto changed = conn.execute(kUpdate, {f.first_name,
                                          f.last_name,
                                          f.preferred_first_name,
                                          f.default_tariff_id,
                                          f.mutuelle_sessions,
                                          f.email,
                                          f.phone,
                                          f.civility,
                                          f.sex,
                                          f.birth_date,
                                          f.address_number,
                                          f.address_type,
                                          f.address_street,
                                          f.address_postal_code,
                                          f.address_city,
                                          f.address_complement,
                                          f.notes,
                                          f.expected_currency,
                                          now,
                                          id});
    if (!changed) return std::unexpected(sql_error(changed.error()));
    // SQLite counts the rows matched by the WHERE clause even when the new values equal the old
    // ones. Zero therefore means that no live patient has this id, not that nothing differed.
    if (*changed == 0) return std::unexpected(CommandError::not_found("patient", id));
    return read_back(conn, select_live_by_id(), id);
  });
}

// A single SELECT without a transaction of its own. The outer result tells whether the statement
// worked and the inner optional whether a live row was found, hence the two checks and the double
// dereference.
CommandResult<Patient> get_patient(db::Connection& conn, std::int64_t id) {
  auto st = conn.prepare_cached(select_live_by_id());
  if (!st) return std::unexpected(sql_error(st.error()));
  auto row = st->query_optional({id}, read_patient_row);
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::unexpected(CommandError::not_found("patient", id));
  return std::move(**row);
}

// The patient is marked first, so an unknown or already deleted id ends with NotFound before any
// link is touched. If removing the links fails, the mark is rolled back as well.
CommandResult<void> delete_patient(db::Connection& conn, std::int64_t id, std::string_view now) {
  return in_write_transaction(conn, [&]() -> CommandResult<void> {
    auto marked = conn.execute(kSoftDelete, {now, id});
    if (!marked) return std::unexpected(sql_error(marked.error()));
    if (*marked == 0) return std::unexpected(CommandError::not_found("patient", id));
    // The id is bound twice, as text for local_id and as an integer for the subquery: patient 42
    // matches links keyed "42" and those keyed by its legacy_id. The subquery still finds the row,
    // since the deletion above only marked it.
    auto unlinked = conn.execute(kDeleteMappings, {std::to_string(id), id});
    if (!unlinked) return std::unexpected(sql_error(unlinked.error()));
    return {};
  });
}

}  // namespace tolvarin::patients

namespace tolvarin::patients {

// Goes through get_patient and drops the record, so callers get the same NotFound and database
// errors as from a read.
CommandResult<void> require_live_patient(db::Connection& conn, std::int64_t id) {
  auto patient = get_patient(conn, id);
  if (!patient) return std::unexpected(std::move(patient.error()));
  return {};
}

}  // namespace tolvarin::patients
