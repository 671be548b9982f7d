/*
 * Reads patient rows by column name; the select list and the row mapping are both generated from
 * the Patient type, so they stay in step.
 */
#include "services/patients/patient.h"

#include "database/record_row.h"

namespace tolvarin::patients {

const std::string& patient_columns() {
  static const std::string columns = db::column_list<Patient>();
  return columns;
}

db::SqlResult<Patient> read_patient_row(const db::Row& row) { return db::read_record<Patient>(row); }

db::SqlResult<Patient> query_patient_row(db::Statement& statement, std::int64_t id) {
  return statement.query_row({id}, read_patient_row);
}

}  // namespace tolvarin::patients
