/*
 * Gives database tests an encrypted file with a random key of its own, ways to open it, readers
 * for its schema and rows, and two sets of sample rows: one for the schema with text keys, one for
 * the schema with integer keys. The integer set is written through insert_row, which looks up the
 * table's columns first and drops the cells that have none, so the same rows fit several stages of
 * that schema. The text set is fixed SQL and needs its exact columns. Failures are reported as
 * gtest expectations, and the readers then return an empty list or -1.
 */
#include "db_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "database/open.h"
#include "database/stats_totals.h"
#include "util/hex.h"
#include "util/random.h"

namespace tolvarin::test {

// The path is built from dir, so dir has to be declared before path in the class: members are
// initialised in declaration order, whatever the order written here. The key is drawn once and
// kept, so that connect() and open_ok() on the same object use the same one.
KeyedDb::KeyedDb() : path(dir / "quenterra.db3"), key(util::random_secret<32>()) {}

// Two hex digits a byte, so the 32-byte key becomes 64 characters, the form configure_connection
// is given.
std::string KeyedDb::key_hex() const { return util::to_hex(key.span()); }

// Opens a single connection without a pool, which lets a test prepare or inspect the file outside
// the path that open_ok() takes. Each call opens a new connection on the same file.
db::Connection KeyedDb::connect() const {
  auto conn = db::Connection::open(path);
  // The message after << is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(conn.has_value()) << conn.error().message;
  // The key is applied straight after opening, before the caller gets the connection and can run a
  // statement on it.
  auto r = db::configure_connection(*conn, key_hex());
  EXPECT_TRUE(r.has_value()) << r.error().message;
  // The connection sits inside the result object, so it has to be moved out explicitly: returning
  // *conn alone would ask for a copy.
  return std::move(*conn);
}

// Sorted by name, so the lists of two databases can be compared directly. In LIKE a bare
// underscore matches any character, hence the escape. Of SQLite's own tables just the sqlite_stat
// ones are left out: sqlite_sequence, present once a table uses AUTOINCREMENT, stays in the list.
std::vector<std::string> table_names(db::Connection& conn) {
  // The planner's statistics (sqlite_stat1) are the library's, and the
  // statistics totals are derived at opening: neither is the schema's.
  auto names = conn.query_all(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_stat%' "
      "ESCAPE '\\' AND name NOT IN (?1, ?2, ?3, ?4, ?5) ORDER BY name",
      {db::kStatsDayTable, db::kStatsTariffTable, db::kStatsPatientTable, db::kStatsPatientYearTable,
       db::kStatsMetaTable},
      [](const db::Row& r) { return r.text("name"); });
  EXPECT_TRUE(names.has_value());
  return names.value_or(std::vector<std::string>{});
}

std::vector<std::string> column_names(db::Connection& conn, const std::string& table) {
  auto names = conn.query_all("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                              [](const db::Row& r) { return r.text("name"); });
  EXPECT_TRUE(names.has_value());
  return names.value_or(std::vector<std::string>{});
}

// Unlike the other readers, this one records no failure: a query that fails reads as a missing
// table. The name is compared exactly, case included, and a view does not count.
bool has_table(db::Connection& conn, const std::string& table) {
  auto n =
      conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {table});
  return n && *n == 1;
}

std::int64_t count_rows(db::Connection& conn, const std::string& table) {
  // A table name cannot be a bound parameter, so it is joined into the text in double quotes and
  // must not contain one itself.
  auto n = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM \"" + table + "\"");
  EXPECT_TRUE(n.has_value()) << table;
  // -1 cannot be a real count, so a failed query stays distinct from an empty table, which gives
  // 0.
  return n.value_or(-1);
}

int user_version(db::Connection& conn) {
  auto v = conn.query_value<int>("PRAGMA user_version");
  EXPECT_TRUE(v.has_value());
  // A new SQLite file has version 0, so the fallback for a failed read is -1.
  return v.value_or(-1);
}

// Turns each row into one line of name=value pairs with the storage type in front of the value, so
// that a change of type shows up as well as a change of value. The number 60 reads amount=i:60 as
// an integer, amount=r:60.000000 as a real and amount=t:60 as text. The caller picks the columns,
// which allows comparing just those that two schemas share.
std::vector<std::string> dump_table(db::Connection& conn, const std::string& table,
                                    const std::vector<std::string>& columns) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    // Quoted because some column names are SQL keywords, such as key in app_settings. An empty
    // column list leaves nothing between SELECT and FROM, so the prepare fails and the result is
    // empty.
    sql += '"';
    sql += columns[i];
    sql += '"';
  }
  // Without an order SQLite may return the rows as it likes, and two dumps could differ for the
  // same content. The rowid exists for tables with text keys too, but not for WITHOUT ROWID
  // tables, where this statement does not prepare.
  sql += " FROM \"" + table + "\" ORDER BY rowid";
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return {};
  EXPECT_TRUE(st->bind({}).has_value());
  std::vector<std::string> rows;
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has.has_value());
    // An error ends the loop just as the last row does: the rows read so far are returned, with
    // the expectation above already failed.
    if (!has || !*has) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) {
      sqlite3_stmt* s = st->raw();
      // The type is read before the value: the text and blob accessors may convert the value in
      // place, after which SQLite no longer defines what the type call returns.
      const int type = sqlite3_column_type(s, i);
      line += columns[static_cast<std::size_t>(i)];
      line += '=';
      switch (type) {
        case SQLITE_NULL:
          line += "NULL";
          break;
        case SQLITE_INTEGER:
          line += "i:" + std::to_string(sqlite3_column_int64(s, i));
          break;
        case SQLITE_FLOAT:
          // std::to_string prints six decimals, so two reals that differ by less than that can
          // read the same.
          line += "r:" + std::to_string(sqlite3_column_double(s, i));
          break;
        case SQLITE_TEXT:
          // The length comes from SQLite and not from a terminating zero, so text with a zero byte
          // inside is kept whole.
          line += "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
          break;
        default: {
          // The fifth storage type, a blob, lands here. An empty blob comes back as a null pointer
          // with length 0, and the line then shows b: with nothing after it.
          const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
          line += "b:" + util::to_hex({b, static_cast<std::size_t>(sqlite3_column_bytes(s, i))});
        }
      }
      line += "; ";
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// Inserts one row from name and value pairs and returns its rowid, which callers use as the
// foreign key of later rows. Cells whose column the table lacks are skipped, so one list serves
// older and newer schemas. A misspelt name is dropped just as quietly. The table itself must
// exist: with no known columns the statement becomes INSERT INTO t () VALUES (), which does not
// prepare, and the result is -1.
std::int64_t insert_row(db::Connection& conn, const std::string& table, const Cells& cells) {
  const auto existing = column_names(conn, table);
  std::string names;
  std::string marks;
  // Pointers into cells, which the caller keeps alive for the whole call, so no value is copied
  // while the statement is put together.
  std::vector<const db::Param*> values;
  for (const auto& [name, value] : cells) {
    if (std::find(existing.begin(), existing.end(), name) == existing.end()) continue;
    if (!values.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += name;
    marks += '?';
    // Numbered by the cells kept so far, not by their place in the list, so skips leave no gap: if
    // the second of three cells is dropped, the third becomes ?2.
    marks += std::to_string(values.size() + 1);
    values.push_back(&value);
  }
  const std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().message);
  if (!st) return -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1 and the vector from 0, so values[0] goes to ?1.
    auto b = st->bind_at(static_cast<int>(i + 1), *values[i]);
    EXPECT_TRUE(b.has_value());
  }
  // Preparing and binding write nothing: the row goes in on the first step. A plain INSERT returns
  // no rows, so the loop normally ends there.
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has.has_value()) << sql << ": " << (has ? "" : has.error().message);
    if (!has || !*has) break;
  }
  // For a table with an INTEGER PRIMARY KEY the rowid is the id. For a table with a text id it is
  // an unrelated number, and callers must refer to the row by its text.
  return conn.last_insert_rowid();
}

namespace {

// The same eight bytes as the blob literal in fill_text_key_schema, stored with an embedding_dim
// of 2 in both places: change them together.
const std::vector<std::uint8_t> kEmbedding = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40};

// ASSERT_TRUE needs a function returning void, and it leaves just this function: the caller
// carries on with its next statement after a failure.
void exec_ok(db::Connection& conn, std::string_view sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << " in " << r.error().sql;
}

}  // namespace

// Fills the schema whose keys are text. Parents come before the rows that refer to them, so the
// order also holds with foreign keys enforced. A note has no session column here: it shares the id
// of its session, ses-a or ses-b. Optional links appear both set and empty, such as the
// practitioner of pat-b and the chunk of men-2.
void fill_text_key_schema(db::Connection& conn) {
  // In men-1, positions 0 to 7 with the end left out cover the word anxiété at the start of
  // chk-a1. They count characters: the word has seven, but nine bytes in UTF-8.
  exec_ok(conn, R"sql(
    INSERT INTO psychology_school (id, label, created_at) VALUES ('ps-1', 'TCC', '2023-01-01 00:00:00');
    INSERT INTO practitioner (id, user_id, first_name, last_name, email, psychology_school_id, created_at, updated_at)
      VALUES ('pr-1', 'user-1', 'Camille', 'Durand', 'camille@example.test', 'ps-1', '2023-01-01', '2023-01-01');
    INSERT INTO cabinet (id, practitioner_id, label, city, is_default, created_at)
      VALUES ('cab-1', 'pr-1', 'Cabinet', 'Lyon', 1, '2023-01-01');
    INSERT INTO patient (id, practitioner_id, first_name, last_name, email, sex, birth_date, tags,
                         created_at, updated_at, address, notes)
      VALUES ('pat-a', 'pr-1', 'Élodie', 'MARTIN', 'elodie@example.test', 'F', '1990-05-04', 'vip',
              '2023-02-01T10:00:00Z', '2023-02-01T10:00:00Z', '3 rue des Lilas', 'allergie');
    INSERT INTO patient (id, practitioner_id, first_name, last_name, created_at, updated_at)
      VALUES ('pat-b', NULL, 'Noël', 'BERNARD', '2023-02-02T10:00:00Z', '2023-02-02T10:00:00Z');
    INSERT INTO tariff (id, practitioner_id, label, amount, is_active, created_at)
      VALUES ('tar-1', 'pr-1', 'Séance', 60, 1, '2023-01-01 00:00:00');
    INSERT INTO session (id, practitioner_id, patient_id, cabinet_id, date_start, duration_min, modality, motive,
                         status, payment_status, has_third_party, tariff_id, billed_amount, billing_status,
                         invoice_number, created_at, updated_at)
      VALUES ('ses-a', 'pr-1', 'pat-a', 'cab-1', '2023-03-01T14h30', 50, 'in_person', 'new_patient',
              'completed', 'paid', 0, 'tar-1', 60, 'invoiced', 'F-2023-0001', '2023-03-01', '2023-03-01');
    INSERT INTO session (id, patient_id, date_start, duration_min, modality, motive, status, payment_status,
                         tariff_id, created_at, updated_at)
      VALUES ('ses-b', 'pat-b', '2023-03-02T09h00', 45, 'remote', 'follow_up', 'no_show', 'unpaid',
              'tar-1', '2023-03-02', '2023-03-02');
    INSERT INTO session_note (id, patient_id, session_date, content_raw, content_hash, created_at, updated_at)
      VALUES ('ses-a', 'pat-a', 1677677400000, 'Première séance : anxiété.', 'hash-a',
              '2023-03-01T15:30:00Z', '2023-03-01T15:30:00Z');
    INSERT INTO session_note (id, patient_id, session_date, content_raw, content_hash, created_at, updated_at)
      VALUES ('ses-b', 'pat-b', 1677744000000, 'Absent.', 'hash-b', '2023-03-02T10:00:00Z', '2023-03-02T10:00:00Z');
    INSERT INTO note_chunk (id, note_id, patient_id, chunk_index, text_plain, created_at, updated_at)
      VALUES ('chk-a0', 'ses-a', 'pat-a', 0, 'Première séance', '2023-03-01', '2023-03-01');
    INSERT INTO note_chunk (id, note_id, patient_id, chunk_index, text_plain, created_at, updated_at)
      VALUES ('chk-a1', 'ses-a', 'pat-a', 1, 'anxiété.', '2023-03-01', '2023-03-01');
    INSERT INTO note_chunk (id, note_id, patient_id, chunk_index, text_plain, created_at, updated_at)
      VALUES ('chk-b0', 'ses-b', 'pat-b', 0, 'Absent.', '2023-03-02', '2023-03-02');
    INSERT INTO concept (id, type, patient_id, label, normalized, created_at)
      VALUES ('con-theme', 'theme', NULL, 'Anxiété', 'anxiete', '2023-03-01');
    INSERT INTO concept (id, type, patient_id, label, normalized, created_at)
      VALUES ('con-person', 'person', 'pat-a', 'Sa sœur', 'sa sœur', '2023-03-01');
    INSERT INTO concept_mention (id, note_id, chunk_id, concept_id, from_pos, to_pos, source, confidence, created_at)
      VALUES ('men-1', 'ses-a', 'chk-a1', 'con-theme', 0, 7, 'llm', 0.9, '2023-03-01');
    INSERT INTO concept_mention (id, note_id, chunk_id, concept_id, source, created_at)
      VALUES ('men-2', 'ses-a', NULL, 'con-person', 'user', '2023-03-01');
    INSERT INTO concept_mention (id, note_id, chunk_id, concept_id, source, created_at)
      VALUES ('men-3', 'ses-b', 'chk-b0', 'con-theme', 'rule', '2023-03-02');
    INSERT INTO external_mapping (id, local_id, external_id, source, entity_type, created_at)
      VALUES ('map-1', 'pat-a', 'dl-123', 'doctolib', 'patient', '2023-02-01');
  )sql");
  // Just chk-a0 gets an embedding, so the data holds chunks with and without one.
  exec_ok(conn,
          "UPDATE note_chunk SET embedding = x'0000803f00000040', embedding_model = 'AllMiniLML6V2', "
          "embedding_dim = 2, embedding_norm = 1.5 WHERE id = 'chk-a0'");
}

// Fills the schema whose keys are integers. The database hands out the ids, so each returned
// number is kept and passed on to the rows that refer to it, which fixes the order of the calls.
// The former text key goes into legacy_id where that column exists. The set is close to the text
// one but not equal: it has two note chunks and two mentions where the other has three of each.
void fill_integer_key_schema(db::Connection& conn) {
  const auto ps = insert_row(conn, "psychology_school",
                             {{"legacy_id", "ps-1"}, {"label", "TCC"}, {"created_at", "2023-01-01 00:00:00"}});
  const auto pr = insert_row(conn, "practitioner",
                             {{"legacy_id", "pr-1"},
                              {"user_id", "user-1"},
                              {"first_name", "Camille"},
                              {"last_name", "Durand"},
                              {"psychology_school_id", ps},
                              {"created_at", "2023-01-01"}});
  const auto cab = insert_row(conn, "cabinet",
                              {{"legacy_id", "cab-1"},
                               {"practitioner_id", pr},
                               {"label", "Cabinet"},
                               {"is_default", 1},
                               {"created_at", "2023-01-01"}});
  // This one tariff is the default and is used by the price history, the first patient and the
  // first session below.
  const auto tariff = insert_row(conn, "tariff",
                                 {{"legacy_id", "tar-1"},
                                  {"practitioner_id", pr},
                                  {"label", "Séance"},
                                  {"amount", 60},
                                  {"is_active", 1},
                                  {"created_at", "2023-01-01 00:00:00"},
                                  {"is_default", 1},
                                  {"invoice_label", "Consultation"}});
  // insert_row copes with a missing column but not with a missing table, so tables that some
  // stages of the schema lack are checked first, here and at the end of this function.
  if (has_table(conn, "tariff_price_history")) {
    insert_row(conn, "tariff_price_history",
               {{"tariff_id", tariff}, {"amount", 65.5}, {"changed_at", "2024-01-01 00:00:00"}});
  }
  // The full patient: as many optional cells as possible are set, so that a lost or swapped column
  // shows up. Which of them reach the row depends on the columns the table has.
  const auto pa = insert_row(conn, "patient",
                             {{"legacy_id", "pat-a"},
                              {"practitioner_id", pr},
                              {"first_name", "Élodie"},
                              {"last_name", "MARTIN"},
                              {"email", "elodie@example.test"},
                              {"sex", "F"},
                              {"birth_date", "1990-05-04"},
                              {"created_at", "2023-02-01T10:00:00Z"},
                              {"updated_at", "2023-02-01T10:00:00Z"},
                              {"address", "3 rue des Lilas"},
                              {"notes", "allergie"},
                              {"preferred_first_name", "Lou"},
                              {"default_tariff_id", tariff},
                              {"mutuelle_name", "Mutuelle X"},
                              {"mutuelle_sessions", 4},
                              {"address_street", "rue des Lilas"},
                              {"civility", "mme"},
                              {"portal_patient_id", "portal-1"}});
  // The sparse patient: no practitioner, no tariff and no contact details, so those columns keep
  // their defaults. mutuelle_sessions is an explicit 0.
  const auto pb = insert_row(conn, "patient",
                             {{"legacy_id", "pat-b"},
                              {"first_name", "Noël"},
                              {"last_name", "BERNARD"},
                              {"created_at", "2023-02-02T10:00:00Z"},
                              {"updated_at", "2023-02-02T10:00:00Z"},
                              {"mutuelle_sessions", 0}});
  // The billed session, with invoice number, file path, payment and email fields all set. The
  // note, the delivery event, the update event and the calendar conflict below hang on its id.
  const auto sa = insert_row(conn, "session",
                             {{"legacy_id", "ses-a"},
                              {"practitioner_id", pr},
                              {"patient_id", pa},
                              {"cabinet_id", cab},
                              {"date_start", "2023-03-01T14h30"},
                              {"duration_min", 50},
                              {"modality", "in_person"},
                              {"motive", "new_patient"},
                              {"status", "completed"},
                              {"payment_status", "paid"},
                              {"has_third_party", 0},
                              {"tariff_id", tariff},
                              {"billed_amount", 60},
                              {"billing_status", "invoiced"},
                              {"invoice_number", "F-2023-0001"},
                              {"created_at", "2023-03-01"},
                              {"updated_at", "2023-03-01"},
                              {"invoice_file_path", "/invoices/F-2023-0001.pdf"},
                              {"email_status", "sent"},
                              {"email_recipient", "elodie@example.test"},
                              {"tariff_amount", 60},
                              {"payment_method", "Chèque"}});
  // The unbilled counterpart. It names no tariff, whereas ses-b in the text key set uses tar-1.
  const auto sb = insert_row(conn, "session",
                             {{"legacy_id", "ses-b"},
                              {"patient_id", pb},
                              {"date_start", "2023-03-02T09h00"},
                              {"duration_min", 45},
                              {"modality", "remote"},
                              {"motive", "follow_up"},
                              {"status", "no_show"},
                              {"payment_status", "unpaid"},
                              {"billing_status", "pending"},
                              {"created_at", "2023-03-02"},
                              {"updated_at", "2023-03-02"}});
  // A deleted session: its id must not be handed out again.
  const auto sc =
      insert_row(conn, "session", {{"legacy_id", "ses-c"}, {"patient_id", pb}, {"date_start", "2023-03-03T09h00"}});
  // The deleted session was the last one inserted, so it had the highest id. In an empty table the
  // three get 1, 2 and 3. A plain INTEGER PRIMARY KEY would give 3 to the next session again,
  // while AUTOINCREMENT remembers it and gives 4. Nothing refers to the row yet, so the delete
  // meets no foreign key.
  EXPECT_TRUE(conn.execute("DELETE FROM session WHERE id = ?1", {sc}).has_value());

  // The note has an id of its own and points to its session through session_id, unlike the shared
  // id of the text schema. session_date is in milliseconds: 1677677400000 is 13:30 UTC on
  // 2023-03-01, which is 14h30 at UTC+1, the date_start of the session.
  const auto na = insert_row(conn, "session_note",
                             {{"legacy_id", "note-a"},
                              {"session_id", sa},
                              {"patient_id", pa},
                              {"session_date", 1677677400000LL},
                              {"content_raw", "Première séance : anxiété."},
                              {"content_hash", "hash-a"},
                              {"created_at", "2023-03-01T15:30:00Z"},
                              {"updated_at", "2023-03-01T15:30:00Z"}});
  const auto nb = insert_row(conn, "session_note",
                             {{"legacy_id", "note-b"},
                              {"session_id", sb},
                              {"patient_id", pb},
                              {"session_date", 1677744000000LL},
                              {"content_raw", "Absent."},
                              {"content_hash", "hash-b"},
                              {"created_at", "2023-03-02T10:00:00Z"},
                              {"updated_at", "2023-03-02T10:00:00Z"}});
  // The chunk with an embedding. Its id is kept because the first mention below refers to it.
  const auto ca0 = insert_row(conn, "note_chunk",
                              {{"legacy_id", "chk-a0"},
                               {"note_id", na},
                               {"patient_id", pa},
                               {"chunk_index", 0},
                               {"text_plain", "Première séance"},
                               {"created_at", "2023-03-01"},
                               {"updated_at", "2023-03-01"},
                               {"embedding", kEmbedding},
                               {"embedding_dim", 2},
                               {"embedding_norm", 1.5}});
  // No embedding cells here, so those columns keep their defaults. Nothing refers to this chunk,
  // so its id is not kept.
  insert_row(conn, "note_chunk",
             {{"legacy_id", "chk-b0"},
              {"note_id", nb},
              {"patient_id", pb},
              {"chunk_index", 0},
              {"text_plain", "Absent."},
              {"created_at", "2023-03-02"},
              {"updated_at", "2023-03-02"}});
  // A concept without a patient, next to the person below, which belongs to one: both forms of
  // patient_id are covered.
  const auto theme = insert_row(conn, "concept",
                                {{"legacy_id", "con-theme"},
                                 {"type", "theme"},
                                 {"label", "Anxiété"},
                                 {"normalized", "anxiete"},
                                 {"created_at", "2023-03-01"}});
  const auto person = insert_row(conn, "concept",
                                 {{"legacy_id", "con-person"},
                                  {"type", "person"},
                                  {"patient_id", pa},
                                  {"label", "Sa sœur"},
                                  {"normalized", "sa sœur"},
                                  {"created_at", "2023-03-01"}});
  // Points to the first chunk, while men-1 in the text key set points to chk-a1, which has no
  // counterpart here.
  insert_row(conn, "concept_mention",
             {{"legacy_id", "men-1"},
              {"note_id", na},
              {"chunk_id", ca0},
              {"concept_id", theme},
              {"from_pos", 0},
              {"to_pos", 7},
              {"source", "llm"},
              {"confidence", 0.9},
              {"created_at", "2023-03-01"}});
  // A mention of the note as a whole: chunk_id is left out.
  insert_row(conn, "concept_mention",
             {{"legacy_id", "men-2"},
              {"note_id", na},
              {"concept_id", person},
              {"source", "user"},
              {"created_at", "2023-03-01"}});
  // local_id holds the patient's new integer id written as text, so patient 1 is stored as "1" and
  // not as pat-a. Code that renumbers patients has to rewrite this value too.
  insert_row(conn, "external_mapping",
             {{"legacy_id", "map-1"},
              {"local_id", std::to_string(pa)},
              {"external_id", "dl-123"},
              {"source", "doctolib"},
              {"entity_type", "patient"},
              {"created_at", "2023-02-01"}});

  // Matches the session's own fields: sa has email_status sent and the same recipient.
  if (has_table(conn, "session_email_delivery_event")) {
    insert_row(conn, "session_email_delivery_event",
               {{"session_id", sa},
                {"job_id", "job-1"},
                {"delivery_status", "completed"},
                {"recipient", "elodie@example.test"},
                {"sent_at", "2023-03-05 10:00:00"},
                {"delivery_group_size", 2},
                {"created_at", "2023-03-05 10:00:00"}});
  }
  if (has_table(conn, "app_settings")) {
    // A plain INSERT, so the key must not be there yet. The padding below may already have been
    // seeded, and INSERT OR REPLACE then overwrites it where a plain INSERT would fail on the key.
    insert_row(conn, "app_settings", {{"key", "ui.theme"}, {"value", "dark"}});
    // A value the practitioner chose (before its seed would run, when the
    // file is older than that).
    EXPECT_TRUE(conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('invoice_seq_padding', '6')")
                    .has_value());
  }
  if (has_table(conn, "session_update_event")) {
    insert_row(conn, "session_update_event",
               {{"session_id", sa}, {"updated_at", "2023-03-01 16:00:00"}, {"created_at", "2023-03-01 16:00:00"}});
  }
  if (has_table(conn, "external_calendar_events")) {
    // The id is text supplied here, so the returned rowid is of no use, and the conflict below
    // names evt-1 itself.
    insert_row(conn, "external_calendar_events",
               {{"id", "evt-1"},
                {"agenda_id", "ag-1"},
                {"uid", "uid-1"},
                {"summary", "Dentiste"},
                {"dtstart", "2023-03-01T14:00:00Z"},
                {"dtend", "2023-03-01T15:00:00Z"},
                {"synced_at", "2023-03-01T00:00:00Z"},
                {"sequence", 3}});
  }
  if (has_table(conn, "calendar_conflicts")) {
    // Refers to both the session and the calendar event, so it has to come after them.
    insert_row(conn, "calendar_conflicts",
               {{"session_id", sa},
                {"external_event_id", "evt-1"},
                {"ignored", 1},
                {"created_at", "2023-03-01"},
                {"updated_at", "2023-03-01"}});
  }
  if (has_table(conn, "backup_records")) {
    // created_at is a number in this table, where the other rows above use date text. The checksum
    // is a filler of the right length: 64 hex digits for the 32 bytes of a SHA-256.
    insert_row(conn, "backup_records",
               {{"id", "bk-1"},
                {"kind", "managed"},
                {"created_at", 1700000000},
                {"size_bytes", 4096},
                {"sha256", std::string(64, 'a')},
                {"location", "/backups/bk-1.tlbackup"},
                {"reason", "scheduled"},
                {"app_version", "0.3.1"},
                {"db_schema_version", 34}});
  }
}

// Opens the file through the pool, with the raw key and not its hex form, and hands the caller the
// handle. The config is the caller's, so a test can set the pool size or turn background work off.
db::DatabaseHandle open_ok(const KeyedDb& db, const db::PoolConfig& config) {
  auto h = db::open_pool_with_key(db.path, db.key, config);
  EXPECT_TRUE(h.has_value()) << h.error().display();
  return std::move(*h);
}

}  // namespace tolvarin::test
