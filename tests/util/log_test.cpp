// What a log line, and what a command's answer, keeps of a text from outside:
// a bounded head and its length; in a log line no character that could start
// a line of its own.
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

// An answer keeps more than a log line, control characters as they are (its
// JSON escapes them), and never the whole of a body of megabytes.
TEST(OutsideText, AnAnswerKeepsAFewKilobytesAndTheLength) {
  const std::string a4096(4096, 'a');
  struct Case {
    std::string text;
    std::string answered;
  };
  const Case cases[] = {
      {"", ""},
      {"line\n\x1b[31m", "line\n\x1b[31m"},
      {a4096, a4096},
      {a4096 + "b", a4096 + "\u2026 (4097 bytes)"},
      // Not inside the three bytes of "€".
      {std::string(4095, 'a') + "\u20ac", std::string(4095, 'a') + "\u2026 (4098 bytes)"},
      {std::string(20'000'000, '<'), std::string(4096, '<') + "\u2026 (20000000 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::outside_answer(c.text), c.answered) << c.text.substr(0, 40);
  }
}

}  // namespace
