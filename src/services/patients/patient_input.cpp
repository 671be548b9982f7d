/*
 * Turns the raw fields of a patient form into the values to be stored, one field after another,
 * stopping at the first refusal. Each checked field passes through a validator, and its accepted
 * value goes into a local result that is returned only at the end, so a caller never receives a
 * half-filled record. The steps share nothing but that result, yet their order matters: it decides
 * which error is reported when several fields are wrong.
 */
#include "services/patients/patient_input.h"

#include <array>
#include <string_view>

#include "services/validation/validators.h"

namespace tolvarin::patients {
namespace {

// Trimmed, absent when blank, then at most `max_chars` characters.
CommandResult<OptionalText> address_line(const OptionalText& value, std::size_t max_chars, std::string_view field) {
  return validation::validate_optional_max_chars(validation::normalize_optional_text(value), max_chars, field);
}

}  // namespace

CommandResult<NormalizedPatient> normalize_patient_input(const PatientFields& in) {
  namespace v = validation;
  NormalizedPatient out;

  // 1. First name: checked trimmed, stored in the name form.
  auto first = v::validate_required_name(in.first_name, "first_name");
  if (!first) return std::unexpected(std::move(first.error()));
  out.first_name = v::collapse_whitespace(*first);

  // 2. Last name: inner white space kept as typed, upper case.
  auto last = v::validate_required_name(in.last_name, "last_name");
  if (!last) return std::unexpected(std::move(last.error()));
  out.last_name = v::to_upper(v::trim(*last));

  // 3. Preferred first name: the length is counted on the name form.
  OptionalText preferred = v::normalize_optional_text(in.preferred_first_name);
  // Runs of white space shrink before the count: "Anne" and "Marie" typed with three spaces
  // between them count as 10 characters, not 12.
  if (preferred) preferred = v::collapse_whitespace(*preferred);
  auto preferred_checked = v::validate_optional_max_chars(preferred, 100, "preferred_first_name");
  if (!preferred_checked) return std::unexpected(std::move(preferred_checked.error()));
  out.preferred_first_name = std::move(*preferred_checked);

  // 4. Mutuelle allowance.
  if (auto r = v::validate_mutuelle_sessions(in.mutuelle_sessions); !r) {
    // This check yields no value and has its own error type, so the refusal is converted here and
    // the input is copied separately below.
    return std::unexpected(v::from_input_rule_error(r.error()));
  }
  out.mutuelle_sessions = in.mutuelle_sessions;

  // 5. E-mail, 6. phone.
  auto email = v::validate_email(in.email);
  if (!email) return std::unexpected(std::move(email.error()));
  out.email = std::move(*email);
  auto phone = v::validate_phone(in.phone);
  if (!phone) return std::unexpected(std::move(phone.error()));
  out.phone = std::move(*phone);

  // 7. Civility.
  OptionalText civility = v::normalize_optional_text(in.civility);
  // Checked after normalizing, so a blank civility reaches the check as absent and is stored as
  // absent.
  if (auto r = v::validate_civility(civility); !r) return std::unexpected(v::from_input_rule_error(r.error()));
  out.civility = std::move(civility);

  // 8. Sex, 9. birth date.
  auto sex = v::validate_sex(in.sex);
  if (!sex) return std::unexpected(std::move(sex.error()));
  out.sex = std::move(*sex);
  auto birth = v::validate_birth_date(in.birth_date);
  if (!birth) return std::unexpected(std::move(birth.error()));
  out.birth_date = std::move(*birth);

  // 10-15. Address lines.
  struct Line {
    const OptionalText& in;
    OptionalText& out;
    std::size_t max_chars;
    std::string_view field;
  };
  // The row order is the order of refusal: with a 21-character number and a 101-character city,
  // only address_number is reported.
  const std::array<Line, 6> lines = {{
      {in.address_number, out.address_number, 20, "address_number"},
      {in.address_type, out.address_type, 50, "address_type"},
      {in.address_street, out.address_street, 200, "address_street"},
      {in.address_postal_code, out.address_postal_code, 10, "address_postal_code"},
      {in.address_city, out.address_city, 100, "address_city"},
      {in.address_complement, out.address_complement, 200, "address_complement"},
  }};
  for (const Line& line : lines) {
    auto value = address_line(line.in, line.max_chars, line.field);
    if (!value) return std::unexpected(std::move(value.error()));
    // The row is const, but its out member is a reference, so this assignment writes into the
    // result itself.
    line.out = std::move(*value);
  }

  // 16. Notes.
  OptionalText notes = v::normalize_optional_text(in.notes);
  // White space around the notes is already gone here and does not count towards the 20000
  // characters.
  if (auto r = v::validate_text_max_chars("notes", notes, 20000); !r) {
    return std::unexpected(v::from_input_rule_error(r.error()));
  }
  out.notes = std::move(notes);

  // 17. Expected currency.
  auto currency = v::validate_expected_currency(in.expected_currency);
  if (!currency) return std::unexpected(std::move(currency.error()));
  out.expected_currency = std::move(*currency);

  out.default_tariff_id = in.default_tariff_id;
  return out;
}

}  // namespace tolvarin::patients
