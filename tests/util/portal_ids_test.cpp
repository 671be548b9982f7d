/*
 * Pins two pure conversions to fixed answers: the rewriting of loosely written timestamps into a
 * UTC form, and the version 5 UUIDs derived from numeric session and patient ids. A changed answer
 * means that ids or times already handed out would no longer match.
 */
#include "util/portal_ids.h"

#include <gtest/gtest.h>

using tolvarin::util::normalize_timestamp_utc;
using tolvarin::util::portal_patient_uuid;
using tolvarin::util::portal_session_uuid;

// An upper-case final Z or an offset leaves the text alone, while a lower-case z gets a Z added.
// The h rule goes before the space rule: "2026-03-01 14h30" gains its colon and seconds but keeps
// its space.
TEST(PortalTimestamp, RulesApplyInOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-03-01T14h30", "2026-03-01T14:30:00Z"},
      {"2026-03-01T14:30:00+01:00", "2026-03-01T14:30:00+01:00"},
      {"2026-03-01T14:30:00Z", "2026-03-01T14:30:00Z"},
      {"2026-03-01T14h30Z", "2026-03-01T14h30Z"},
      {"2026-03-01T14h30z", "2026-03-01T14h30zZ"},
      {"2026-03-01 14:30:00", "2026-03-01T14:30:00Z"},
      {"2026-03-01T14:30", "2026-03-01T14:30Z"},
      {"2026-03-01 14:30 x", "2026-03-01T14:30 xZ"},
      {"2026-03-01 14h30", "2026-03-01 14:30:00Z"},
      {"2026-3-1T9h30", "2026-3-1T9h30Z"},
      {"2026-03-1T9h30", "2026-03-1T9:30:00Z"},
      {"2026-03-01T14h3", "2026-03-01T14h3Z"},
      {"2026-03-01T14h300", "2026-03-01T14h300Z"},
      {"2026-03h01T14h30", "2026-03h01T14h30Z"},
      {"", "Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_timestamp_utc(c.in), c.out) << c.in;
}

TEST(PortalUuid, MatchesIndependentlyComputedVersion5Answers) {
  // Computed with Python's uuid.uuid5(namespace, str(id)).
  EXPECT_EQ(portal_session_uuid(1), "255f9a21-4d33-5100-bc02-121620101bb0");
  EXPECT_EQ(portal_session_uuid(42), "d2f6fdcd-a27b-53ad-a55d-2fb84a9b8fb5");
  EXPECT_EQ(portal_patient_uuid(1), "3eb9191e-e35a-5b19-ab9a-5e4526c482d0");
  EXPECT_EQ(portal_patient_uuid(-7), "e842bd08-825c-5f50-bdf1-6e3234b6fca7");
}

TEST(PortalUuid, ShapeAndNamespaceSeparation) {
  for (std::int64_t id : {0LL, 1LL, -1LL, 123456789012LL}) {
    auto s = portal_session_uuid(id), p = portal_patient_uuid(id);
    EXPECT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '5');
    // The variant bits are fixed at binary 10, which leaves 8, 9, a or b for this digit.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_NE(s, p);
    EXPECT_EQ(s, portal_session_uuid(id));
  }
}
