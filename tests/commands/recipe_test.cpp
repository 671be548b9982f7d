// The course every data command shares: the guard, the closure on a pooled
// connection, writes committed only when they succeed, and log lines that
// carry identifiers but never argument values.
#include "commands/recipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/app_state.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"
#include "support/temp_dir.h"

namespace tolvarin {
namespace {

// Names only the first setting and leaves the others at their defaults. With these, a command
// refused by the guard logs a "failed" event, which the quiet course in the last test does not.
constexpr commands::Course kCourse{"recipe_test"};

class RecipeTest : public ::testing::Test {
 protected:
  // Every test starts locked: the state is built without a database stored in it. The members are
  // all constructed before this body runs, so dir is ready to give a path; on destruction the
  // state goes before the practice database and the folder.
  RecipeTest() {
    app::AppStateInit init;
    init.db_path = dir.path() / "practice.db3";
    init.telemetry_consent = std::make_shared<std::atomic<bool>>(false);
    state = std::make_shared<app::AppState>(std::move(init));
  }

  // Stores the practice database's handle in the state, which is what the guard looks for. Without
  // this call a command is refused before its closure runs.
  void unlock() { state->database.store(practice.handle()); }

  // The command name given here becomes the start of the logged messages, so the tests search for
  // "rename_things started" and the like.
  app::CommandContext context() {
    return app::CommandContext{"rename_things", *state, handle, args, state, handle_share};
  }

  // Reads on a connection taken straight from the practice database and not through a command, so
  // the count does not depend on the course under test.
  std::int64_t count(const std::string& label) {
    auto conn = practice.connection();
    return conn->query_value<std::int64_t>("SELECT COUNT(*) FROM payment_method_probe WHERE label = ?1", {label})
        .value();
  }

  test::TempDir dir;
  test::PracticeDb practice;
  std::shared_ptr<app::AppState> state;
  test::NoEvents handle;
  std::shared_ptr<app::AppHandle> handle_share = std::make_shared<test::NoEvents>();
  json::Args args{"rename_things", app::Json::object()};
};

TEST_F(RecipeTest, RefusesWhileLockedWithoutRunningTheClosure) {
  test::LogCapture logs;
  bool ran = false;
  auto c = context();
  auto r = commands::read_command(c, kCourse, {}, [&](db::Connection&) {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json().dump(), R"({"Unauthorized":"[require_unlocked_database] unauthorized"})");
  EXPECT_FALSE(ran);
  // The start is logged before the guard answers, so even a refused command leaves a pair of
  // events.
  EXPECT_TRUE(logs.contains("rename_things started"));
  EXPECT_TRUE(logs.contains("rename_things failed"));
}

TEST_F(RecipeTest, AWriteThatFailsLeavesNothingBehind) {
  unlock();
  {
    // The block ends the use of this connection before the command asks for its own.
    auto conn = practice.connection();
    ASSERT_TRUE(conn->exec("CREATE TABLE payment_method_probe (label TEXT)"));
  }
  auto c = context();
  // The return type is spelled out because both returns are std::unexpected, from which
  // CommandResult<void> could not be deduced.
  auto failed = commands::write_command(c, kCourse, {}, [](db::Connection& conn) -> CommandResult<void> {
    if (auto w = conn.execute("INSERT INTO payment_method_probe VALUES ('half')"); !w) {
      return std::unexpected(db::command_error(w.error()));
    }
    // The insert has already succeeded here, so only the closure's error can make write_command
    // undo it; the count of 0 for 'half' checks exactly that.
    return std::unexpected(CommandError::validation("label", "refused after the first write"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("half"), 0);

  // A closure may also return a plain value. Here it is the number of rows the insert changed,
  // which comes back through the result as 1.
  auto written = commands::write_command(c, kCourse, {}, [](db::Connection& conn) {
    return conn.execute("INSERT INTO payment_method_probe VALUES ('whole')").value();
  });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1);
  EXPECT_EQ(count("whole"), 1);
}

TEST_F(RecipeTest, LogsIdentifiersAndTheRequestIdButNoArgumentValue) {
  unlock();
  test::LogCapture logs;
  auto c = context();
  // The closure uses this text but only its size leaves it, so the text could reach the log only
  // if the course recorded more than it was given.
  const std::string secret = "Mme Lefèvre, séance difficile";
  auto r = commands::read_command(c, kCourse, {{"patient_id", std::int64_t{42}}},
                                  [&](db::Connection&) { return secret.size(); });
  ASSERT_TRUE(r);
  const auto started = logs.with_message("rename_things started");
  const auto succeeded = logs.with_message("rename_things succeeded");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(started[0].field("patient_id"), "42");
  EXPECT_FALSE(started[0].field("request_id").empty());
  // Both events of one call carry the same request id, which lets a reader of the log pair a start
  // with its outcome.
  EXPECT_EQ(started[0].field("request_id"), succeeded[0].field("request_id"));
  EXPECT_EQ(logs.all_text().find("Lefèvre"), std::string::npos);
}

// A family that logs failures only once the work has begun (the tariff
// writes, the settings) answers the guard's refusal without a "failed"
// event, and still logs what goes wrong in its closure. Identifiers go on
// every event, the values a command announces on "started" only.
TEST_F(RecipeTest, AQuietCourseLogsOnlyTheFailuresOfItsWork) {
  constexpr commands::Course kQuiet{"recipe_test", log::Level::Info, true, true};
  test::LogCapture logs;
  {
    auto c = context();
    // The call is built by hand because it takes two lists: the identifiers for every event, then
    // the values announced at the start. finish receives what write returned and hands back the
    // result the test checks.
    commands::Call call(c, kQuiet, {{"tariff_id", std::int64_t{7}}}, {{"label", "Séance"}});
    auto r = call.finish(call.write([](db::Connection&) { return 1; }));
    ASSERT_FALSE(r);
  }
  EXPECT_TRUE(logs.contains("rename_things started"));
  EXPECT_FALSE(logs.contains("rename_things failed"));

  unlock();
  {
    auto c = context();
    commands::Call call(c, kQuiet, {{"tariff_id", std::int64_t{7}}}, {{"label", "Séance"}});
    auto r = call.finish(call.write([](db::Connection& conn) -> CommandResult<void> {
      if (auto w = conn.execute("INSERT INTO no_such_table VALUES (1)"); !w) {
        return std::unexpected(db::command_error(w.error()));
      }
      return {};
    }));
    ASSERT_FALSE(r);
  }
  const auto failed = logs.with_message("rename_things failed");
  // The capture spans both halves of the test, so a single "failed" event also proves that the
  // locked call added none.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("tariff_id"), "7");
  EXPECT_FALSE(failed[0].has_field("label")) << "announced values stay on the started event";
  // Index 1 is the second call, since the locked call logged its own start at index 0.
  EXPECT_EQ(logs.with_message("rename_things started").at(1).field("label"), "Séance");
}

}  // namespace
}  // namespace tolvarin
