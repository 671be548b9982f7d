/*
 * Compares the patients of an appointment export with the register and collects one record per
 * match. `scan_booking_csv` hands each row first to a tally and then to `BookingPatientScan::add`,
 * which takes one of two paths: a recorded identifier leads to one stored patient and a comparison
 * of fields, its absence to a search by names. Both paths read patients with the same column list
 * and row reader and fill their records through `conflict_of`, which leaves the flags to `add`.
 * The seen identifiers and the name index live in the scan's state and last for one scan.
 */
#include "services/imports/booking_scan.h"

#include <unordered_map>
#include <unordered_set>

#include "database/command_errors.h"
#include "services/imports/local_records.h"
#include "services/patients/external_mapping.h"
#include "services/validation/validators.h"
#include "util/unicode_text.h"

namespace tolvarin::imports {

namespace {

struct StoredPatient {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> birth_date;
  std::optional<std::string> email;
  std::optional<std::string> phone;
};

// A NULL name becomes an empty string, while a NULL birth date, e-mail or phone stays absent,
// which the conflict tests below take as nothing to compare. The first column that fails to read
// fails the whole row.
db::SqlResult<StoredPatient> read_stored(const db::Row& r) {
  StoredPatient p;
  auto id = r.int64("id");
  if (!id) return std::unexpected(id.error());
  p.id = *id;
  for (auto [column, out] : {std::pair{"first_name", &p.first_name}, std::pair{"last_name", &p.last_name}}) {
    auto v = r.opt_text(column);
    if (!v) return std::unexpected(v.error());
    *out = v->value_or("");
  }
  for (auto [column, out] : {std::pair{"birth_date", &p.birth_date}, std::pair{"email", &p.email},
                             std::pair{"phone", &p.phone}}) {
    auto v = r.opt_text(column);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return p;
}

constexpr std::string_view kStoredColumns = "id, first_name, last_name, birth_date, email, phone";

// The separator keeps the two names apart: without it "Ann" "Abel" and "Anna" "Bel" would run
// together into one key.
std::string pair_key(std::string_view first, std::string_view last) {
  return name_key(first) + '\x1f' + name_key(last);
}

// The patients still in the register, by the key of their first and last
// names; read once, when the first file patient without a link needs it.
class NameIndex {
 public:
  // On success the pointer is never null. It leads into the index, which no longer changes once
  // loaded, so it holds as long as the index lives; names without a match give the shared empty
  // list.
  db::SqlResult<const std::vector<StoredPatient>*> find(db::Connection& conn, std::string_view first,
                                                        std::string_view last) {
    if (!loaded_) {
      auto all = conn.query_all(
          "SELECT " + std::string(kStoredColumns) + " FROM patient WHERE deleted_at IS NULL ORDER BY id", {},
          read_stored);
      if (!all) return std::unexpected(std::move(all.error()));
      for (auto& p : *all) {
        // Patients without any name would otherwise gather under one key and match a file patient
        // whose names are blank too.
        if (p.first_name.empty() && p.last_name.empty()) continue;
        // The key must be built first, because the next line moves the strings out of `p`.
        std::string key = pair_key(p.first_name, p.last_name);
        by_names_[std::move(key)].push_back(std::move(p));
      }
      // Set only after a successful read, so that a failed query is tried again on the next call
      // instead of passing for an empty register.
      loaded_ = true;
    }
    auto it = by_names_.find(pair_key(first, last));
    return it == by_names_.end() ? &kNone : &it->second;
  }

 private:
  static inline const std::vector<StoredPatient> kNone{};
  bool loaded_ = false;
  std::unordered_map<std::string, std::vector<StoredPatient>> by_names_;
};

std::string email_key(std::string_view email) { return util::to_lower(util::trim_white_space(email)); }

// A missing address on either side never conflicts; one that is present but empty does conflict
// with a filled one.
bool emails_conflict(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && email_key(*a) != email_key(*b);
}
// Only the outer blanks are dropped, so "06 12" and "0612" count as different numbers.
bool phones_conflict(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && util::trim_white_space(*a) != util::trim_white_space(*b);
}
// Compares plain text, so both dates must be written in the same format; `add` therefore passes
// the file's date through `normalize_birth_date` first.
bool birth_dates_conflict(const std::optional<std::string>& file, const std::optional<std::string>& stored) {
  return file && stored && *file != *stored;
}

DoctolibPatientConflict conflict_of(const BookingCsvRow& row, const std::string& first, const std::string& last,
                                    const std::optional<std::string>& birth, const StoredPatient& p) {
  DoctolibPatientConflict c;
  c.csv_patient_id = row.patient_id;
  c.csv_first_name = first;
  c.csv_last_name = last;
  c.csv_birth_date = birth;
  c.csv_email = row.email;
  c.csv_phone = row.phone;
  c.existing_patient_id = p.id;
  c.existing_first_name = p.first_name;
  c.existing_last_name = p.last_name;
  c.existing_birth_date = p.birth_date;
  c.existing_email = p.email;
  c.existing_phone = p.phone;
  return c;
}

}  // namespace

struct BookingPatientScan::State {
  std::unordered_set<std::string> seen;
  NameIndex names;
};

BookingPatientScan::BookingPatientScan(db::Connection& conn) : conn_(conn), state_(std::make_unique<State>()) {}
// Defined here because destroying the `unique_ptr` needs the full `State`, which the header only
// declares.
BookingPatientScan::~BookingPatientScan() = default;

CommandResult<void> BookingPatientScan::add(const BookingCsvRow& row) {
  db::Connection& conn = conn_;
  std::vector<DoctolibPatientConflict>& out = conflicts_;
  {
    // The insertion tests and marks in one step, so a patient's later rows cost no query. The test
    // for an empty identifier comes first, or all rows without one would count as a single
    // patient.
    if (row.patient_id.empty() || !state_->seen.insert(row.patient_id).second) return {};
    auto mapping = patients::find_external_mapping(conn, "doctolib", "patient", row.patient_id);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    const std::string first = util::join_words(row.first_name);
    const std::string last = validation::to_upper(util::trim_white_space(row.last_name));
    const std::optional<std::string> birth = normalize_birth_date(row.birth_date);

    if (!*mapping) {
      auto same_names = state_->names.find(conn, first, last);
      if (!same_names) return std::unexpected(db::command_error(same_names.error()));
      for (const StoredPatient& p : **same_names) {
        if (birth_dates_conflict(birth, p.birth_date)) continue;
        DoctolibPatientConflict c = conflict_of(row, first, last, birth, p);
        c.has_data_conflict = emails_conflict(row.email, p.email) || phones_conflict(row.phone, p.phone);
        // Dates that contradict each other were passed over above, so two present dates are equal
        // here. With 1980-05-02 on both sides and no stored e-mail or phone this is true; without
        // a stored birth date it is false and the match is left to a decision.
        c.auto_merge = birth && p.birth_date && !c.has_data_conflict;
        out.push_back(std::move(c));
      }
      return {};
    }

    // Imported before: a record only when the linked patient now differs.
    // A link that leads nowhere (or cannot be read) yields nothing here;
    // the import decides what to do with it.
    auto linked = find_linked_record(conn, LocalTable::Patient, (*mapping)->local_id);
    if (!linked || !*linked) return {};
    auto stored = conn.query_row("SELECT " + std::string(kStoredColumns) + " FROM patient WHERE id = ?1",
                                 {**linked}, read_stored);
    if (!stored) return {};
    // Only case is set aside here, unlike in the search by names: a linked patient stored as "Zoë"
    // and exported as "Zoe" is reported.
    const bool names_differ = util::to_lower(first) != util::to_lower(stored->first_name) ||
                              util::to_lower(last) != util::to_lower(stored->last_name);
    if (!names_differ && !birth_dates_conflict(birth, stored->birth_date) &&
        !emails_conflict(row.email, stored->email) && !phones_conflict(row.phone, stored->phone)) {
      return {};
    }
    DoctolibPatientConflict c = conflict_of(row, first, last, birth, *stored);
    c.has_data_conflict = true;
    c.matched_by_doctolib_id = true;
    out.push_back(std::move(c));
  }
  return {};
}

CommandResult<DoctolibScanResult> scan_booking_csv(db::Connection& conn, std::string_view csv_content) {
  BookingCsvTally tally;
  BookingPatientScan patients(conn);
  auto scanned = for_each_booking_row(csv_content, [&](const BookingCsvRow& row) {
    tally.count(row);
    return patients.add(row);
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  DoctolibScanResult result;
  result.total_rows = tally.total_rows;
  result.agendas = std::move(tally.agendas);
  result.upcoming_rows = tally.upcoming_rows;
  // Moves the records out of the scan, so it must come after the last row.
  result.conflicts = std::move(patients).conflicts();
  return result;
}

}  // namespace tolvarin::imports
