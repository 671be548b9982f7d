#pragma once
// What the patient form sends (for a new patient and for a change) and the
// one sequence of checks that turns it into the values stored.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/command_error.h"
#include "util/json.h"

namespace tolvarin::patients {

using OptionalText = std::optional<std::string>;

// The 18 editable members, in their declared order.
struct PatientFields {
  std::string first_name;
  std::string last_name;
  OptionalText civility;
  OptionalText preferred_first_name;
  std::optional<std::int64_t> default_tariff_id;
  std::int64_t mutuelle_sessions = 0;
  OptionalText email;
  OptionalText phone;
  OptionalText sex;
  OptionalText birth_date;
  OptionalText address_number;
  OptionalText address_type;
  OptionalText address_street;
  OptionalText address_postal_code;
  OptionalText address_city;
  OptionalText address_complement;
  OptionalText notes;
  OptionalText expected_currency;

  bool operator==(const PatientFields&) const = default;
};

// Members in any order, unknown ones ignored; `first_name`, `last_name` and
// `mutuelle_sessions` required (null refused), the others optional (null or
// missing = absent). There is no `tags` member.
struct CreatePatientInput : PatientFields {
  [[nodiscard]] static std::expected<CreatePatientInput, std::string> from_json(const json::Json& j);
};

// `id` (required) followed by the members of CreatePatientInput.
struct UpdatePatientInput : PatientFields {
  std::int64_t id = 0;
  [[nodiscard]] static std::expected<UpdatePatientInput, std::string> from_json(const json::Json& j);
};

// The values written to `patient` by the create and update commands.
struct NormalizedPatient {
  std::string first_name;  // name form
  std::string last_name;   // trimmed, upper case
  OptionalText preferred_first_name;
  std::optional<std::int64_t> default_tariff_id;  // passed through; checked against `tariff` by the write
  std::int64_t mutuelle_sessions = 0;
  OptionalText email;
  OptionalText phone;
  OptionalText civility;
  OptionalText sex;
  OptionalText birth_date;
  OptionalText address_number;
  OptionalText address_type;
  OptionalText address_street;
  OptionalText address_postal_code;
  OptionalText address_city;
  OptionalText address_complement;
  OptionalText notes;
  OptionalText expected_currency;

  bool operator==(const NormalizedPatient&) const = default;
};

// The 17 checks in their fixed order: first name, last name, preferred first
// name, mutuelle sessions, e-mail, phone, civility, sex, birth date, the six
// address lines, notes, expected currency. The first refusal ends the
// sequence and is the command's error (later fields are not examined).
// Touches no database; `default_tariff_id` passes unchanged.
[[nodiscard]] CommandResult<NormalizedPatient> normalize_patient_input(const PatientFields& input);

}  // namespace tolvarin::patients
