#pragma once
// What the patient form sends (for a new patient and for a change) and the
// one sequence of checks that turns it into the values stored.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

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

// The form's members as a record named `name`, after `leading` ones.
template <class R, class... Leading>
constexpr auto patient_form(std::string_view name, Leading... leading) {
  using F = PatientFields;
  return json::record<R>(
      name, leading..., json::member("first_name", &F::first_name), json::member("last_name", &F::last_name),
      json::member("civility", &F::civility), json::member("preferred_first_name", &F::preferred_first_name),
      json::member("default_tariff_id", &F::default_tariff_id),
      json::member("mutuelle_sessions", &F::mutuelle_sessions), json::member("email", &F::email),
      json::member("phone", &F::phone), json::member("sex", &F::sex), json::member("birth_date", &F::birth_date),
      json::member("address_number", &F::address_number), json::member("address_type", &F::address_type),
      json::member("address_street", &F::address_street), json::member("address_postal_code", &F::address_postal_code),
      json::member("address_city", &F::address_city), json::member("address_complement", &F::address_complement),
      json::member("notes", &F::notes), json::member("expected_currency", &F::expected_currency));
}

// Members in any order, unknown ones ignored; `first_name`, `last_name` and
// `mutuelle_sessions` required (null refused), the others optional (null or
// missing = absent). There is no `tags` member.
struct CreatePatientInput : PatientFields {
  static constexpr auto describe() { return patient_form<CreatePatientInput>("CreatePatientInput"); }
  static std::expected<CreatePatientInput, std::string> from_json(const json::Json& j) {
    return json::decode_described<CreatePatientInput>(j);
  }
};

// `id` (required) followed by the members of CreatePatientInput.
struct UpdatePatientInput : PatientFields {
  std::int64_t id = 0;
  static constexpr auto describe() {
    return patient_form<UpdatePatientInput>("UpdatePatientInput", json::member("id", &UpdatePatientInput::id));
  }
  static std::expected<UpdatePatientInput, std::string> from_json(const json::Json& j) {
    return json::decode_described<UpdatePatientInput>(j);
  }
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
