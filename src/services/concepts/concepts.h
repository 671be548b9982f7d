#pragma once
// Concepts (themes, tags and the people of a patient's life) and their
// mentions in session notes. Identifiers travel as decimal texts; the
// database keys are integers. Every function takes one connection and gives
// its failure as a CommandError whose message is the text the concept
// commands answer with (the validators' sentences, the database's own text,
// "connection pool error: ...").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::concepts {

struct Concept {
  std::string id;
  std::string type;
  std::optional<std::string> patient_id;
  std::string label;
  std::string normalized;
  std::string created_at;
  static constexpr auto describe() {
    return json::record<Concept>(
        "Concept", json::member("id", &Concept::id), json::member("type", &Concept::type),
        json::member("patient_id", &Concept::patient_id), json::member("label", &Concept::label),
        json::member("normalized", &Concept::normalized), json::member("created_at", &Concept::created_at));
  }
};

struct UpsertConceptInput {
  std::optional<std::string> patient_id;
  std::string label;
  std::string concept_type;
  static constexpr auto describe() {
    return json::record<UpsertConceptInput>("UpsertConceptInput",
                                            json::member("patient_id", &UpsertConceptInput::patient_id),
                                            json::member("label", &UpsertConceptInput::label),
                                            json::member("concept_type", &UpsertConceptInput::concept_type));
  }
};

struct MentionInput {
  std::string note_id;
  std::optional<std::string> chunk_id;
  std::optional<std::int64_t> from_pos;
  std::optional<std::int64_t> to_pos;
  std::string source;
  std::optional<double> confidence;
  static constexpr auto describe() {
    return json::record<MentionInput>(
        "MentionInput", json::member("note_id", &MentionInput::note_id),
        json::member("chunk_id", &MentionInput::chunk_id), json::member("from_pos", &MentionInput::from_pos),
        json::member("to_pos", &MentionInput::to_pos), json::member("source", &MentionInput::source),
        json::member("confidence", &MentionInput::confidence));
  }
};

struct ConceptMention {
  std::string id;
  std::string note_id;
  std::optional<std::string> chunk_id;
  std::string concept_id;
  std::optional<std::int64_t> from_pos;
  std::optional<std::int64_t> to_pos;
  std::string source;
  std::optional<double> confidence;
  std::string created_at;
  static constexpr auto describe() {
    return json::record<ConceptMention>(
        "ConceptMention", json::member("id", &ConceptMention::id), json::member("note_id", &ConceptMention::note_id),
        json::member("chunk_id", &ConceptMention::chunk_id), json::member("concept_id", &ConceptMention::concept_id),
        json::member("from_pos", &ConceptMention::from_pos), json::member("to_pos", &ConceptMention::to_pos),
        json::member("source", &ConceptMention::source), json::member("confidence", &ConceptMention::confidence),
        json::member("created_at", &ConceptMention::created_at));
  }
};

struct MentionWithContext {
  std::string mention_id;
  std::string note_id;
  std::optional<std::string> chunk_id;
  std::optional<std::int64_t> from_pos;
  std::optional<std::int64_t> to_pos;
  std::string source;
  std::optional<double> confidence;
  std::optional<std::int64_t> session_date;  // milliseconds since the epoch
  std::optional<std::string> note_snippet;
  static constexpr auto describe() {
    return json::record<MentionWithContext>(
        "MentionWithContext", json::member("mention_id", &MentionWithContext::mention_id),
        json::member("note_id", &MentionWithContext::note_id), json::member("chunk_id", &MentionWithContext::chunk_id),
        json::member("from_pos", &MentionWithContext::from_pos), json::member("to_pos", &MentionWithContext::to_pos),
        json::member("source", &MentionWithContext::source),
        json::member("confidence", &MentionWithContext::confidence),
        json::member("session_date", &MentionWithContext::session_date),
        json::member("note_snippet", &MentionWithContext::note_snippet));
  }
};

struct ConceptWithMentions {
  std::optional<std::string> patient_id;
  std::string label;
  std::string concept_type;
  std::vector<MentionInput> mentions;
  static constexpr auto describe() {
    return json::record<ConceptWithMentions>("ConceptWithMentions",
                                             json::member("patient_id", &ConceptWithMentions::patient_id),
                                             json::member("label", &ConceptWithMentions::label),
                                             json::member("concept_type", &ConceptWithMentions::concept_type),
                                             json::member("mentions", &ConceptWithMentions::mentions));
  }
};

struct UpsertConceptAndMentionsInput {
  std::string note_id;
  std::vector<ConceptWithMentions> concepts;
  static constexpr auto describe() {
    return json::record<UpsertConceptAndMentionsInput>(
        "UpsertConceptAndMentionsInput", json::member("note_id", &UpsertConceptAndMentionsInput::note_id),
        json::member("concepts", &UpsertConceptAndMentionsInput::concepts));
  }
};

// ---- Validators (no side effects)

// The trimmed type, or "concept type must be one of: theme, person, tag".
[[nodiscard]] std::expected<std::string, std::string> validate_concept_type(std::string_view type);
// The trimmed source, or "source must be one of: llm, user, rule".
[[nodiscard]] std::expected<std::string, std::string> validate_concept_source(std::string_view source);
// A person needs a patient; a theme or tag must have none (an empty text
// counts as given).
[[nodiscard]] std::expected<void, std::string> check_concept_scope(std::string_view type,
                                                                   const std::optional<std::string>& patient_id);
// Trimmed, blanks collapsed, fully lower-cased, NFKD without combining
// marks, only letters, digits and blanks kept; may be empty.
[[nodiscard]] std::string normalize_concept_label(std::string_view label);

// A concept checked and ready to store.
struct ConceptKey {
  std::string type;
  std::optional<std::string> patient_id;
  std::string label;
  std::string normalized;
};
// The checks of an upsert in their order: type, scope, label, normal form.
[[nodiscard]] std::expected<ConceptKey, std::string> check_concept(std::string_view type,
                                                                   const std::optional<std::string>& patient_id,
                                                                   std::string_view label);

// ---- Storage (one connection each)

// The concept of that key as stored, or a new row created at `now`.
[[nodiscard]] CommandResult<Concept> upsert_concept_row(db::Connection& conn, const ConceptKey& key,
                                                        std::string_view now);
// The patient's person concepts and the themes and tags mentioned in the
// patient's live notes, by label in byte order. A deleted patient has none.
[[nodiscard]] CommandResult<std::vector<Concept>> list_patient_concepts_query(db::Connection& conn,
                                                                              std::string_view patient_id);

// The mention of that note, chunk, concept and source as stored, or a new
// row created at `now` (`mention.source` already validated).
[[nodiscard]] CommandResult<ConceptMention> insert_mention_dedup(db::Connection& conn, std::string_view concept_id,
                                                                 const MentionInput& mention, std::string_view now);
// Where the concept is mentioned in the patient's live notes, newest session
// first, at most `limit` rows.
[[nodiscard]] CommandResult<std::vector<MentionWithContext>> load_concept_mentions(db::Connection& conn,
                                                                                   std::string_view patient_id,
                                                                                   std::string_view concept_id,
                                                                                   std::uint32_t limit);
[[nodiscard]] CommandResult<void> delete_mention_row(db::Connection& conn, std::string_view mention_id);

// For one note: each concept found or created, each of its mentions stored
// under `note_id` unless already there. Not one transaction: what was stored
// before a failure stays (each concept and each mention is its own write).
[[nodiscard]] CommandResult<std::vector<Concept>> save_concepts_and_mentions(
    db::Connection& conn, std::string_view note_id, const std::vector<ConceptWithMentions>& concepts,
    std::string_view now);

// The row limit of get_concept_mentions: 50 when not given, at most 200.
[[nodiscard]] std::uint32_t mention_row_limit(std::optional<std::uint32_t> limit);

}  // namespace tolvarin::concepts
