// The calendar service's events read through the authenticated road: the
// answer's strict reading, the address and query sent, the error kinds and
// their two texts.
#include "services/calendar_sync/client.h"

#include <gtest/gtest.h>

#include "calendar_fixture.h"

namespace {

using namespace tolvarin;
using calendar_sync::ApiCalendarEvent;
using calendar_sync::CalendarError;

// accepted says whether the whole body must decode; one bad event refuses the entire array.
struct BodyCase {
  const char* name;
  const char* body;
  bool accepted;
};

TEST(CalendarEventsBody, ReadsStrictly) {
  // In the array form the position decides the member: id, agenda_id, uid, summary, dtstart,
  // dtend, all_day, status, sequence, agenda. A null may fill an optional place, but the place
  // must exist, so nine elements are refused where ten pass. In the object form optional members
  // may be missing or null and unknown ones are skipped, while a repeated member is an error.
  const BodyCase cases[] = {
      {"empty array", "[]", true},
      {"optionals absent",
       R"([{"id":"e","agenda_id":"a","uid":"u","summary":"s","dtstart":"x","dtend":"y","all_day":false}])", true},
      {"optionals null, other members skipped",
       R"([{"id":"e","agenda_id":"a","uid":"u","summary":"s","dtstart":"x","dtend":"y","all_day":true,
            "status":null,"sequence":null,"agenda":null,"color":"#fff"}])",
       true},
      {"array form", R"([["e","a","u","s","x","y",false,null,3,["Perso",null]]])", true},
      {"array form too short", R"([["e","a","u","s","x","y",false,null,3]])", false},
      {"all_day missing", R"([{"id":"e","agenda_id":"a","uid":"u","summary":"s","dtstart":"x","dtend":"y"}])", false},
      {"all_day not a boolean",
       R"([{"id":"e","agenda_id":"a","uid":"u","summary":"s","dtstart":"x","dtend":"y","all_day":0}])", false},
      {"summary null",
       R"([{"id":"e","agenda_id":"a","uid":"u","summary":null,"dtstart":"x","dtend":"y","all_day":false}])", false},
      {"member twice",
       R"([{"id":"e","id":"f","agenda_id":"a","uid":"u","summary":"s","dtstart":"x","dtend":"y","all_day":false}])",
       false},
      {"fractional sequence",
       R"([{"id":"e","agenda_id":"a","uid":"u","summary":"s","dtstart":"x","dtend":"y","all_day":false,"sequence":1.5}])",
       false},
      {"object holding the array", R"({"events":[]})", false},
      {"text after the array", "[] x", false},
  };
  for (const auto& c : cases) {
    auto decoded = auth_http::decode_body<std::vector<ApiCalendarEvent>>(c.body);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
  }
  // Acceptance alone would not show that positions reach the right members, so the values are read
  // back: 3 is the ninth element, and the nested pair gives a name and no colour.
  auto array_form = auth_http::decode_body<std::vector<ApiCalendarEvent>>(
      R"([["e","a","u","s","x","y",false,null,3,["Perso",null]]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->at(0).sequence, 3);
  EXPECT_EQ(array_form->at(0).agenda->name, "Perso");
  EXPECT_FALSE(array_form->at(0).agenda->color.has_value());
}

TEST(CalendarErrors, DisplayTextsOfBothSides) {
  using S = CalendarError::Side;
  // The side changes the wording only for the unauthorized error: the sync text explains the
  // cause, the export text is the bare word.
  EXPECT_EQ(CalendarError::unauthorized(S::Sync).display(), "unauthorized — no auth token or token rejected by API");
  EXPECT_EQ(CalendarError::unauthorized(S::Export).display(), "unauthorized");
  EXPECT_EQ(CalendarError::from_auth(S::Export, auth_http::AuthHttpError::status_on("http://h/x", 503)).display(),
            "http error: status 503 on http://h/x");
  EXPECT_EQ(CalendarError::from_auth(S::Sync, auth_http::AuthHttpError::network("refused")).display(),
            "network error: refused");
  // A body that cannot be decoded shares the "http error" prefix with a bad status, not the
  // network one.
  EXPECT_EQ(CalendarError::from_auth(S::Sync, auth_http::AuthHttpError::decode("bad")).display(), "http error: bad");
  EXPECT_EQ(CalendarError::database(S::Sync, "locked").display(), "database error: locked");
}

using CalendarClient = test::CalendarFixture;

// The base address ends in two slashes, yet the request must arrive under the plain path, or
// requests_to finds nothing.
TEST_F(CalendarClient, FetchSendsTheWindowFormEncodedUnderOneSlash) {
  calendar.set_events(nlohmann::ordered_json::array({event("e1", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z")}));
  auto events =
      calendar_sync::fetch_calendar_events(client(), base() + "//", "2026-02-22T08:15:42Z", "2026-05-30T08:15:42Z");
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 1u);
  // The colour comes from the fixture's event, so the nested agenda object was decoded too.
  EXPECT_EQ(events->at(0).agenda->color, "#3366ff");
  auto sent = requests_to("/calendar-sync/events");
  ASSERT_EQ(sent.size(), 1u);
  // Colons in the times are escaped: 08:15:42Z is sent as 08%3A15%3A42Z, with from before to.
  EXPECT_EQ(sent[0].query, "from=2026-02-22T08%3A15%3A42Z&to=2026-05-30T08%3A15%3A42Z");
  EXPECT_TRUE(sent[0].header("Authorization").value_or("").starts_with("Bearer "));
}

TEST_F(CalendarClient, FailuresBecomeCalendarErrors) {
  // The error text quotes the address without its query, so the window asked for does not appear
  // in it.
  const std::string address = base() + "/calendar-sync/events";
  standin_.server().script({standins::Reply{.status = 500, .body = "{}"}});
  auto failed = calendar_sync::fetch_calendar_events(client(), base(), "a", "b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "http error: status 500 on " + address);

  standin_.server().script({standins::Reply{.status = 200, .body = R"({"events":[]})"}});
  auto undecodable = calendar_sync::fetch_calendar_events(client(), base(), "a", "b");
  ASSERT_FALSE(undecodable);
  // The status was 200 and the JSON well formed, but an object is not the expected array; the
  // failure still has the Http kind.
  EXPECT_EQ(undecodable.error().kind, CalendarError::Kind::Http);

  // The decoder's text quotes the value it refused, here megabytes the
  // service chose: the error keeps a few kilobytes of it and its length.
  standin_.server().script({standins::Reply{.status = 200, .body = "[\"" + std::string(5'000'000, 'x') + "\"]"}});
  // The array holds a string where an event object is expected, so the decoder refuses it and
  // quotes the string.
  auto quoted = calendar_sync::fetch_calendar_events(client(), base(), "a", "b");
  ASSERT_FALSE(quoted);
  const std::string text = quoted.error().display();
  // The bound covers the prefix, the kept part of the quote and the closing length note together,
  // against a value of 5,000,000 characters.
  EXPECT_LE(text.size(), 4200u);
  EXPECT_TRUE(text.starts_with("http error: invalid type: string \"xxx")) << text.substr(0, 60);
  // The closing note shows that the text was shortened on purpose and still states a size in
  // bytes.
  EXPECT_TRUE(text.ends_with(" bytes)")) << text.substr(text.size() - 40);

  // A refused token is renewed once and the request sent again.
  standin_.tokens().expire_access_tokens();
  // Success is enough here: with its access token expired, the fetch can only pass if the client
  // obtained a new one.
  EXPECT_TRUE(calendar_sync::fetch_calendar_events(client(), base(), "a", "b"));

  // Signed out: nothing reaches the service.
  standin_.server().reset();
  // Clearing the store removes the tokens themselves, so unlike the expired case there is nothing
  // left to renew with.
  ASSERT_TRUE(account().client()->tokens().store().clear());
  auto signed_out = calendar_sync::fetch_calendar_events(client(), base(), "a", "b");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind, CalendarError::Kind::Unauthorized);
  // The earlier fetches used this same path, so the check depends on the server reset made before
  // signing out.
  EXPECT_TRUE(requests_to("/calendar-sync/events").empty());
}

}  // namespace
