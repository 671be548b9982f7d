/*
 * Checks the two ways a CommandError comes about. The named constructors put the operation or
 * field in brackets, or word a missing resource, and log one event as they run; the conversions
 * from other errors keep plain text and log nothing. Each error is then read back as JSON with its
 * kind as the only key, as display text, and through the captured log.
 */
#include "util/command_error.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "util/blocking_pool.h"

using tolvarin::CommandError;
using tolvarin::log::Level;
using tolvarin::test::LogCapture;

TEST(CommandError, ConstructorsComposeMessageAndLogOneEvent) {
  struct Case {
    CommandError error;
    const char* json;
    const char* display;
    const char* event;
    Level level;
  };
  // Capturing has to start before the cases are built, since the events are logged while the
  // errors are being constructed.
  LogCapture logs;
  std::vector<Case> cases;
  cases.push_back({CommandError::database("get_patient", "disk I/O error"), R"({"Database":"[get_patient] disk I/O error"})",
                   "Database error: [get_patient] disk I/O error", "database operation error", Level::Error});
  cases.push_back({CommandError::not_found("Session", 7), R"({"NotFound":"Session not found: 7"})",
                   "Not found: Session not found: 7", "resource not found", Level::Warn});
  cases.push_back({CommandError::validation("date_start", "date_start is required"),
                   R"({"ValidationError":"[date_start] date_start is required"})",
                   "Validation error: [date_start] date_start is required", "validation error", Level::Warn});
  cases.push_back({CommandError::unauthorized("require_unlocked_database"),
                   R"({"Unauthorized":"[require_unlocked_database] unauthorized"})",
                   "Unauthorized: [require_unlocked_database] unauthorized", "unauthorized access attempt",
                   Level::Warn});
  // An empty operation name still leaves its brackets, so the message reads "[] boom".
  cases.push_back({CommandError::internal("", "boom"), R"({"Internal":"[] boom"})", "Internal error: [] boom",
                   "internal error", Level::Error});
  cases.push_back({CommandError::io("read_font", "No such file"), R"({"Io":"[read_font] No such file"})",
                   "IO error: [read_font] No such file", "io error", Level::Error});
  auto events = logs.events();
  // Fatal on purpose: the loop and the field checks below index events by position. One event per
  // error, in order of construction, is also what pairs events[i] with cases[i].
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.to_json().dump(), cases[i].json);
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
    EXPECT_EQ(events[i].message, cases[i].event);
    EXPECT_EQ(events[i].level, cases[i].level);
    EXPECT_EQ(events[i].target, "tolvarin_desktop::commands::error");
  }
  // The structured fields carry the bare arguments, without the brackets of the message, so a log
  // can be searched by operation or field name. Numbers such as the id 7 are compared as text.
  EXPECT_EQ(events[0].field("operation"), "get_patient");
  EXPECT_EQ(events[0].field("error"), "disk I/O error");
  EXPECT_EQ(events[1].field("resource"), "Session");
  EXPECT_EQ(events[1].field("id"), "7");
  EXPECT_EQ(events[2].field("field"), "date_start");
  EXPECT_EQ(events[2].field("reason"), "date_start is required");
  EXPECT_EQ(events[4].field("detail"), "boom");
  // For an io error the second argument is logged under "path", whatever text it holds.
  EXPECT_EQ(events[5].field("path"), "No such file");
}

TEST(CommandError, ConversionsCarryNoBracketsAndLogNothing) {
  LogCapture logs;
  // The flag, not the text, picks the kind: true gives NotFound with a fixed sentence and drops
  // the SQL message, while false gives Database and keeps the message as it is.
  EXPECT_EQ(CommandError::from_sql_error("Query returned no rows", true).to_json().dump(),
            R"({"NotFound":"Resource not found"})");
  EXPECT_EQ(CommandError::from_sql_error("no such table: x", false).to_json().dump(),
            R"({"Database":"no such table: x"})");
  EXPECT_EQ(CommandError::from_db_error_text("database schema is from a newer version of the application").message(),
            "database schema is from a newer version of the application");
  EXPECT_EQ(CommandError::from_io_error(std::make_error_code(std::errc::permission_denied)).kind(),
            CommandError::Kind::Io);
  // A negative id is printed with its sign. This call is also the one event counted below.
  EXPECT_EQ(CommandError::not_found("Patient", -3).message(), "Patient not found: -3");
  EXPECT_EQ(logs.events().size(), 1u);  // only the not_found constructor logged
}

TEST(CommandError, JoinErrorBecomesInternalWithCommandName) {
  LogCapture logs;
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  auto r = tolvarin::util::run_blocking([]() -> int { throw std::runtime_error("panic"); });
  ASSERT_FALSE(r);
  // The failed task's error goes straight into the constructor, which adds the command's name in
  // front.
  auto e = CommandError::internal("list_sessions", r.error());
  EXPECT_EQ(e.kind(), CommandError::Kind::Internal);
  // Only the prefix is compared, which leaves the wording of the join error free to change.
  EXPECT_TRUE(e.message().starts_with("[list_sessions] "));
}
