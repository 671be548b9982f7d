// The statistics commands as the interface calls them: the guard before the
// day arguments, the day and range refusals as delivered, the JSON shapes
// the screens read (nulls included), and which refusals are logged as failed.
#include <date/date.h>
#include <gtest/gtest.h>

#include "commands/statistics.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"
#include "util/clock.h"
#include "util/local_time.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using app::Json;

// Sends the statistics commands through a CommandRunner over a state that stays locked until a
// test calls unlock(). Zone and clock are pinned, so "this week", "previous month" and "year to
// date" have fixed answers, and rows written with sql() go into the same PracticeDb whose handle
// unlock() stores. Refusals are compared as JSON values, and a LogCapture opened inside a test
// shows which of them also leave a "failed" event.
struct StatisticsCommands : ::testing::Test {
  // Zone and clock are declared ahead of the rest because members are built from top to bottom and
  // destroyed in reverse: both are in place for the whole life of the database, the state and the
  // runner.
  util::ScopedLocalZone zone{"Europe/Paris"};
  // Saturday 31 January 2026, 23h30 in Paris (22h30 UTC): the local day is
  // still the 31st.
  util::ScopedClock clock{std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 1 / 31) + 22h + 30min)};
  test::PracticeDb db;
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  // Shares the state pointer instead of owning a second state, so a handle stored after
  // construction is seen by the next command.
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};

  void unlock() { state->database.store(db.handle()); }
  // A failed ASSERT_TRUE returns from this helper only. The calling test is marked as failed but
  // runs on, so later mismatches may just follow from rows that were not written.
  void sql(const std::string& statement, db::Params params = {}) {
    auto conn = db.connection();
    auto r = conn->execute(statement, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

TEST_F(StatisticsCommands, TheGuardComesBeforeTheDays) {
  test::LogCapture logs;
  // The first day is malformed on purpose: if the days were read before the guard, the answer
  // would be a ValidationError instead of Unauthorized.
  const Json bad{{"dateFrom", "01/03/2026"}, {"dateTo", "2026-03-31"}};
  struct Case {
    const char* command;
    Json payload;
  };
  const Case cases[] = {
      {"get_financial_summary", bad},        {"get_revenue_buckets", Json{{"dateFrom", "x"}, {"granularity", "nope"}}},
      {"get_revenue_by_tariff", bad},        {"get_patient_flow", bad},
      {"get_patient_engagement", bad},       {"get_therapy_duration_stats", bad},
      {"get_session_modality_stats", bad},   {"get_session_status_stats", bad},
      {"get_no_show_stats", Json::object()}, {"get_latest_activity_date", Json::object()},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(runner.refusal(k.command, k.payload),
              (Json{{"Unauthorized", "[require_unlocked_database] unauthorized"}}))
        << k.command;
    // One capture serves the whole loop, so the text searched for carries the command name to tell
    // the cases apart.
    EXPECT_FALSE(logs.contains(std::string(k.command) + " failed")) << k.command;
  }
  // The dashboard alone reports the locked database as failed.
  EXPECT_EQ(runner.refusal("get_dashboard_stats"),
            (Json{{"Unauthorized", "[require_unlocked_database] unauthorized"}}));
  EXPECT_TRUE(logs.contains("get_dashboard_stats failed"));
}

TEST_F(StatisticsCommands, DayAndRangeRefusals) {
  // With the database open, the guard lets the commands through and the refusals below come from
  // the argument checks.
  unlock();
  test::LogCapture logs;
  struct Case {
    const char* command;
    Json payload;
    Json refusal;
  };
  const Json vfrom{{"ValidationError", "date_from must be YYYY-MM-DD"}};
  const Json order{{"ValidationError", "[date_from] must be before or equal to date_to"}};
  // The shape alone is not enough: 2026-02-30 is well formed but no such day exists, and
  // 2026-13-01 names no month. The day 2026-3-31 fails for its missing zero, and an empty string
  // is refused instead of being read as "no bound".
  const Case cases[] = {
      {"get_financial_summary", Json{{"dateFrom", "2026-03-01T10:00"}}, vfrom},
      {"get_financial_summary", Json{{"dateFrom", "2026-02-30"}}, vfrom},
      {"get_financial_summary", Json{{"dateFrom", ""}}, vfrom},
      {"get_financial_summary", Json{{"dateTo", "31/03/2026"}},
       Json{{"ValidationError", "date_to must be YYYY-MM-DD"}}},
      {"get_financial_summary", Json{{"dateFrom", "2026-03-02"}, {"dateTo", "2026-03-01"}}, order},
      {"get_financial_summary", Json{{"comparisonTo", "2026-13-01"}},
       Json{{"ValidationError", "comparison_to must be YYYY-MM-DD"}}},
      // A bad day wins over a bad granularity.
      {"get_revenue_buckets", Json{{"dateFrom", "x"}, {"granularity", "Month"}}, vfrom},
      {"get_revenue_buckets", Json{{"granularity", "Month"}}, Json{{"ValidationError", "granularity is invalid"}}},
      {"get_revenue_buckets", Json{{"granularity", "day"}}, Json{{"ValidationError", "granularity is invalid"}}},
      {"get_revenue_by_tariff", Json{{"dateFrom", "2026-03-02"}, {"dateTo", "2026-03-01"}}, order},
      {"get_patient_flow", Json{{"dateFrom", "2026-03-02"}, {"dateTo", "2026-03-01"}}, order},
      {"get_session_modality_stats", Json{{"dateFrom", "2026-03-01"}, {"dateTo", "2026-3-31"}},
       Json{{"ValidationError", "date_to must be YYYY-MM-DD"}}},
  };
  for (const auto& k : cases) {
    // The payload is printed too, since several rows share a command and its name alone would not
    // say which one failed.
    EXPECT_EQ(runner.refusal(k.command, k.payload), k.refusal) << k.command << " " << k.payload.dump();
    EXPECT_FALSE(logs.contains(std::string(k.command) + " failed")) << k.command;
  }
  // Accepted as given, with blanks around the day; an inverted range where no
  // order is checked simply finds nothing.
  EXPECT_EQ(runner.ok("get_financial_summary", Json{{"dateFrom", " 2026-03-01 "}, {"dateTo", "2026-03-01"}}),
            Json::array());
  // Blanks around the granularity are dropped, but case still counts: "Month" was refused above.
  EXPECT_EQ(runner.ok("get_revenue_buckets", Json{{"granularity", " month "}}), Json::array());
  EXPECT_EQ(runner.ok("get_session_status_stats", Json{{"dateFrom", "2026-03-31"}, {"dateTo", "2026-03-01"}}),
            Json::array());
  EXPECT_EQ(
      runner.ok("get_patient_engagement", Json{{"dateFrom", "2026-03-31"}, {"dateTo", "2026-03-01"}})["total_patients"],
      0);
}

TEST_F(StatisticsCommands, ShapesTheScreensRead) {
  unlock();
  // The 2 mutuelle sessions and the portal id feed the patient-page checks at the end of the test.
  sql("INSERT INTO patient (id, legacy_id, first_name, last_name, mutuelle_sessions, portal_patient_id) VALUES "
      "(1, 'p-1', 'Anne', 'MARTIN', 2, 'portal-1')");
  // 23h59 on Saturday 31 January (this week and today), and a completed paid
  // session on the Monday.
  sql("INSERT INTO session (legacy_id, patient_id, date_start, status, payment_status, billing_status, modality, "
      "tariff_amount, tariff_amount_minor, currency) VALUES "
      "('s-1', 1, '2026-01-31T23h59', 'to_do', 'unpaid', 'pending', 'remote', 60, 6000, 'EUR'), "
      "('s-2', 1, '2026-01-26T09h00', 'completed', 'paid', 'paid', 'in_person', 60, 6000, 'EUR')");

  const Json dashboard = runner.ok("get_dashboard_stats");
  // The week of Monday 26 January holds both sessions. The one still to do counts as unpaid here,
  // whereas the financial summary below reports no unpaid session.
  EXPECT_EQ(dashboard, (Json{{"total_patients", 1},
                             {"sessions_this_week", 2},
                             {"unpaid_sessions", 1},
                             {"indexing_ready", false},
                             {"embeddings_ready", false}}));
  // The later session, on the 31st, is still to do and is passed over. The stored "T09h00" comes
  // back as " 09:00:00".
  EXPECT_EQ(runner.ok("get_latest_activity_date"), "2026-01-26 09:00:00");
  // A null day is accepted and sets no bound.
  const Json summary = runner.ok("get_financial_summary", Json{{"dateFrom", nullptr}, {"dateTo", nullptr}});
  ASSERT_EQ(summary.size(), 1u);
  // Comparing the text also pins the order of the members and the written form of amounts, 60.0
  // and not 60. Only the completed session counts, and the comparison members stay present as null
  // when no comparison range is asked for.
  EXPECT_EQ(summary[0].dump(),
            R"({"currency":"EUR","total_revenue":60.0,"session_count":1,"average_revenue_per_session":60.0,)"
            R"("unpaid_session_count":0,"lost_revenue_cancelled":0.0,"lost_revenue_no_show_unpaid":0.0,)"
            R"("comparison_total_revenue":null,"comparison_session_count":null,"comparison_average_revenue":null})");
  const Json no_show = runner.ok("get_no_show_stats");
  // The clock stands in January, so the previous month has to cross into the year before.
  EXPECT_EQ(no_show["current"]["label"], "Janvier 2026");
  EXPECT_EQ(no_show["previous_month"]["label"], "Décembre 2025");
  // The member must be there and hold null; contains() goes first so that an absent member is not
  // read.
  EXPECT_TRUE(no_show.contains("regional_average") && no_show["regional_average"].is_null());
  // The sessions were inserted without a tariff_id, so their revenue comes under a null tariff.
  EXPECT_EQ(runner.ok("get_revenue_by_tariff")[0]["tariff_id"], nullptr);

  // The patient page: the year is the local one (still 2026 at 23h30).
  const Json billing = runner.ok("get_patient_billing_summary", Json{{"patientId", 1}});
  EXPECT_EQ(billing["revenue_ytd"], 60.0);
  // Of the patient's 2 sessions 1 is left: one session is completed, and the one still to do uses
  // none up.
  EXPECT_EQ(billing["mutuelle_remaining"], 1);
  EXPECT_EQ(billing["per_currency"], (Json::array({Json{{"currency", "EUR"},
                                                        {"revenue_total", 60.0},
                                                        {"revenue_ytd", 60.0},
                                                        {"unpaid_amount", 0.0},
                                                        {"unpaid_count", 0}}})));
  EXPECT_EQ(runner.ok("patient_has_portal_space", Json{{"patientId", 1}}), true);
  EXPECT_EQ(runner.ok("patient_has_portal_space", Json{{"patientId", 2}}), false);
  // For an unknown patient the portal question is answered with false, but the billing summary is
  // refused. Only the kind of refusal is compared, leaving its text free to change.
  EXPECT_EQ(runner.refusal("get_patient_billing_summary", Json{{"patientId", 2}}).begin().key(), "Database");
}

}  // namespace
