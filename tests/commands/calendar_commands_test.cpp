// The calendar commands through the dispatcher: their argument keys, JSON
// shapes and refusals, with the account and calendar stand-ins behind them.
#include <gtest/gtest.h>

#include "runtime/app_state.h"
#include "services/auth_http/login.h"
#include "standins/account_standin.h"
#include "standins/calendar_standin.h"
#include "support/command_runner.h"
#include "support/practice_db.h"
#include "support/temp_dir.h"
#include "util/local_time.h"

using namespace tolvarin;
using app::Json;

namespace {

constexpr const char* kEmail = "claire.martin@example.org";
constexpr const char* kPassword = "Correct-Horse-Battery-42";

class CalendarCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    standin_.add_user({kEmail, kPassword});
    for (const auto& [name, value] : standin_.environment())
      env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    app::AppStateInit init;
    init.api_base_url = standin_.base_url() + "/";
    init.account =
        std::make_shared<auth_http::Account>(auth_http::ServiceEndpoints{standin_.base_url(), standin_.base_url()},
                                             "0.3.2", std::make_shared<auth_http::AccountFiles>(dir_.path()), nullptr);
    state_ = std::make_shared<app::AppState>(std::move(init));
    runner_ = std::make_unique<test::CommandRunner>(state_, std::make_shared<test::NoEvents>());
  }

  void unlock_and_sign_in() {
    state_->database.store(db_.handle());
    ASSERT_TRUE(auth_http::oauth_password_grant(*state_->account, kEmail, kPassword));
  }

  std::int64_t patient(const std::string& first, const std::optional<std::string>& preferred = std::nullopt) {
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO patient (legacy_id, first_name, preferred_first_name, last_name) VALUES (?1, ?1, ?2, 'Roy')",
        {first, preferred}));
    return conn_->last_insert_rowid();
  }
  std::int64_t session(std::int64_t patient_id, const std::string& date_start) {
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, currency) VALUES (?1, ?2, ?1, 45, 'remote', 'follow_up', 'to_do', 'unpaid', 'EUR')",
        {date_start, patient_id}));
    return conn_->last_insert_rowid();
  }

  util::ScopedLocalZone paris_{"Europe/Paris"};
  test::TempDir dir_;
  standins::AccountStandin standin_;
  standins::CalendarStandin calendar_{standin_};
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  test::PracticeDb db_;
  db::PooledConnection conn_ = db_.connection();
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<test::CommandRunner> runner_;
};

}  // namespace

TEST_F(CalendarCommands, LockedDatabaseAndMissingWorker) {
  EXPECT_EQ(runner_->refusal("trigger_calendar_sync"),
            Json({{"Internal", "calendar sync worker not running — database may be locked"}}));
  for (const char* command :
       {"get_calendar_sync_status", "get_calendar_export_status", "trigger_calendar_export_now"}) {
    EXPECT_EQ(runner_->refusal(command), Json({{"Unauthorized", "[require_unlocked_database] unauthorized"}}))
        << command;
  }
  EXPECT_EQ(runner_->refusal("list_external_calendar_events", {{"from", "a"}, {"to", "b"}}),
            Json({{"Unauthorized", "[require_unlocked_database] unauthorized"}}));
}

TEST_F(CalendarCommands, StatusEventsConflictsAndSlots) {
  unlock_and_sign_in();
  auto [tx, rx] = util::make_channel<calendar_sync::CalendarSyncMessage>(calendar_sync::kTriggerCapacity);
  state_->calendar_sync_worker.store({tx, std::make_shared<std::atomic<bool>>(true)});
  EXPECT_EQ(runner_->ok("get_calendar_sync_status"),
            Json::parse(R"({"last_synced_at":null,"event_count":0,"worker_running":true})"));
  EXPECT_EQ(runner_->ok("trigger_calendar_sync"), Json(nullptr));
  EXPECT_EQ(rx.try_recv(), calendar_sync::CalendarSyncMessage::RunNow);

  const auto ana = patient("Ana", "Anouk");
  const auto gone = patient("Zoé");
  const auto s1 = session(ana, "2026-03-01T10h00");
  session(gone, "2026-03-01T10h15");
  ASSERT_TRUE(conn_->execute("UPDATE patient SET deleted_at = '2026-01-01' WHERE id = ?1", {gone}));
  ASSERT_TRUE(conn_->execute(
      "INSERT INTO external_calendar_events (id, agenda_id, uid, summary, dtstart, dtend, all_day, agenda_name, "
      "synced_at) VALUES ('e1', 'a', 'u', 'Dentiste', '2026-03-01T09:30:00Z', '2026-03-01T10:30:00Z', 0, 'Perso', "
      "'2026-03-01T00:00:00+00:00')"));
  ASSERT_TRUE(
      conn_->execute("INSERT INTO calendar_conflicts (session_id, external_event_id, created_at, updated_at) "
                     "SELECT id, 'e1', 'x', 'x' FROM session"));

  const Json listed = runner_->ok("list_external_calendar_events",
                                  {{"from", "2026-02-28T23:00:00.000Z"}, {"to", "2026-03-01T22:59:59.999Z"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], Json::parse(R"({"id":"e1","agenda_id":"a","uid":"u","summary":"Dentiste",
    "dtstart":"2026-03-01T09:30:00Z","dtend":"2026-03-01T10:30:00Z","all_day":false,"status":"CONFIRMED",
    "agenda_name":"Perso","agenda_color":null})"));

  // The deleted patient's conflict is in neither list.
  const Json active = runner_->ok("list_calendar_conflicts", {{"ignored", false}});
  ASSERT_EQ(active.size(), 1u);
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
  EXPECT_TRUE(runner_->ok("list_calendar_conflicts", {{"ignored", false}}).empty());
  EXPECT_EQ(runner_->ok("list_calendar_conflicts", {{"ignored", true}}).size(), 1u);

  EXPECT_EQ(runner_->ok("check_calendar_conflicts_for_slot", {{"dateStart", "2026-03-01T11h00"}, {"durationMin", 30}}),
            Json::parse(R"([{"id":"e1","summary":"Dentiste","dtstart":"2026-03-01T09:30:00Z",
              "dtend":"2026-03-01T10:30:00Z","agenda_name":"Perso"}])"));
  EXPECT_EQ(runner_->ok("check_calendar_conflicts_for_slot", {{"dateStart", ""}, {"durationMin", 30}}), Json::array());
  EXPECT_TRUE(
      runner_->refusal("check_calendar_conflicts_for_slot", {{"dateStart", "x"}, {"durationMin", 45.0}}).is_string());
}

TEST_F(CalendarCommands, ExportSwitchAndPush) {
  unlock_and_sign_in();
  EXPECT_EQ(runner_->ok("get_calendar_export_status"), Json::parse(R"({"enabled":false,"ical_url":null})"));
  // Off: the push button pushes nothing.
  EXPECT_EQ(runner_->ok("trigger_calendar_export_now"), Json(nullptr));
  EXPECT_EQ(calendar_.feed()["pushes"], 0);

  const Json on = runner_->ok("set_calendar_export_enabled", {{"enabled", true}});
  EXPECT_EQ(on, Json({{"enabled", true},
                      {"ical_url", standin_.base_url() + "/calendar-sync/export/ical/" +
                                       calendar_.feed()["token"].get<std::string>() + ".ics"}}));
  EXPECT_EQ(runner_->ok("get_calendar_export_status"), on);
  EXPECT_EQ(runner_->ok("trigger_calendar_export_now"), Json(nullptr));
  EXPECT_EQ(calendar_.feed()["pushes"], 2);

  standin_.server().script({standins::Reply{.status = 503, .body = "{}", .path = "/calendar-sync/export/sessions"}});
  EXPECT_EQ(
      runner_->refusal("set_calendar_export_enabled", {{"enabled", false}}),
      Json({{"Internal", "http error: status 503 on " + standin_.base_url() + "/calendar-sync/export/sessions"}}));
  EXPECT_EQ(runner_->ok("get_calendar_export_status"), on);
  EXPECT_EQ(runner_->ok("set_calendar_export_enabled", {{"enabled", false}}),
            Json::parse(R"({"enabled":false,"ical_url":null})"));
  EXPECT_FALSE(calendar_.feed()["published"].get<bool>());
}
