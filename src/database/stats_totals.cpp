#include "database/stats_totals.h"

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "database/query_indexes.h"
#include "util/log.h"
#include "util/sha256.h"

namespace tolvarin::db {
namespace {

using std::string;

constexpr std::string_view kStatsTotalsTarget = "db";

// ---------------------------------------------------------------- what a session adds
// Every expression below reads one session under the alias `s`.

// (Functions rather than constants: the totals can be made while another
// file's constants are being set up, before this file's would be.)
string day_of() { return on_alias(kSessionStartDaySql, "s"); }
string time_of() { return on_alias(kSessionStartTimeSql, "s"); }
// The start text the date functions read (the date-time without datetime()).
string start_text_of() {
  const string time = time_of();
  return time.substr(9, time.size() - 10);
}

constexpr std::string_view kPaid = "(s.status IN ('completed', 'no_show') AND s.payment_status = 'paid')";
constexpr std::string_view kUnpaid =
    "(s.status IN ('completed', 'no_show') AND COALESCE(s.payment_status, 'unpaid') != 'paid')";
constexpr std::string_view kCancelled = "(s.status = 'cancelled')";
constexpr std::string_view kNoShowUnpaid = "(s.status = 'no_show' AND COALESCE(s.payment_status, 'unpaid') != 'paid')";
// Counted among the sessions still to be paid on the dashboard.
constexpr std::string_view kDue =
    "((s.payment_status = 'unpaid' OR s.payment_status IS NULL) AND s.status != 'cancelled')";

// The session's own amount in minor units: billed, else the tariff amount
// copied onto it; a missing minor column is read from its major column.
// NULL when it stores none (it is then priced at its tariff when read).
constexpr std::string_view kOwnAmount =
    "COALESCE(s.billed_amount_minor,"
    " CAST(ROUND(s.billed_amount * (CASE s.currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER),"
    " s.tariff_amount_minor,"
    " CAST(ROUND(s.tariff_amount * (CASE s.currency WHEN 'MGA' THEN 1 ELSE 100 END)) AS INTEGER))";

string one_if(std::string_view condition) { return "CASE WHEN " + string(condition) + " THEN 1 ELSE 0 END"; }
string own_if(std::string_view condition) {
  return "CASE WHEN " + string(condition) + " THEN IFNULL(" + string(kOwnAmount) + ", 0) ELSE 0 END";
}
string unpriced_if(std::string_view condition) {
  return one_if(string(condition) + " AND " + string(kOwnAmount) + " IS NULL");
}

// The revenue buckets of the session's day: its weekday ("0" Sunday to "6"),
// its week of the month (1 to 5) and its month ("01" to "12"). Read from
// the day, or from the start itself for a day the functions cannot read back
// (a negative year); NULL when the start cannot be read.
string bucket(std::string_view from_day, std::string_view from_start) {
  return "CASE WHEN " + day_of() + " >= '0' THEN " + string(from_day) + " ELSE " + string(from_start) + " END";
}

// A column of a totals table and what one session adds to it.
struct Column {
  std::string_view name;
  string value;
};

struct TotalsTable {
  std::string_view name;
  std::vector<Column> keys;    // the first key is the patient state (`kept`), given by the caller
  std::vector<Column> bucket;  // determined by the day: set when the row is made
  std::vector<Column> sums;    // added up
  string holds;                // which sessions have a row (SQL on `s`)
};

const TotalsTable& day_table() {
  static const TotalsTable t{
      kStatsDayTable,
      {{"kept", ""}, {"day", "IFNULL(" + day_of() + ", '')"}, {"currency", "s.currency"}},
      {{"week_day", bucket("strftime('%w', " + day_of() + ")", "strftime('%w', " + start_text_of() + ")")},
       {"month_week", bucket("(CAST(substr(" + day_of() + ", 9, 2) AS INTEGER) - 1) / 7 + 1",
                             "((CAST(strftime('%d', " + start_text_of() + ") AS INTEGER) - 1) / 7) + 1")},
       {"month", bucket("substr(" + day_of() + ", 6, 2)", "strftime('%m', " + start_text_of() + ")")}},
      {{"sessions", "1"},
       {"paid", one_if(kPaid)},
       {"paid_minor", own_if(kPaid)},
       {"unpaid", one_if(kUnpaid)},
       {"due", one_if(kDue)},
       {"cancelled_minor", own_if(kCancelled)},
       {"no_show_unpaid_minor", own_if(kNoShowUnpaid)},
       {"completed", one_if("s.status = 'completed'")},
       {"no_show", one_if("s.status = 'no_show'")},
       {"to_do", one_if("s.status = 'to_do'")},
       {"remote", one_if("s.modality = 'remote'")}},
      "1",
  };
  return t;
}

const TotalsTable& tariff_table() {
  static const TotalsTable t{
      kStatsTariffTable,
      // A session without a tariff is kept under '' (no tariff id is text).
      {{"kept", ""},
       {"day", "IFNULL(" + day_of() + ", '')"},
       {"currency", "s.currency"},
       {"tariff_key", "IFNULL(s.tariff_id, '')"}},
      {},
      {{"paid", one_if(kPaid)},
       {"paid_minor", own_if(kPaid)},
       {"paid_unpriced", unpriced_if(kPaid)},
       {"cancelled_unpriced", unpriced_if(kCancelled)},
       {"no_show_unpriced", unpriced_if(kNoShowUnpaid)}},
      string(kPaid) + " OR (" + string(kOwnAmount) + " IS NULL AND (" + string(kCancelled) + " OR " +
          string(kNoShowUnpaid) + "))",
  };
  return t;
}

string create_table(const TotalsTable& t) {
  string out = "CREATE TABLE " + string(t.name) + " (";
  for (const auto& k : t.keys) out += string(k.name) + " NOT NULL, ";
  // No declared type: values keep the type they were computed with.
  for (const auto& b : t.bucket) out += string(b.name) + ", ";
  for (const auto& c : t.sums) out += string(c.name) + " INTEGER NOT NULL, ";
  out += "PRIMARY KEY (";
  for (std::size_t i = 0; i < t.keys.size(); ++i) out += (i ? ", " : "") + string(t.keys[i].name);
  return out + ")) WITHOUT ROWID";
}

// Where sessions are read from, under the alias `s`: a statement's NEW or
// OLD row (one row: nothing to group), or rows of the session table.
struct Source {
  string from;
  bool one_row = false;
};

// What `expression` adds up to over the source's rows, under `aggregate`.
string over(const Source& source, std::string_view aggregate, const string& expression) {
  return source.one_row ? "(" + expression + ")" : string(aggregate) + "(" + expression + ")";
}

// Adds (or takes away) the sessions of `source` that `where` keeps, each
// under the patient state `kept`, grouped into the table's rows.
string add_to(const TotalsTable& t, const Source& source, std::string_view where, std::string_view kept,
              bool take_away) {
  string columns, values, group, update, conflict;
  for (std::size_t i = 0; i < t.keys.size(); ++i) {
    const string comma = i ? ", " : "";
    columns += comma + string(t.keys[i].name);
    values += comma + (i == 0 ? string(kept) : t.keys[i].value);
    group += comma + std::to_string(i + 1);
  }
  conflict = columns;
  for (const auto& b : t.bucket) {
    columns += ", " + string(b.name);
    values += ", " + b.value;
  }
  for (const auto& c : t.sums) {
    columns += ", " + string(c.name);
    values += string(take_away ? ", -" : ", ") + over(source, "SUM", c.value);
    update += (update.empty() ? "" : ", ") + string(c.name) + " = " + string(c.name) + " + excluded." + string(c.name);
  }
  return "INSERT INTO " + string(t.name) + " (" + columns + ") SELECT " + values + " FROM " + source.from + " WHERE (" +
         string(where) + ") AND (" + t.holds + ")" + (source.one_row ? "" : " GROUP BY " + group) + " ON CONFLICT (" +
         conflict + ") DO UPDATE SET " + update;
}

// ---------------------------------------------------------------- per patient

constexpr std::string_view kActive = "s.status != 'cancelled'";
constexpr std::string_view kCompleted = "s.status = 'completed'";

// The patient column has the affinity of the patients' ids, so that a
// look-up by a patient's id uses the key.
// The latest start has no declared type either: it keeps the stored
// start's own value and type, and compares as MAX() compares them.
string create_patient_table() {
  return "CREATE TABLE " + string(kStatsPatientTable) +
         " (patient_id INTEGER NOT NULL PRIMARY KEY, sessions INTEGER NOT NULL, active INTEGER NOT NULL,"
         " completed INTEGER NOT NULL, first_time, last_time, last_start) WITHOUT ROWID";
}

string add_patient_sessions(const Source& source) {
  const string completed_time = "CASE WHEN " + string(kCompleted) + " THEN " + time_of() + " END";
  const string table(kStatsPatientTable);
  return "INSERT INTO " + table +
         " (patient_id, sessions, active, completed, first_time, last_time, last_start) SELECT s.patient_id, " +
         over(source, "SUM", "1") + ", " + over(source, "SUM", one_if(kActive)) + ", " +
         over(source, "SUM", one_if(kCompleted)) + ", " + over(source, "MIN", completed_time) + ", " +
         over(source, "MAX", completed_time) + ", " + over(source, "MAX", "s.date_start") + " FROM " + source.from +
         " WHERE s.patient_id IS NOT NULL" + (source.one_row ? "" : " GROUP BY s.patient_id") +
         " ON CONFLICT (patient_id) DO UPDATE SET"
         " sessions = sessions + excluded.sessions, active = active + excluded.active,"
         " completed = completed + excluded.completed,"
         " first_time = CASE WHEN excluded.first_time IS NOT NULL AND (first_time IS NULL OR"
         " excluded.first_time < first_time) THEN excluded.first_time ELSE first_time END,"
         " last_time = CASE WHEN excluded.last_time IS NOT NULL AND (last_time IS NULL OR"
         " excluded.last_time > last_time) THEN excluded.last_time ELSE last_time END,"
         " last_start = CASE WHEN excluded.last_start IS NOT NULL AND (last_start IS NULL OR"
         " excluded.last_start > last_start) THEN excluded.last_start ELSE last_start END";
}

// The session OLD leaves its patient: the counts drop, and when it was the
// first or the last completed start, those are read again from the
// patient's remaining completed sessions (through the index that keeps each
// start read as a date-time); when it held the latest start, that is read
// again too (one seek in the patient index, patient then start).
string remove_old_from_patient() {
  const string table(kStatsPatientTable);
  const string old_time = on_alias(kSessionStartTimeSql, "OLD");
  const string recount = "UPDATE " + table +
                         " SET sessions = sessions - 1, active = active - (CASE WHEN OLD.status != 'cancelled' THEN 1 "
                         "ELSE 0 END), completed = completed - (CASE WHEN OLD.status = 'completed' THEN 1 ELSE 0 END)"
                         " WHERE patient_id = OLD.patient_id;";
  const string remaining = " FROM session s WHERE s.patient_id = OLD.patient_id AND s.status = 'completed')";
  const string ends = "UPDATE " + table + " SET first_time = (SELECT MIN(" + time_of() + ")" + remaining +
                      ", last_time = (SELECT MAX(" + time_of() + ")" + remaining +
                      " WHERE patient_id = OLD.patient_id AND OLD.status = 'completed' AND " + old_time +
                      " IN (first_time, last_time);";
  // A start below the kept latest one leaves it standing; anything else
  // (equal, or a value the comparison cannot order below it) reads it again.
  const string latest = "UPDATE " + table +
                        " SET last_start = (SELECT MAX(s.date_start) FROM session s WHERE s.patient_id = "
                        "OLD.patient_id) WHERE patient_id = OLD.patient_id AND OLD.date_start IS NOT NULL AND "
                        "(last_start IS NULL OR NOT (OLD.date_start < last_start));";
  return recount + ends + latest;
}

// ---------------------------------------------------------------- per patient and year

// A session that uses its patient's mutuelle allowance in the year its
// stored start begins with (the same test as the lists' own: the first four
// characters of the stored value, whatever its type).
constexpr std::string_view kBilled = "s.billing_status IN ('invoiced', 'paid')";
constexpr std::string_view kYearOf = "substr(s.date_start, 1, 4)";

// The year keeps the type substr gives it (text, or a blob for a blob
// start), so that it equals a year text exactly when the lists' test does.
string create_patient_year_table() {
  return "CREATE TABLE " + string(kStatsPatientYearTable) +
         " (patient_id INTEGER NOT NULL, year NOT NULL, billed INTEGER NOT NULL, PRIMARY KEY (patient_id, year))"
         " WITHOUT ROWID";
}

// Adds (or takes away) the billed sessions of `source`.
string add_patient_year(const Source& source, bool take_away) {
  const string count = source.one_row ? "1" : "COUNT(*)";
  return "INSERT INTO " + string(kStatsPatientYearTable) + " (patient_id, year, billed) SELECT s.patient_id, " +
         string(kYearOf) + ", " + (take_away ? "-" : "") + count + " FROM " + source.from +
         " WHERE s.patient_id IS NOT NULL AND " + string(kYearOf) + " IS NOT NULL AND " + string(kBilled) +
         (source.one_row ? "" : " GROUP BY 1, 2") +
         " ON CONFLICT (patient_id, year) DO UPDATE SET billed = billed + excluded.billed";
}

// ---------------------------------------------------------------- triggers

// The columns a figure reads: an update that changes none of them leaves the
// totals as they are.
constexpr std::string_view kReadColumns[] = {"patient_id",     "date_start",
                                             "currency",       "status",
                                             "payment_status", "modality",
                                             "tariff_id",      "billed_amount_minor",
                                             "billed_amount",  "tariff_amount_minor",
                                             "tariff_amount"};

// The row NEW or OLD as a one-row source under the alias `s`: the columns
// the figures read, and the billing status the allowance's use reads.
Source row_source(std::string_view row) {
  string out = "(SELECT ";
  for (std::string_view c : kReadColumns) out += string(row) + "." + string(c) + " AS " + string(c) + ", ";
  return {out + string(row) + ".billing_status AS billing_status) s", true};
}

// Whether the session's patient exists and is kept, read now.
constexpr std::string_view kKeptNow =
    "(SELECT COUNT(*) FROM patient p WHERE p.id = s.patient_id AND p.deleted_at IS NULL)";

string session_row_change(std::string_view row, bool take_away) {
  const Source source = row_source(row);
  return add_to(day_table(), source, "1", kKeptNow, take_away) + ";\n" +
         add_to(tariff_table(), source, "1", kKeptNow, take_away) + ";\n";
}

// The sessions of patient `id` counted under `from` move to `to`.
string move_patient_sessions(std::string_view id, std::string_view from, std::string_view to) {
  const string where = "s.patient_id = " + string(id) + " AND " + string(from) + " != " + string(to);
  string out;
  for (const TotalsTable* t : {&day_table(), &tariff_table()}) {
    out += add_to(*t, {"session s"}, where, from, true) + ";\n";
    out += add_to(*t, {"session s"}, where, to, false) + ";\n";
  }
  return out;
}

string kept_of(std::string_view id) {
  return "(SELECT COUNT(*) FROM patient p WHERE p.id = " + string(id) + " AND p.deleted_at IS NULL)";
}

struct Trigger {
  std::string_view name;
  string sql;
};

string any_changed(std::span<const std::string_view> columns) {
  string out;
  for (std::string_view c : columns) {
    out += (out.empty() ? "" : " OR ") + ("OLD." + string(c) + " IS NOT NEW." + string(c));
  }
  return out;
}

string listed(std::span<const std::string_view> columns) {
  string out;
  for (std::string_view c : columns) out += (out.empty() ? "" : ", ") + string(c);
  return out;
}

// The columns the per-patient totals read.
constexpr std::string_view kPatientColumns[] = {"patient_id", "date_start", "status"};
// The columns the per-patient and year totals read.
constexpr std::string_view kPatientYearColumns[] = {"patient_id", "date_start", "billing_status"};

const std::vector<Trigger>& triggers() {
  static const std::vector<Trigger> all = [] {
    std::vector<Trigger> out;
    out.push_back(
        {"stats_totals_session_insert", "CREATE TRIGGER stats_totals_session_insert AFTER INSERT ON session BEGIN\n" +
                                            session_row_change("NEW", false) + add_patient_sessions(row_source("NEW")) +
                                            ";\n" + add_patient_year(row_source("NEW"), false) + ";\nEND"});
    out.push_back(
        {"stats_totals_session_delete", "CREATE TRIGGER stats_totals_session_delete AFTER DELETE ON session BEGIN\n" +
                                            session_row_change("OLD", true) + remove_old_from_patient() + "\n" +
                                            add_patient_year(row_source("OLD"), true) + ";\nEND"});
    out.push_back({"stats_totals_session_update",
                   "CREATE TRIGGER stats_totals_session_update AFTER UPDATE OF " + listed(kReadColumns) +
                       " ON session WHEN " + any_changed(kReadColumns) + " BEGIN\n" + session_row_change("OLD", true) +
                       session_row_change("NEW", false) + "END"});
    out.push_back({"stats_totals_session_patient_update",
                   "CREATE TRIGGER stats_totals_session_patient_update AFTER UPDATE OF " + listed(kPatientColumns) +
                       " ON session WHEN " + any_changed(kPatientColumns) + " BEGIN\n" + remove_old_from_patient() +
                       "\n" + add_patient_sessions(row_source("NEW")) + ";\nEND"});
    out.push_back({"stats_totals_session_year_update",
                   "CREATE TRIGGER stats_totals_session_year_update AFTER UPDATE OF " + listed(kPatientYearColumns) +
                       " ON session WHEN " + any_changed(kPatientYearColumns) + " BEGIN\n" +
                       add_patient_year(row_source("OLD"), true) + ";\n" + add_patient_year(row_source("NEW"), false) +
                       ";\nEND"});
    // A patient that comes to be kept, or stops being kept (soft deletion,
    // or a row that appears or goes under sessions that name it).
    out.push_back({"stats_totals_patient_insert",
                   "CREATE TRIGGER stats_totals_patient_insert AFTER INSERT ON patient WHEN NEW.deleted_at IS NULL "
                   "BEGIN\n" +
                       move_patient_sessions("NEW.id", "0", "1") + "END"});
    out.push_back({"stats_totals_patient_delete",
                   "CREATE TRIGGER stats_totals_patient_delete AFTER DELETE ON patient WHEN OLD.deleted_at IS NULL "
                   "BEGIN\n" +
                       move_patient_sessions("OLD.id", "1", "0") + "END"});
    // A changed id reads as the old row going and the new one coming (no
    // patient had the new id before).
    out.push_back(
        {"stats_totals_patient_update",
         "CREATE TRIGGER stats_totals_patient_update AFTER UPDATE OF id, deleted_at ON patient WHEN "
         "OLD.id IS NOT NEW.id OR (OLD.deleted_at IS NULL) != (NEW.deleted_at IS NULL) BEGIN\n" +
             move_patient_sessions("OLD.id", "(OLD.deleted_at IS NULL)", kept_of("OLD.id")) +
             move_patient_sessions("NEW.id", "0",
                                   "(CASE WHEN OLD.id IS NOT NEW.id THEN " + kept_of("NEW.id") + " ELSE 0 END)") +
             "END"});
    return out;
  }();
  return all;
}

// Everything that makes the totals, in order: tables, filling, triggers.
const std::vector<string>& definition() {
  static const std::vector<string> statements = [] {
    std::vector<string> out;
    out.push_back(create_table(day_table()));
    out.push_back(create_table(tariff_table()));
    out.push_back(create_patient_table());
    out.push_back(create_patient_year_table());
    // Filled in one pass each; the patient state comes from a join here
    // rather than a look-up per session.
    const Source joined{"session s LEFT JOIN patient p ON p.id = s.patient_id"};
    const string kept_joined = "(p.id IS NOT NULL AND p.deleted_at IS NULL)";
    out.push_back(add_to(day_table(), joined, "1", kept_joined, false));
    out.push_back(add_to(tariff_table(), joined, "1", kept_joined, false));
    out.push_back(add_patient_sessions({"session s"}));
    out.push_back(add_patient_year({"session s"}, false));
    for (const auto& t : triggers()) out.push_back(t.sql);
    return out;
  }();
  return statements;
}

// Names the definition: a file whose totals carry another name gets them
// made again.
const string& definition_name() {
  static const string name = [] {
    string all;
    for (const auto& s : definition()) all += s + ";\n";
    return util::sha256_hex(all);
  }();
  return name;
}

SqlResult<bool> up_to_date(Connection& conn) {
  auto tables = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (?1, ?2, ?3, ?4, ?5)",
      {kStatsDayTable, kStatsTariffTable, kStatsPatientTable, kStatsPatientYearTable, kStatsMetaTable});
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (*tables != 5) return false;
  auto present = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'stats\\_totals\\_%' ESCAPE '\\'");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present != static_cast<std::int64_t>(triggers().size())) return false;
  auto named = conn.query_value<std::optional<string>>("SELECT MAX(definition) FROM " + string(kStatsMetaTable));
  if (!named) return std::unexpected(std::move(named.error()));
  return *named == definition_name();
}

}  // namespace

string tariff_price_sql(std::string_view tariff_sql) {
  return "(SELECT COALESCE(t.amount_minor, CAST(ROUND(t.amount * (CASE t.currency WHEN 'MGA' THEN 1 ELSE 100 END))"
         " AS INTEGER)) FROM tariff t WHERE t.id = " +
         string(tariff_sql) + ")";
}

SqlResult<void> drop_statistics_totals(Connection& conn) {
  auto names = conn.query_all(
      "SELECT type, name FROM sqlite_master WHERE (type = 'trigger' AND name LIKE 'stats\\_totals\\_%' ESCAPE '\\')"
      " OR (type = 'table' AND name IN (?1, ?2, ?3, ?4, ?5)) ORDER BY type DESC",
      {kStatsDayTable, kStatsTariffTable, kStatsPatientTable, kStatsPatientYearTable, kStatsMetaTable},
      [](const Row& r) -> SqlResult<std::pair<string, string>> {
        auto type = r.text("type");
        if (!type) return std::unexpected(std::move(type.error()));
        auto name = r.text("name");
        if (!name) return std::unexpected(std::move(name.error()));
        return std::pair{std::move(*type), std::move(*name)};
      });
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& [type, name] : *names) {
    if (auto r = conn.exec("DROP " + string(type == "trigger" ? "TRIGGER" : "TABLE") + " IF EXISTS \"" + name + "\"");
        !r) {
      return r;
    }
  }
  return {};
}

DbResult<void> ensure_statistics_totals(Connection& conn) {
  auto current = up_to_date(conn);
  if (!current) return std::unexpected(DbError::sqlite(current.error()));
  if (*current) return {};

  const auto started = std::chrono::steady_clock::now();
  auto tx = conn.transaction(TransactionMode::Immediate);
  if (!tx) return std::unexpected(DbError::sqlite(tx.error()));
  // Looked at again under the write lock: another opening may have made them.
  current = up_to_date(conn);
  if (!current) return std::unexpected(DbError::sqlite(current.error()));
  if (*current) return {};
  if (auto r = drop_statistics_totals(conn); !r) return std::unexpected(DbError::sqlite(r.error()));
  for (const auto& statement : definition()) {
    if (auto r = conn.exec(statement); !r) return std::unexpected(DbError::sqlite(r.error()));
  }
  if (auto r = conn.exec("CREATE TABLE " + string(kStatsMetaTable) + " (definition TEXT NOT NULL)"); !r) {
    return std::unexpected(DbError::sqlite(r.error()));
  }
  if (auto r =
          conn.execute("INSERT INTO " + string(kStatsMetaTable) + " (definition) VALUES (?1)", {definition_name()});
      !r) {
    return std::unexpected(DbError::sqlite(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(DbError::sqlite(r.error()));
  log::info(
      kStatsTotalsTarget, "statistics totals made",
      {{"duration_ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()}});
  return {};
}

}  // namespace tolvarin::db
