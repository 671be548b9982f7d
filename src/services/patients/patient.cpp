#include "services/patients/patient.h"

namespace tolvarin::patients {

// Assigns the column's value or returns its error from the enclosing reader.
#define TOLVARIN_READ(target, expr)                                  \
  do {                                                               \
    auto value_ = (expr);                                            \
    if (!value_) return std::unexpected(std::move(value_.error()));  \
    (target) = std::move(*value_);                                   \
  } while (false)

json::Json Patient::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["practitioner_id"] = json::encode(practitioner_id);
  j["first_name"] = first_name;
  j["last_name"] = last_name;
  j["civility"] = json::encode(civility);
  j["preferred_first_name"] = json::encode(preferred_first_name);
  j["default_tariff_id"] = json::encode(default_tariff_id);
  j["mutuelle_sessions"] = mutuelle_sessions;
  j["email"] = json::encode(email);
  j["phone"] = json::encode(phone);
  j["sex"] = json::encode(sex);
  j["birth_date"] = json::encode(birth_date);
  j["address_number"] = json::encode(address_number);
  j["address_type"] = json::encode(address_type);
  j["address_street"] = json::encode(address_street);
  j["address_postal_code"] = json::encode(address_postal_code);
  j["address_city"] = json::encode(address_city);
  j["address_complement"] = json::encode(address_complement);
  j["notes"] = json::encode(notes);
  j["tags"] = json::encode(tags);
  j["expected_currency"] = json::encode(expected_currency);
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["deleted_at"] = json::encode(deleted_at);
  return j;
}

db::SqlResult<Patient> read_patient_row(const db::Row& row) {
  Patient p;
  std::optional<std::int64_t> mutuelle;
  TOLVARIN_READ(p.id, row.int64("id"));
  TOLVARIN_READ(p.practitioner_id, row.opt_int64("practitioner_id"));
  TOLVARIN_READ(p.first_name, row.text("first_name"));
  TOLVARIN_READ(p.last_name, row.text("last_name"));
  TOLVARIN_READ(p.preferred_first_name, row.opt_text("preferred_first_name"));
  TOLVARIN_READ(p.default_tariff_id, row.opt_int64("default_tariff_id"));
  TOLVARIN_READ(mutuelle, row.opt_int64("mutuelle_sessions"));
  p.mutuelle_sessions = mutuelle.value_or(0);
  TOLVARIN_READ(p.email, row.opt_text("email"));
  TOLVARIN_READ(p.phone, row.opt_text("phone"));
  TOLVARIN_READ(p.civility, row.opt_text("civility"));
  TOLVARIN_READ(p.sex, row.opt_text("sex"));
  TOLVARIN_READ(p.birth_date, row.opt_text("birth_date"));
  TOLVARIN_READ(p.address_number, row.opt_text("address_number"));
  TOLVARIN_READ(p.address_type, row.opt_text("address_type"));
  TOLVARIN_READ(p.address_street, row.opt_text("address_street"));
  TOLVARIN_READ(p.address_postal_code, row.opt_text("address_postal_code"));
  TOLVARIN_READ(p.address_city, row.opt_text("address_city"));
  TOLVARIN_READ(p.address_complement, row.opt_text("address_complement"));
  TOLVARIN_READ(p.notes, row.opt_text("notes"));
  TOLVARIN_READ(p.tags, row.opt_text("tags"));
  TOLVARIN_READ(p.expected_currency, row.opt_text("expected_currency"));
  TOLVARIN_READ(p.created_at, row.text("created_at"));
  TOLVARIN_READ(p.updated_at, row.text("updated_at"));
  TOLVARIN_READ(p.deleted_at, row.opt_text("deleted_at"));
  return p;
}

#undef TOLVARIN_READ

db::SqlResult<Patient> query_patient_row(db::Statement& statement, std::int64_t id) {
  return statement.query_row({id}, read_patient_row);
}

}  // namespace tolvarin::patients
