/*
 * Builds session records from database rows; the single-session query takes its column list from
 * the same record type that maps the row, so selected and read columns stay in step.
 */
#include "services/sessions/session.h"

#include "database/record_row.h"

namespace tolvarin::sessions {

db::SqlResult<Session> read_session_row(const db::Row& row) { return db::read_record<Session>(row); }

db::SqlResult<Session> read_session(db::Connection& conn, std::int64_t id) {
  static const std::string sql = "SELECT " + db::column_list<Session>() + " FROM session WHERE id = ?1";
  return conn.query_row(sql, {id}, read_session_row);
}

db::SqlResult<SessionProfile> read_session_profile_row(const db::Row& row) {
  return db::read_record<SessionProfile>(row);
}

}  // namespace tolvarin::sessions
