// The schema a new database has after all migrations: exactly these tables,
// with these columns in storage order, references and indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "database/migrations.h"
#include "database/open.h"
#include "database/pool.h"
#include "db_fixture.h"

namespace {

using namespace tolvarin;

struct ExpectedTable {
  // ALTER TABLE ADD COLUMN appends, so a column added that way goes at the end of this string, not
  // next to related ones. Default values are not part of the spelling, so a changed default does
  // not show up here.
  std::string columns;                  // "name TYPE [nn] [pk], ..."
  // The action is spelled out even when the key declares none, since SQLite then reports NO
  // ACTION. ON UPDATE is not read.
  std::vector<std::string> references;  // "column -> table(column) ON DELETE action"
  // The index behind a non-integer primary key is written "PRIMARY(columns)". An INTEGER PRIMARY
  // KEY is the rowid itself and has no index, so tables with "id INTEGER pk" list none for it.
  std::vector<std::string> indexes;     // "[unique ]name(columns)[ WHERE]"; constraints as "UNIQUE(columns)"
};

// Matches the index SQLite makes for a UNIQUE constraint in the table definition. The same rule
// made by CREATE UNIQUE INDEX would be rendered as "unique name(legacy_id)" and would not match.
const std::string kLegacy = "UNIQUE(legacy_id)";

// The schema at version 36.
const std::map<std::string, ExpectedTable>& expected_schema() {
  // Built on the first call, from inside the test body, when kLegacy is already constructed. The
  // map yields its keys in ascending byte order wherever an entry stands in this list, and the
  // test's comparison of table names depends on that.
  static const std::map<std::string, ExpectedTable> schema = {
      {"patient",
       {"id INTEGER pk, legacy_id TEXT nn, practitioner_id INTEGER, first_name TEXT, last_name TEXT, email TEXT, "
        "phone TEXT, sex TEXT, birth_date DATE, tags TEXT, created_at DATETIME, updated_at DATETIME, "
        "deleted_at DATETIME, address TEXT, notes TEXT, preferred_first_name TEXT, default_tariff_id INTEGER, "
        "mutuelle_sessions INTEGER, address_number TEXT, address_type TEXT, address_street TEXT, "
        "address_postal_code TEXT, address_city TEXT, address_complement TEXT, civility TEXT, "
        "portal_patient_id TEXT, portal_token_id TEXT, expected_currency TEXT",
        {"default_tariff_id -> tariff(id) ON DELETE SET NULL",
         "practitioner_id -> practitioner(id) ON DELETE NO ACTION"},
        {kLegacy, "idx_patient_name_lower(<expr>, <expr>)"}}},
      {"session",
       {"id INTEGER pk, legacy_id TEXT nn, practitioner_id INTEGER, patient_id INTEGER, cabinet_id INTEGER, "
        "agenda_id TEXT, date_start DATETIME, duration_min INTEGER, modality TEXT, motive TEXT, status TEXT, "
        "payment_status TEXT, has_third_party BOOLEAN, third_party_amount NUMERIC, tariff_id INTEGER, "
        "billed_amount NUMERIC, billing_status TEXT, invoice_number TEXT, created_at DATETIME, "
        "updated_at DATETIME, invoice_file_path TEXT, email_status TEXT, email_sent_at DATETIME, "
        "email_message_id TEXT, email_recipient TEXT, tariff_amount NUMERIC, payment_method TEXT, "
        "portal_invoice_uploaded_at TEXT, currency TEXT nn, tariff_amount_minor INTEGER, "
        "billed_amount_minor INTEGER, third_party_amount_minor INTEGER",
        {"cabinet_id -> cabinet(id) ON DELETE NO ACTION", "patient_id -> patient(id) ON DELETE NO ACTION",
         "practitioner_id -> practitioner(id) ON DELETE NO ACTION", "tariff_id -> tariff(id) ON DELETE NO ACTION"},
        {kLegacy,
         "idx_session_list_date(date_start, status, payment_status, billing_status, email_status, modality, "
         "patient_id)",
         "idx_session_list_patient(patient_id, date_start, billing_status, status, payment_status, email_status, "
         "modality)",
         "idx_session_patient_date(patient_id, date_start, billing_status)",
         "idx_session_irregular_span(date_start) WHERE", "idx_session_invoice_number_trimmed(<expr>)",
         "idx_session_stats_day_patient(<expr>, patient_id, status)",
         "idx_session_patient_status_time(patient_id, status, date_start, <expr>)"}}},
      {"session_note",
       {"id INTEGER pk, legacy_id TEXT nn, session_id INTEGER nn, patient_id INTEGER nn, session_date INTEGER nn, "
        "content_raw TEXT nn, content_rich TEXT, summary_text TEXT, summary_rich TEXT, content_hash TEXT nn, "
        "created_at TEXT nn, updated_at TEXT nn, deleted_at TEXT",
        {"patient_id -> patient(id) ON DELETE NO ACTION", "session_id -> session(id) ON DELETE CASCADE"},
        {kLegacy, "UNIQUE(session_id)", "idx_session_note_patient_id(patient_id)",
         "idx_session_note_session_date(session_date DESC)"}}},
      {"note_chunk",
       {"id INTEGER pk, legacy_id TEXT nn, note_id INTEGER nn, patient_id INTEGER nn, chunk_index INTEGER nn, "
        "text_plain TEXT nn, start_ts REAL, end_ts REAL, created_at TEXT nn, updated_at TEXT nn, embedding BLOB, "
        "embedding_model TEXT, embedding_model_version TEXT, embedding_dim INTEGER, embedding_norm REAL",
        {"note_id -> session_note(id) ON DELETE CASCADE", "patient_id -> patient(id) ON DELETE NO ACTION"},
        {kLegacy, "idx_note_chunk_note_id(note_id)", "idx_note_chunk_patient_id(patient_id)",
         "unique idx_note_chunk_chunk_index(note_id, chunk_index)",
         "idx_note_chunk_embedding_pending(note_id) WHERE"}}},
      {"session_update_event",
       {"id INTEGER pk, session_id INTEGER nn, updated_at DATETIME nn, created_at DATETIME nn",
        {"session_id -> session(id) ON DELETE CASCADE"},
        {"idx_session_update_event_session_updated_at(session_id, updated_at DESC, id DESC)"}}},
      {"session_email_delivery_event",
       {"id INTEGER pk, session_id INTEGER nn, job_id TEXT, delivery_status TEXT nn, recipient TEXT, "
        "error_message TEXT, sent_at DATETIME nn, delivery_group_size INTEGER nn, created_at DATETIME nn",
        {"session_id -> session(id) ON DELETE CASCADE"},
        {"idx_session_email_delivery_event_session_sent_at(session_id, sent_at DESC, id DESC)"}}},
      {"tariff",
       {"id INTEGER pk, legacy_id TEXT nn, practitioner_id INTEGER, label TEXT, amount NUMERIC, is_active BOOLEAN, "
        "created_at DATETIME, is_cancellation BOOLEAN nn, is_default BOOLEAN nn, invoice_label TEXT, "
        "currency TEXT nn, amount_minor INTEGER",
        {"practitioner_id -> practitioner(id) ON DELETE NO ACTION"},
        {kLegacy, "unique idx_tariff_default_per_category(is_default, is_cancellation) WHERE"}}},
      {"tariff_price_history",
       {"id INTEGER pk, tariff_id INTEGER nn, amount NUMERIC nn, changed_at DATETIME nn, amount_minor INTEGER",
        {"tariff_id -> tariff(id) ON DELETE NO ACTION"},
        {"idx_tariff_price_history_tariff_id(tariff_id, changed_at DESC, id DESC)"}}},
      {"external_mapping",
       {"id INTEGER pk, legacy_id TEXT nn, local_id TEXT nn, external_id TEXT nn, source TEXT nn, "
        "entity_type TEXT nn, created_at TEXT nn",
        {},
        {kLegacy, "unique idx_external_mapping_source_entity_external(source, entity_type, external_id)",
         "idx_external_mapping_local_lookup(source, entity_type, local_id)"}}},
      {"patient_merge_event",
       {"id INTEGER pk, existing_patient_id INTEGER nn, external_source TEXT nn, external_patient_id TEXT nn, "
        "merge_kind TEXT nn, data_source TEXT, had_data_conflict INTEGER nn, request_id TEXT, merged_at DATETIME nn",
        {},
        {"idx_patient_merge_event_patient(existing_patient_id, merged_at DESC, id DESC)"}}},
      {"concept",
       {"id INTEGER pk, legacy_id TEXT nn, type TEXT nn, patient_id INTEGER, label TEXT nn, normalized TEXT nn, "
        "created_at TEXT nn",
        {"patient_id -> patient(id) ON DELETE NO ACTION"},
        {kLegacy, "unique idx_concept_type_patient_normalized(type, <expr>, normalized)"}}},
      {"concept_mention",
       {"id INTEGER pk, legacy_id TEXT nn, note_id INTEGER nn, chunk_id INTEGER, concept_id INTEGER nn, "
        "from_pos INTEGER, to_pos INTEGER, source TEXT nn, confidence REAL, created_at TEXT nn",
        {"chunk_id -> note_chunk(id) ON DELETE CASCADE", "concept_id -> concept(id) ON DELETE CASCADE",
         "note_id -> session_note(id) ON DELETE CASCADE"},
        {kLegacy, "idx_concept_mention_note_id(note_id)", "idx_concept_mention_concept_id(concept_id)",
         "unique idx_concept_mention_dedup(note_id, <expr>, concept_id, source)"}}},
      {"search_index_meta",
       {"id INTEGER pk, schema_version INTEGER nn, last_rebuild_at TEXT, rebuild_required INTEGER nn, "
        "rebuild_in_progress INTEGER nn, last_indexed_at TEXT",
        {},
        {}}},
      {"vector_index_meta",
       {"id INTEGER pk, schema_version INTEGER nn, model_id TEXT nn, embedding_dim INTEGER nn, "
        "rebuild_required INTEGER nn, rebuild_in_progress INTEGER nn, last_indexed_at TEXT, last_rebuild_at TEXT",
        {},
        {}}},
      {"external_calendar_events",
       {"id TEXT nn pk, agenda_id TEXT nn, uid TEXT nn, summary TEXT nn, dtstart TEXT nn, dtend TEXT nn, "
        "all_day INTEGER nn, status TEXT nn, agenda_name TEXT, agenda_color TEXT, synced_at TEXT nn, "
        "sequence INTEGER nn",
        {},
        {"PRIMARY(id)", "idx_ece_dtstart(dtstart)", "idx_ece_dtend(dtend)"}}},
      {"calendar_conflicts",
       {"id INTEGER pk, session_id INTEGER nn, external_event_id TEXT nn, ignored INTEGER nn, created_at TEXT nn, "
        "updated_at TEXT nn",
        {},
        {"UNIQUE(session_id, external_event_id)", "idx_cc_session(session_id)", "idx_cc_event(external_event_id)"}}},
      {"app_settings", {"key TEXT pk, value TEXT nn", {}, {"PRIMARY(key)"}}},
      {"backup_records",
       {"id TEXT nn pk, kind TEXT nn, created_at INTEGER nn, size_bytes INTEGER nn, sha256 TEXT nn, "
        "location TEXT nn, reason TEXT nn, app_version TEXT nn, db_schema_version INTEGER nn",
        {},
        {"PRIMARY(id)", "idx_backup_records_created_at(created_at)"}}},
      {"psychology_school", {"id INTEGER pk, legacy_id TEXT nn, label TEXT, created_at DATETIME", {}, {kLegacy}}},
      {"practitioner",
       {"id INTEGER pk, legacy_id TEXT nn, user_id TEXT, first_name TEXT, last_name TEXT, email TEXT, phone TEXT, "
        "city TEXT, rpps TEXT, practice_open_date DATE, psychology_school_id INTEGER, created_at DATETIME, "
        "updated_at DATETIME",
        {"psychology_school_id -> psychology_school(id) ON DELETE NO ACTION"},
        {kLegacy, "UNIQUE(user_id)", "UNIQUE(email)"}}},
      {"cabinet",
       {"id INTEGER pk, legacy_id TEXT nn, practitioner_id INTEGER, label TEXT, address_line1 TEXT, "
        "address_line2 TEXT, postcode TEXT, city TEXT, country TEXT, is_default BOOLEAN, created_at DATETIME",
        {"practitioner_id -> practitioner(id) ON DELETE NO ACTION"},
        {kLegacy}}},
      {"sqlite_sequence", {"name , seq ", {}, {}}},
  };
  // The static map lives until the program ends, so callers can loop over the reference without
  // copying it.
  return schema;
}

std::string actual_columns(db::Connection& c, const std::string& table) {
  auto cols = c.query_all("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid", {table},
                          [](const db::Row& r) -> db::SqlResult<std::string> {
                            // The type is the text of the declaration. A column declared without
                            // one leaves a trailing space, which is why sqlite_sequence is spelled
                            // "name , seq " above.
                            std::string s = r.text("name").value() + " " + r.text("type").value();
                            if (r.int64("notnull").value()) s += " nn";
                            // The value is the column's position within the primary key counted
                            // from 1, and 0 means it is not part of it. Any non-zero value gives
                            // the same mark, so the order inside a composite key is not shown.
                            if (r.int64("pk").value()) s += " pk";
                            return s;
                          });
  std::string out;
  // The separator is left out while the result is still empty: "id INTEGER pk" and then "label
  // TEXT" give "id INTEGER pk, label TEXT".
  for (const auto& col : cols.value()) out += (out.empty() ? "" : ", ") + col;
  return out;
}

std::vector<std::string> actual_references(db::Connection& c, const std::string& table) {
  // The words from, table and to are SQL keywords and need the quotes to be read as column names.
  auto refs = c.query_all("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)", {table},
                          [](const db::Row& r) -> db::SqlResult<std::string> {
                            return r.text("from").value() + " -> " + r.text("table").value() + "(" +
                                   r.text("to").value() + ") ON DELETE " + r.text("on_delete").value();
                          });
  auto v = refs.value();
  // The query sets no order, so sorting here and in the test makes the comparison independent of
  // the order in which keys were declared.
  std::sort(v.begin(), v.end());
  return v;
}

// Works in two steps: one query lists the table's indexes, then a second query per index fetches
// its key columns. The origin of the index decides which of three spellings it gets.
std::vector<std::string> actual_indexes(db::Connection& c, const std::string& table) {
  struct Index {
    std::string name;
    bool unique;
    // SQLite reports "c" for CREATE INDEX, "u" for a UNIQUE constraint and "pk" for a primary key.
    std::string origin;
    // True when the index has a WHERE clause and so covers just some of the rows.
    bool partial;
  };
  // The list includes the indexes SQLite creates by itself for constraints, so those must appear
  // in the expected lists too.
  auto list = c.query_all("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)", {table},
                          [](const db::Row& r) -> db::SqlResult<Index> {
                            return Index{r.text("name").value(), r.int64("unique").value() != 0,
                                         r.text("origin").value(), r.int64("partial").value() != 0};
                          });
  std::vector<std::string> out;
  for (const auto& idx : list.value()) {
    // The xinfo form is needed for the sort direction, which index_info lacks. It also returns the
    // trailing columns SQLite stores to find the row, such as the rowid, and key = 1 drops them.
    auto cols = c.query_all("SELECT cid, name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
                            {idx.name}, [](const db::Row& r) -> db::SqlResult<std::string> {
                              // A cid of -2 marks an expression, which has no column name. Its
                              // text is not compared: idx_patient_name_lower gives "<expr>,
                              // <expr>" whatever the two expressions are.
                              std::string s = r.int64("cid").value() == -2 ? "<expr>" : r.text("name").value();
                              // Ascending is the default and stays unmarked, as in "session_id,
                              // updated_at DESC, id DESC".
                              if (r.int64("desc").value()) s += " DESC";
                              return s;
                            });
    std::string joined;
    for (const auto& col : cols.value()) joined += (joined.empty() ? "" : ", ") + col;
    // SQLite generates the names of constraint indexes, with a running number in them, so the name
    // is left out and the columns alone identify the constraint.
    if (idx.origin == "u") {
      out.push_back("UNIQUE(" + joined + ")");
    } else if (idx.origin == "pk") {
      out.push_back("PRIMARY(" + joined + ")");
    } else {
      // A created index keeps its name, so renaming one fails the test. WHERE records that a
      // condition exists but not what it says: the tariff index becomes "unique
      // idx_tariff_default_per_category(is_default, is_cancellation) WHERE".
      out.push_back(std::string(idx.unique ? "unique " : "") + idx.name + "(" + joined + ")" +
                    (idx.partial ? " WHERE" : ""));
    }
  }
  // Byte order puts the upper-case "PRIMARY(" and "UNIQUE(" before "idx_". The test sorts the
  // expected list with the same comparison.
  std::sort(out.begin(), out.end());
  return out;
}

// The ASSERT checks guard values that are dereferenced right after them. The schema checks use
// EXPECT, so one run reports the differences of all tables instead of stopping at the first.
TEST(Schema, NewDatabaseHasExactlyTheTablesColumnsReferencesAndIndexesOfVersion36) {
  test::KeyedDb db;
  auto handle = db::open_pool_with_key(db.path, db.key);
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  auto conn = db::pooled_connection(*handle);
  ASSERT_TRUE(conn.has_value());
  // This is a reference reached through conn, so conn has to stay in scope for as long as c is
  // used.
  auto& c = **conn;

  std::vector<std::string> expected_tables;
  for (const auto& [name, _] : expected_schema()) expected_tables.push_back(name);
  // Comparing whole vectors catches both a missing and an additional table. It also needs
  // table_names to return ascending order, like the map.
  EXPECT_EQ(test::table_names(c), expected_tables);

  for (const auto& [name, table] : expected_schema()) {
    // Adds the table name to failures inside the loop, whose messages would otherwise show two
    // strings without saying which table they belong to.
    SCOPED_TRACE(name);
    // SQLite creates this table itself once a table uses AUTOINCREMENT. Its presence is checked by
    // the name comparison above, but its layout belongs to SQLite and is not compared.
    if (name == "sqlite_sequence") continue;
    EXPECT_EQ(actual_columns(c, name), table.columns);
    // The schema map is const, so a copy is sorted.
    auto refs = table.references;
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(actual_references(c, name), refs);
    auto indexes = table.indexes;
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(actual_indexes(c, name), indexes);
  }
  // No view or stray index anywhere; the only triggers keep the statistics
  // totals.
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'view' OR (type = "
                                        "'trigger' AND name NOT LIKE 'stats\\_totals\\_%' ESCAPE '\\')")
                .value(),
            0);
}

}  // namespace
