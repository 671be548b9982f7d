#pragma once
// The patient record as the register stores and returns it: one row of
// `patient`, read by column name, written to JSON with snake_case members in
// a fixed order (nullable members as null, never left out).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::patients {

struct Patient {
  std::int64_t id = 0;
  std::optional<std::int64_t> practitioner_id;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> civility;
  std::optional<std::string> preferred_first_name;
  std::optional<std::int64_t> default_tariff_id;
  std::int64_t mutuelle_sessions = 0;  // a NULL column reads as 0
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> sex;
  std::optional<std::string> birth_date;
  std::optional<std::string> address_number;
  std::optional<std::string> address_type;
  std::optional<std::string> address_street;
  std::optional<std::string> address_postal_code;
  std::optional<std::string> address_city;
  std::optional<std::string> address_complement;
  std::optional<std::string> notes;
  std::optional<std::string> tags;
  std::optional<std::string> expected_currency;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;

  bool operator==(const Patient&) const = default;

  // The 24 members in this order, in JSON and by column name.
  static constexpr auto describe() {
    using P = Patient;
    return json::record<P>(
        "Patient", json::member("id", &P::id), json::member("practitioner_id", &P::practitioner_id),
        json::member("first_name", &P::first_name), json::member("last_name", &P::last_name),
        json::member("civility", &P::civility), json::member("preferred_first_name", &P::preferred_first_name),
        json::member("default_tariff_id", &P::default_tariff_id),
        json::defaulted("mutuelle_sessions", &P::mutuelle_sessions), json::member("email", &P::email),
        json::member("phone", &P::phone), json::member("sex", &P::sex), json::member("birth_date", &P::birth_date),
        json::member("address_number", &P::address_number), json::member("address_type", &P::address_type),
        json::member("address_street", &P::address_street),
        json::member("address_postal_code", &P::address_postal_code), json::member("address_city", &P::address_city),
        json::member("address_complement", &P::address_complement), json::member("notes", &P::notes),
        json::member("tags", &P::tags), json::member("expected_currency", &P::expected_currency),
        json::member("created_at", &P::created_at), json::member("updated_at", &P::updated_at),
        json::member("deleted_at", &P::deleted_at));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

// The columns every full-record query selects.
[[nodiscard]] const std::string& patient_columns();
inline const std::string kPatientColumns = patient_columns();

// Maps the current row by column name. `id` must be an integer;
// `first_name`, `last_name`, `created_at` and `updated_at` text; the other
// columns NULL or their type (a NULL `mutuelle_sessions` reads as 0). The
// first column that fails ends the read.
[[nodiscard]] db::SqlResult<Patient> read_patient_row(const db::Row& row);

// Binds `id` as ?1 of `statement` (a query selecting kPatientColumns) and
// maps the first row; no row is the NoRow error.
[[nodiscard]] db::SqlResult<Patient> query_patient_row(db::Statement& statement, std::int64_t id);

}  // namespace tolvarin::patients
