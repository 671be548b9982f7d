// What is typed in the search box becomes an FTS5 query that never fails:
// every word quoted, phrases, required and excluded words.
#include "services/search/fts_query.h"

#include <gtest/gtest.h>

using tolvarin::search::to_fts_query;

TEST(FtsQuery, TypedTextBecomesQuotedTerms) {
  struct Case {
    const char* typed;
    const char* query;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"angoisse", R"("angoisse")"},
      {"angoisse sommeil", R"("angoisse" OR "sommeil")"},
      {"l'enfant", R"("l'enfant")"},
      {"pré-adolescent", R"("pré-adolescent")"},
      {"\"peur du noir\" école", R"("peur du noir" OR "école")"},
      {"+angoisse +nuit rêve", R"("angoisse" AND "nuit")"},
      {"angoisse -nuit", R"(("angoisse") NOT ("nuit"))"},
      {"-nuit", ""},
      {"a\"b", R"("a""b")"},
      {"\"", ""},
      {"\"non fermée", R"("non fermée")"},
      {"AND OR NOT NEAR", R"("AND" OR "OR" OR "NOT" OR "NEAR")"},
      {"col:mot *", R"("col:mot")"},
      {"( ) - + ' ,", ""},
      {"-", ""},
      {"C++", R"("C++")"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_fts_query(c.typed), c.query) << c.typed;
}
