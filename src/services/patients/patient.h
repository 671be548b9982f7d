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

  // The 24 members in the order above.
  json::Json to_json() const;
  bool operator==(const Patient&) const = default;
};

// The columns every full-record query selects, in this order.
inline constexpr std::string_view kPatientColumns =
    "id, practitioner_id, first_name, last_name, preferred_first_name, default_tariff_id, mutuelle_sessions, "
    "email, phone, civility, sex, birth_date, address_number, address_type, address_street, "
    "address_postal_code, address_city, address_complement, notes, tags, expected_currency, created_at, "
    "updated_at, deleted_at";

// Maps the current row by column name. `id` must be an integer;
// `first_name`, `last_name`, `created_at` and `updated_at` text; the other
// columns NULL or their type. The first column that fails ends the read.
[[nodiscard]] db::SqlResult<Patient> read_patient_row(const db::Row& row);

// Binds `id` as ?1 of `statement` (a query selecting kPatientColumns) and
// maps the first row; no row is the NoRow error.
[[nodiscard]] db::SqlResult<Patient> query_patient_row(db::Statement& statement, std::int64_t id);

}  // namespace tolvarin::patients
