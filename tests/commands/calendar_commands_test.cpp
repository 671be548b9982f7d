// The calendar commands through the dispatcher: their argument keys, JSON
// shapes and refusals, with the account and calendar stand-ins behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "runtime/app_state.h"
#include "services/auth_http/login.h"
#include "services/calendar_sync/conflicts.h"
#include "standins/account_standin.h"
#include "standins/calendar_standin.h"
#include "support/account_user.h"
#include "support/command_runner.h"
#include "support/practice_db.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/local_time.h"

using namespace tolvarin;
using app::Json;

namespace {

using test::kAccountEmail;
using test::kAccountPassword;

class CalendarCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    standin_.add_user({kAccountEmail, kAccountPassword});
    // The guards are kept in env_ because a local one would end with each turn of the loop, before
    // the state below is built.
    for (const auto& [name, value] : standin_.environment())
      env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    app::AppStateInit init;
    // This address ends with a slash while the account's two endpoints do not. The refusals
    // checked further down show a single slash before the path.
    init.api_base_url = standin_.base_url() + "/";
    init.account =
        std::make_shared<auth_http::Account>(auth_http::ServiceEndpoints{standin_.base_url(), standin_.base_url()},
                                             "0.3.2", std::make_shared<auth_http::AccountFiles>(dir_.path()), nullptr);
    state_ = std::make_shared<app::AppState>(std::move(init));
    runner_ = std::make_unique<test::CommandRunner>(state_, std::make_shared<test::NoEvents>());
  }

  // Returns void because ASSERT_TRUE needs it. A failed sign-in ends this helper but not the test
  // that called it, so later checks may fail as a consequence. The credentials match the user
  // added in SetUp.
  void unlock_and_sign_in() {
    state_->database.store(db_.handle());
    ASSERT_TRUE(auth_http::oauth_password_grant(*state_->account, kAccountEmail, kAccountPassword));
  }

  // The first name doubles as legacy_id, and the last name is the same for everyone. The id must
  // be read on the connection that did the insert, before any other insert on it, since SQLite
  // keeps the last rowid per connection.
  std::int64_t patient(const std::string& first, const std::optional<std::string>& preferred = std::nullopt) {
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO patient (legacy_id, first_name, preferred_first_name, last_name) VALUES (?1, ?1, ?2, 'Roy')",
        {first, preferred}));
    return conn_->last_insert_rowid();
  }
  // date_start is a local time such as 2026-03-01T10h00 and also serves as legacy_id. With the
  // fixture's Paris zone that example is 09:00 UTC, which the expected conflicts and exports rely
  // on.
  std::int64_t session(std::int64_t patient_id, const std::string& date_start, std::int64_t duration_min = 45) {
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, currency) VALUES (?1, ?2, ?1, ?3, 'remote', 'follow_up', 'to_do', 'unpaid', 'EUR')",
        {date_start, patient_id, duration_min}));
    return conn_->last_insert_rowid();
  }
  // The id is also the uid. Start and end are stored exactly as given, so a test can plant texts
  // that are not times at all.
  void event(const std::string& id, const std::string& start, const std::string& end) {
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO external_calendar_events (id, agenda_id, uid, summary, dtstart, dtend, all_day, agenda_name, "
        "synced_at) VALUES (?1, 'a', ?1, 'Dentiste', ?2, ?3, 0, 'Perso', '2026-01-01T00:00:00+00:00')",
        {id, start, end}));
  }
  // The event ids of a list of conflicts, sorted.
  static std::vector<std::string> ids_of(const Json& list, const char* member) {
    // Sorting makes the comparison independent of the order a command returns. Expected lists must
    // therefore be written in sorted order too, and a row returned twice would still show as a
    // repeated id.
    std::vector<std::string> out;
    for (const auto& row : list) out.push_back(row[member].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first, so the zone is set before the other members are built and is released after
  // they are gone. The expected UTC times are worked out for Paris, one hour ahead in winter.
  util::ScopedLocalZone paris_{"Europe/Paris"};
  test::TempDir dir_;
  standins::AccountStandin standin_;
  standins::CalendarStandin calendar_{standin_};
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  test::PracticeDb db_;
  // Initialised from db_, so it has to follow it. The helpers share this one connection for the
  // whole test.
  db::PooledConnection conn_ = db_.connection();
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<test::CommandRunner> runner_;
};

}  // namespace

TEST_F(CalendarCommands, LockedDatabaseAndMissingWorker) {
  // The missing worker is reported before any lock refusal: this command answers Internal where
  // the ones below answer Unauthorized.
  EXPECT_EQ(runner_->refusal("trigger_calendar_sync"),
            Json({{"Internal", "calendar sync worker not running — database may be locked"}}));
  for (const char* command :
       {"get_calendar_sync_status", "get_calendar_export_status", "trigger_calendar_export_now"}) {
    EXPECT_EQ(runner_->refusal(command), Json({{"Unauthorized", "[require_unlocked_database] unauthorized"}}))
        << command;
  }
  // Neither bound is an instant, yet the answer is about the lock, so the lock is checked before
  // the bounds are read.
  EXPECT_EQ(runner_->refusal("list_external_calendar_events", {{"from", "a"}, {"to", "b"}}),
            Json({{"Unauthorized", "[require_unlocked_database] unauthorized"}}));
}

TEST_F(CalendarCommands, StatusEventsConflictsAndSlots) {
  unlock_and_sign_in();
  // No worker thread runs here. The test keeps the receiving end, so it can see what the command
  // put in the channel.
  auto [tx, rx] = util::make_channel<calendar_sync::CalendarSyncMessage>(calendar_sync::kTriggerCapacity);
  state_->calendar_sync_worker.store({tx, std::make_shared<std::atomic<bool>>(true)});
  EXPECT_EQ(runner_->ok("get_calendar_sync_status"),
            Json::parse(R"({"last_synced_at":null,"event_count":0,"worker_running":true})"));
  EXPECT_EQ(runner_->ok("trigger_calendar_sync"), Json(nullptr));
  // try_recv does not wait, so the message has to be in the channel by the time the command has
  // answered.
  EXPECT_EQ(rx.try_recv(), calendar_sync::CalendarSyncMessage::RunNow);

  const auto ana = patient("Ana", "Anouk");
  const auto gone = patient("Zoé");
  const auto s1 = session(ana, "2026-03-01T10h00");
  // This session belongs to the patient about to be marked deleted. Its conflict is stored like
  // the other one, so its absence from the lists comes from the patient's deletion.
  session(gone, "2026-03-01T10h15");
  ASSERT_TRUE(conn_->execute("UPDATE patient SET deleted_at = '2026-01-01' WHERE id = ?1", {gone}));
  // Written out instead of using event() because the uid here differs from the id, which lets the
  // listing show that the two are not mixed up.
  ASSERT_TRUE(conn_->execute(
      "INSERT INTO external_calendar_events (id, agenda_id, uid, summary, dtstart, dtend, all_day, agenda_name, "
      "synced_at) VALUES ('e1', 'a', 'u', 'Dentiste', '2026-03-01T09:30:00Z', '2026-03-01T10:30:00Z', 0, 'Perso', "
      "'2026-03-01T00:00:00+00:00')"));
  // The SELECT yields one conflict per session, so two rows are stored against e1: one for Ana's
  // session and one for the deleted patient's.
  ASSERT_TRUE(
      conn_->execute("INSERT INTO calendar_conflicts (session_id, external_event_id, created_at, updated_at) "
                     "SELECT id, 'e1', 'x', 'x' FROM session"));

  // These bounds are 1 March in Paris, from midnight to the last millisecond, written in UTC.
  const Json listed = runner_->ok("list_external_calendar_events",
                                  {{"from", "2026-02-28T23:00:00.000Z"}, {"to", "2026-03-01T22:59:59.999Z"}});
  ASSERT_EQ(listed.size(), 1u);
  // status and agenda_color were not given in the insert, yet both come back: CONFIRMED and null.
  // all_day is stored as 0 and returned as a JSON boolean.
  EXPECT_EQ(listed[0], Json::parse(R"({"id":"e1","agenda_id":"a","uid":"u","summary":"Dentiste",
    "dtstart":"2026-03-01T09:30:00Z","dtend":"2026-03-01T10:30:00Z","all_day":false,"status":"CONFIRMED",
    "agenda_name":"Perso","agenda_color":null})"));

  // The deleted patient's conflict is in neither list.
  const Json active = runner_->ok("list_calendar_conflicts", {{"ignored", false}});
  ASSERT_EQ(active.size(), 1u);
  // The display name uses the preferred first name, Anouk, in place of Ana.
  EXPECT_EQ(active[0], Json({{"session_id", s1},
                             {"session_date_start", "2026-03-01T10h00"},
                             {"session_duration_min", 45},
                             {"patient_display_name", "Anouk Roy"},
                             {"external_event_id", "e1"},
                             {"external_event_summary", "Dentiste"},
                             {"external_event_dtstart", "2026-03-01T09:30:00Z"},
                             {"external_event_dtend", "2026-03-01T10:30:00Z"},
                             {"external_event_agenda_name", "Perso"},
                             {"ignored", false}}));
  EXPECT_EQ(runner_->ok("ignore_calendar_conflict", {{"sessionId", s1}, {"externalEventId", "e1"}, {"ignored", true}}),
            Json(nullptr));
  // Ignoring moves the conflict from one list to the other; it is not removed.
  EXPECT_TRUE(runner_->ok("list_calendar_conflicts", {{"ignored", false}}).empty());
  EXPECT_EQ(runner_->ok("list_calendar_conflicts", {{"ignored", true}}).size(), 1u);

  // 11h00 in Paris is 10:00 UTC, so the slot runs from 10:00 to 10:30 and meets the event of 09:30
  // to 10:30. The event is still reported although its conflict with the stored session was just
  // ignored.
  EXPECT_EQ(runner_->ok("check_calendar_conflicts_for_slot", {{"dateStart", "2026-03-01T11h00"}, {"durationMin", 30}}),
            Json::parse(R"([{"id":"e1","summary":"Dentiste","dtstart":"2026-03-01T09:30:00Z",
              "dtend":"2026-03-01T10:30:00Z","agenda_name":"Perso"}])"));
  EXPECT_EQ(runner_->ok("check_calendar_conflicts_for_slot", {{"dateStart", ""}, {"durationMin", 30}}), Json::array());
  // The duration is sent as 45.0, a JSON float, where the accepted calls send integers. The
  // refusal is a bare string, not an object keyed by an error kind.
  EXPECT_TRUE(
      runner_->refusal("check_calendar_conflicts_for_slot", {{"dateStart", "x"}, {"durationMin", 45.0}}).is_string());
}

// The agenda sends instants; a bound that is none is refused by name, even
// with stored times that a text comparison would let through.
TEST_F(CalendarCommands, RangeBoundsThatAreNotInstantsAreRefusedByName) {
  unlock_and_sign_in();
  // Same instant as 2026-03-01T09:00:00Z, in the form without separators. The last listing must
  // still find it.
  event("compact", "20260301T090000Z", "20260301T100000Z");
  event("unreadable", "soon", "later");
  const std::string from = "[from] must be an RFC 3339 date-time such as 2026-03-01T00:00:00.000Z";
  const std::string to = "[to] must be an RFC 3339 date-time such as 2026-03-01T00:00:00.000Z";
  // When both bounds are bad, as in x and y, the refusal names from. A date without a time and a
  // date-time without an offset are refused as well.
  const struct {
    const char* from;
    const char* to;
    std::string refusal;
  } cases[] = {
      {"x", "y", from},
      {"", "", from},
      {"2026-02-28T23:00:00.000Z", "", to},
      {"2026-03-01", "2026-03-02T00:00:00.000Z", from},
      {"2026-02-28T23:00:00.000Z", "2026-03-01T22:59:59.999", to},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner_->refusal("list_external_calendar_events", {{"from", c.from}, {"to", c.to}}),
              Json({{"ValidationError", c.refusal}}))
        << c.from << " / " << c.to;
  }
  const Json listed = runner_->ok("list_external_calendar_events",
                                  {{"from", "2026-02-28T23:00:00.000Z"}, {"to", "2026-03-01T22:59:59.999Z"}});
  // As text, 20260301T09 sorts after 2026-03-01T22 because a zero comes after a hyphen, so a text
  // comparison would drop this event. Finding it shows that times are compared as instants. The
  // event whose times cannot be read is left out without an error.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "compact");
}

TEST_F(CalendarCommands, ExportSwitchAndPush) {
  unlock_and_sign_in();
  EXPECT_EQ(runner_->ok("get_calendar_export_status"), Json::parse(R"({"enabled":false,"ical_url":null})"));
  // Off: the push button pushes nothing.
  EXPECT_EQ(runner_->ok("trigger_calendar_export_now"), Json(nullptr));
  // The command answers null whether it pushed or not, so the feed's own count is what tells the
  // two apart.
  EXPECT_EQ(calendar_.feed()["pushes"], 0);

  const Json on = runner_->ok("set_calendar_export_enabled", {{"enabled", true}});
  EXPECT_EQ(on, Json({{"enabled", true},
                      {"ical_url", standin_.base_url() + "/calendar-sync/export/ical/" +
                                       calendar_.feed()["token"].get<std::string>() + ".ics"}}));
  EXPECT_EQ(runner_->ok("get_calendar_export_status"), on);
  EXPECT_EQ(runner_->ok("trigger_calendar_export_now"), Json(nullptr));
  // Two pushes since the count of 0: one from switching the export on, one from the button.
  EXPECT_EQ(calendar_.feed()["pushes"], 2);

  standin_.server().script({standins::Reply{.status = 503, .body = "{}", .path = "/calendar-sync/export/sessions"}});
  EXPECT_EQ(
      runner_->refusal("set_calendar_export_enabled", {{"enabled", false}}),
      Json({{"Internal", "http error: status 503 on " + standin_.base_url() + "/calendar-sync/export/sessions"}}));
  // The failed call changed nothing locally: the export stays on with the same address until the
  // service has accepted the change.
  EXPECT_EQ(runner_->ok("get_calendar_export_status"), on);
  EXPECT_EQ(runner_->ok("set_calendar_export_enabled", {{"enabled", false}}),
            Json::parse(R"({"enabled":false,"ical_url":null})"));
  EXPECT_FALSE(calendar_.feed()["published"].get<bool>());
}

// A duration is stored as an import read it, so it may be any 64-bit value:
// the conflicts follow "A < S + 60 x duration and S < B" for every one of them
// (with no overflow on the way), and the export sends the end the form can
// write or fails whole, sending nothing.
TEST_F(CalendarCommands, EveryStoredDurationFollowsTheOverlapRuleAndTheExportsEnd) {
  // Fixes the present just under four days before the session, so the outcome does not depend on
  // the day the test is run.
  util::ScopedClock clock(
      std::make_shared<util::ManualClock>(util::SystemTime(std::chrono::seconds(1772020800))));  // 2026-02-25T12:00:00Z
  unlock_and_sign_in();
  const auto ana = patient("Ana");
  // The session starts at 2026-03-01T09:00:00Z (10h00 in Paris).
  event("across", "2026-03-01T08:30:00Z", "2026-03-01T09:30:00Z");
  event("later", "2027-01-01T00:00:00Z", "2027-01-01T01:00:00Z");
  // Ends years before the session starts, so S < B fails whatever the duration. That is why it
  // appears in no expected list.
  event("earlier", "2020-01-01T00:00:00Z", "2020-01-01T01:00:00Z");
  const std::vector<std::string> all{"across", "earlier", "later"};
  // Switched on while no session exists; each round below then pushes the one session it has
  // created.
  ASSERT_EQ(runner_->ok("set_calendar_export_enabled", {{"enabled", true}})["enabled"], true);

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  using V = std::vector<std::string>;
  // With 45 minutes the end is 09:45, and 08:30 < 09:45 with 09:00 < 09:30 gives a conflict with
  // across. With 0 it still conflicts, as 08:30 < 09:00. With -45 the end is 08:15, before the
  // event starts, so there is none. In the overflow case, 60 times the minutes is
  // 9223372036854775800, 7 below the 64-bit maximum, so adding the start no longer fits.
  const struct {
    std::int64_t minutes;
    V conflicts;
    std::optional<std::string> dtend;  // none: the export fails
  } cases[] = {
      {45, {"across"}, "2026-03-01T09:45:00Z"},
      {0, {"across"}, "2026-03-01T09:00:00Z"},
      {-45, {}, "2026-03-01T08:15:00Z"},
      {1'000'000'000, {"across", "later"}, "3927-06-28T19:40:00Z"},
      {-1'000'000'000, {}, "0124-11-02T22:20:00Z"},
      {4'193'832'419, {"across", "later"}, "9999-12-31T23:59:00Z"},
      {4'193'832'420, {"across", "later"}, std::nullopt},            // 10000-01-01T00:00:00Z
      {153'722'867'280'912'930, {"across", "later"}, std::nullopt},  // 60 x it fits, S + 60 x it does not
      {kMax, {"across", "later"}, std::nullopt},
      {kMin, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    // The conflicts, which hold session ids, go before the sessions. Each round must begin with
    // neither, since the export is expected to send exactly one session.
    ASSERT_TRUE(conn_->execute("DELETE FROM calendar_conflicts"));
    ASSERT_TRUE(conn_->execute("DELETE FROM session"));
    const auto id = session(ana, "2026-03-01T10h00", c.minutes);

    // This check works from the start and duration passed in, and must agree with the stored
    // conflicts computed below for the same values.
    EXPECT_EQ(ids_of(runner_->ok("check_calendar_conflicts_for_slot",
                                 {{"dateStart", "2026-03-01T10h00"}, {"durationMin", c.minutes}}),
                     "id"),
              c.conflicts);
    // The rows stored after a synchronisation, and after the session's save.
    ASSERT_TRUE(calendar_sync::recompute_calendar_conflicts(*conn_, all));
    const Json listed = runner_->ok("list_calendar_conflicts", {{"ignored", false}});
    EXPECT_EQ(ids_of(listed, "external_event_id"), c.conflicts);
    // The stored duration comes back unchanged even at the 64-bit limits. With no conflicts the
    // loop checks nothing, and the line above has already settled the count.
    for (const auto& row : listed) EXPECT_EQ(row["session_duration_min"], c.minutes);
    // Runs over the rows that the full computation just left. The same ids are expected once each,
    // so the rows must not pile up.
    ASSERT_TRUE(calendar_sync::recompute_session_conflicts(*conn_, id, "2026-03-01T10h00", c.minutes, "to_do"));
    EXPECT_EQ(ids_of(runner_->ok("list_calendar_conflicts", {{"ignored", false}}), "external_event_id"), c.conflicts);

    const auto pushes = calendar_.feed()["pushes"].get<int>();
    if (c.dtend) {
      EXPECT_EQ(runner_->ok("trigger_calendar_export_now"), Json(nullptr));
      const Json sent = calendar_.feed()["sessions"];
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["dtstart"], "2026-03-01T09:00:00Z");
      // An end before the start, such as 08:15 for -45 minutes, is sent as it is.
      EXPECT_EQ(sent[0]["dtend"], *c.dtend);
    } else {
      EXPECT_EQ(
          runner_->refusal("trigger_calendar_export_now"),
          Json({{"Internal", "database error: the end of session " + std::to_string(id) + " cannot be represented"}}));
      // The count is the one read before the call: an end that cannot be written stops the export
      // before anything reaches the feed.
      EXPECT_EQ(calendar_.feed()["pushes"], pushes);
    }
  }
  EXPECT_EQ(calendar_.feed()["refused"], 0);

  // A renewal refused by the refresh address reads as that address's status.
  standin_.server().script({standins::Reply{.status = 401, .path = "/calendar-sync/export/sessions"},
                            standins::Reply{.status = 503, .path = "/oauth/desktop/refresh"}});
  // The last round left the lowest 64-bit duration, whose end cannot be represented. Without this
  // reset the export would fail on that before making the requests scripted above.
  ASSERT_TRUE(conn_->execute("UPDATE session SET duration_min = 45"));
  // The 401 on the sessions address leads to a renewal, and the renewal's own 503 is what the
  // refusal reports.
  EXPECT_EQ(runner_->refusal("trigger_calendar_export_now"),
            Json({{"Internal", "http error: status 503 on " + standin_.base_url() + "/oauth/desktop/refresh"}}));
}
