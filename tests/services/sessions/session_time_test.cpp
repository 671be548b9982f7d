// A session's start: what the interface may send, what is stored, and the
// instant it names in Paris, including the two daylight-saving nights of
// 2026 (29 March: 02:00 becomes 03:00; 25 October: 03:00 becomes 02:00).
#include "services/sessions/session_time.h"

#include <gtest/gtest.h>

#include "services/sessions/session_rules.h"
#include "util/clock.h"
#include "util/local_time.h"

namespace {

using namespace tolvarin;
using sessions::BoundSide;

// Milliseconds of a UTC date-time.
std::int64_t utc_ms(const char* text) {
  auto t = util::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t->epoch_millis();
}

struct SessionTime : ::testing::Test {
  util::ScopedLocalZone paris{"Europe/Paris"};
};

TEST_F(SessionTime, NormalisedForms) {
  struct Case {
    const char* input;
    const char* stored;
  };
  const Case cases[] = {
      {"2026-03-01T14h30", "2026-03-01T14h30"},
      {" \t2026-03-01T14h30\u00a0\n", "2026-03-01T14h30"},
      {"2026-03-01T14:30", "2026-03-01T14h30"},
      {"2026-03-01T13:30:00Z", "2026-03-01T14h30"},
      {"2026-03-01T14:30:00+01:00", "2026-03-01T14h30"},
      {"2026-03-01T13:29:59.900Z", "2026-03-01T14h29"},  // dropped, never rounded
      {"2026-07-01T12:00:00Z", "2026-07-01T14h00"},      // summer offset
      {"2026-03-29T02h30", "2026-03-29T02h30"},          // a skipped time is accepted here
      {"2026-10-25T00:30:00Z", "2026-10-25T02h30"},      // first pass of the repeated hour
      {"2026-10-25T01:30:00Z", "2026-10-25T02h30"},      // second pass
  };
  for (const Case& c : cases) {
    auto r = sessions::normalize_session_date_start(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().display();
    EXPECT_EQ(*r, c.stored) << c.input;
  }
  for (const char* refused : {"2026-03-01", "01/03/2026 14h30", "2026-03-01 14:30", "2026-03-01T14:30:00",
                              "2026-03-01T14h30:00", "2026-02-30T10h00", "2026-03-01T24h00", "2026-03-01T14h60"}) {
    EXPECT_EQ(sessions::normalize_session_date_start(refused).error().display(),
              "Validation error: [date_start] must be YYYY-MM-DDTHHhmm")
        << refused;
  }
  EXPECT_EQ(sessions::normalize_session_date_start("  ").error().display(),
            "Validation error: [date_start] is required");
}

TEST_F(SessionTime, InstantsAcrossBothNights) {
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-03-01T14h30").value(), utc_ms("2026-03-01T13:30:00Z"));
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-03-29T01h59").value(), utc_ms("2026-03-29T00:59:00Z"));
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-03-29T03h00").value(), utc_ms("2026-03-29T01:00:00Z"));
  // The skipped hour: the stored form names no instant; the colon form says so
  // in the generic words.
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-03-29T02h30").error(),
            "session date_start is invalid in local timezone");
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-03-29T02:30").error(),
            "session date_start must be YYYY-MM-DDTHHhmm");
  // The repeated hour: the first pass, still at the summer offset.
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-10-25T02h30").value(), utc_ms("2026-10-25T00:30:00Z"));
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-10-25T03h00").value(), utc_ms("2026-10-25T02:00:00Z"));
  // RFC 3339 keeps its own offset and milliseconds.
  EXPECT_EQ(sessions::session_start_epoch_ms("2026-03-29T02:30:00.250+05:00").value(),
            utc_ms("2026-03-28T21:30:00.250Z"));
  EXPECT_EQ(sessions::session_start_epoch_ms("nonsense").error(), "session date_start must be YYYY-MM-DDTHHhmm");
}

TEST_F(SessionTime, StatusRuleOnTheNights) {
  // Now: 25 October 2026 at 00:45Z, i.e. 02h45 of the first pass.
  util::ScopedClock clock(
      std::make_shared<util::ManualClock>(util::SystemTime{std::chrono::milliseconds{utc_ms("2026-10-25T00:45:00Z")}}));
  // 02h00 (first pass, 00:00Z) + 30 minutes ended at 00:30Z: over.
  EXPECT_TRUE(sessions::validate_session_rules("completed", "2026-10-25T02h00", 30).has_value());
  // 02h30 + 30: the first pass runs to 01:00Z, not over yet.
  EXPECT_EQ(sessions::validate_session_rules("completed", "2026-10-25T02h30", 30).error().display(),
            "Validation error: [status] future sessions must use to_do or cancelled status");
  EXPECT_EQ(sessions::validate_session_rules("to_do", "2026-03-29T02h15", 30).error().display(),
            "Validation error: [date_start] session date_start is invalid in local timezone");
  // Ends exactly now: over.
  EXPECT_TRUE(sessions::validate_session_rules("no_show", "2026-10-25T02h15", 30).has_value());
}

TEST_F(SessionTime, ListBounds) {
  struct Case {
    const char* text;
    BoundSide side;
    std::optional<std::string> bound;
  };
  const Case cases[] = {
      {"2026-03-31T23:59:59.999Z", BoundSide::Upper, "2026-03-31T23h59"},
      {"2026-03-01T00:00:00.000Z", BoundSide::Lower, "2026-03-01T00h00"},
      {"2026-03-01T10:15:00.001Z", BoundSide::Lower, "2026-03-01T10h16"},
      {"2026-03-31T23:59:30Z", BoundSide::Lower, "2026-04-01T00h00"},
      {"2026-03-01T10:15:30+02:00", BoundSide::Upper, "2026-03-01T10h15"},
      {"2026-03-01T10:15", BoundSide::Lower, "2026-03-01T10h15"},
      {"2026-03-01T10h15", BoundSide::Upper, "2026-03-01T10h15"},
      {"2026-03-01", BoundSide::Lower, "2026-03-01T00h00"},
      {"2026-03-01", BoundSide::Upper, "2026-03-01T23h59"},
      {"2026-03", BoundSide::Upper, std::nullopt},
      {"2026-03-01T10:15:30+0200", BoundSide::Upper, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sessions::session_list_bound(c.text, c.side), c.bound) << c.text;
}

}  // namespace
