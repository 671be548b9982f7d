// The patient commands through the real dispatcher and command table: the
// guard before any check, argument decoding, the field checks' refusals as
// the interface receives them, and each command's events.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "commands/patient.h"
#include "commands/registry.h"
#include "services/patients/normalize_cases.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvarin;
using app::Json;

// The state starts locked: the practice database exists from the start, but commands reach it only
// after `unlock` stores its handle. The runner is declared last and so is destroyed before the
// state it uses.
struct PatientCommands : ::testing::Test {
  test::PracticeDb db;
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};

  // Stores the handle directly, without a password or the unlock command.
  void unlock() { state->database.store(db.handle()); }

  app::Answer call(const std::string& name, Json payload) { return runner.call(name, std::move(payload)); }
  Json ok(const std::string& name, Json payload) { return runner.ok(name, std::move(payload)); }
  Json refusal(const std::string& name, Json payload) { return runner.refusal(name, std::move(payload)); }
};

// The smallest form that creates a patient; without `mutuelle_sessions` it would already fail to
// decode. The 2 returns later as the remaining sessions.
Json form(const std::string& first, const std::string& last) {
  return Json{{"first_name", first}, {"last_name", last}, {"mutuelle_sessions", 2}};
}

TEST_F(PatientCommands, LockedDatabaseAnswersBeforeAnyFieldCheck) {
  test::LogCapture logs;
  // Empty names and a malformed email would each fail a field check, so the Unauthorized answer
  // proves that the lock is checked first.
  Json bad = form("", "");
  bad["email"] = "nope";
  EXPECT_EQ(refusal("create_patient", {{"input", bad}}),
            Json::parse(R"({"Unauthorized":"[require_unlocked_database] unauthorized"})"));
  // An update without an id is rejected while decoding, before the lock is looked at, so the form
  // needs one here.
  bad["id"] = 1;
  EXPECT_EQ(refusal("update_patient", {{"input", bad}}),
            Json::parse(R"({"Unauthorized":"[require_unlocked_database] unauthorized"})"));
  for (const char* command : {"get_all_patients", "get_recent_patients", "get_patients_with_remaining_mutuelle"}) {
    // A refusal is an object whose key is the kind of error, so the first key is enough.
    EXPECT_EQ(refusal(command, Json::object()).begin().key(), "Unauthorized") << command;
  }
  EXPECT_EQ(refusal("get_patient", {{"id", 3}}).begin().key(), "Unauthorized");
  EXPECT_EQ(refusal("delete_patient", {{"id", 3}}).begin().key(), "Unauthorized");
  EXPECT_FALSE(logs.contains("validation error"));

  // The logged error puts the kind in front of the text, while the interface receives the kind as
  // a key.
  const auto failed = logs.with_message("create_patient failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(failed[0].target, "patient");
  EXPECT_EQ(failed[0].field("error"), "Unauthorized: [require_unlocked_database] unauthorized");
  EXPECT_EQ(failed[0].field("request_id"), logs.with_message("create_patient started").at(0).field("request_id"));
  EXPECT_EQ(logs.with_message("get_patient failed").at(0).field("patient_id"), "3");
}

// Decoding comes before the command itself, so these cases run unlocked and still leave no trace
// in the log.
TEST_F(PatientCommands, UndecodableArgumentsAreRejectedBeforeTheCommandStarts) {
  unlock();
  test::LogCapture logs;
  struct Case {
    const char* command;
    Json payload;
    const char* text;
  };
  // Together the cases cover a missing argument, a missing field within one, a wrong type, and
  // numbers outside u32 at both ends. 4294967296 is one above the largest u32; the limits test
  // below shows that 4294967295 is accepted.
  const Case cases[] = {
      {"create_patient", Json::object(),
       "invalid args `input` for command `create_patient`: command create_patient missing required key input"},
      {"create_patient", {{"input", {{"first_name", "a"}, {"last_name", "b"}}}},
       "invalid args `input` for command `create_patient`: missing field `mutuelle_sessions`"},
      {"update_patient", {{"input", form("a", "b")}},
       "invalid args `input` for command `update_patient`: missing field `id`"},
      {"get_patient", {{"id", "1"}}, R"(invalid args `id` for command `get_patient`: invalid type: string "1", expected i64)"},
      {"get_recent_patients", {{"limit", -1}},
       "invalid args `limit` for command `get_recent_patients`: invalid value: integer `-1`, expected u32"},
      {"get_recent_patients", {{"limit", 4294967296}},
       "invalid args `limit` for command `get_recent_patients`: invalid value: integer `4294967296`, expected u32"},
  };
  // These refusals are a plain text, not an object keyed by kind as the commands' own errors are.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.payload), Json(c.text)) << c.command;
  // Not even a "started" event is written.
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(PatientCommands, FieldChecksInOrderForCreateAndUpdate) {
  unlock();
  // Gives the update round an existing patient, whose id is put into each form.
  const Json created = ok("create_patient", {{"input", form("Ann", "Lee")}});
  for (const bool update : {false, true}) {
    // Taken by value, because the update round adds an id to the form.
    for (auto c : test::normalize_order_cases()) {
      SCOPED_TRACE((update ? "update_patient: " : "create_patient: ") + c.field);
      if (update) c.input["id"] = created["id"];
      const std::string command = update ? "update_patient" : "create_patient";
      // An empty expectation marks a valid form, which must be accepted.
      if (c.expected.empty()) {
        EXPECT_TRUE(call(command, {{"input", c.input}}).has_value());
      } else {
        EXPECT_EQ(refusal(command, {{"input", c.input}}), Json({{"ValidationError", c.expected}}));
      }
    }
  }
  // Only the final valid forms were written: the first patient plus one.
  EXPECT_EQ(ok("get_all_patients", Json::object()).size(), 2u);
}

TEST_F(PatientCommands, UnknownDefaultTariffIsRefused) {
  unlock();
  Json input = form("Ann", "Lee");
  input["default_tariff_id"] = 77;
  EXPECT_EQ(refusal("create_patient", {{"input", input}}),
            Json::parse(R"({"ValidationError":"[default_tariff_id] tarif introuvable : 77"})"));
  // Only the tariff's existence matters: one added with `false`, so no longer in use, is still
  // accepted.
  input["default_tariff_id"] = db.add_tariff("Séance", false);
  EXPECT_EQ(ok("create_patient", {{"input", input}})["default_tariff_id"], input["default_tariff_id"]);
}

TEST_F(PatientCommands, RegisterRoundTripWithItsEvents) {
  unlock();
  test::LogCapture logs;
  // Spaces at the ends and mixed case show the normalising: the first name is capitalised in each
  // hyphenated part, the last name put in capitals, and the email only trimmed.
  Json input = form("  jean-PIERRE ", " dupont ");
  input["email"] = " jp@example.fr ";
  const Json created = ok("create_patient", {{"input", input}});
  EXPECT_EQ(created["first_name"], "Jean-Pierre");
  EXPECT_EQ(created["last_name"], "DUPONT");
  EXPECT_EQ(created["email"], "jp@example.fr");
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  EXPECT_TRUE(created["created_at"].get<std::string>().ends_with("+00:00"));
  // The answer carries the whole record, including fields the form left out. Adding or removing a
  // field changes this count.
  EXPECT_EQ(created.size(), 24u);
  const std::int64_t id = created["id"];

  EXPECT_EQ(ok("get_patient", {{"id", id}}), created);

  Json change = form("Jean", "Dupont");
  change["id"] = id;
  // An update replaces the whole form instead of merging it: the email was left out, so it is
  // cleared.
  const Json updated = ok("update_patient", {{"input", change}});
  EXPECT_EQ(updated["email"], nullptr);  // absent clears
  EXPECT_EQ(updated["created_at"], created["created_at"]);

  const Json list = ok("get_all_patients", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // Two sessions granted and none held yet leave 2. The list of patients with sessions left
  // reports the same figure as `remaining_sessions`.
  EXPECT_EQ(list[0]["remaining_mutuelle"], 2);
  EXPECT_EQ(ok("get_recent_patients", Json::object()).size(), 1u);
  EXPECT_EQ(ok("get_patients_with_remaining_mutuelle", Json::object())[0]["remaining_sessions"], 2);

  EXPECT_EQ(ok("delete_patient", {{"id", id}}), Json(nullptr));
  std::string not_found = "patient not found: ";
  not_found += std::to_string(id);
  EXPECT_EQ(refusal("get_patient", {{"id", id}}), Json({{"NotFound", not_found}}));
  // Deleting again is refused like reading a missing patient; it does not quietly succeed.
  EXPECT_EQ(refusal("delete_patient", {{"id", id}}), Json({{"NotFound", not_found}}));
  EXPECT_TRUE(ok("get_all_patients", Json::object()).empty());

  struct Expected {
    const char* message;
    log::Level level;
    const char* field;  // the event's field besides request_id
    std::string value;
  };
  const std::string pid = std::to_string(id);
  // Starts are logged as Info. Successes are Info when the command writes and Debug when it only
  // reads. Creating and updating name the patient only on success.
  const Expected expected[] = {
      {"create_patient started", log::Level::Info, nullptr, ""},
      {"create_patient succeeded", log::Level::Info, "patient_id", pid},
      {"get_patient started", log::Level::Info, "patient_id", pid},
      {"get_patient succeeded", log::Level::Debug, "patient_id", pid},
      {"update_patient started", log::Level::Info, nullptr, ""},
      {"update_patient succeeded", log::Level::Info, "patient_id", pid},
      {"get_all_patients started", log::Level::Info, nullptr, ""},
      {"get_all_patients succeeded", log::Level::Debug, "count", "1"},
      {"delete_patient started", log::Level::Info, "patient_id", pid},
      {"delete_patient succeeded", log::Level::Info, "patient_id", pid},
  };
  for (const auto& e : expected) {
    // Only the first event of each message is checked. get_all_patients ran twice, and its first
    // run counted 1 patient; the later one, after the deletion, found none.
    const auto events = logs.with_message(e.message);
    ASSERT_FALSE(events.empty()) << e.message;
    EXPECT_EQ(events[0].target, "patient");
    EXPECT_EQ(events[0].level, e.level) << e.message;
    // The id differs from run to run, so only its length is checked.
    EXPECT_EQ(events[0].field("request_id").size(), 36u) << e.message;
    if (e.field) {
      EXPECT_EQ(events[0].field(e.field), e.value) << e.message;
    }
  }
  // A call's events share one request id; calls do not.
  EXPECT_EQ(logs.with_message("create_patient started")[0].field("request_id"),
            logs.with_message("create_patient succeeded")[0].field("request_id"));
  EXPECT_NE(logs.with_message("create_patient started")[0].field("request_id"),
            logs.with_message("update_patient started")[0].field("request_id"));
  const auto failed = logs.with_message("get_patient failed");
  // One failure, because the earlier get_patient call found the patient.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), std::string("Not found: ") + not_found);
  EXPECT_EQ(failed[0].field("patient_id"), pid);
  EXPECT_EQ(logs.with_message("delete_patient failed").size(), 1u);
}

TEST_F(PatientCommands, RecentPatientsLimitDefaultsAndBounds) {
  unlock();
  // Twelve patients are more than the cap of 10, so the cap and not the number of patients limits
  // the answers below.
  for (int i = 0; i < 12; ++i) {
    std::string first = "P";
    first += std::to_string(i);
    ok("create_patient", {{"input", form(first, "Name")}});
  }
  // An absent limit and a null one both mean 5. Others are brought into the range 1 to 10: 0 gives
  // 1, and 50 gives 10.
  EXPECT_EQ(ok("get_recent_patients", Json::object()).size(), 5u);
  EXPECT_EQ(ok("get_recent_patients", {{"limit", nullptr}}).size(), 5u);
  EXPECT_EQ(ok("get_recent_patients", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("get_recent_patients", {{"limit", 50}}).size(), 10u);
  EXPECT_EQ(ok("get_recent_patients", {{"limit", 4294967295}}).size(), 10u);
}

TEST_F(PatientCommands, ListAllPatientsForTheSearch) {
  // Called as a function, without the runner, so the error arrives as a CommandError kind and not
  // as JSON. The lock is checked on this path too.
  EXPECT_EQ(commands::list_all_patients(*state).error().kind(), CommandError::Kind::Unauthorized);
  unlock();
  ok("create_patient", {{"input", form("Ann", "Lee")}});
  auto list = commands::list_all_patients(*state);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
