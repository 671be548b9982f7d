// The concept family's checks: the normal form that decides a concept's
// identity, and the type, source and scope rules.
#include <gtest/gtest.h>

#include "services/concepts/concepts.h"

namespace {

using namespace tolvarin::concepts;

// Pins the rules that turn a typed label into the key two concepts are compared by, and the
// refusals that come before it. Labels go through normalize_concept_label alone first, then
// through check_concept, which joins the type, scope and label checks and returns the type, the
// trimmed label and its normal form. Refusals are compared by their exact text, so rewording a
// message breaks these tests.
TEST(ConceptLabel, NormalFormFollowsTheSteps) {
  struct Case {
    const char* label;
    const char* normal;
  };
  // The order of steps shows in the results: the bold capitals end as "ABC" because lowercasing
  // comes before they are decomposed into plain letters. Punctuation vanishes without leaving a
  // space, hence "peremere", and the fraction slash inside one half goes the same way, leaving
  // "12".
  const Case cases[] = {
      {"  Anxiété   de performance ", "anxiete de performance"},
      {"père/mère", "peremere"},
      {"Deuil (père)", "deuil pere"},
      {"\xef\xac\x81n", "fin"},                                                  // the ligature fi, then n
      {"\xc2\xbd journée", "12 journee"},                                        // one half
      {"Straße", "straße"},                                                      // no case folding
      {"\xf0\x9d\x90\x80\xf0\x9d\x90\x81\xf0\x9d\x90\x82", "ABC"},               // mathematical bold capitals
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final sigma
      {"\xc2\xa0tab\tand\xe2\x80\x83"
       "em\xe2\x80\x83space",
       "tab and em space"},
      {"---", ""},
      {"\xf0\x9f\x98\x80", ""},        // an emoji alone
      {"a\xcc\x81\xe2\x83\x9d", "a"},  // marks Mn and Me dropped
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_concept_label(c.label), c.normal) << c.label;
}

TEST(ConceptRules, TypeSourceAndScope) {
  EXPECT_EQ(validate_concept_type(" person\t").value(), "person");
  for (const char* bad : {"Person", "themes", ""}) {
    EXPECT_EQ(validate_concept_type(bad).error(), "concept type must be one of: theme, person, tag") << bad;
  }
  EXPECT_EQ(validate_concept_source("  user ").value(), "user");
  for (const char* bad : {"User", "", "human"}) {
    EXPECT_EQ(validate_concept_source(bad).error(), "source must be one of: llm, user, rule") << bad;
  }
  EXPECT_EQ(check_concept_scope("person", std::nullopt).error(), "person concepts require a patient_id");
  // What counts for a theme is whether an id is present, not its content: even an empty string is
  // refused. A person likewise passes with an empty one below.
  EXPECT_EQ(check_concept_scope("theme", std::string()).error(), "theme/tag concepts must be global (no patient_id)");
  EXPECT_EQ(check_concept_scope("tag", std::string("3")).error(), "theme/tag concepts must be global (no patient_id)");
  EXPECT_TRUE(check_concept_scope("person", std::string("")));
  EXPECT_TRUE(check_concept_scope("theme", std::nullopt));

  // The checks of an upsert, in their order.
  EXPECT_EQ(check_concept("theme", std::string("1"), "   ").error(),
            "theme/tag concepts must be global (no patient_id)");
  EXPECT_EQ(check_concept("theme", std::nullopt, " \t ").error(), "label is required");
  // The label is not blank, but nothing of it survives normalisation, so it gets its own message.
  EXPECT_EQ(check_concept("tag", std::nullopt, "---").error(), "label produces empty normalized form");
  // The kept label loses only its outer spaces; the inner double space is collapsed in the normal
  // form alone.
  auto key = check_concept(" theme ", std::nullopt, "  Deuil  (père) ");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, "theme");
  EXPECT_EQ(key->label, "Deuil  (père)");
  EXPECT_EQ(key->normalized, "deuil pere");
}

// No limit given means 50 and anything above 200 is cut to 200, but an explicit 0 stays 0 rather
// than falling back to the default.
TEST(ConceptRules, MentionRowLimit) {
  EXPECT_EQ(mention_row_limit(std::nullopt), 50u);
  EXPECT_EQ(mention_row_limit(0), 0u);
  EXPECT_EQ(mention_row_limit(7), 7u);
  EXPECT_EQ(mention_row_limit(1000), 200u);
}

}  // namespace
