/*
 * Pins how text is trimmed, counted and lower-cased, with multi-byte and malformed UTF-8 among the
 * inputs.
 */
#include "util/unicode_text.h"

#include <gtest/gtest.h>

using namespace tolvarin;

TEST(UnicodeText, TrimsWhiteSpaceOfEveryKindAndNothingElse) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"\u00a0\u2003mot\u3000\u2028", "mot"},
      {" deux mots ", "deux mots"},
      {"\u200bmot\u200b", "\u200bmot\u200b"},  // a zero-width space is not white space
      {"\xff mot", "\xff mot"},                 // a malformed byte stops the trimming
  };
  for (const Case& c : cases) EXPECT_EQ(util::trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeText, CountsScalarValuesAndLowerCasesFully) {
  // Scalar values are counted, not bytes: four two-byte letters give 4, and the four-byte emoji
  // below gives 1.
  EXPECT_EQ(util::scalar_count("éééé"), 4u);
  // The malformed byte counts as one, so the total is 1 + 1.
  EXPECT_EQ(util::scalar_count("a\xff"), 2u);
  EXPECT_EQ(util::scalar_count("😀"), 1u);
  EXPECT_EQ(util::to_lower("EN-GB"), "en-gb");
  EXPECT_EQ(util::to_lower("ÉLODIE"), "élodie");
  EXPECT_EQ(util::to_lower("File Is Not A Database"), "file is not a database");
}
