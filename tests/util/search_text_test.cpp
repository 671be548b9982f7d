// The search normal form: accents and case do not count, nothing is
// recomposed, and only canonical decompositions apply.
#include "util/search_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using tolvarin::util::normalize_search;

struct Case {
  const char* input;
  const char* expected;
};

// Test names show the input with its non-ASCII bytes escaped.
void PrintTo(const Case& c, std::ostream* os) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char* p = c.input; *p; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x21 && b < 0x7f) {
      *os << *p;
    } else {
      *os << 'x' << kHex[b >> 4] << kHex[b & 0x0f];
    }
  }
}

class NormalizeSearchCases : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeSearchCases, GivesTheNormalForm) {
  EXPECT_EQ(normalize_search(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, NormalizeSearchCases,
    ::testing::Values(Case{"", ""}, Case{"Élodie", "elodie"}, Case{"ÉLODIE", "elodie"}, Case{"FRANÇOIS", "francois"},
                      Case{"Müller", "muller"}, Case{"Noël", "noel"}, Case{"NOEL", "noel"},
                      // No decomposition, so kept (lower-cased).
                      Case{"Œuvre", "œuvre"}, Case{"Ø", "ø"},
                      // Full lower-case mapping: ß stays, capital ẞ becomes ß.
                      Case{"Straße", "straße"}, Case{"STRAẞE", "straße"},
                      // Capital I with dot above: the dot is a removed mark
                      // by the time the case changes.
                      Case{"\u0130", "i"},
                      // Final sigma where a word ends, small sigma elsewhere.
                      Case{"ΟΔΟΣ", "οδος"}, Case{"ΣΟΣ ΟΣ", "σος ος"},
                      // Only canonical decompositions: DŽ is lowered, not split;
                      // the fi ligature and full-width letters stay.
                      Case{"\u01C4", "\u01C6"}, Case{"\uFB01", "\uFB01"}, Case{"\uFF21", "\uFF41"},
                      // Marks outside U+0300..U+036F survive (in canonical order).
                      Case{"a\u1DC4", "a\u1DC4"},
                      // Decomposed input: the mark is removed the same way.
                      Case{"e\u0301", "e"}));

TEST(NormalizeSearch, HangulComesBackAsConjoiningJamo) {
  const std::string syllable = "\uD55C";  // one precomposed syllable
  const std::string out = normalize_search(syllable);
  EXPECT_EQ(out, "\u1112\u1161\u11AB");
  EXPECT_GT(out.size(), syllable.size());
}

TEST(NormalizeSearch, NeverFailsOnInvalidUtf8) {
  EXPECT_EQ(normalize_search(std::string("A\xFF") + "B"), "a\uFFFDb");
}

TEST(NormalizeSearch, SpellingsOfOneNameMeet) {
  EXPECT_EQ(normalize_search("ÉLODIE"), normalize_search("élodie"));
  EXPECT_EQ(normalize_search("Elodie"), normalize_search("élodie"));
}

}  // namespace
