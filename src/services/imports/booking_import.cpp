/*
 * Turns booking rows into patients, sessions and the links that tie both to their external ids. A
 * first walk over the text counts each patient's rows; a second checks each row, then resolves its
 * patient and inserts its session inside a savepoint. A rejected row is rolled back and listed in
 * the result while the walk goes on, whereas a reader failure, a failing savepoint statement or a
 * failing motive update ends the run. What a row teaches the import reaches the shared cache,
 * touched set and counters only after its savepoint is released. The motives are settled last,
 * once the sessions of all rows are in place.
 */
#include "services/imports/booking_import.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <unordered_set>

#include "database/command_errors.h"
#include "services/imports/csv_columns.h"
#include "services/imports/local_records.h"
#include "services/patients/external_mapping.h"
#include "services/patients/patient_merge_audit.h"
#include "services/validation/validators.h"
#include "util/log.h"
#include "util/random.h"
#include "util/unicode_text.h"

namespace tolvarin::imports {

namespace {

constexpr std::string_view kBookingImportTarget = "doctolib_import";
// Inclusive limit: a patient with 500 rows is imported, while one with 501 has all 501 refused,
// because the count is complete before the first row is written.
constexpr std::uint64_t kMaxRowsPerPatient = 500;

// Writes of one row, undone together when the row is rejected.
constexpr std::string_view kSavepoint = "SAVEPOINT booking_row";
constexpr std::string_view kRelease = "RELEASE booking_row";
// ROLLBACK TO undoes the writes but leaves the savepoint open, so a RELEASE has to follow it;
// otherwise the next row's savepoint would nest inside this one.
constexpr std::string_view kRollback = "ROLLBACK TO booking_row";

// A merge or an overwrite writes only when it changes something, so that
// importing a file again leaves the patients' rows (and their update times)
// as they are.
constexpr std::string_view kOverwritePatient =
    "UPDATE patient SET first_name = ?1, last_name = ?2, email = COALESCE(?3, email), "
    "phone = COALESCE(?4, phone), birth_date = COALESCE(?5, birth_date), "
    "address_street = COALESCE(?6, address_street), address_postal_code = COALESCE(?7, address_postal_code), "
    "address_city = COALESCE(?8, address_city), updated_at = ?9 "
    "WHERE id = ?10 AND (first_name IS NOT ?1 OR last_name IS NOT ?2 OR email IS NOT COALESCE(?3, email) "
    "OR phone IS NOT COALESCE(?4, phone) OR birth_date IS NOT COALESCE(?5, birth_date) "
    "OR address_street IS NOT COALESCE(?6, address_street) "
    "OR address_postal_code IS NOT COALESCE(?7, address_postal_code) "
    "OR address_city IS NOT COALESCE(?8, address_city))";
// A present cell replaces the stored value and an absent one (NULL) keeps it. The names are not
// among the columns, so a merge never renames the patient. IS NOT is used rather than <> because a
// comparison with a stored NULL must come out true or false, not NULL.
constexpr std::string_view kMergeFileWins =
    "UPDATE patient SET email = COALESCE(?1, email), phone = COALESCE(?2, phone), "
    "birth_date = COALESCE(?3, birth_date), address_street = COALESCE(?4, address_street), "
    "address_postal_code = COALESCE(?5, address_postal_code), address_city = COALESCE(?6, address_city), "
    "updated_at = ?7 "
    "WHERE id = ?8 AND (email IS NOT COALESCE(?1, email) OR phone IS NOT COALESCE(?2, phone) "
    "OR birth_date IS NOT COALESCE(?3, birth_date) OR address_street IS NOT COALESCE(?4, address_street) "
    "OR address_postal_code IS NOT COALESCE(?5, address_postal_code) "
    "OR address_city IS NOT COALESCE(?6, address_city))";
// Takes the same eight parameters in the same order as the statement above, with the COALESCE
// arguments swapped so that the stored value wins. Only NULL counts as a gap: a stored empty
// string is left as it is.
constexpr std::string_view kMergeFillGaps =
    "UPDATE patient SET email = COALESCE(email, ?1), phone = COALESCE(phone, ?2), "
    "birth_date = COALESCE(birth_date, ?3), address_street = COALESCE(address_street, ?4), "
    "address_postal_code = COALESCE(address_postal_code, ?5), address_city = COALESCE(address_city, ?6), "
    "updated_at = ?7 "
    "WHERE id = ?8 AND ((email IS NULL AND ?1 IS NOT NULL) OR (phone IS NULL AND ?2 IS NOT NULL) "
    "OR (birth_date IS NULL AND ?3 IS NOT NULL) OR (address_street IS NULL AND ?4 IS NOT NULL) "
    "OR (address_postal_code IS NULL AND ?5 IS NOT NULL) OR (address_city IS NULL AND ?6 IS NOT NULL))";
constexpr std::string_view kInsertPatient =
    "INSERT INTO patient (legacy_id, first_name, last_name, email, phone, sex, birth_date, address_street, "
    "address_postal_code, address_city, mutuelle_sessions, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, ?11, ?12)";
// The session takes its tariff's amounts (major and minor) and currency as
// they stand now.
constexpr std::string_view kInsertSession =
    "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
    "payment_status, tariff_id, tariff_amount, tariff_amount_minor, currency, billing_status, created_at, "
    "updated_at, agenda_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, (SELECT amount FROM tariff WHERE id = ?9), "
    "(SELECT amount_minor FROM tariff WHERE id = ?9), COALESCE((SELECT currency FROM tariff WHERE id = ?9), 'EUR'), "
    "?10, ?11, ?12, ?13)";
// Every session of the touched patients becomes a follow-up but each
// patient's first one (by start, then id), which becomes the new-patient
// session. Invoiced and paid sessions keep their motive: it is printed on
// what the patient was given. Rows already right are not written.
constexpr std::string_view kMotiveFixup =
    "WITH firsts AS (SELECT (SELECT s2.id FROM session s2 WHERE s2.patient_id = p.value "
    "ORDER BY s2.date_start ASC, s2.id ASC LIMIT 1) AS id FROM json_each(?2) p) "
    "UPDATE session SET motive = CASE WHEN id IN (SELECT id FROM firsts) THEN 'new_patient' ELSE 'follow_up' END, "
    "updated_at = ?1 "
    "WHERE patient_id IN (SELECT value FROM json_each(?2)) "
    "AND COALESCE(billing_status, 'pending') NOT IN ('invoiced', 'paid') "
    "AND motive IS NOT (CASE WHEN id IN (SELECT id FROM firsts) THEN 'new_patient' ELSE 'follow_up' END)";

// The local patient behind an external patient id, as cached for that patient's later rows. The
// tariff is read when the patient is resolved and not again during the run.
struct ResolvedPatient {
  std::int64_t id = 0;
  std::optional<std::int64_t> default_tariff_id;
};

// What a row did that outlives it: applied only once its savepoint is
// released, so that a rejected row leaves no trace in the import's state.
struct RowEffects {
  // Set as soon as the patient is known, before the session is decided, so that a skipped row
  // still caches its patient.
  std::optional<ResolvedPatient> resolved;
  bool patient_created = false;
  bool session_inserted = false;
};

// Both ends release the savepoint. A skipped row therefore keeps the patient it created or merged,
// even though it adds no session.
enum class RowEnd : std::uint8_t { Inserted, Skipped };
using RowOutcome = std::expected<RowEnd, std::string>;  // the error is the rejection's reason

// Printable ASCII as is; tab, CR, LF, backslash and quotes as two-character
// escapes; everything else as \u{hex}.
std::string escape_label(std::string_view label) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto size = static_cast<std::int32_t>(label.size());
  for (std::int32_t i = 0; i < size;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    if (c < 0) c = 0xFFFD;
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  return out;
}

// Looks for bytes below 0x20. The cast matters where char is signed: the bytes of é would be
// negative there, and every accented name would be taken for malformed. DEL (0x7F) is not matched.
bool has_control_character(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

std::string database_reason(std::string_view prefix, const db::SqlError& e) {
  return std::string(prefix) + db::command_error(e).display();
}

// Good for one run: the counters and the cache are never reset, and the result is moved out at the
// end. The connection, the options and the resolutions are held by reference and must outlive the
// object.
class BookingImport {
 public:
  // The stamp is taken once, so the creation and update times written by one run are all equal.
  BookingImport(db::Connection& conn, const BookingImportOptions& options, const ResolutionIndex& resolutions)
      : conn_(conn), options_(options), resolutions_(resolutions), now_(import_stamp()) {}

  // The text is read twice, one row at a time: first whole (a file that
  // cannot be read imports nothing), counting each patient's rows; then
  // each row is written.
  CommandResult<DoctolibImportResult> run(std::string_view csv_content) {
    // Rows without a patient id enter the total but not the per-patient counts; the second walk
    // rejects them.
    auto counted = for_each_booking_row(csv_content, [&](const BookingCsvRow& row) -> CommandResult<void> {
      ++result_.total_rows;
      if (!row.patient_id.empty()) ++rows_per_patient_[row.patient_id];
      return {};
    });
    if (!counted) return std::unexpected(std::move(counted.error()));
    today_ = format_date(today_utc());
    auto written = for_each_booking_row(csv_content, [&](const BookingCsvRow& row) { return import_row(row); });
    if (!written) return std::unexpected(std::move(written.error()));

    // Has to wait for the last row, since the file need not be in date order. If a patient's 10
    // March row comes before the 3 March one, only now is it known that the 3 March session comes
    // first.
    if (!touched_.empty()) {
      if (auto fixed = fix_motives(); !fixed) return std::unexpected(std::move(fixed.error()));
    }
    // On a completed run the total equals inserted plus skipped plus error rows, as each row ends
    // in exactly one of the three.
    result_.error_rows = result_.errors.size();
    return std::move(result_);
  }

 private:
  // One row: rejected, skipped or written; fails only when the database
  // stops cooperating.
  CommandResult<void> import_row(const BookingCsvRow& row) {
    // The checks up to the date parsing need no database and run before the savepoint is opened,
    // so these rejections have nothing to undo.
    const std::string label = row.first_name + " " + row.last_name;
    auto reject = [&](std::string reason) -> CommandResult<void> {
      result_.errors.push_back({row.row_number, std::move(reason), label, row.date});
      return {};
    };
    if (row.patient_id.empty()) return reject("Missing patient ID");
    // Compared as text, which follows date order because year, month and day are zero-padded in
    // that order: "2031-01-02" sorts after "2025-12-30". A birth date of today passes, and an
    // unreadable one gives nullopt and does not reject the row.
    if (auto birth = normalize_birth_date(row.birth_date); birth && *birth > today_) {
      return reject("Implausible row: birth date " + *birth + " is in the future — likely a data entry error");
    }
    if (has_control_character(label)) {
      // The reason carries the escaped name so that it stays on one readable line; the error
      // entry's own label keeps the name as read.
      return reject("Implausible row: patient name contains control characters — CSV may be malformed (" +
                    escape_label(label) + ")");
    }
    // Depends on the first walk having counted every row, and on the missing-id check above, since
    // rows without an id were not counted.
    if (const std::uint64_t n = rows_per_patient_[row.patient_id]; n > kMaxRowsPerPatient) {
      return reject(fmt::format(
          "Implausible row: patient has {} sessions which exceeds the plausible maximum of {} — CSV may be malformed",
          n, kMaxRowsPerPatient));
    }
    auto date_start = parse_booking_datetime(row.date, row.time);
    if (!date_start) return reject("Invalid date/time: " + date_start.error());

    if (auto opened = conn_.execute(kSavepoint); !opened) {
      return std::unexpected(db::command_error("booking_import_savepoint", opened.error()));
    }
    RowEffects effects;
    RowOutcome outcome = write_row(row, *date_start, effects);
    if (!outcome) {
      // Takes back whatever write_row had done before it failed, for instance a new patient and
      // its link when the session insert is refused. If the rollback itself fails, the state of
      // the transaction is no longer known, so the whole import stops instead of going on to the
      // next row.
      if (auto undone = conn_.exec(std::string(kRollback) + "; " + std::string(kRelease)); !undone) {
        return std::unexpected(db::command_error("booking_import_savepoint", undone.error()));
      }
      return reject(std::move(outcome.error()));
    }
    if (auto released = conn_.execute(kRelease); !released) {
      return std::unexpected(db::command_error("booking_import_savepoint", released.error()));
    }
    // Must stay after the release. A patient cached from a rolled-back row would hand later rows
    // an id that no longer exists.
    apply(row, effects);
    if (*outcome == RowEnd::Inserted) {
      ++result_.inserted_rows;
    } else {
      ++result_.skipped_rows;
    }
    return {};
  }

  // Null when the caller gave no decision for this patient. The pointer leads into the index,
  // which this class never changes.
  const DoctolibPatientResolution* resolution_of(const std::string& patient_id) const {
    auto it = resolutions_.find(patient_id);
    return it == resolutions_.end() ? nullptr : &it->second;
  }

  void apply(const BookingCsvRow& row, const RowEffects& effects) {
    // Only an inserted session marks the patient as touched, so patients whose rows were all
    // skipped keep their motives. A created patient is counted even when its row's session was
    // skipped.
    if (effects.resolved) {
      cache_.insert_or_assign(row.patient_id, *effects.resolved);
      if (effects.session_inserted) touched_.insert(effects.resolved->id);
    }
    if (effects.patient_created) ++result_.patients_created;
  }

  // Must run inside the row's savepoint: it returns at the first failure and leaves earlier writes
  // for import_row to undo.
  RowOutcome write_row(const BookingCsvRow& row, const std::string& date_start, RowEffects& effects) {
    ResolvedPatient patient;
    // The patient's first row that is not rejected settles who the patient is. Later rows reuse
    // that answer, so their contact details are not written.
    if (auto cached = cache_.find(row.patient_id); cached != cache_.end()) {
      patient = cached->second;
    } else {
      auto resolved = resolve_patient(row, effects);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      patient = *resolved;
    }
    effects.resolved = patient;

    // Rows imported before are found through their appointment's link.
    const std::string key = row.appointment_id && !util::trim_white_space(*row.appointment_id).empty()
                                ? *row.appointment_id
                                : row.patient_id + "_" + date_start;
    // Without an appointment id the key is made of patient and start, such as
    // "P7_2024-03-05T09h05". Two such rows with the same patient and start share a key, so the
    // second finds the first one's link and is skipped.
    auto link = patients::find_external_mapping(conn_, "doctolib", "session", key);
    if (!link) return std::unexpected("Session error: " + link.error().display());
    if (*link) {
      auto session = find_linked_record(conn_, LocalTable::Session, (*link)->local_id);
      if (!session) return std::unexpected(database_reason("Session error: ", session.error()));
      // A session still present is left exactly as it is; a status that has changed in a newer
      // export does not reach it.
      if (*session) return RowEnd::Skipped;
      // The session was deleted since: its link goes, and it is imported anew.
      if (auto removed = conn_.execute("DELETE FROM external_mapping WHERE id = ?1", {(*link)->id}); !removed) {
        return std::unexpected(database_reason("Session error: ", removed.error()));
      }
    }

    // Decided after the link lookup, so a row already imported is skipped before its status is
    // read. A row skipped here gets no session link, and a later import with another upcoming
    // action can still insert it.
    auto status = session_status(row);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return RowEnd::Skipped;

    const std::string_view motive = map_booking_motive(row.motive, row.new_patient_flag);
    const std::string_view modality = map_booking_modality(row.online_booking_flag);
    const std::string_view payment = **status == "completed" && options_.mark_honored_as_paid ? "paid" : "unpaid";
    std::int64_t tariff = 0;
    // Cancelled and missed sessions take their own tariffs whatever the patient's default.
    // Completed and upcoming ones take the patient's default, or the honored tariff when there is
    // none, as for a patient just created.
    if (**status == "cancelled") {
      tariff = options_.cancelled_tariff_id;
    } else if (**status == "no_show") {
      tariff = options_.no_show_tariff_id;
    } else {
      tariff = patient.default_tariff_id.value_or(options_.honored_tariff_id);
    }
    // 45 stands in only for an absent or unreadable duration; a zero that was read is kept.
    const std::int64_t duration = row.duration_minutes.value_or(45);
    const std::optional<std::string> agenda =
        row.agenda.empty() ? std::nullopt : std::optional<std::string>(row.agenda);
    auto inserted = conn_.execute(kInsertSession, {util::uuid_v4(), patient.id, date_start, duration, modality, motive,
                                                   **status, payment, tariff, "pending", now_, now_, agenda});
    if (!inserted) return std::unexpected("Session insert error: " + inserted.error().message);
    // Read before the link is inserted, because that insert is a write on the same connection and
    // can change the last row id.
    const std::int64_t session_id = conn_.last_insert_rowid();
    auto linked =
        patients::insert_external_mapping(conn_, std::to_string(session_id), key, "doctolib", "session", now_);
    if (!linked) return std::unexpected("Session error: " + linked.error().display());
    effects.session_inserted = true;
    return RowEnd::Inserted;
  }

  // The session status of a row; nullopt when the row is to be skipped.
  std::expected<std::optional<std::string_view>, std::string> session_status(const BookingCsvRow& row) const {
    const bool says_upcoming = booking_status_is_upcoming(row.status);
    // A future appointment cannot have been missed or completed yet: dated tomorrow, a no-show or
    // cancelled row becomes cancelled, and one that maps to completed becomes to_do.
    if (booking_date_is_future(row.date)) {
      if (says_upcoming) return "to_do";
      const std::string_view mapped = map_booking_status(row.status);
      return mapped == "no_show" || mapped == "cancelled" ? "cancelled" : "to_do";
    }
    // The appointment's day is today or earlier, yet the export still calls it upcoming, so the
    // caller's chosen action decides. An unknown action rejects these rows alone; rows with other
    // statuses never look at it.
    if (says_upcoming) {
      const std::string& action = options_.upcoming_status_action;
      if (action == "completed") return "completed";
      if (action == "cancelled") return "cancelled";
      if (action == "no_show") return "no_show";
      if (action == "skip") return std::nullopt;
      return std::unexpected("Invalid upcoming_status_action: " + action);
    }
    return map_booking_status(row.status);
  }

  // Tries three ways in order: a link from an earlier import, then the merge the user asked for,
  // then a new patient. An existing link wins over a merge decision, so the merge target is not
  // consulted when the linked patient is still there.
  std::expected<ResolvedPatient, std::string> resolve_patient(const BookingCsvRow& row, RowEffects& effects) {
    const DoctolibPatientResolution* resolution = resolution_of(row.patient_id);
    auto link = patients::find_external_mapping(conn_, "doctolib", "patient", row.patient_id);
    if (!link) return std::unexpected("Patient error: " + link.error().display());
    if (*link) {
      auto linked = find_linked_record(conn_, LocalTable::Patient, (*link)->local_id);
      if (!linked) return std::unexpected(database_reason("Patient error: ", linked.error()));
      if (*linked) {
        // For a linked patient only the data source counts, not the action: "csv" lets the file
        // overwrite names and contact details, and anything else leaves the record untouched. The
        // stored sex is not updated either way.
        if (resolution && resolution->data_source == "csv") {
          auto written = conn_.execute(kOverwritePatient, {util::join_words(row.first_name), upper_last_name(row),
                                                           row.email, row.phone, normalize_birth_date(row.birth_date),
                                                           row.address, row.postal_code, row.city, now_, **linked});
          if (!written) {
            return std::unexpected("Patient error: Database error: Patient update error: " + written.error().message);
          }
        }
        return with_default_tariff(**linked);
      }
      // The patient was deleted since: the link goes, and the row is treated
      // as never imported.
      if (auto removed = conn_.execute("DELETE FROM external_mapping WHERE id = ?1", {(*link)->id}); !removed) {
        return std::unexpected(database_reason("Patient error: ", removed.error()));
      }
    }

    if (resolution && resolution->action == "merge" && resolution->existing_patient_id) {
      auto existing =
          conn_.query_optional("SELECT id FROM patient WHERE id = ?1 AND deleted_at IS NULL",
                               {*resolution->existing_patient_id}, [](const db::Row& r) { return r.int64("id"); });
      if (!existing) return std::unexpected(database_reason("Patient error: ", existing.error()));
      // When the chosen patient is missing or marked deleted, the row falls through and a new
      // patient is created instead of being rejected.
      if (*existing) return merge_into(**existing, row, *resolution);
    }
    return create_patient(row, effects);
  }

  std::expected<ResolvedPatient, std::string> merge_into(std::int64_t existing, const BookingCsvRow& row,
                                                         const DoctolibPatientResolution& resolution) {
    // Any source other than "csv", including none, only fills gaps, so stored details are never
    // replaced without an explicit choice.
    const std::string_view statement = resolution.data_source == "csv" ? kMergeFileWins : kMergeFillGaps;
    auto written = conn_.execute(statement, {row.email, row.phone, normalize_birth_date(row.birth_date), row.address,
                                             row.postal_code, row.city, now_, existing});
    if (!written) {
      return std::unexpected("Patient error: Database error: Patient update error: " + written.error().message);
    }
    // With this link in place, the next import finds the patient through the link and does not
    // merge or audit again.
    auto linked =
        patients::insert_external_mapping(conn_, std::to_string(existing), row.patient_id, "doctolib", "patient", now_);
    if (!linked) return std::unexpected("Patient error: " + linked.error().display());
    auto audited = patients::insert_patient_merge_event(
        conn_, existing, row.patient_id, resolution.merge_kind.value_or("manual"), resolution.data_source,
        resolution.data_source.has_value(), options_.request_id, now_);
    if (!audited) {
      // A merge the audit cannot record (a kind the table does not admit) is
      // refused, so that no merge goes unrecorded; a failing write of the
      // audit row alone does not stop the merge.
      if (audited.error().kind() == CommandError::Kind::ValidationError) {
        return std::unexpected("Patient error: " + audited.error().display());
      }
      log::warn(kBookingImportTarget, "patient_merge_event audit write failed (best-effort, import continues)",
                {{"error", log::display(audited.error().display())}});
    }
    return with_default_tariff(existing);
  }

  std::expected<ResolvedPatient, std::string> create_patient(const BookingCsvRow& row, RowEffects& effects) {
    // Absent cells are stored as NULL, which later lets a gap-filling merge complete them. A
    // missing civility is read as an empty text, which maps to no sex.
    auto inserted = conn_.execute(
        kInsertPatient, {util::uuid_v4(), util::join_words(row.first_name), upper_last_name(row), row.email, row.phone,
                         map_civility_to_sex(row.civility.value_or("")), normalize_birth_date(row.birth_date),
                         row.address, row.postal_code, row.city, now_, now_});
    if (!inserted) {
      return std::unexpected("Patient error: Database error: Patient insert error: " + inserted.error().message);
    }
    const std::int64_t id = conn_.last_insert_rowid();
    auto linked =
        patients::insert_external_mapping(conn_, std::to_string(id), row.patient_id, "doctolib", "patient", now_);
    if (!linked) return std::unexpected("Patient error: " + linked.error().display());
    effects.patient_created = true;
    // The insert names no default tariff, so none is reported and the honored tariff applies to
    // this patient's sessions.
    return ResolvedPatient{id, std::nullopt};
  }

  // Two layers of absence: a failed query rejects the row, while a NULL column is a normal answer
  // meaning the patient has no default tariff.
  std::expected<ResolvedPatient, std::string> with_default_tariff(std::int64_t patient_id) {
    auto tariff = conn_.query_value<std::optional<std::int64_t>>("SELECT default_tariff_id FROM patient WHERE id = ?1",
                                                                 {patient_id});
    if (!tariff) return std::unexpected(database_reason("Patient error: ", tariff.error()));
    return ResolvedPatient{patient_id, *tariff};
  }

  // Shared by insert and overwrite so that both store the same form. With the same file, the
  // overwrite then finds the last name equal and has no reason to write.
  static std::string upper_last_name(const BookingCsvRow& row) {
    return validation::to_upper(util::trim_white_space(row.last_name));
  }

  CommandResult<void> fix_motives() {
    // Builds a JSON array, such as "[4,9]", that json_each unfolds, so one bound parameter serves
    // however many patients there are. The ids are integers and need no escaping. A size above 1
    // means an id already follows the bracket and a comma is due.
    std::string ids = "[";
    for (std::int64_t id : touched_) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(id);
    }
    ids += ']';
    if (auto fixed = conn_.execute(kMotiveFixup, {now_, ids}); !fixed) {
      // Belongs to no single row, so it fails the whole import rather than adding to the error
      // list.
      return std::unexpected(
          CommandError(CommandError::Kind::Database, "Motive fixup error: " + fixed.error().message));
    }
    return {};
  }

  db::Connection& conn_;
  const BookingImportOptions& options_;
  const ResolutionIndex& resolutions_;
  const std::string now_;
  // Empty until the first walk is over, then fixed, so that a run passing midnight judges every
  // birth date against the same day.
  std::string today_;
  std::unordered_map<std::string, std::uint64_t> rows_per_patient_;
  // Keyed by the external patient id; the set below holds local patient ids instead.
  std::unordered_map<std::string, ResolvedPatient> cache_;
  std::unordered_set<std::int64_t> touched_;
  DoctolibImportResult result_;
};

}  // namespace

ResolutionIndex index_resolutions(std::vector<DoctolibPatientResolution> resolutions) {
  ResolutionIndex index;
  for (auto& r : resolutions) {
    // Copied out first because the same call moves r, and its id with it. When two resolutions
    // name the same patient, the later one wins.
    std::string key = r.csv_patient_id;
    index.insert_or_assign(std::move(key), std::move(r));
  }
  return index;
}

// Opens no transaction beyond the savepoints. For a run that fails midway to leave nothing behind,
// the caller must already hold a transaction and roll it back on error; outside one, each release
// commits its row.
CommandResult<DoctolibImportResult> import_booking_csv(db::Connection& conn, std::string_view csv_content,
                                                       const BookingImportOptions& options,
                                                       const ResolutionIndex& resolutions) {
  return BookingImport(conn, options, resolutions).run(csv_content);
}

// Maps the command's input onto the options without checking it: an unknown upcoming action shows
// up later as row rejections. The index is a temporary that lives until the call returns, which
// covers the importer's reference to it.
CommandResult<DoctolibImportResult> run_booking_import(db::Connection& conn, const DoctolibImportInput& input,
                                                       const std::optional<std::string>& request_id) {
  BookingImportOptions options;
  options.upcoming_status_action = input.upcoming_status_action;
  options.request_id = request_id;
  options.honored_tariff_id = input.honored_tariff_id;
  options.no_show_tariff_id = input.no_show_tariff_id;
  options.cancelled_tariff_id = input.cancelled_tariff_id;
  options.mark_honored_as_paid = input.mark_honored_as_paid;
  // A large import changes the tables' sizes by orders of magnitude: the
  // pool has the planner learn them in the background once the import's
  // connection comes back, outside the import's transaction.
  return import_booking_csv(conn, input.csv_content, options, index_resolutions(input.resolutions));
}

}  // namespace tolvarin::imports
