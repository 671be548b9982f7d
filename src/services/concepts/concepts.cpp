/*
 * Turns labels found in session notes into concept rows, each unique by type, patient and
 * normalized label, and records where the notes mention them. Input passes through pure checks
 * that build a key; the key then drives a look-up that either finds the existing row or inserts
 * one, and mentions follow the same find-or-insert pattern. Batch saving runs each of those pairs
 * in its own immediate transaction, while the single-row functions rely on whatever transaction
 * the caller holds. Reading queries hide deleted notes and deleted patients. Failures come back as
 * values: ValidationError for refused input, Database for SQL errors.
 */
#include "services/concepts/concepts.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "database/record_row.h"
#include "util/random.h"
#include "util/unicode_text.h"

namespace tolvarin::concepts {
namespace {

constexpr std::array<std::string_view, 3> kTypes{"theme", "person", "tag"};
constexpr std::array<std::string_view, 3> kSources{"llm", "user", "rule"};

CommandError refusal(std::string text) { return CommandError(CommandError::Kind::ValidationError, std::move(text)); }
// The database's own text, unprefixed, as the concept commands answer it.
CommandError sql_failure(const db::SqlError& e) { return CommandError(CommandError::Kind::Database, e.message); }

// An identifier as the database compares it: a decimal text is its number;
// any other text stays a text, which names no integer key (and is refused by
// a foreign key when written).
db::Param id_param(std::string_view id) {
  // "42" and "042" both become the number 42. The explicit empty test is needed because all_of
  // answers true for an empty range, and a sign or a blank fails the digit test.
  std::int64_t value = 0;
  const bool digits = !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (digits) {
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    // A run of digits too long for 64 bits, such as "9223372036854775808", makes from_chars report
    // an error, so it falls through and is bound as text instead of wrapping to another id.
    if (ec == std::errc() && end == id.data() + id.size()) return db::Param(static_cast<long long>(value));
  }
  return db::Param(id);
}
// An absent id is bound as SQL NULL, which the queries below test with IS NULL, since "= NULL" is
// never true in SQL.
db::Param optional_id_param(const std::optional<std::string>& id) {
  return id ? id_param(std::string_view(*id)) : db::Param(nullptr);
}

// Identifiers are read back as their decimal text.
constexpr std::string_view kConceptColumns =
    "CAST(c.id AS TEXT) AS id, c.type AS type, CAST(c.patient_id AS TEXT) AS patient_id, c.label AS label, "
    "c.normalized AS normalized, c.created_at AS created_at";
// These columns carry no table alias, so they suit only a query on concept_mention alone;
// kConceptColumns, by contrast, needs the concept table aliased as c.
constexpr std::string_view kMentionColumns =
    "CAST(id AS TEXT) AS id, CAST(note_id AS TEXT) AS note_id, CAST(chunk_id AS TEXT) AS chunk_id, "
    "CAST(concept_id AS TEXT) AS concept_id, from_pos, to_pos, source, confidence, created_at";

// Looks a concept up by type, patient and normalized label; the label as typed plays no part. The
// outer result carries an SQL failure, the inner optional is empty when no row matches. A global
// concept and a patient's concept never match each other, because the NULL case is tested
// separately.
CommandResult<std::optional<Concept>> find_concept(db::Connection& conn, const ConceptKey& key) {
  static const std::string sql = "SELECT " + std::string(kConceptColumns) +
                                 " FROM concept c WHERE c.type = ?1 AND "
                                 "((?2 IS NULL AND c.patient_id IS NULL) OR c.patient_id = ?2) AND c.normalized = ?3";
  auto row =
      conn.query_optional(sql, {key.type, optional_id_param(key.patient_id), key.normalized}, db::read_record<Concept>);
  if (!row) return std::unexpected(sql_failure(row.error()));
  return std::move(*row);
}

// The mention rows of that place (a mention without a chunk matches only
// rows without one).
constexpr std::string_view kSamePlace =
    "note_id = ?1 AND ((?2 IS NULL AND chunk_id IS NULL) OR chunk_id = ?2) AND concept_id = ?3 AND source = ?4";

// Gives the id of a row with the same note, chunk, concept and source. Positions and confidence
// are not compared, so mentions at 10–15 and 40–45 of the same chunk count as one when the source
// is the same.
CommandResult<std::optional<std::int64_t>> find_duplicate_mention(db::Connection& conn, std::string_view note_id,
                                                                  const std::optional<std::string>& chunk_id,
                                                                  std::string_view concept_id,
                                                                  std::string_view source) {
  static const std::string sql = "SELECT id FROM concept_mention WHERE " + std::string(kSamePlace) + " LIMIT 1";
  auto row = conn.query_optional(sql, {id_param(note_id), optional_id_param(chunk_id), id_param(concept_id), source},
                                 [](const db::Row& r) { return r.int64("id"); });
  if (!row) return std::unexpected(sql_failure(row.error()));
  return *row;
}

CommandResult<ConceptMention> read_mention(db::Connection& conn, std::int64_t id) {
  static const std::string sql = "SELECT " + std::string(kMentionColumns) + " FROM concept_mention WHERE id = ?1";
  auto row = conn.query_row(sql, {id}, db::read_record<ConceptMention>);
  if (!row) return std::unexpected(sql_failure(row.error()));
  return std::move(*row);
}

// The note and source are parameters of their own, although MentionInput holds both, so that a
// caller can store the call's note and the checked source instead. The new row's id is read from
// the connection right after the insert, before another insert can replace it.
CommandResult<std::int64_t> insert_mention(db::Connection& conn, std::string_view note_id, std::string_view concept_id,
                                           const MentionInput& m, std::string_view source, std::string_view now) {
  auto inserted = conn.execute(
      "INSERT INTO concept_mention (legacy_id, note_id, chunk_id, concept_id, from_pos, to_pos, source, confidence, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {util::uuid_v4(), id_param(note_id), optional_id_param(m.chunk_id), id_param(concept_id), m.from_pos, m.to_pos,
       source, m.confidence, now});
  if (!inserted) return std::unexpected(sql_failure(inserted.error()));
  return conn.last_insert_rowid();
}

}  // namespace

// Gives the trimmed type, so callers should go on with the result and not with their input: "
// theme " becomes "theme". The comparison is case-sensitive, so "Theme" is refused.
std::expected<std::string, std::string> validate_concept_type(std::string_view type) {
  const std::string_view trimmed = util::trim_white_space(type);
  if (std::find(kTypes.begin(), kTypes.end(), trimmed) == kTypes.end()) {
    return std::unexpected("concept type must be one of: theme, person, tag");
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> validate_concept_source(std::string_view source) {
  const std::string_view trimmed = util::trim_white_space(source);
  if (std::find(kSources.begin(), kSources.end(), trimmed) == kSources.end()) {
    return std::unexpected("source must be one of: llm, user, rule");
  }
  return std::string(trimmed);
}

// Expects a type already validated and trimmed: any text outside the three known types would pass
// both tests. Persons belong to one patient, themes and tags to none.
std::expected<void, std::string> check_concept_scope(std::string_view type,
                                                     const std::optional<std::string>& patient_id) {
  if (type == "person" && !patient_id) return std::unexpected("person concepts require a patient_id");
  if ((type == "theme" || type == "tag") && patient_id) {
    return std::unexpected("theme/tag concepts must be global (no patient_id)");
  }
  return {};
}

// Builds the text by which two labels count as the same concept: "Café-Noir" is lower-cased, its é
// splits into e plus an accent, the accent and the hyphen are dropped, and "cafenoir" remains. A
// label of punctuation alone gives an empty text, and so does an ICU failure. Stored rows hold
// this form, so changing a step here stops old rows from matching new labels.
std::string normalize_concept_label(std::string_view label) {
  // Lower-casing comes before the decomposition, so a compatibility
  // character that decomposes into a capital keeps it.
  const std::string lowered = util::to_lower(util::join_words(util::trim_white_space(label)));
  UErrorCode status = U_ZERO_ERROR;
  // The instance is a shared singleton owned by ICU and must not be deleted.
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || nfkd == nullptr) return {};
  const icu::UnicodeString decomposed =
      nfkd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(lowered.data(), lowered.size())), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 ch = decomposed.char32At(i);
    // The index moves by one or two UTF-16 units, so a character outside the basic plane is read
    // whole. It moves before the tests below, so that the continue cannot repeat the same
    // character for ever.
    i += U16_LENGTH(ch);
    const int8_t category = u_charType(ch);
    // Marks are dropped before the alphabetic test because Unicode counts some combining vowel
    // signs as alphabetic, and they would otherwise be kept.
    if (category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK || category == U_ENCLOSING_MARK) {
      continue;
    }
    // Digits are tested by category since they are not alphabetic. Compatibility forms have
    // already been decomposed, so "x²" arrives here as "x2".
    const bool alphanumeric = u_hasBinaryProperty(ch, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
                              category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    if (alphanumeric || u_hasBinaryProperty(ch, UCHAR_WHITE_SPACE)) kept.append(ch);
  }
  std::string out;
  kept.toUTF8String(out);
  // Joined a second time because dropped characters can leave neighbouring blanks: "a - b" has two
  // once the dash is gone.
  return util::join_words(out);
}

// The checks run in a fixed order, type, scope, then label, and the first failure is the one
// reported. The key keeps the trimmed label for display beside the normalized one for matching.
std::expected<ConceptKey, std::string> check_concept(std::string_view type,
                                                     const std::optional<std::string>& patient_id,
                                                     std::string_view label) {
  auto checked_type = validate_concept_type(type);
  if (!checked_type) return std::unexpected(std::move(checked_type.error()));
  if (auto scope = check_concept_scope(*checked_type, patient_id); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  const std::string_view trimmed = util::trim_white_space(label);
  if (trimmed.empty()) return std::unexpected("label is required");
  std::string normalized = normalize_concept_label(trimmed);
  // Catches a label such as "!!!", which is not blank but keeps no letter or digit; without this,
  // all such labels would share one concept.
  if (normalized.empty()) return std::unexpected("label produces empty normalized form");
  return ConceptKey{std::move(*checked_type), patient_id, std::string(trimmed), std::move(normalized)};
}

// Gives the existing concept for the key or inserts it. An existing row is returned untouched, so
// the first label stored stays: saving "CAFE" after "Café" answers the row labelled "Café". The
// look-up and the insert are separate statements, which is why the batch save wraps this call in a
// write transaction.
CommandResult<Concept> upsert_concept_row(db::Connection& conn, const ConceptKey& key, std::string_view now) {
  if (key.patient_id) {
    // Refused as every other command refuses an unknown patient, before the
    // foreign key would with the database's own words.
    auto patient = conn.query_optional("SELECT 1 FROM patient WHERE id = ?1 AND deleted_at IS NULL",
                                       {id_param(*key.patient_id)}, [](const db::Row&) { return true; });
    if (!patient) return std::unexpected(sql_failure(patient.error()));
    if (!*patient) return std::unexpected(refusal("patient not found: " + *key.patient_id));
  }
  auto found = find_concept(conn, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  auto inserted = conn.execute(
      "INSERT INTO concept (legacy_id, type, patient_id, label, normalized, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {util::uuid_v4(), key.type, optional_id_param(key.patient_id), key.label, key.normalized, now});
  if (!inserted) return std::unexpected(sql_failure(inserted.error()));
  auto stored = conn.query_row("SELECT " + std::string(kConceptColumns) + " FROM concept c WHERE c.id = ?1",
                               {conn.last_insert_rowid()}, db::read_record<Concept>);
  if (!stored) return std::unexpected(sql_failure(stored.error()));
  return std::move(*stored);
}

// A person concept is listed through its own patient_id, even with no mention. Themes and tags are
// global, so they count for a patient only through a mention in one of that patient's notes that
// is not deleted.
CommandResult<std::vector<Concept>> list_patient_concepts_query(db::Connection& conn, std::string_view patient_id) {
  static const std::string sql = "SELECT DISTINCT " + std::string(kConceptColumns) +
                                 " FROM concept c"
                                 " WHERE ((c.type = 'person' AND c.patient_id = ?1)"
                                 " OR (c.type IN ('theme', 'tag') AND c.id IN ("
                                 "SELECT cm.concept_id FROM concept_mention cm"
                                 " JOIN session_note sn ON cm.note_id = sn.id"
                                 " WHERE sn.patient_id = ?1 AND sn.deleted_at IS NULL)))"
                                 // A deleted patient's record is gone from every screen, its concepts
                                 // with it.
                                 " AND EXISTS (SELECT 1 FROM patient p WHERE p.id = ?1 AND p.deleted_at IS NULL)"
                                 " ORDER BY c.label";
  auto rows = conn.query_all(sql, {id_param(patient_id)}, db::read_record<Concept>);
  if (!rows) return std::unexpected(sql_failure(rows.error()));
  return std::move(*rows);
}

// Returns the stored mention in both cases. For a duplicate that is the earlier row, with its own
// positions, confidence and creation time, not the values passed in.
CommandResult<ConceptMention> insert_mention_dedup(db::Connection& conn, std::string_view concept_id,
                                                   const MentionInput& mention, std::string_view now) {
  auto duplicate = find_duplicate_mention(conn, mention.note_id, mention.chunk_id, concept_id, mention.source);
  if (!duplicate) return std::unexpected(std::move(duplicate.error()));
  if (*duplicate) return read_mention(conn, **duplicate);
  auto id = insert_mention(conn, mention.note_id, concept_id, mention, mention.source, now);
  if (!id) return std::unexpected(std::move(id.error()));
  return read_mention(conn, *id);
}

// No limit means 50 and anything above 200 is cut to 200; 0 stays 0 and so yields no rows.
std::uint32_t mention_row_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 50;
  return std::min<std::uint32_t>(*limit, 200);
}

// Newest session first. The patient test is needed because a theme or tag is shared between
// patients, and the concept id alone would bring in other patients' notes. The snippet is the
// first 120 characters of the chunk's text, or of the whole note when the mention has no chunk
// text.
CommandResult<std::vector<MentionWithContext>> load_concept_mentions(db::Connection& conn, std::string_view patient_id,
                                                                     std::string_view concept_id, std::uint32_t limit) {
  static const std::string sql =
      "SELECT CAST(cm.id AS TEXT) AS mention_id, CAST(cm.note_id AS TEXT) AS note_id, "
      "CAST(cm.chunk_id AS TEXT) AS chunk_id, cm.from_pos AS from_pos, cm.to_pos AS to_pos, cm.source AS source, "
      "cm.confidence AS confidence, sn.session_date AS session_date, "
      "SUBSTR(COALESCE(nc.text_plain, sn.content_raw), 1, 120) AS note_snippet "
      "FROM concept_mention cm JOIN session_note sn ON sn.id = cm.note_id "
      "LEFT JOIN note_chunk nc ON nc.id = cm.chunk_id "
      "WHERE cm.concept_id = ?1 AND sn.patient_id = ?2 AND sn.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM patient p WHERE p.id = sn.patient_id AND p.deleted_at IS NULL) "
      "ORDER BY sn.session_date DESC LIMIT ?3";
  auto rows = conn.query_all(sql, {id_param(concept_id), id_param(patient_id), static_cast<long long>(limit)},
                             db::read_record<MentionWithContext>);
  if (!rows) return std::unexpected(sql_failure(rows.error()));
  return std::move(*rows);
}

// An id that matches nothing is still a success, as the number of deleted rows is not looked at.
// The concept itself stays, even when this was its last mention.
CommandResult<void> delete_mention_row(db::Connection& conn, std::string_view mention_id) {
  auto deleted = conn.execute("DELETE FROM concept_mention WHERE id = ?1", {id_param(mention_id)});
  if (!deleted) return std::unexpected(sql_failure(deleted.error()));
  return {};
}

// Answers one concept per entry, in input order; two entries with the same key give the same row
// twice. Entries are checked as their turn comes, so when the third is refused, the first two have
// already been written.
CommandResult<std::vector<Concept>> save_concepts_and_mentions(db::Connection& conn, std::string_view note_id,
                                                               const std::vector<ConceptWithMentions>& concepts,
                                                               std::string_view now) {
  // Each look-up and the insert it decides on hold the write lock together
  // (a transaction of their own, or a savepoint of the caller's), so no
  // other writer slips in between and none is refused for it.
  const auto under_write_lock = [&conn](auto&& step) -> decltype(step()) {
    auto tx = conn.transaction(db::TransactionMode::Immediate);
    if (!tx) return std::unexpected(sql_failure(tx.error()));
    auto done = step();
    // A failed step leaves here without reaching the commit, and its own error is what the caller
    // sees.
    if (!done) return done;
    if (auto committed = tx->commit(); !committed) return std::unexpected(sql_failure(committed.error()));
    return done;
  };
  std::vector<Concept> out;
  out.reserve(concepts.size());
  for (const ConceptWithMentions& entry : concepts) {
    auto key = check_concept(entry.concept_type, entry.patient_id, entry.label);
    if (!key) return std::unexpected(refusal(std::move(key.error())));
    auto stored = under_write_lock([&] { return upsert_concept_row(conn, *key, now); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (const MentionInput& mention : entry.mentions) {
      auto source = validate_concept_source(mention.source);
      if (!source) return std::unexpected(refusal(std::move(source.error())));
      // Every mention of the call belongs to the call's note, whatever its own
      // note_id says.
      auto saved = under_write_lock([&]() -> CommandResult<void> {
        auto duplicate = find_duplicate_mention(conn, note_id, mention.chunk_id, stored->id, *source);
        if (!duplicate) return std::unexpected(std::move(duplicate.error()));
        // Already recorded counts as success, so saving the same concepts again adds no second
        // row.
        if (*duplicate) return {};
        auto id = insert_mention(conn, note_id, stored->id, mention, *source, now);
        if (!id) return std::unexpected(std::move(id.error()));
        return {};
      });
      if (!saved) return std::unexpected(std::move(saved.error()));
    }
    // Moved out only after the mentions are saved, since they still read its id.
    out.push_back(std::move(*stored));
  }
  return out;
}

}  // namespace tolvarin::concepts
