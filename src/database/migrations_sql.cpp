// The migration texts, one per schema version. Each is a batch run as a whole
// inside the runner's single transaction with foreign-key enforcement off.
// A text, once released, never changes: files in the field have run it.
#include <array>
#include <string_view>

#include "database/migrations.h"

namespace tolvarin::db {

namespace {

// --- Versions 1 to 8: the first schema, with text keys ----------------------

constexpr std::string_view kV1 = R"sql(
CREATE TABLE IF NOT EXISTS psychology_school (
  id TEXT PRIMARY KEY,
  label TEXT,
  created_at DATETIME
);
CREATE TABLE IF NOT EXISTS practitioner (
  id TEXT PRIMARY KEY,
  user_id TEXT UNIQUE,
  first_name TEXT,
  last_name TEXT,
  email TEXT UNIQUE,
  phone TEXT,
  city TEXT,
  rpps TEXT,
  practice_open_date DATE,
  psychology_school_id TEXT,
  created_at DATETIME,
  updated_at DATETIME,
  FOREIGN KEY (psychology_school_id) REFERENCES psychology_school(id)
);
CREATE TABLE IF NOT EXISTS patient (
  id TEXT PRIMARY KEY,
  practitioner_id TEXT,
  first_name TEXT,
  last_name TEXT,
  email TEXT,
  phone TEXT,
  sex TEXT CHECK (sex IN ('F', 'M', 'X')),
  birth_date DATE,
  tags TEXT,
  created_at DATETIME,
  updated_at DATETIME,
  deleted_at DATETIME,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner(id)
);
CREATE TABLE IF NOT EXISTS tariff (
  id TEXT PRIMARY KEY,
  practitioner_id TEXT,
  label TEXT,
  amount NUMERIC,
  is_active BOOLEAN,
  created_at DATETIME,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner(id)
);
CREATE TABLE IF NOT EXISTS cabinet (
  id TEXT PRIMARY KEY,
  practitioner_id TEXT,
  label TEXT,
  address_line1 TEXT,
  address_line2 TEXT,
  postcode TEXT,
  city TEXT,
  country TEXT,
  is_default BOOLEAN,
  created_at DATETIME,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner(id)
);
CREATE TABLE IF NOT EXISTS session (
  id TEXT PRIMARY KEY,
  practitioner_id TEXT,
  patient_id TEXT,
  cabinet_id TEXT,
  agenda_id TEXT,
  date_start DATETIME,
  duration_min INTEGER,
  modality TEXT CHECK (modality IN ('in_person', 'remote')),
  motive TEXT CHECK (motive IN ('new_patient', 'follow_up')),
  status TEXT CHECK (status IN ('completed', 'cancelled', 'no_show')),
  payment_status TEXT CHECK (payment_status IN ('unpaid', 'paid')),
  has_third_party BOOLEAN,
  third_party_amount NUMERIC,
  tariff_id TEXT,
  billed_amount NUMERIC,
  billing_status TEXT CHECK (billing_status IN ('pending', 'invoiced', 'paid')),
  invoice_number TEXT,
  created_at DATETIME,
  updated_at DATETIME,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner(id),
  FOREIGN KEY (patient_id) REFERENCES patient(id),
  FOREIGN KEY (cabinet_id) REFERENCES cabinet(id),
  FOREIGN KEY (tariff_id) REFERENCES tariff(id)
);
)sql";

// ADD COLUMN has no IF NOT EXISTS form in SQLite, so a second run of this text would stop on a
// duplicate column; what keeps it to one run is the stored version number. Both columns are
// nullable without a default, so patients already in the file read NULL. Version 9 carries both
// into the rebuilt table, and version 23 later copies address into address_street.
constexpr std::string_view kV2 = R"sql(
ALTER TABLE patient ADD COLUMN address TEXT;
ALTER TABLE patient ADD COLUMN notes TEXT;
)sql";

// SQLite accepts a NOT NULL column on an existing table only with a non-null default, hence
// DEFAULT 0, which also classes every tariff already stored as an ordinary one. The UPDATE then
// picks out one tariff by its fixed text key and forces it to be a free, active cancellation
// tariff, whatever amount it had. When no row has that key the UPDATE changes nothing, and version
// 7 inserts the row instead.
constexpr std::string_view kV3 = R"sql(
ALTER TABLE tariff ADD COLUMN is_cancellation BOOLEAN NOT NULL DEFAULT 0;
UPDATE tariff SET is_cancellation = 1, amount = 0, is_active = 1 WHERE id = 'default-cancellation-tariff';
)sql";

// A note has no session column here: it shares its key with its session, which is what version 9
// joins on to fill session_id. session_date holds milliseconds since the Unix epoch, as version 9
// divides it by 1000 before reading it as seconds; 86400000 becomes 86400, one day after the
// epoch. The unique index allows one chunk per position in a note. The CHECK (id = 1) limits
// search_index_meta to a single row, and INSERT OR IGNORE leaves that row alone if it is already
// there.
constexpr std::string_view kV4 = R"sql(
CREATE TABLE IF NOT EXISTS session_note (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  session_date INTEGER NOT NULL,
  content_raw TEXT NOT NULL,
  content_rich TEXT,
  summary_text TEXT,
  summary_rich TEXT,
  content_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (patient_id) REFERENCES patient(id)
);
CREATE INDEX IF NOT EXISTS idx_session_note_patient_id ON session_note(patient_id);
CREATE INDEX IF NOT EXISTS idx_session_note_session_date ON session_note(session_date DESC);
CREATE TABLE IF NOT EXISTS note_chunk (
  id TEXT PRIMARY KEY,
  note_id TEXT NOT NULL,
  patient_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  text_plain TEXT NOT NULL,
  start_ts REAL,
  end_ts REAL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (note_id) REFERENCES session_note(id) ON DELETE CASCADE,
  FOREIGN KEY (patient_id) REFERENCES patient(id)
);
CREATE INDEX IF NOT EXISTS idx_note_chunk_note_id ON note_chunk(note_id);
CREATE INDEX IF NOT EXISTS idx_note_chunk_patient_id ON note_chunk(patient_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_note_chunk_chunk_index ON note_chunk(note_id, chunk_index);
CREATE TABLE IF NOT EXISTS search_index_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL,
  last_rebuild_at TEXT,
  rebuild_required INTEGER NOT NULL DEFAULT 0,
  rebuild_in_progress INTEGER NOT NULL DEFAULT 0,
  last_indexed_at TEXT
);
INSERT OR IGNORE INTO search_index_meta
  (id, schema_version, last_rebuild_at, rebuild_required, rebuild_in_progress, last_indexed_at)
  VALUES (1, 1, NULL, 0, 0, NULL);
)sql";

// A person belongs to one patient, while themes and tags are shared and must have no patient; the
// table CHECK refuses any other mix. Both unique indexes wrap their nullable column in COALESCE
// because SQLite treats NULLs in a unique index as distinct: without it, two rows ('tag', NULL,
// 'sleep') would both be accepted. The mention index includes source but not the positions, so one
// chunk can have the same concept once from 'llm' and once from 'user', but not twice from 'llm'
// at different positions.
constexpr std::string_view kV5 = R"sql(
CREATE TABLE IF NOT EXISTS concept (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('theme', 'person', 'tag')),
  patient_id TEXT,
  label TEXT NOT NULL,
  normalized TEXT NOT NULL,
  created_at TEXT NOT NULL,
  CHECK ((type = 'person' AND patient_id IS NOT NULL) OR (type IN ('theme', 'tag') AND patient_id IS NULL)),
  FOREIGN KEY (patient_id) REFERENCES patient(id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_concept_type_patient_normalized
  ON concept(type, COALESCE(patient_id, ''), normalized);
CREATE TABLE IF NOT EXISTS concept_mention (
  id TEXT PRIMARY KEY,
  note_id TEXT NOT NULL,
  chunk_id TEXT,
  concept_id TEXT NOT NULL,
  from_pos INTEGER,
  to_pos INTEGER,
  source TEXT NOT NULL CHECK (source IN ('llm', 'user', 'rule')),
  confidence REAL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (note_id) REFERENCES session_note(id) ON DELETE CASCADE,
  FOREIGN KEY (chunk_id) REFERENCES note_chunk(id) ON DELETE CASCADE,
  FOREIGN KEY (concept_id) REFERENCES concept(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_concept_mention_note_id ON concept_mention(note_id);
CREATE INDEX IF NOT EXISTS idx_concept_mention_concept_id ON concept_mention(concept_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_concept_mention_dedup
  ON concept_mention(note_id, COALESCE(chunk_id, ''), concept_id, source);
)sql";

// Chunks already stored get NULL in all five columns, so right after this step every one of them
// is in the partial index. A row leaves that index as soon as its embedding is set, which keeps
// the index as small as the remaining work; SQLite can use it only for queries whose condition
// implies embedding IS NULL. Unlike search_index_meta, the single row here starts with
// rebuild_required = 1, since no vector exists yet. The model and its dimension are also recorded
// per chunk, so a row computed with another model can be told apart.
constexpr std::string_view kV6 = R"sql(
ALTER TABLE note_chunk ADD COLUMN embedding BLOB;
ALTER TABLE note_chunk ADD COLUMN embedding_model TEXT;
ALTER TABLE note_chunk ADD COLUMN embedding_model_version TEXT;
ALTER TABLE note_chunk ADD COLUMN embedding_dim INTEGER;
ALTER TABLE note_chunk ADD COLUMN embedding_norm REAL;
CREATE INDEX IF NOT EXISTS idx_note_chunk_embedding_pending ON note_chunk(note_id) WHERE embedding IS NULL;
CREATE TABLE IF NOT EXISTS vector_index_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL DEFAULT 1,
  model_id TEXT NOT NULL DEFAULT 'AllMiniLML6V2',
  embedding_dim INTEGER NOT NULL DEFAULT 384,
  rebuild_required INTEGER NOT NULL DEFAULT 1,
  rebuild_in_progress INTEGER NOT NULL DEFAULT 0,
  last_indexed_at TEXT,
  last_rebuild_at TEXT
);
INSERT OR IGNORE INTO vector_index_meta
  (id, schema_version, model_id, embedding_dim, rebuild_required, rebuild_in_progress, last_indexed_at, last_rebuild_at)
  VALUES (1, 1, 'AllMiniLML6V2', 384, 1, 0, NULL, NULL);
)sql";

// This completes version 3, which could only update the cancellation tariff where it already
// existed, and it needs the is_cancellation column added there. A SELECT without FROM yields one
// row, or none when the NOT EXISTS test fails, so a row already present is kept as it is and the
// primary key is not violated. The NULL practitioner satisfies the foreign key and leaves the
// tariff tied to nobody. From version 9 on, the text key used here is found in legacy_id, no
// longer in id.
constexpr std::string_view kV7 = R"sql(
INSERT INTO tariff (id, practitioner_id, label, amount, is_active, is_cancellation, created_at)
  SELECT 'default-cancellation-tariff', NULL, 'Cancellation (default)', 0, 1, 1, CURRENT_TIMESTAMP
  WHERE NOT EXISTS (SELECT 1 FROM tariff WHERE id = 'default-cancellation-tariff');
)sql";

// Within one source and entity type an outside identifier maps to one local record: ('doctolib',
// 'patient', '77') can be stored once, while ('doctolib', 'session', '77') is a separate entry.
// The local lookup index is not unique, so one local record may have several outside identifiers.
// local_id has no foreign key because entity_type decides which table it names; deleting a patient
// or session therefore removes nothing here. The source list has to match the kExternalSource
// constants in the header, and a new value would need a table rebuild, as a CHECK cannot be
// altered in place.
constexpr std::string_view kV8 = R"sql(
CREATE TABLE IF NOT EXISTS external_mapping (
  id TEXT PRIMARY KEY,
  local_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('doctolib', 'practice_software', 'other')),
  entity_type TEXT NOT NULL CHECK (entity_type IN ('patient', 'session')),
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_external_mapping_source_entity_external
  ON external_mapping(source, entity_type, external_id);
CREATE INDEX IF NOT EXISTS idx_external_mapping_local_lookup
  ON external_mapping(source, entity_type, local_id);
)sql";

// --- Version 9: integer keys -------------------------------------------------
// Create, copy and swap. Old rows are read in storage order (rowid), so new
// keys follow it. Rows whose parent is missing are carried over rather than
// lost or allowed to fail the run (which would lock the practitioner out of
// every later opening):
// - a patient key referenced by a session, note, chunk or concept but absent
//   from patient gets a recovered patient row (legacy_id and last_name = that
//   key, empty first_name), so the rows that name it keep a valid reference;
// - a note whose session is missing gets a recovered session row (legacy_id
//   = the note's key, which was its session's key; start from the note's
//   session_date; duration 0; completed, paid and billed so that it asks for
//   neither an invoice nor a payment), so the note keeps its chunks and
//   mentions;
// - two mentions that would become duplicates (their chunks did not survive)
//   keep only the first.
// With well-formed data none of these adds or removes a row.

constexpr std::string_view kV9 = R"sql(
CREATE TABLE psychology_school_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  label TEXT,
  created_at DATETIME
);
CREATE TABLE practitioner_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  user_id TEXT UNIQUE,
  first_name TEXT,
  last_name TEXT,
  email TEXT UNIQUE,
  phone TEXT,
  city TEXT,
  rpps TEXT,
  practice_open_date DATE,
  psychology_school_id INTEGER,
  created_at DATETIME,
  updated_at DATETIME,
  FOREIGN KEY (psychology_school_id) REFERENCES psychology_school_new(id)
);
CREATE TABLE patient_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  practitioner_id INTEGER,
  first_name TEXT,
  last_name TEXT,
  email TEXT,
  phone TEXT,
  sex TEXT CHECK (sex IN ('F', 'M', 'X')),
  birth_date DATE,
  tags TEXT,
  created_at DATETIME,
  updated_at DATETIME,
  deleted_at DATETIME,
  address TEXT,
  notes TEXT,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner_new(id)
);
CREATE TABLE tariff_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  practitioner_id INTEGER,
  label TEXT,
  amount NUMERIC,
  is_active BOOLEAN,
  created_at DATETIME,
  is_cancellation BOOLEAN NOT NULL DEFAULT 0,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner_new(id)
);
CREATE TABLE cabinet_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  practitioner_id INTEGER,
  label TEXT,
  address_line1 TEXT,
  address_line2 TEXT,
  postcode TEXT,
  city TEXT,
  country TEXT,
  is_default BOOLEAN,
  created_at DATETIME,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner_new(id)
);
CREATE TABLE session_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  practitioner_id INTEGER,
  patient_id INTEGER,
  cabinet_id INTEGER,
  agenda_id TEXT,
  date_start DATETIME,
  duration_min INTEGER,
  modality TEXT CHECK (modality IN ('in_person', 'remote')),
  motive TEXT CHECK (motive IN ('new_patient', 'follow_up')),
  status TEXT CHECK (status IN ('completed', 'cancelled', 'no_show')),
  payment_status TEXT CHECK (payment_status IN ('unpaid', 'paid')),
  has_third_party BOOLEAN,
  third_party_amount NUMERIC,
  tariff_id INTEGER,
  billed_amount NUMERIC,
  billing_status TEXT CHECK (billing_status IN ('pending', 'invoiced', 'paid')),
  invoice_number TEXT,
  created_at DATETIME,
  updated_at DATETIME,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner_new(id),
  FOREIGN KEY (patient_id) REFERENCES patient_new(id),
  FOREIGN KEY (cabinet_id) REFERENCES cabinet_new(id),
  FOREIGN KEY (tariff_id) REFERENCES tariff_new(id)
);
CREATE TABLE session_note_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  session_id INTEGER NOT NULL UNIQUE,
  patient_id INTEGER NOT NULL,
  session_date INTEGER NOT NULL,
  content_raw TEXT NOT NULL,
  content_rich TEXT,
  summary_text TEXT,
  summary_rich TEXT,
  content_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (session_id) REFERENCES session_new(id) ON DELETE CASCADE,
  FOREIGN KEY (patient_id) REFERENCES patient_new(id)
);
CREATE TABLE note_chunk_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  note_id INTEGER NOT NULL,
  patient_id INTEGER NOT NULL,
  chunk_index INTEGER NOT NULL,
  text_plain TEXT NOT NULL,
  start_ts REAL,
  end_ts REAL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  embedding BLOB,
  embedding_model TEXT,
  embedding_model_version TEXT,
  embedding_dim INTEGER,
  embedding_norm REAL,
  FOREIGN KEY (note_id) REFERENCES session_note_new(id) ON DELETE CASCADE,
  FOREIGN KEY (patient_id) REFERENCES patient_new(id)
);
CREATE TABLE concept_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('theme', 'person', 'tag')),
  patient_id INTEGER,
  label TEXT NOT NULL,
  normalized TEXT NOT NULL,
  created_at TEXT NOT NULL,
  CHECK ((type = 'person' AND patient_id IS NOT NULL) OR (type IN ('theme', 'tag') AND patient_id IS NULL)),
  FOREIGN KEY (patient_id) REFERENCES patient_new(id)
);
CREATE TABLE concept_mention_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  note_id INTEGER NOT NULL,
  chunk_id INTEGER,
  concept_id INTEGER NOT NULL,
  from_pos INTEGER,
  to_pos INTEGER,
  source TEXT NOT NULL CHECK (source IN ('llm', 'user', 'rule')),
  confidence REAL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (note_id) REFERENCES session_note_new(id) ON DELETE CASCADE,
  FOREIGN KEY (chunk_id) REFERENCES note_chunk_new(id) ON DELETE CASCADE,
  FOREIGN KEY (concept_id) REFERENCES concept_new(id) ON DELETE CASCADE
);
CREATE TABLE external_mapping_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  local_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('doctolib', 'practice_software', 'other')),
  entity_type TEXT NOT NULL CHECK (entity_type IN ('patient', 'session')),
  created_at TEXT NOT NULL
);

INSERT INTO psychology_school_new (legacy_id, label, created_at)
  SELECT id, label, created_at FROM psychology_school ORDER BY rowid;
CREATE TEMP TABLE tmp_psychology_school_map AS SELECT legacy_id, id FROM psychology_school_new;

INSERT INTO practitioner_new (legacy_id, user_id, first_name, last_name, email, phone, city, rpps,
                              practice_open_date, psychology_school_id, created_at, updated_at)
  SELECT p.id, p.user_id, p.first_name, p.last_name, p.email, p.phone, p.city, p.rpps,
         p.practice_open_date, m.id, p.created_at, p.updated_at
  FROM practitioner p LEFT JOIN tmp_psychology_school_map m ON m.legacy_id = p.psychology_school_id
  ORDER BY p.rowid;
CREATE TEMP TABLE tmp_practitioner_map AS SELECT legacy_id, id FROM practitioner_new;

INSERT INTO patient_new (legacy_id, practitioner_id, first_name, last_name, email, phone, sex, birth_date,
                         tags, created_at, updated_at, deleted_at, address, notes)
  SELECT p.id, m.id, p.first_name, p.last_name, p.email, p.phone, p.sex, p.birth_date,
         p.tags, p.created_at, p.updated_at, p.deleted_at, p.address, p.notes
  FROM patient p LEFT JOIN tmp_practitioner_map m ON m.legacy_id = p.practitioner_id
  ORDER BY p.rowid;
INSERT INTO patient_new (legacy_id, first_name, last_name, created_at, updated_at)
  SELECT k, '', k, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
  FROM (SELECT patient_id AS k FROM session
        UNION SELECT patient_id FROM session_note
        UNION SELECT patient_id FROM note_chunk
        UNION SELECT patient_id FROM concept)
  WHERE k IS NOT NULL AND NOT EXISTS (SELECT 1 FROM patient p WHERE p.id = k)
  ORDER BY k;
CREATE TEMP TABLE tmp_patient_map AS SELECT legacy_id, id FROM patient_new;

INSERT INTO tariff_new (legacy_id, practitioner_id, label, amount, is_active, created_at, is_cancellation)
  SELECT t.id, m.id, t.label, t.amount, t.is_active, t.created_at, COALESCE(t.is_cancellation, 0)
  FROM tariff t LEFT JOIN tmp_practitioner_map m ON m.legacy_id = t.practitioner_id
  ORDER BY t.rowid;
CREATE TEMP TABLE tmp_tariff_map AS SELECT legacy_id, id FROM tariff_new;

INSERT INTO cabinet_new (legacy_id, practitioner_id, label, address_line1, address_line2, postcode, city,
                         country, is_default, created_at)
  SELECT c.id, m.id, c.label, c.address_line1, c.address_line2, c.postcode, c.city,
         c.country, c.is_default, c.created_at
  FROM cabinet c LEFT JOIN tmp_practitioner_map m ON m.legacy_id = c.practitioner_id
  ORDER BY c.rowid;
CREATE TEMP TABLE tmp_cabinet_map AS SELECT legacy_id, id FROM cabinet_new;

INSERT INTO session_new (legacy_id, practitioner_id, patient_id, cabinet_id, agenda_id, date_start,
                         duration_min, modality, motive, status, payment_status, has_third_party,
                         third_party_amount, tariff_id, billed_amount, billing_status, invoice_number,
                         created_at, updated_at)
  SELECT s.id, pr.id, pa.id, ca.id, s.agenda_id, s.date_start,
         s.duration_min, s.modality, s.motive, s.status, s.payment_status, s.has_third_party,
         s.third_party_amount, ta.id, s.billed_amount, s.billing_status, s.invoice_number,
         s.created_at, s.updated_at
  FROM session s
  LEFT JOIN tmp_practitioner_map pr ON pr.legacy_id = s.practitioner_id
  LEFT JOIN tmp_patient_map pa ON pa.legacy_id = s.patient_id
  LEFT JOIN tmp_cabinet_map ca ON ca.legacy_id = s.cabinet_id
  LEFT JOIN tmp_tariff_map ta ON ta.legacy_id = s.tariff_id
  ORDER BY s.rowid;
INSERT INTO session_new (legacy_id, patient_id, date_start, duration_min, modality, motive, status,
                         payment_status, has_third_party, billing_status, created_at, updated_at)
  SELECT n.id, pa.id,
         COALESCE(strftime('%Y-%m-%dT%Hh%M', n.session_date / 1000, 'unixepoch', 'localtime'), '1970-01-01T00h00'),
         0, 'in_person', 'follow_up', 'completed', 'paid', 0, 'paid', n.created_at, n.updated_at
  FROM session_note n
  LEFT JOIN tmp_patient_map pa ON pa.legacy_id = n.patient_id
  WHERE n.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM session s WHERE s.id = n.id)
  ORDER BY n.rowid;
CREATE TEMP TABLE tmp_session_map AS SELECT legacy_id, id FROM session_new;

INSERT INTO session_note_new (legacy_id, session_id, patient_id, session_date, content_raw, content_rich,
                              summary_text, summary_rich, content_hash, created_at, updated_at, deleted_at)
  SELECT n.id, sm.id, pa.id, n.session_date, n.content_raw, n.content_rich,
         n.summary_text, n.summary_rich, n.content_hash, n.created_at, n.updated_at, n.deleted_at
  FROM session_note n
  JOIN tmp_session_map sm ON sm.legacy_id = n.id
  JOIN tmp_patient_map pa ON pa.legacy_id = n.patient_id
  ORDER BY n.rowid;
CREATE TEMP TABLE tmp_note_map AS SELECT legacy_id, id FROM session_note_new;

INSERT INTO note_chunk_new (legacy_id, note_id, patient_id, chunk_index, text_plain, start_ts, end_ts,
                            created_at, updated_at, embedding, embedding_model, embedding_model_version,
                            embedding_dim, embedding_norm)
  SELECT c.id, nm.id, pa.id, c.chunk_index, c.text_plain, c.start_ts, c.end_ts,
         c.created_at, c.updated_at, c.embedding, c.embedding_model, c.embedding_model_version,
         c.embedding_dim, c.embedding_norm
  FROM note_chunk c
  JOIN tmp_note_map nm ON nm.legacy_id = c.note_id
  JOIN tmp_patient_map pa ON pa.legacy_id = c.patient_id
  ORDER BY c.rowid;
CREATE TEMP TABLE tmp_chunk_map AS SELECT legacy_id, id FROM note_chunk_new;

INSERT INTO concept_new (legacy_id, type, patient_id, label, normalized, created_at)
  SELECT c.id, c.type, pa.id, c.label, c.normalized, c.created_at
  FROM concept c LEFT JOIN tmp_patient_map pa ON pa.legacy_id = c.patient_id
  ORDER BY c.rowid;
CREATE TEMP TABLE tmp_concept_map AS SELECT legacy_id, id FROM concept_new;

INSERT INTO concept_mention_new (legacy_id, note_id, chunk_id, concept_id, from_pos, to_pos, source,
                                 confidence, created_at)
  SELECT legacy_id, note_id, chunk_id, concept_id, from_pos, to_pos, source, confidence, created_at
  FROM (SELECT m.rowid AS copy_order, m.id AS legacy_id, nm.id AS note_id, ch.id AS chunk_id,
               co.id AS concept_id, m.from_pos AS from_pos, m.to_pos AS to_pos, m.source AS source,
               m.confidence AS confidence, m.created_at AS created_at,
               ROW_NUMBER() OVER (PARTITION BY nm.id, COALESCE(ch.id, -1), co.id, m.source
                                  ORDER BY m.rowid) AS copy_rank
        FROM concept_mention m
        JOIN tmp_note_map nm ON nm.legacy_id = m.note_id
        LEFT JOIN tmp_chunk_map ch ON ch.legacy_id = m.chunk_id
        JOIN tmp_concept_map co ON co.legacy_id = m.concept_id)
  WHERE copy_rank = 1
  ORDER BY copy_order;

INSERT INTO external_mapping_new (legacy_id, local_id, external_id, source, entity_type, created_at)
  SELECT id, local_id, external_id, source, entity_type, created_at FROM external_mapping ORDER BY rowid;

DROP TABLE concept_mention;
DROP TABLE concept;
DROP TABLE note_chunk;
DROP TABLE session_note;
DROP TABLE session;
DROP TABLE cabinet;
DROP TABLE tariff;
DROP TABLE patient;
DROP TABLE practitioner;
DROP TABLE psychology_school;
DROP TABLE external_mapping;

ALTER TABLE psychology_school_new RENAME TO psychology_school;
ALTER TABLE practitioner_new RENAME TO practitioner;
ALTER TABLE patient_new RENAME TO patient;
ALTER TABLE tariff_new RENAME TO tariff;
ALTER TABLE cabinet_new RENAME TO cabinet;
ALTER TABLE session_new RENAME TO session;
ALTER TABLE session_note_new RENAME TO session_note;
ALTER TABLE note_chunk_new RENAME TO note_chunk;
ALTER TABLE concept_new RENAME TO concept;
ALTER TABLE concept_mention_new RENAME TO concept_mention;
ALTER TABLE external_mapping_new RENAME TO external_mapping;

CREATE INDEX idx_session_note_patient_id ON session_note(patient_id);
CREATE INDEX idx_session_note_session_date ON session_note(session_date DESC);
CREATE INDEX idx_note_chunk_note_id ON note_chunk(note_id);
CREATE INDEX idx_note_chunk_patient_id ON note_chunk(patient_id);
CREATE UNIQUE INDEX idx_note_chunk_chunk_index ON note_chunk(note_id, chunk_index);
CREATE INDEX idx_note_chunk_embedding_pending ON note_chunk(note_id) WHERE embedding IS NULL;
CREATE UNIQUE INDEX idx_concept_type_patient_normalized ON concept(type, COALESCE(patient_id, -1), normalized);
CREATE INDEX idx_concept_mention_note_id ON concept_mention(note_id);
CREATE INDEX idx_concept_mention_concept_id ON concept_mention(concept_id);
CREATE UNIQUE INDEX idx_concept_mention_dedup ON concept_mention(note_id, COALESCE(chunk_id, -1), concept_id, source);
CREATE UNIQUE INDEX idx_external_mapping_source_entity_external ON external_mapping(source, entity_type, external_id);
CREATE INDEX idx_external_mapping_local_lookup ON external_mapping(source, entity_type, local_id);
)sql";

// --- Versions 10 to 36 ------------------------------------------------------

constexpr std::string_view kV10 = R"sql(
ALTER TABLE tariff ADD COLUMN is_default BOOLEAN NOT NULL DEFAULT 0;
UPDATE tariff SET is_default = 0 WHERE is_default IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_tariff_single_default ON tariff(is_default) WHERE is_default = 1;
)sql";

// Nullable, so sessions from before this step read NULL. Version 24 rebuilds the session table
// from an explicit column list, which is why this column, like those of versions 12 and 20, is
// named again there; one left out of that list would lose its data.
constexpr std::string_view kV11 = R"sql(
ALTER TABLE session ADD COLUMN invoice_file_path TEXT;
)sql";

// A CHECK passes when its expression is NULL, so existing sessions are accepted with no status at
// all, which is distinct from 'pending'. The four columns hold one state per session, and a later
// send overwrites the earlier one; the table of version 13 can hold one row per delivery instead.
// No constraint ties them together: a 'sent' status without email_sent_at would be accepted, so
// the writer has to set them in step.
constexpr std::string_view kV12 = R"sql(
ALTER TABLE session ADD COLUMN email_status TEXT CHECK (email_status IN ('pending', 'sent', 'failed'));
ALTER TABLE session ADD COLUMN email_sent_at DATETIME;
ALTER TABLE session ADD COLUMN email_message_id TEXT;
ALTER TABLE session ADD COLUMN email_recipient TEXT;
)sql";

// The status words differ from those of session.email_status: a delivery is 'completed' or
// 'failed' here, where the session column says 'sent' or 'failed', so a value cannot be copied
// from one to the other unchanged. Events go with their session through the cascade when foreign
// keys are enforced; version 24 drops the old session table with enforcement off, so they survive
// that rebuild. The index returns a session's events newest first, with id settling ties: of
// events 7 and 8 with the same sent_at, 8 comes first.
constexpr std::string_view kV13 = R"sql(
CREATE TABLE IF NOT EXISTS session_email_delivery_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  job_id TEXT,
  delivery_status TEXT NOT NULL CHECK (delivery_status IN ('completed', 'failed')),
  recipient TEXT,
  error_message TEXT,
  sent_at DATETIME NOT NULL,
  delivery_group_size INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (session_id) REFERENCES session(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_email_delivery_event_session_sent_at
  ON session_email_delivery_event(session_id, sent_at DESC, id DESC);
)sql";

// No value is derived from first_name, so existing patients have NULL here and a reader has to
// fall back on first_name itself.
constexpr std::string_view kV14 = R"sql(
ALTER TABLE patient ADD COLUMN preferred_first_name TEXT;
)sql";

// Deleting a tariff clears this choice on the patients that had it, rather than being refused.
// session.tariff_id has no such action, so with enforcement on, a tariff still used by a session
// cannot be deleted. The implicit NULL default matters too: with foreign keys enforced, SQLite
// accepts an added REFERENCES column only if its default is NULL. The type is INTEGER because
// tariff keys have been integers since version 9.
constexpr std::string_view kV15 = R"sql(
ALTER TABLE patient ADD COLUMN default_tariff_id INTEGER REFERENCES tariff(id) ON DELETE SET NULL;
)sql";

// mutuelle_name is short-lived: version 22 drops it, and in the same step turns a NULL
// mutuelle_sessions into 0. This text still has to create it, because DROP COLUMN fails on a
// column that does not exist and every file climbs through both versions.
constexpr std::string_view kV16 = R"sql(
ALTER TABLE patient ADD COLUMN mutuelle_name TEXT;
ALTER TABLE patient ADD COLUMN mutuelle_sessions INTEGER;
)sql";

// The index of version 10 covered is_default alone and so allowed one default tariff in the whole
// table. The pair allows one default for each value of is_cancellation: (1, 0) and (1, 1) can now
// coexist, while a second (1, 0) is refused. The old index has to go, or it would still reject the
// second of those two. Building the new one cannot fail on existing rows, since the old rule left
// at most one default. Rows with is_default = 0 are outside the index and unlimited in number.
constexpr std::string_view kV17 = R"sql(
DROP INDEX IF EXISTS idx_tariff_single_default;
CREATE UNIQUE INDEX IF NOT EXISTS idx_tariff_default_per_category
  ON tariff(is_default, is_cancellation) WHERE is_default = 1;
)sql";

// Each setting is one row and every value is text: a flag is the word 'false', not 0, and later
// versions store a number and JSON in the same column, so each reader has to parse what it gets.
// NOT NULL means that an unset setting is a missing row, not a NULL value. A file upgraded with
// data already in it also starts with onboarding_completed at 'false'.
constexpr std::string_view kV18 = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('onboarding_completed', 'false');
)sql";

// Every tariff that has a price gets its first history row. A tariff without
// an amount (or without a creation time) must not fail the run: the file
// would then refuse every later opening. The former gets no history row (it
// has no price to record); the latter is dated by the upgrade itself.
constexpr std::string_view kV19 = R"sql(
CREATE TABLE tariff_price_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tariff_id INTEGER NOT NULL,
  amount NUMERIC NOT NULL,
  changed_at DATETIME NOT NULL,
  FOREIGN KEY (tariff_id) REFERENCES tariff(id)
);
INSERT INTO tariff_price_history (tariff_id, amount, changed_at)
  SELECT id, amount, COALESCE(created_at, CURRENT_TIMESTAMP) FROM tariff WHERE amount IS NOT NULL ORDER BY id;
)sql";

// Copies the price into the session so that a later change of the tariff does not alter it: a
// session whose tariff costs 60 at the upgrade keeps 60 after the tariff goes to 70. For sessions
// already stored this is the price at the time of the upgrade, which may differ from the one in
// force on the session's date. A tariff without an amount gives NULL, as does a session without a
// tariff. Version 35 derives tariff_amount_minor from this column, so it has to be filled before
// then.
constexpr std::string_view kV20 = R"sql(
ALTER TABLE session ADD COLUMN tariff_amount NUMERIC;
UPDATE session SET tariff_amount = (SELECT t.amount FROM tariff t WHERE t.id = session.tariff_id)
  WHERE tariff_id IS NOT NULL;
)sql";

// The column order lets the latest price of a tariff be read as the first entry under its
// tariff_id, with no sort; two changes with the same changed_at are ordered by id, the later
// insert first. Because tariff_id leads, the index also serves the foreign-key check made when a
// tariff is deleted, which would otherwise scan the whole history.
constexpr std::string_view kV21 = R"sql(
CREATE INDEX IF NOT EXISTS idx_tariff_price_history_tariff_id
  ON tariff_price_history(tariff_id, changed_at DESC, id DESC);
)sql";

// Only rows already stored are set to 0. The column itself still accepts NULL and has no default,
// so an insert that leaves it out stores NULL again and readers have to allow for both. Dropping
// mutuelle_name discards its contents for good. SQLite refuses DROP COLUMN on a column that is
// indexed or named in a constraint, and this one is neither.
constexpr std::string_view kV22 = R"sql(
UPDATE patient SET mutuelle_sessions = 0 WHERE mutuelle_sessions IS NULL;
ALTER TABLE patient DROP COLUMN mutuelle_name;
)sql";

// The old one-line address is not split: it goes whole into address_street and the other five
// parts stay NULL. '12 rue Haute, 75001 Paris' ends up entirely in address_street, with no number,
// postal code or city, so a reader cannot conclude from an empty address_city that the city is
// unknown. Patients with a NULL or empty address keep NULL in all six. The address column stays in
// place with its text, and nothing in the schema keeps the two in step afterwards.
constexpr std::string_view kV23 = R"sql(
ALTER TABLE patient ADD COLUMN address_number TEXT;
ALTER TABLE patient ADD COLUMN address_type TEXT;
ALTER TABLE patient ADD COLUMN address_street TEXT;
ALTER TABLE patient ADD COLUMN address_postal_code TEXT;
ALTER TABLE patient ADD COLUMN address_city TEXT;
ALTER TABLE patient ADD COLUMN address_complement TEXT;
UPDATE patient SET address_street = address WHERE address IS NOT NULL AND address <> '';
)sql";

// The status CHECK cannot be altered in place: rebuild the table, keeping
// every id so that notes and delivery events still point at their session
// (foreign-key enforcement is off during the run, so dropping the old table
// fires no cascade). The key counter is carried over too: without it the
// ids of the most recently deleted sessions would be handed out again, and
// rows that still name a deleted session by id (calendar conflicts, outside
// identifiers) would attach to an unrelated new one.
// The index serves every per-patient read of sessions (the patient lists
// count, date and bill each patient's sessions); it covers the columns they
// read, so they never touch the table rows.
constexpr std::string_view kV24 = R"sql(
CREATE TABLE session_corrected (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  legacy_id TEXT UNIQUE NOT NULL,
  practitioner_id INTEGER,
  patient_id INTEGER,
  cabinet_id INTEGER,
  agenda_id TEXT,
  date_start DATETIME,
  duration_min INTEGER,
  modality TEXT CHECK (modality IN ('in_person', 'remote')),
  motive TEXT CHECK (motive IN ('new_patient', 'follow_up')),
  status TEXT CHECK (status IN ('to_do', 'completed', 'cancelled', 'no_show')),
  payment_status TEXT CHECK (payment_status IN ('unpaid', 'paid')),
  has_third_party BOOLEAN,
  third_party_amount NUMERIC,
  tariff_id INTEGER,
  billed_amount NUMERIC,
  billing_status TEXT CHECK (billing_status IN ('pending', 'invoiced', 'paid')),
  invoice_number TEXT,
  created_at DATETIME,
  updated_at DATETIME,
  invoice_file_path TEXT,
  email_status TEXT CHECK (email_status IN ('pending', 'sent', 'failed')),
  email_sent_at DATETIME,
  email_message_id TEXT,
  email_recipient TEXT,
  tariff_amount NUMERIC,
  FOREIGN KEY (practitioner_id) REFERENCES practitioner(id),
  FOREIGN KEY (patient_id) REFERENCES patient(id),
  FOREIGN KEY (cabinet_id) REFERENCES cabinet(id),
  FOREIGN KEY (tariff_id) REFERENCES tariff(id)
);
INSERT INTO session_corrected (id, legacy_id, practitioner_id, patient_id, cabinet_id, agenda_id, date_start,
                               duration_min, modality, motive, status, payment_status, has_third_party,
                               third_party_amount, tariff_id, billed_amount, billing_status, invoice_number,
                               created_at, updated_at, invoice_file_path, email_status, email_sent_at,
                               email_message_id, email_recipient, tariff_amount)
  SELECT id, legacy_id, practitioner_id, patient_id, cabinet_id, agenda_id, date_start,
         duration_min, modality, motive, status, payment_status, has_third_party,
         third_party_amount, tariff_id, billed_amount, billing_status, invoice_number,
         created_at, updated_at, invoice_file_path, email_status, email_sent_at,
         email_message_id, email_recipient, tariff_amount
  FROM session;
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'session_corrected', seq FROM sqlite_sequence
  WHERE name = 'session' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'session_corrected');
UPDATE sqlite_sequence
  SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name IN ('session', 'session_corrected'))
  WHERE name = 'session_corrected';
DROP TABLE session;
ALTER TABLE session_corrected RENAME TO session;
)sql";

// No trigger fills this table, so code that changes a session has to insert the event itself.
// Earlier changes are not reconstructed: sessions already in the file start with no events, and a
// reader has to accept an empty history. updated_at must be supplied by the writer, while
// created_at defaults to the moment of insertion in UTC. The index gives a session's latest event
// first, with id deciding between equal times, and deleting the session removes its events while
// foreign keys are enforced.
constexpr std::string_view kV25 = R"sql(
CREATE TABLE IF NOT EXISTS session_update_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  updated_at DATETIME NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (session_id) REFERENCES session(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_update_event_session_updated_at
  ON session_update_event(session_id, updated_at DESC, id DESC);
)sql";

// Free text without a CHECK, so a new value needs no schema change, whereas a new session status
// took the table rebuild of version 24. Existing patients read NULL.
constexpr std::string_view kV26 = R"sql(
ALTER TABLE patient ADD COLUMN civility TEXT;
)sql";

// NOT NULL is spelled out on the key because SQLite otherwise allows NULL in a primary key that is
// not INTEGER. uid is not unique, so the same uid may appear in several rows, for instance under
// two agendas; id alone identifies a row. The start and end are text and compare as strings, so
// the two indexes give correct ranges only while the stored values share one format that sorts in
// time order. A period query can narrow its search by either end, hence one index for each.
constexpr std::string_view kV27 = R"sql(
CREATE TABLE IF NOT EXISTS external_calendar_events (
  id TEXT NOT NULL PRIMARY KEY,
  agenda_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  summary TEXT NOT NULL,
  dtstart TEXT NOT NULL,
  dtend TEXT NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'CONFIRMED',
  agenda_name TEXT,
  agenda_color TEXT,
  synced_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ece_dtstart ON external_calendar_events(dtstart);
CREATE INDEX IF NOT EXISTS idx_ece_dtend ON external_calendar_events(dtend);
)sql";

// Events already stored get sequence 0, the default that SQLite requires for an added NOT NULL
// column. A session and an event form at most one conflict: a second insert of (12, 'ev-1') fails,
// so code that finds the same pair again has to update the row or skip it, which also preserves
// its ignored flag. There are no foreign keys, so a conflict outlives the session or event it
// names. Lookups by event need their own index, because the one behind UNIQUE starts with
// session_id.
constexpr std::string_view kV28 = R"sql(
ALTER TABLE external_calendar_events ADD COLUMN sequence INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS calendar_conflicts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  external_event_id TEXT NOT NULL,
  ignored INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (session_id, external_event_id)
);
CREATE INDEX IF NOT EXISTS idx_cc_session ON calendar_conflicts(session_id);
CREATE INDEX IF NOT EXISTS idx_cc_event ON calendar_conflicts(external_event_id);
)sql";

// Both are NULL for existing patients. The schema neither makes them unique nor requires them to
// be set together, so any such rule rests with the code that writes them.
constexpr std::string_view kV29 = R"sql(
ALTER TABLE patient ADD COLUMN portal_patient_id TEXT;
ALTER TABLE patient ADD COLUMN portal_token_id TEXT;
)sql";

// Not filled from label, so existing tariffs read NULL and code that wants this text has to handle
// its absence.
constexpr std::string_view kV30 = R"sql(
ALTER TABLE tariff ADD COLUMN invoice_label TEXT;
)sql";

// The choices live in a setting as a JSON array, not in a CHECK on the column, so the list can
// change without a migration, and a session keeps its method even after that entry leaves the
// list. Existing sessions read NULL. The accented labels are stored as the bytes of this literal,
// so the source has to stay in UTF-8. INSERT OR IGNORE leaves a payment_methods row that is
// already there unchanged, and it needs the app_settings table of version 18.
constexpr std::string_view kV31 = R"sql(
ALTER TABLE session ADD COLUMN payment_method TEXT;
INSERT OR IGNORE INTO app_settings (key, value)
  VALUES ('payment_methods', '["Espèces","Carte bancaire","Chèque","Virement"]');
)sql";

// Each insert stands alone: a key that already exists keeps its value while the missing ones are
// added. All three values are text, so the padding is the string '4' and has to be parsed, and the
// sequences start as an empty JSON object. Nothing here reads the invoice_number values already
// stored in session, so the sequences take no account of them.
constexpr std::string_view kV32 = R"sql(
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('invoice_number_format', 'YEAR_SEQ');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('invoice_seq_padding', '4');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('invoice_sequences', '{}');
)sql";

// NULL means that no upload has been recorded, which is the case for every session stored before
// this step.
constexpr std::string_view kV33 = R"sql(
ALTER TABLE session ADD COLUMN portal_invoice_uploaded_at TEXT;
)sql";

// Every column is NOT NULL, so a record can be inserted only once the size and hash are known; a
// backup still in progress has no place here. created_at is an INTEGER, unlike the DATETIME or
// TEXT of the same name in the other tables, so the two kinds cannot be compared directly.
// db_schema_version is a plain number supplied by the writer, and later migrations leave it as
// recorded. The index on created_at serves listing by age and picking out the oldest records.
constexpr std::string_view kV34 = R"sql(
CREATE TABLE IF NOT EXISTS backup_records (
  id TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  location TEXT NOT NULL,
  reason TEXT NOT NULL,
  app_version TEXT NOT NULL,
  db_schema_version INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_backup_records_created_at ON backup_records(created_at);
)sql";

// Amounts so far were euros with two decimals; ROUND rounds half away from zero.
constexpr std::string_view kV35 = R"sql(
ALTER TABLE tariff ADD COLUMN currency TEXT NOT NULL DEFAULT 'EUR';
ALTER TABLE tariff ADD COLUMN amount_minor INTEGER;
UPDATE tariff SET amount_minor = CAST(ROUND(amount * 100) AS INTEGER) WHERE amount IS NOT NULL;
ALTER TABLE session ADD COLUMN currency TEXT NOT NULL DEFAULT 'EUR';
ALTER TABLE session ADD COLUMN tariff_amount_minor INTEGER;
ALTER TABLE session ADD COLUMN billed_amount_minor INTEGER;
ALTER TABLE session ADD COLUMN third_party_amount_minor INTEGER;
UPDATE session SET tariff_amount_minor = CAST(ROUND(tariff_amount * 100) AS INTEGER) WHERE tariff_amount IS NOT NULL;
UPDATE session SET billed_amount_minor = CAST(ROUND(billed_amount * 100) AS INTEGER) WHERE billed_amount IS NOT NULL;
UPDATE session SET third_party_amount_minor = CAST(ROUND(third_party_amount * 100) AS INTEGER)
  WHERE third_party_amount IS NOT NULL;
ALTER TABLE tariff_price_history ADD COLUMN amount_minor INTEGER;
UPDATE tariff_price_history SET amount_minor = CAST(ROUND(amount * 100) AS INTEGER) WHERE amount IS NOT NULL;
ALTER TABLE patient ADD COLUMN expected_currency TEXT;
)sql";

// existing_patient_id has no foreign key, so an event neither blocks the deletion of its patient
// nor disappears with it. The number stays unambiguous because the patient table has used
// AUTOINCREMENT since version 9, which does not hand out a deleted key again. external_source has
// no CHECK here, unlike external_mapping.source, so the database accepts any text in it. One
// patient can have several events, and the index returns them latest first, with id deciding
// between equal times.
constexpr std::string_view kV36 = R"sql(
CREATE TABLE IF NOT EXISTS patient_merge_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  existing_patient_id INTEGER NOT NULL,
  external_source TEXT NOT NULL,
  external_patient_id TEXT NOT NULL,
  merge_kind TEXT NOT NULL CHECK (merge_kind IN ('auto', 'manual')),
  data_source TEXT,
  had_data_conflict INTEGER NOT NULL DEFAULT 0,
  request_id TEXT,
  merged_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_patient_merge_event_patient
  ON patient_merge_event(existing_patient_id, merged_at DESC, id DESC);
)sql";

// A text's version is its position plus one, so new entries go at the end: one inserted in the
// middle would renumber all that follow, and files already past that point would miss it. The
// array length is kSchemaVersion. One entry too many does not compile, but one too few does: the
// missing places become empty views, so raising the constant to 37 without adding a text would
// leave version 37 with no SQL. The constant and this list have to change together.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    kV1,  kV2,  kV3,  kV4,  kV5,  kV6,  kV7,  kV8,  kV9,  kV10, kV11, kV12,
    kV13, kV14, kV15, kV16, kV17, kV18, kV19, kV20, kV21, kV22, kV23, kV24,
    kV25, kV26, kV27, kV28, kV29, kV30, kV31, kV32, kV33, kV34, kV35, kV36,
};

}  // namespace

// The view points into a string literal, so it stays valid for the whole run of the program and
// the caller has nothing to free. An empty result means that the version does not exist, which a
// caller should tell apart from a migration with nothing to do.
std::string_view migration_sql(int version) {
  // The test has to come before the subtraction: version 0 would give -1, which turns into a huge
  // unsigned index, and operator[] on std::array does no range check of its own.
  if (version < 1 || version > kSchemaVersion) return {};
  // Versions count from 1 and the array from 0, so version 1 reads entry 0 and version 36 reads
  // entry 35, the last one.
  return kMigrations[static_cast<std::size_t>(version - 1)];
}

}  // namespace tolvarin::db
