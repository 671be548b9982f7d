/*
 * Pins the JSON form of the shared records in both directions: the exact text written, down to
 * field order, nulls and number style, and the exact error text for refused input. Records are
 * built in memory, encoded and compared as text; in most tests they are then parsed and decoded
 * again, so that a value lost on either way shows up as an inequality. The helpers in the unnamed
 * namespace carry that path. The tests share no state and can run in any order.
 */
#include "util/shared_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tolvarin;
using json::Json;

namespace {

// A text that does not parse is recorded as a failure, but the test goes on with a default Json,
// because the ASSERT macros cannot be used in a function that returns a value. A decode error
// reported after it may therefore be only a consequence.
Json parsed(std::string_view text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Writes, parses the text and reads the record back.
template <class T>
std::expected<T, std::string> round_trip(const T& value) {
  // Going through text, instead of handing the encoded Json straight to decode, also tests how
  // numbers and nulls are spelled and parsed.
  return json::decode<T>(parsed(json::compact(json::encode(value))));
}

// Leaves siren, phone, city and cabinet unset; the nulls expected in both profile texts rest on
// that.
PractitionerProfile profile_without_cabinet() {
  PractitionerProfile p;
  p.practitioner_id = "pr-1";
  p.first_name = "Ada";
  p.last_name = "Lovelace";
  p.email = "ada@example.org";
  p.rpps = "10001234567";
  return p;
}

}  // namespace

TEST(SharedRecords, ProfileWithoutCabinetWritesNullAndReadsBackAbsent) {
  auto p = profile_without_cabinet();
  // The comparison is on text, so the order of the fields counts too, and an absent optional must
  // appear as null instead of being left out.
  EXPECT_EQ(json::compact(p.to_json()),
            R"({"practitioner_id":"pr-1","first_name":"Ada","last_name":"Lovelace",)"
            R"("email":"ada@example.org","rpps":"10001234567","siren":null,"phone":null,)"
            R"("city":null,"cabinet":null})");
  auto back = round_trip(p);
  ASSERT_TRUE(back) << back.error();
  // Null must come back as no cabinet at all, which differs from a cabinet whose seven fields are
  // empty.
  EXPECT_FALSE(back->cabinet.has_value());
  EXPECT_EQ(*back, p);
}

TEST(SharedRecords, ProfileFileIsIndented) {
  auto p = profile_without_cabinet();
  p.cabinet = CabinetInfo{.id = "c1", .label = std::nullopt, .address_line1 = "1 rue de la Paix",
                          .address_line2 = std::nullopt, .postcode = "75002", .city = "Paris",
                          .country = "FR"};
  EXPECT_EQ(json::indented(p.to_json()),
            "{\n"
            "  \"practitioner_id\": \"pr-1\",\n"
            "  \"first_name\": \"Ada\",\n"
            "  \"last_name\": \"Lovelace\",\n"
            "  \"email\": \"ada@example.org\",\n"
            "  \"rpps\": \"10001234567\",\n"
            "  \"siren\": null,\n"
            "  \"phone\": null,\n"
            "  \"city\": null,\n"
            "  \"cabinet\": {\n"
            "    \"id\": \"c1\",\n"
            "    \"label\": null,\n"
            "    \"address_line1\": \"1 rue de la Paix\",\n"
            "    \"address_line2\": null,\n"
            "    \"postcode\": \"75002\",\n"
            "    \"city\": \"Paris\",\n"
            "    \"country\": \"FR\"\n"
            "  }\n"
            "}");
  // round_trip uses the compact form, so the indented text is decoded here directly.
  auto back = PractitionerProfile::from_json(parsed(json::indented(p.to_json())));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(SharedRecords, EmptyCabinetIsSevenNullsAndReadsFromAnEmptyObject) {
  EXPECT_EQ(json::compact(CabinetInfo{}.to_json()),
            R"({"id":null,"label":null,"address_line1":null,"address_line2":null,)"
            R"("postcode":null,"city":null,"country":null})");
  auto empty = CabinetInfo::from_json(parsed("{}"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, CabinetInfo{});
  // An object may leave out all seven fields, but an array is refused by its length, so [] is not
  // another spelling of {}.
  EXPECT_EQ(CabinetInfo::from_json(parsed("[]")).error(),
            "invalid length 0, expected struct CabinetInfo with 7 elements");
}

TEST(SharedRecords, ProfileRefusals) {
  // Folds both outcomes into one string: "ok" for an accepted profile, otherwise the text of the
  // refusal.
  auto error_of = [](std::string_view text) {
    auto r = PractitionerProfile::from_json(parsed(text));
    return r ? std::string("ok") : r.error();
  };
  // The input also lacks rpps, siren, phone, city and cabinet, yet the error names email: that one
  // is required.
  EXPECT_EQ(error_of(R"({"practitioner_id":"p","first_name":"A","last_name":"L"})"),
            "missing field `email`");
  EXPECT_EQ(error_of(R"({"practitioner_id":"p","first_name":"A","last_name":"L","email":"e",)"
                     R"("cabinet":"Paris"})"),
            R"(invalid type: string "Paris", expected struct CabinetInfo)");
  EXPECT_EQ(error_of(R"({"practitioner_id":"p","first_name":"A","last_name":"L","email":"e",)"
                     R"("cabinet":{"city":3}})"),
            "invalid type: integer `3`, expected a string");
  // Unknown fields are ignored at both levels, "plan" in the profile and "floor" inside the
  // cabinet.
  EXPECT_EQ(error_of(R"({"practitioner_id":"p","first_name":"A","last_name":"L","email":"e",)"
                     R"("plan":"pro","cabinet":{"city":"Lyon","floor":2}})"),
            "ok");
  EXPECT_EQ(error_of("[]"), "invalid length 0, expected struct PractitionerProfile with 9 elements");
}

TEST(SharedRecords, TransactionRowWithoutCandidates) {
  TransactionRowMatch row;
  row.row_num = 4;
  row.date = "2026-03-01";
  row.patient_name = "Durand Marie";
  row.amount = 60.0;
  row.match_status = "unmatched";
  row.reason = "no session on that day";
  // No candidates is written as an empty array, not null, and the whole amount 60 keeps its ".0"
  // so that it stays a floating-point number in the text.
  EXPECT_EQ(json::compact(row.to_json()),
            R"({"row_num":4,"date":"2026-03-01","patient_name":"Durand Marie","amount":60.0,)"
            R"("match_status":"unmatched","reason":"no session on that day","candidate_sessions":[],)"
            R"("matched_session_id":null,"tariff_id":null,"tariff_label":null,"tariff_will_create":false})");
  EXPECT_EQ(*round_trip(row), row);

  // The start "2026-03-01T14h30" is not a standard timestamp; it has to pass through unchanged as
  // plain text.
  row.candidate_sessions.push_back(CandidateSession{7, "Marie Durand", "2026-03-01T14h30", "completed", "unpaid"});
  row.matched_session_id = 7;
  EXPECT_EQ(json::compact(row.to_json()["candidate_sessions"]),
            R"([{"session_id":7,"patient_display_name":"Marie Durand","date_start":"2026-03-01T14h30",)"
            R"("status":"completed","payment_status":"unpaid"}])");
  EXPECT_EQ(*round_trip(row), row);
  // The encoded Json is edited instead of the record, so that decoding meets a number the record
  // would not write. It must be refused, not wrapped round to a huge unsigned value.
  Json negative = row.to_json();
  negative["row_num"] = -1;
  EXPECT_EQ(TransactionRowMatch::from_json(negative).error(),
            "invalid value: integer `-1`, expected u64");
}

TEST(SharedRecords, FinancialSummaryWithoutComparisonAndNoSessions) {
  FinancialSummary f;
  f.currency = "EUR";
  f.total_revenue = 0;
  f.session_count = 0;
  f.average_revenue_per_session = std::nan("");  // an average over zero sessions
  f.unpaid_session_count = 2;
  f.lost_revenue_cancelled = 45.5;
  f.lost_revenue_no_show_unpaid = 60;
  // JSON has no NaN, so the average is written as null, just like the comparison fields that were
  // never set.
  EXPECT_EQ(json::compact(f.to_json()),
            R"({"currency":"EUR","total_revenue":0.0,"session_count":0,)"
            R"("average_revenue_per_session":null,"unpaid_session_count":2,)"
            R"("lost_revenue_cancelled":45.5,"lost_revenue_no_show_unpaid":60.0,)"
            R"("comparison_total_revenue":null,"comparison_session_count":null,)"
            R"("comparison_average_revenue":null})");

  // Infinity has no JSON form either. The comparison average shows that an optional which does
  // hold a value, but a NaN one, is written as null too.
  f.average_revenue_per_session = std::numeric_limits<double>::infinity();
  f.comparison_total_revenue = 1200;
  f.comparison_session_count = 20;
  f.comparison_average_revenue = std::nan("");
  Json j = f.to_json();
  EXPECT_TRUE(j["average_revenue_per_session"].is_null());
  EXPECT_EQ(json::compact(j["comparison_total_revenue"]), "1200.0");
  EXPECT_EQ(json::compact(j["comparison_session_count"]), "20");
  EXPECT_TRUE(j["comparison_average_revenue"].is_null());

  // Both averages must be finite before the round trip: infinity would be written as null and
  // lost, and a NaN is not equal even to itself.
  f.average_revenue_per_session = 60;
  f.comparison_average_revenue = 60;
  EXPECT_EQ(*round_trip(f), f);
}

TEST(SharedRecords, InvoiceGenerationMode) {
  EXPECT_EQ(json::compact(json::encode(InvoiceGenerationMode::Preview)), R"("preview")");
  EXPECT_EQ(json::compact(json::encode(InvoiceGenerationMode::Final)), R"("final")");
  EXPECT_EQ(*json::decode<InvoiceGenerationMode>(Json("preview")), InvoiceGenerationMode::Preview);
  EXPECT_EQ(*json::decode<InvoiceGenerationMode>(Json("final")), InvoiceGenerationMode::Final);
  // The match is exact: case is not folded, spaces are not trimmed and an empty string does not
  // fall back to a default mode.
  for (const char* other : {"", "Preview", "FINAL", "draft", " final"}) {
    auto r = json::decode<InvoiceGenerationMode>(Json(other));
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(),
              "unknown variant `" + std::string(other) + "`, expected `preview` or `final`");
  }
}
