/*
 * Answers the concept commands by running each through a Call: the handler opens it with the
 * fields to log, does its database work in call.read or call.write, and settles through
 * call.finish. as_text then turns the outcome into the plain-text form the handlers return, so a
 * CommandError's kind does not reach the caller. Two of the writes validate their input first and
 * refuse it before touching the database, yet still pass that refusal through finish.
 */
#include "commands/concept.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/recipe.h"
#include "services/concepts/concepts.h"
#include "util/time_format.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace {

// Refusals before the work (validation, the locked database) log "started"
// only; the reads log nothing at all.
constexpr Course kConceptWrites{"concept", log::Level::Info, true, true};
constexpr Course kConceptReads{"concept", log::Level::Debug, false, true};

constexpr std::string_view kNotUnlocked = "database not unlocked";

template <class T>
using Text = std::expected<T, std::string>;

// The plain text a concept command answers with.
template <class T>
Text<T> as_text(CommandResult<T>&& outcome) {
  if (outcome) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  }
  // Unauthorized, whatever its own message, becomes the one fixed text. The kind is dropped here,
  // so that text is what tells a locked database from other failures.
  if (outcome.error().kind() == CommandError::Kind::Unauthorized) return std::unexpected(std::string(kNotUnlocked));
  return std::unexpected(outcome.error().message());
}

// A type or source as received, when it is one of the known words; anything
// else (which could hold what the practitioner typed) by its length only.
log::Field choice_field(std::string_view name, std::string_view value, bool known) {
  if (known) return {std::string(name), log::display(util::trim_white_space(value))};
  // The length is in bytes of the untrimmed value: if " abc " is not a known source, it is logged
  // as source_length 5.
  return {std::string(name) + "_length", value.size()};
}

// T appears only in the result type, so callers must name it, and it has to match the handler's
// successful answer.
template <class T>
CommandResult<T> refused(std::string text) {
  return std::unexpected(CommandError(CommandError::Kind::ValidationError, std::move(text)));
}

Text<concepts::Concept> upsert_concept(app::CommandContext& c, concepts::UpsertConceptInput input) {
  Call call(c, kConceptWrites, {},
            {choice_field("concept_type", input.concept_type,
                          concepts::validate_concept_type(input.concept_type).has_value())});
  auto key = concepts::check_concept(input.concept_type, input.patient_id, input.label);
  if (!key) return as_text(call.finish(refused<concepts::Concept>(std::move(key.error()))));
  // The row is built from the checked key, not the raw input. The time is taken inside the lambda,
  // when the write runs rather than when the call arrived.
  return as_text(call.finish(
      call.write([&](db::Connection& conn) { return concepts::upsert_concept_row(conn, *key, util::now_text()); })));
}

Text<std::vector<concepts::Concept>> list_patient_concepts(app::CommandContext& c, std::string patient_id) {
  Call call(c, kConceptReads);
  return as_text(call.finish(
      call.read([&](db::Connection& conn) { return concepts::list_patient_concepts_query(conn, patient_id); })));
}

Text<concepts::ConceptMention> create_concept_mention(app::CommandContext& c, std::string concept_id,
                                                      concepts::MentionInput mention) {
  // The log field is built before mention.source is replaced by the validator's form below, so it
  // reflects the source as received.
  Call call(c, kConceptWrites, {},
            {choice_field("source", mention.source, concepts::validate_concept_source(mention.source).has_value())});
  auto source = concepts::validate_concept_source(mention.source);
  if (!source) return as_text(call.finish(refused<concepts::ConceptMention>(std::move(source.error()))));
  mention.source = std::move(*source);
  return as_text(call.finish(call.write([&](db::Connection& conn) {
    return concepts::insert_mention_dedup(conn, concept_id, mention, util::now_text());
  })));
}

Text<std::vector<concepts::MentionWithContext>> get_concept_mentions(app::CommandContext& c, std::string patient_id,
                                                                     std::string concept_id,
                                                                     std::optional<std::uint32_t> limit) {
  Call call(c, kConceptReads);
  // A limit that is missing or null arrives as nullopt, and mention_row_limit turns either case
  // into a definite row count.
  const std::uint32_t rows = concepts::mention_row_limit(limit);
  return as_text(call.finish(call.read(
      [&](db::Connection& conn) { return concepts::load_concept_mentions(conn, patient_id, concept_id, rows); })));
}

Text<void> delete_concept_mention(app::CommandContext& c, std::string mention_id) {
  Call call(c, kConceptWrites);
  return as_text(
      call.finish(call.write([&](db::Connection& conn) { return concepts::delete_mention_row(conn, mention_id); })));
}

Text<std::vector<concepts::Concept>> upsert_concept_and_mentions(app::CommandContext& c,
                                                                 concepts::UpsertConceptAndMentionsInput input) {
  Call call(c, kConceptWrites, {}, {{"concept_count", input.concepts.size()}});
  // Not one transaction: what was stored before a failing entry stays, and a
  // corrected call stores only what is still missing.
  auto saved = call.read([&](db::Connection& conn) {
    // now_text() is evaluated once here, so the save gets a single time for all the entries.
    return concepts::save_concepts_and_mentions(conn, input.note_id, input.concepts, util::now_text());
  });
  // Counts the concepts returned, whereas concept_count above is the number of entries received.
  return as_text(call.finish(std::move(saved), [](const std::vector<concepts::Concept>& list) {
    return Fields{{"concepts_upserted", list.size()}};
  }));
}

}  // namespace

void register_concept_commands(app::CommandTable& table) {
  table.task("upsert_concept", {"input"}, upsert_concept);
  table.task("list_patient_concepts", {"patientId"}, list_patient_concepts);
  table.task("create_concept_mention", {"conceptId", "mention"}, create_concept_mention);
  // Keys pair with the handler's parameters by position, and the compiler checks only their
  // number: swapping patientId and conceptId here would still compile and hand each text to the
  // wrong parameter.
  table.task("get_concept_mentions", {"patientId", "conceptId", "limit"}, get_concept_mentions);
  table.task("delete_concept_mention", {"mentionId"}, delete_concept_mention);
  table.task("upsert_concept_and_mentions", {"input"}, upsert_concept_and_mentions);
}

}  // namespace tolvarin::commands
