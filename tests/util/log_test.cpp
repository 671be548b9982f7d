// What a log line keeps of a text from outside: a bounded head, its length,
// and no character that could start a line of its own.
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tolvarin;

TEST(OutsideText, IsCutAtACharacterWithItsLengthAndEscaped) {
  const std::string a300(300, 'a');
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"", ""},
      {"invalid_grant", "invalid_grant"},
      {a300, a300},
      {a300 + "b", a300 + "\u2026 (301 bytes)"},
      // Not inside the two bytes of "é".
      {std::string(299, 'a') + "\u00e9", std::string(299, 'a') + "\u2026 (301 bytes)"},
      {"line\nfake 2026-01-01T00:00:00Z ERROR x\r\t\x1b[31m\x7f",
       "line\\nfake 2026-01-01T00:00:00Z ERROR x\\r\\t\\u{1b}[31m\\u{7f}"},
      {std::string(20'000'000, '{'), std::string(300, '{') + "\u2026 (20000000 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::outside(c.text), c.logged) << c.text.substr(0, 40);
  }
}

}  // namespace
