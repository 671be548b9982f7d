// The calendar export against the calendar stand-in: which sessions go out
// and as what (anonymised slots only), the feed token and address, switching
// on and off with the service's failures, and pushes never outliving a
// switch-off.
#include "services/calendar_export/export.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "database/app_settings.h"
#include "services/calendar_sync/calendar_fixture.h"
#include "util/clock.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using calendar_export::ExportSessionEntry;

// 2026-03-10T09:15:42Z
const util::SystemTime kExportNow{std::chrono::seconds(1773134142)};

class CalendarExport : public test::CalendarFixture {
 protected:
  calendar_export::ExportContext context() { return {db.handle().pool_handle(), account().client(), base() + "/"}; }
  nlohmann::ordered_json feed() { return calendar.feed(); }
  std::optional<std::string> setting(std::string_view key) { return db::read_app_setting(*conn, key).value(); }
  std::vector<std::string> methods_sent() {
    std::vector<std::string> out;
    for (const auto& r : requests_to("/calendar-sync/export/sessions")) out.push_back(r.method);
    return out;
  }
};

TEST_F(CalendarExport, CollectsTheWindowByInstantsAsAnonymisedSlots) {
  util::ScopedClock clock(std::make_shared<util::ManualClock>(kExportNow));
  const auto early = session("2026-03-03T09h00");  // 08:00Z, before the window
  const auto first = session("2026-03-03T10h30");  // 09:30Z
  const auto regular = session("2026-03-10T10h00", 45, "completed");
  const auto seconds = session("2026-03-10T10:00:30", 30, "cancelled");
  const auto no_show = session("2026-03-11T10:00", 60, "no_show");
  const auto blank = session("2026-03-10 10:00");   // not a stored form
  const auto spring = session("2026-03-29T02h30");  // does not exist in Paris
  const auto last = session("2026-06-08T11h00");    // 09:00Z, summer time
  const auto late = session("2026-06-08T11h30");    // 09:30Z, after the window
  (void)early, (void)blank, (void)spring, (void)late;

  auto entries = calendar_export::collect_export_sessions(*conn, kExportNow);
  ASSERT_TRUE(entries);
  std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.dtstart < b.dtstart; });
  auto uid = [](std::int64_t id) { return "tolvarin-session-" + std::to_string(id); };
  EXPECT_EQ(*entries, (std::vector<ExportSessionEntry>{
                          {uid(first), "2026-03-03T09:30:00Z", "2026-03-03T10:15:00Z", "CONFIRMED"},
                          {uid(regular), "2026-03-10T09:00:00Z", "2026-03-10T09:45:00Z", "CONFIRMED"},
                          {uid(seconds), "2026-03-10T09:00:30Z", "2026-03-10T09:30:30Z", "CANCELLED"},
                          {uid(no_show), "2026-03-11T09:00:00Z", "2026-03-11T10:00:00Z", "CANCELLED"},
                          {uid(last), "2026-06-08T09:00:00Z", "2026-06-08T09:45:00Z", "CONFIRMED"},
                      }));
}

TEST_F(CalendarExport, APushSendsOnlySlotsAndStoresTheFeedToken) {
  session("2026-12-20T10h00");
  ASSERT_TRUE(conn->execute("UPDATE session SET motive = 'new_patient', tariff_amount = 60"));
  auto token = calendar_export::push_calendar_export(context());
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(setting(calendar_export::kTokenKey), *token);

  const auto sent = requests_to("/calendar-sync/export/sessions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Nothing of the patient or of the session but its slot leaves.
  for (const char* secret : {"Ana", "Roy", "new_patient", "60", "remote", "patient"}) {
    EXPECT_EQ(sent[0].body.find(secret), std::string::npos) << secret;
  }
  const auto published = feed();
  EXPECT_EQ(published["refused"], 0);
  ASSERT_EQ(published["sessions"].size(), 1u);
  EXPECT_EQ(published["sessions"][0].size(), 4u);

  auto status = calendar_export::calendar_export_status(*conn, base() + "//");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->enabled);  // pushed, but never switched on
}

TEST_F(CalendarExport, SwitchingOffWaitsForTheServiceToConfirm) {
  auto on = calendar_export::enable_calendar_export(context());
  ASSERT_TRUE(on) << on.error().display();
  const std::string url = base() + "/calendar-sync/export/ical/" + feed()["token"].get<std::string>() + ".ics";
  EXPECT_EQ(*on, (calendar_export::CalendarExportStatus{true, url}));
  EXPECT_EQ(calendar_export::calendar_export_status(*conn, base()).value(), *on);

  // The service refuses the deletion: the feed still publishes, so the
  // export stays on and the failure is reported.
  standin_.server().script({standins::Reply{.status = 500, .body = "{}", .path = "/calendar-sync/export/sessions"}});
  auto refused = calendar_export::disable_calendar_export(context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::Internal);
  EXPECT_EQ(refused.error().message(), "http error: status 500 on " + base() + "/calendar-sync/export/sessions");
  EXPECT_EQ(calendar_export::calendar_export_status(*conn, base()).value(), *on);
  EXPECT_TRUE(feed()["published"].get<bool>());

  // Offline: the same.
  auto offline = context();
  offline.api_base = "http://127.0.0.1:9";
  auto unreachable = calendar_export::disable_calendar_export(offline);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("network error: "));

  // The retry goes through: off, token gone, nothing published.
  auto off = calendar_export::disable_calendar_export(context());
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_EQ(*off, calendar_export::CalendarExportStatus{});
  EXPECT_EQ(setting(calendar_export::kEnabledKey), "false");
  EXPECT_EQ(setting(calendar_export::kTokenKey), std::nullopt);
  EXPECT_FALSE(feed()["published"].get<bool>());
  // Switching off again asks the service again, and a 404 counts as done.
  standin_.server().script({standins::Reply{.status = 404, .body = "{}", .path = "/calendar-sync/export/sessions"}});
  EXPECT_TRUE(calendar_export::disable_calendar_export(context()));
}

TEST_F(CalendarExport, SwitchingOnFailsAsTheServiceDoesAndChangesNothing) {
  ASSERT_TRUE(account().client()->tokens().store().clear());
  auto refused = calendar_export::enable_calendar_export(context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unauthorized");
  EXPECT_TRUE(methods_sent().empty());
  EXPECT_EQ(setting(calendar_export::kEnabledKey), std::nullopt);
}

TEST_F(CalendarExport, PushesOnlyWhileOnAndNeverAfterASwitchOff) {
  // Off: no request at all.
  auto skipped = calendar_export::push_if_enabled(context());
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->has_value());
  EXPECT_TRUE(methods_sent().empty());

  ASSERT_TRUE(calendar_export::enable_calendar_export(context()));
  // A slow push is under way when the practitioner switches off: the
  // deletion comes after it, and nothing is published at the end.
  standin_.server().script({standins::Reply{.status = 0, .delay = 400ms, .path = "/calendar-sync/export/sessions"}});
  const std::size_t before = standin_.server().request_count();
  auto pushing = std::async(std::launch::async, [&] { return calendar_export::push_if_enabled(context()); });
  ASSERT_TRUE(standin_.server().wait_for_requests(before + 1, 5s));
  auto off = calendar_export::disable_calendar_export(context());
  ASSERT_TRUE(off) << off.error().display();
  ASSERT_TRUE(pushing.get());
  EXPECT_EQ(methods_sent(), (std::vector<std::string>{"POST", "POST", "DELETE"}));
  EXPECT_FALSE(feed()["published"].get<bool>());

  // A push after the switch-off (the worker's next pass) sends nothing.
  auto after = calendar_export::push_if_enabled(context());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(methods_sent().size(), 3u);
}

}  // namespace
