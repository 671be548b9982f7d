/*
 * Fills the patient list's own query with a name condition, runs it on the caller's connection and
 * returns the rows, or the database error as a command error.
 */
#include "services/search/patient_search.h"

#include "database/command_errors.h"

namespace tolvarin::search {

CommandResult<std::vector<patients::PatientListItem>> query_patient_search(db::Connection& conn,
                                                                           std::string_view pattern) {
  // Built once, on the first call: the text holds no search words, only ?1, bound once for all
  // five tests. "%marie dur%" finds Marie Durand through the joined form alone, as neither name
  // contains it.
  static const std::string sql = patients::patient_list_sql(
      "normalize_search(p.first_name) LIKE ?1 OR normalize_search(p.last_name) LIKE ?1 "
      "OR normalize_search(COALESCE(p.preferred_first_name, '')) LIKE ?1 "
      "OR normalize_search(p.first_name || ' ' || p.last_name) LIKE ?1 "
      "OR normalize_search(p.last_name || ' ' || p.first_name) LIKE ?1");
  auto rows = conn.query_all(sql, {pattern}, patients::read_patient_list_item);
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  return std::move(*rows);
}

}  // namespace tolvarin::search
