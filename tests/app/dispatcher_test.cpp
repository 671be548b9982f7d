// The road of every call: exact-name lookup, permission check, argument
// decoding before the body, concurrent task commands, one answer per call.
#include "app/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/blocking.h"
#include "commands/permissions.h"
#include "commands/registry.h"
#include "runtime/session.h"

using namespace std::chrono_literals;
using namespace tolvarin;
using app::Json;

namespace {

// An AppHandle that keeps emitted events, in order of arrival, instead of passing them on. The
// mutex is needed because command bodies may run on several threads and emit at the same time.
class RecordingAppHandle final : public app::AppHandle {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// Builds a state on which nothing has been unlocked: the tests below count on its database being
// empty and on the unlocked-database check refusing it.
std::shared_ptr<app::AppState> make_state() {
  app::AppStateInit init;
  init.db_path = "/data/quenterra.db3";
  return std::make_shared<app::AppState>(std::move(init));
}

// Waits until `count` callers are inside at the same time; false when that
// never happens (safety timeout), so a serialised dispatcher fails the test
// instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : expected_(count) {}
  // With a count of 2, the first caller raises `arrived_` to 1 and sleeps; the second raises it to
  // 2, wakes the first and finds its own condition already true, so it does not sleep. `arrived_`
  // is not lowered again, so one object serves one meeting.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // The condition is checked before sleeping and after each wake-up, so neither an early notify
    // nor a spurious wake-up matters. The wait gives up the mutex, which is what lets the next
    // caller in to be counted.
    return changed_.wait_for(lock, 30s, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int expected_;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<app::AppState> state = make_state();
  std::shared_ptr<RecordingAppHandle> handle = std::make_shared<RecordingAppHandle>();
  // Atomic because bodies add to it on the executor's threads while the test reads it on its own.
  std::atomic<int> bodies_run{0};

  // The core's inline commands and the consent command (which cannot fail
  // once decoded) beside stand-ins for task commands, so these tests follow
  // the road of a call whatever the real commands do.
  app::CommandTable commands_for_tests() {
    app::CommandTable t(app::CommandTable::Names::Core);
    const app::CommandTable core = app::core_commands();
    for (const auto& e : core.entries()) {
      if (e.mode == app::CommandMode::Inline || e.name == "set_telemetry_consent") t.add(e.name, e.mode, e.handler);
    }
    // Gives the decoded id back, so that an answer shows both that the body ran and what it was
    // given. The counter shows the opposite case: a call turned away before its body leaves it
    // unchanged.
    t.task("get_fixture_record", {"id"}, [this](app::CommandContext&, std::int64_t id) -> CommandResult<Json> {
      ++bodies_run;
      return Json{{"id", id}};
    });
    // Keeps its arguments as one text, "k=v" for key "k" and value "v", so a test can see that
    // neither was lost or swapped. Its empty success reaches the caller as JSON null.
    t.task("set_app_setting", {"key", "value"},
           [this](app::CommandContext&, std::string key, std::string value) -> CommandResult<void> {
             ++bodies_run;
             last_setting = key + "=" + value;
             return {};
           });
    t.task("lock_database", [this](app::CommandContext& c) {
      ++bodies_run;
      app::teardown_unlocked_session(c.state);
    });
    // Turns an absent limit into -1, so the answer itself tells "not given" from a given number.
    t.task("get_fixture_records", {"limit"}, [](app::CommandContext&, std::optional<std::int64_t> limit) {
      return limit ? *limit : -1;
    });
    // Goes through the real check for an unlocked database and hands on that check's error, so the
    // test sees the error form a locked application gives.
    t.task("get_onboarding_status", [](app::CommandContext& c) -> CommandResult<bool> {
      auto db = app::require_unlocked_database(c.state);
      if (!db) return std::unexpected(db.error());
      return true;
    });
    // Fails with a plain string instead of a CommandError, to cover commands whose rejection is
    // bare text rather than an object.
    t.task("set_app_locale", {"locale"}, [](app::CommandContext&, std::string locale) -> std::expected<void, std::string> {
      return std::unexpected("unsupported locale: " + locale);
    });
    return t;
  }

  // A plain string is enough although a body writes it on another thread: tests read it after
  // `call` has returned, and the promise and future put the write before the read.
  std::string last_setting;

  // The facility table is the real one in each test; the core table and the executor can be
  // replaced. An executor's bool result says whether it took the task, so a lambda that returns
  // false plays a system that cannot start a thread.
  app::Dispatcher dispatcher(app::CommandTable table, app::Executor executor = app::spawn_detached) {
    return app::Dispatcher(state, handle, std::make_shared<const app::CommandTable>(std::move(table)),
                           std::make_shared<const app::CommandTable>(app::facility_commands()), std::move(executor));
  }

  // Dispatches and waits for the one answer.
  app::Answer call(const app::Dispatcher& d, std::string name, std::optional<Json> payload = Json::object()) {
    // The callback shares ownership of the promise, so the promise lives as long as the callback
    // may still be called, and the lambda stays copyable, which a captured std::promise would
    // prevent. A second answer to one call would not pass quietly: set_value throws when the
    // promise is already filled.
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto future = promise->get_future();
    d.dispatch(app::Request{std::move(name), std::move(payload)},
               [promise](app::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }
};

// Gives a fixed marker for a success or a structured error, so a comparison fails with a readable
// message instead of an exception from reading a non-string as text.
std::string rejection_text(const app::Answer& a) {
  if (a.has_value() || !a.error().is_string()) return "<not a text rejection>";
  return a.error().get<std::string>();
}

}  // namespace

TEST_F(Fixture, LooksNamesUpExactly) {
  auto d = dispatcher(commands_for_tests());
  // The names miss by one thing at a time: letter case, a space after or before, one letter short
  // of get_fixture_record, one letter beyond get_fixture_records. The two alphabet strings have 10
  // and 37 characters, one below the shortest and one above the longest name in the core list
  // further down. "seed_database" is well formed but not registered.
  for (const char* name : {"Get_fixture_record", "get_fixture_record ", " get_fixture_record", "GET_FIXTURE_RECORD",
                           "get_fixture_recor", "get_fixture_recordss", "abcdefghij",
                           "abcdefghijabcdefghijabcdefghijabcdefg", "", "seed_database"}) {
    // The refusal quotes the name as it was sent, spaces included; for the empty name that leaves
    // two spaces in a row, "Command  not found".
    EXPECT_EQ(rejection_text(call(d, name)), std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(bodies_run, 0);
  // The counterpart to the loop: the exact name does reach its body, so the refusals above are not
  // those of a table that answers nothing.
  EXPECT_EQ(call(d, "get_fixture_record", Json{{"id", 7}}), Json({{"id", 7}}));
}

// Checks the full text of each refusal, since the caller receives exactly this text. An absent key
// and a value of the wrong type are worded differently.
TEST_F(Fixture, RefusesUndecodableArgumentsBeforeTheBodyRuns) {
  auto d = dispatcher(commands_for_tests());
  struct Case {
    const char* command;
    Json payload;
    const char* text;
  };
  // Arguments are decoded in the order they were declared and the first failure is reported: with
  // only "key" given the message names `value`, with neither given it names `key`. The text "12"
  // is not converted to a number, and null for a required argument is a wrong type, not an absent
  // key.
  const Case cases[] = {
      {"get_fixture_record", Json::object(),
       "invalid args `id` for command `get_fixture_record`: command get_fixture_record missing required key id"},
      {"get_fixture_record", Json{{"id", "12"}},
       R"(invalid args `id` for command `get_fixture_record`: invalid type: string "12", expected i64)"},
      {"get_fixture_record", Json{{"id", nullptr}}, "invalid args `id` for command `get_fixture_record`: invalid type: null, expected i64"},
      {"set_app_setting", Json{{"key", "k"}},
       "invalid args `value` for command `set_app_setting`: command set_app_setting missing required key value"},
      {"set_app_setting", Json::object(),
       "invalid args `key` for command `set_app_setting`: command set_app_setting missing required key key"},
      {"set_telemetry_consent", Json{{"granted", "yes"}},
       R"(invalid args `granted` for command `set_telemetry_consent`: invalid type: string "yes", expected a boolean)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejection_text(call(d, c.command, c.payload)), c.text) << c.command << " " << c.payload.dump();
  }
  EXPECT_EQ(bodies_run, 0);
  // set_telemetry_consent is the real command and does not touch `bodies_run`, so the flag itself
  // has to show that "yes" was not taken as true.
  EXPECT_FALSE(state->telemetry_consent->load());

  // A key the command did not declare, here "extra", is ignored and does not cause a refusal. The
  // null answer is the form of a success without a value.
  EXPECT_EQ(call(d, "set_app_setting", Json{{"key", "k"}, {"value", "v"}, {"extra", 1}}), Json(nullptr));
  EXPECT_EQ(last_setting, "k=v");
}

// A request with std::nullopt as its payload is one that came with bytes instead of JSON. It fails
// when the first argument is looked up, so a command that looks up none still runs.
TEST_F(Fixture, ABytesPayloadFailsCommandsWithArgumentsOnly) {
  auto d = dispatcher(commands_for_tests());
  EXPECT_EQ(rejection_text(call(d, "get_fixture_record", std::nullopt)),
            "invalid args `id` for command `get_fixture_record`: command get_fixture_record expected a value for key id but the "
            "IPC call used a bytes payload");
  EXPECT_EQ(bodies_run, 0);
  // Passing nullopt outright matters here: leaving the payload out would make `call` send an empty
  // object.
  EXPECT_EQ(call(d, "lock_database", std::nullopt), Json(nullptr));
  EXPECT_EQ(bodies_run, 1);
}

// A missing key and an explicit null both decode to an empty optional, giving -1, while 5 comes
// through as 5. A required argument treats null differently and refuses it, as the `id` case above
// shows.
TEST_F(Fixture, AnOptionalArgumentGivenAsNullIsNotGiven) {
  auto d = dispatcher(commands_for_tests());
  EXPECT_EQ(call(d, "get_fixture_records", Json::object()), Json(-1));
  EXPECT_EQ(call(d, "get_fixture_records", Json{{"limit", nullptr}}), Json(-1));
  EXPECT_EQ(call(d, "get_fixture_records", Json{{"limit", 5}}), Json(5));
}

TEST_F(Fixture, InlineCommandsAnswerOnTheDispatchingThreadWhileLocked) {
  // An executor that refuses every task: inline commands never need it.
  auto d = dispatcher(commands_for_tests(), [](std::function<void()>) { return false; });
  // An empty object, an object with an undeclared key and a bytes payload: neither command takes
  // arguments, so all three must give the same answers.
  for (std::optional<Json> payload : {std::optional<Json>(Json::object()), std::optional<Json>(Json{{"x", 1}}),
                                      std::optional<Json>(std::nullopt)}) {
    // The callbacks write to these locals by reference, which works because inline commands answer
    // before dispatch returns. A task command tested this way could write to them after they are
    // gone; `call` uses a shared promise for that reason.
    std::optional<app::Answer> mode, update;
    d.dispatch(app::Request{"get_ai_mode", payload}, [&](app::Answer a) { mode = std::move(a); });
    d.dispatch(app::Request{"auto_update_enabled", payload}, [&](app::Answer a) { update = std::move(a); });
    // A fatal check, because the lines below read both optionals and must not do so while one is
    // empty.
    ASSERT_TRUE(mode && update);  // answered before dispatch returned
    EXPECT_EQ(*mode, Json("local"));
    EXPECT_EQ(*update, Json(true));
  }
  // Answering these commands has not opened a database on the way.
  EXPECT_TRUE(state->database.empty());
}

TEST_F(Fixture, SlowCommandsRunConcurrentlyAndDispatchNeverWaits) {
  // Two meetings are tested at once: `both` shows that the bodies overlap, and `release` holds
  // them until both dispatches have returned.
  Rendezvous both(2);
  std::promise<void> release;
  // A shared_future, because both bodies wait on the same signal and a plain future allows a
  // single owner.
  std::shared_future<void> released = release.get_future().share();
  app::CommandTable t = commands_for_tests();
  // Captures the test's locals by reference, so both answers must have arrived before the test
  // ends. If one worker ran the bodies in turn, the first would wait out its 30 seconds alone and
  // return the error in place of its input.
  t.task("get_slow_fixture", {"input"}, [&](app::CommandContext&, Json input) -> CommandResult<Json> {
    // Each call returns only once the other one is running too.
    if (!both.arrive_and_wait()) return std::unexpected(CommandError::internal("get_slow_fixture", "serialised"));
    // Both bodies are known to be running here, yet neither can answer before the test sets
    // `release`. Were dispatch to wait for an answer, the test would not get as far as setting it.
    released.wait();
    return input;
  });
  auto d = dispatcher(std::move(t));
  auto first = std::make_shared<std::promise<app::Answer>>();
  auto second = std::make_shared<std::promise<app::Answer>>();
  auto first_answer = first->get_future();
  auto second_answer = second->get_future();
  // Sent without `call`, which would wait for the first answer before sending the second request,
  // while the first body cannot finish until the second has arrived.
  d.dispatch(app::Request{"get_slow_fixture", Json{{"input", 1}}}, [first](app::Answer a) { first->set_value(std::move(a)); });
  d.dispatch(app::Request{"get_slow_fixture", Json{{"input", 2}}},
             [second](app::Answer a) { second->set_value(std::move(a)); });
  // Both dispatches returned while both bodies are still held.
  release.set_value();
  ASSERT_EQ(first_answer.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second_answer.wait_for(30s), std::future_status::ready);
  // The inputs differ so that mixed-up answers would show: 1 must come back to the first callback
  // and 2 to the second.
  EXPECT_EQ(first_answer.get(), Json(1));
  EXPECT_EQ(second_answer.get(), Json(2));
}

// Two error forms have to reach the caller unchanged: a CommandError as an object with its kind as
// the one key, and a plain string as JSON text.
TEST_F(Fixture, ErrorsRejectWithTheCommandsOwnErrorForm) {
  auto d = dispatcher(commands_for_tests());
  auto locked = call(d, "get_onboarding_status");
  ASSERT_FALSE(locked.has_value());
  // Compared as dumped JSON because rejection_text gives its marker for objects. The name in
  // brackets is that of the check that refused, not of the command that was called.
  EXPECT_EQ(locked.error().dump(), R"({"Unauthorized":"[require_unlocked_database] unauthorized"})");
  EXPECT_EQ(rejection_text(call(d, "set_app_locale", Json{{"locale", "de"}})), "unsupported locale: de");
}

// Names that start with "plugin:" are checked against the granted list before lookup, so a refusal
// here says "not allowed by ACL" where an unknown core command says "not found".
TEST_F(Fixture, FacilityCommandsPassThePermissionListFirst) {
  auto d = dispatcher(commands_for_tests());
  // The grant is for single commands, not for whole plugins: "plugin:app|name" is refused although
  // "plugin:app|version" is granted, and reveal_item_in_dir although open_url of the same plugin
  // is. The bare prefix must not slip through either.
  for (const char* name : {"plugin:process|restart", "plugin:window|set_title", "plugin:shell|execute",
                           "plugin:window|is_maximized", "plugin:opener|reveal_item_in_dir", "plugin:fs|read_file",
                           "plugin:app|name", "plugin:"}) {
    EXPECT_EQ(rejection_text(call(d, name)), std::string("Command ") + name + " not allowed by ACL");
  }
  // Allowed, but no facility answers them in this transport.
  for (const char* name : {"plugin:dialog|open", "plugin:event|listen"}) {
    // Both names are on the granted list, so "not found" in place of "not allowed" shows that the
    // check let them pass and the lookup then failed.
    EXPECT_EQ(rejection_text(call(d, name)), std::string("Command ") + name + " not found");
  }
  // Granted and present in the facility table, so this call goes the whole way. The expected text
  // has to change together with the version the command reports.
  EXPECT_EQ(call(d, "plugin:app|version"), Json("0.3.2"));
}

TEST_F(Fixture, ABodyThatThrowsOrCannotStartIsAnsweredAsInternal) {
  app::CommandTable t = commands_for_tests();
  // The return type is written out because the body has no return statement and would otherwise be
  // deduced as void. The name is free here: commands_for_tests leaves out the real reveal_backup,
  // which is a task command.
  t.task("reveal_backup", [](app::CommandContext&) -> Json { throw std::runtime_error("boom"); });
  auto d = dispatcher(std::move(t));
  auto thrown = call(d, "reveal_backup");
  ASSERT_FALSE(thrown.has_value());
  // The exception ends as an ordinary answer, with the command's name in brackets and then the
  // text of what().
  EXPECT_EQ(thrown.error().dump(), R"({"Internal":"[reveal_backup] boom"})");

  // When the executor returns false the body does not run, so the dispatcher has to give the
  // answer itself; without it the caller would be left waiting.
  auto refusing = dispatcher(commands_for_tests(), [](std::function<void()>) { return false; });
  auto not_started = call(refusing, "lock_database");
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().dump(), R"({"Internal":"[lock_database] unable to start the command's thread"})");
}

// wire_text must give the same characters as building the wrapper with wire_answer and printing
// that compactly. Whoever changes the form of one has to change the other.
TEST(WireText, IsTheWrappersCompactTextWhateverTheAnswerHolds) {
  // The pieces are cut in the middle of the array and are valid JSON only when joined, as [1,"é"],
  // so they must be written one after the other with nothing between them.
  const std::vector<std::string> pieces = {"[1,", "\"é\"", "]"};
  // Covers successes and rejections, each both as ordinary JSON and as text written beforehand.
  // The prewritten array is given once as a single string and once in pieces, and the pieces are
  // used for a rejection as well.
  const app::Answer answers[] = {
      Json::object({{"a", 1}, {"b", Json::array({nullptr, 2.5})}}),
      Json(nullptr),
      std::unexpected(Json("Validation error: x")),
      std::unexpected(Json::object({{"Database", "locked"}})),
      json::prewritten(std::string("[1,\"é\"]")),
      json::prewritten(pieces),
      std::unexpected(json::prewritten(pieces)),
  };
  for (const app::Answer& answer : answers) {
    const std::string expected = json::compact(app::wire_answer(answer));
    EXPECT_EQ(app::wire_text(answer), expected);
  }
  // A literal text beside the comparisons, since two routes that were wrong in the same way would
  // still agree. It also fixes that the prewritten text goes in as it is, with é unescaped.
  EXPECT_EQ(app::wire_text(json::prewritten(pieces)), R"({"ok":true,"value":[1,"é"]})");
}

TEST(CoreCommands, HoldOnlyWhatIsBuilt) {
  auto table = app::core_commands();
  std::vector<std::string> names;
  for (const auto& e : table.entries()) names.push_back(e.name);
  // The comparison covers order as well as content: the names are expected in alphabetical order,
  // so a new command goes in at its sorted place. "_" sorts before letters, which puts
  // update_session_note ahead of update_sessions_payment_status.
  EXPECT_EQ(names, (std::vector<std::string>{"activate_patient_portal",
                                             "analyze_email_send_plan",
                                             "apply_tariff_amount_to_sessions",
                                             "auto_update_enabled",
                                             "biometric_availability",
                                             "bulk_update_sessions_modality",
                                             "bulk_update_sessions_tariff",
                                             "change_master_password",
                                             "check_calendar_conflicts_for_slot",
                                             "check_database_state",
                                             "cleanup_orphan_invoices",
                                             "complete_auth_with_callback_url",
                                             "complete_auth_with_code",
                                             "count_unpaid_unbilled_sessions",
                                             "create_concept_mention",
                                             "create_diagnostics_bundle",
                                             "create_full_backup",
                                             "create_local_backup",
                                             "create_patient",
                                             "create_remote_backup",
                                             "create_session",
                                             "create_tariff",
                                             "delete_concept_mention",
                                             "delete_local_backup",
                                             "delete_patient",
                                             "delete_session",
                                             "delete_tariff",
                                             "detect_invoice_number_duplicates",
                                             "disable_biometric_unlock",
                                             "doctolib_import_csv",
                                             "doctolib_scan_csv",
                                             "enable_biometric_unlock",
                                             "enqueue_send_invoice_email",
                                             "export_diagnostics_bundle",
                                             "generate_invoices",
                                             "generate_recovery_code",
                                             "get_account_status",
                                             "get_ai_mode",
                                             "get_all_patients",
                                             "get_app_setting",
                                             "get_backup_config",
                                             "get_backup_status",
                                             "get_calendar_export_status",
                                             "get_calendar_sync_status",
                                             "get_concept_mentions",
                                             "get_dashboard_stats",
                                             "get_email_send_job_status",
                                             "get_email_send_jobs",
                                             "get_email_send_summary",
                                             "get_financial_summary",
                                             "get_invoice_numbering",
                                             "get_invoice_settings",
                                             "get_latest_activity_date",
                                             "get_no_show_stats",
                                             "get_onboarding_status",
                                             "get_patient",
                                             "get_patient_billing_summary",
                                             "get_patient_engagement",
                                             "get_patient_flow",
                                             "get_patient_session_timeline",
                                             "get_patients_with_remaining_mutuelle",
                                             "get_payment_methods",
                                             "get_practitioner_profile",
                                             "get_recent_patients",
                                             "get_recovery_status",
                                             "get_revenue_buckets",
                                             "get_revenue_by_tariff",
                                             "get_session",
                                             "get_session_email_timeline",
                                             "get_session_modality_stats",
                                             "get_session_profile",
                                             "get_session_status_stats",
                                             "get_session_update_timeline",
                                             "get_smtp_password_state",
                                             "get_therapy_duration_stats",
                                             "ignore_calendar_conflict",
                                             "list_calendar_conflicts",
                                             "list_external_calendar_events",
                                             "list_local_backups",
                                             "list_patient_concepts",
                                             "list_patient_merge_events",
                                             "list_recoverable_backups",
                                             "list_remote_backups",
                                             "list_sessions",
                                             "list_tariff_price_history",
                                             "list_tariffs",
                                             "list_undeposited_portal_sessions",
                                             "lock_database",
                                             "login_with_password",
                                             "mark_onboarding_complete",
                                             "open_file_path",
                                             "open_forgot_password_window",
                                             "open_invoice_file",
                                             "open_registration_window",
                                             "open_support_email",
                                             "open_support_page",
                                             "patient_has_portal_space",
                                             "pick_output_folder",
                                             "prepare_invoice_data",
                                             "prepare_preview_invoice_data",
                                             "preview_email_send_for_patient",
                                             "preview_invoice",
                                             "preview_portal_deposit",
                                             "push_portal_appointments",
                                             "read_bundled_invoice_font",
                                             "read_windows_font",
                                             "regenerate_portal_magic_link",
                                             "regenerate_recovery_code",
                                             "reset_database",
                                             "reset_device_identity",
                                             "reset_onboarding",
                                             "reset_password_after_recovery",
                                             "reset_session_billing",
                                             "reset_sessions_billing",
                                             "restore_from_cloud_onboarding",
                                             "restore_full_backup",
                                             "restore_local_backup",
                                             "restore_remote_backup",
                                             "reveal_backup",
                                             "save_invoice_pdf",
                                             "save_master_password",
                                             "search_global",
                                             "search_patients",
                                             "send_invoice_email",
                                             "send_patient_email",
                                             "set_app_locale",
                                             "set_app_setting",
                                             "set_backup_config",
                                             "set_calendar_export_enabled",
                                             "set_invoice_numbering",
                                             "set_payment_methods",
                                             "set_telemetry_consent",
                                             "sidecar_ping",
                                             "sidecar_request",
                                             "sidecar_request_streaming",
                                             "sidecar_start",
                                             "sidecar_status",
                                             "sidecar_stop",
                                             "test_smtp_connection",
                                             "transaction_import_csv",
                                             "transaction_scan_csv",
                                             "trigger_auth_flow",
                                             "trigger_backup",
                                             "trigger_calendar_export_now",
                                             "trigger_calendar_sync",
                                             "unlock_database",
                                             "unlock_with_biometric",
                                             "unlock_with_recovery_code",
                                             "update_invoice_settings",
                                             "update_patient",
                                             "update_session",
                                             "update_session_note",
                                             "update_sessions_payment_status",
                                             "update_tariff",
                                             "upload_portal_invoice",
                                             "upload_portal_invoices_bulk",
                                             "upsert_concept",
                                             "upsert_concept_and_mentions"}));
  for (const auto& e : table.entries()) {
    // Inline commands run on the dispatching thread and hold it up while they work, so this list
    // is kept to two by name. A command that becomes Inline by mistake fails here, with its name
    // in the message.
    const bool inline_command = e.name == "get_ai_mode" || e.name == "auto_update_enabled";
    EXPECT_EQ(e.mode, inline_command ? app::CommandMode::Inline : app::CommandMode::Task) << e.name;
  }
}

// EXPECT_DEATH runs its statement in a child process and checks what that prints as it dies. The
// table in the test's own process is therefore unchanged by the refused registrations and can be
// used again in the next check.
TEST(CommandTableDeathTest, RefusesBadOrDuplicateNames) {
  app::CommandTable t;
  t.task("lock_database", [](app::CommandContext&) {});
  EXPECT_DEATH(t.task("lock_database", [](app::CommandContext&) {}), ::testing::HasSubstr("registered twice"));
  EXPECT_DEATH(t.task("Lock_database", [](app::CommandContext&) {}), ::testing::HasSubstr("naming rule"));
  // Lower case and underscores are not enough: this name has ten characters, while the shortest
  // ones in the core list, such as get_session, have eleven.
  EXPECT_DEATH(t.task("short_name", [](app::CommandContext&) {}), ::testing::HasSubstr("naming rule"));
  app::CommandTable facilities(app::CommandTable::Names::Facility);
  // A facility table goes by another form of name: the granted commands are all written with
  // "plugin:" in front, which is missing here.
  EXPECT_DEATH(facilities.task("app|version", [](app::CommandContext&) {}), ::testing::HasSubstr("naming rule"));
}

TEST(Permissions, GrantExactlyWhatTheInterfaceCalls) {
  // The begin and end iterators come from two separate calls, so granted_facility_commands must
  // refer to the same stored list each time; a new container for each call would make this range
  // invalid.
  std::vector<std::string> granted(app::granted_facility_commands().begin(), app::granted_facility_commands().end());
  // An exact list in a fixed order, so a grant added or dropped has to be entered here too. Being
  // granted does not mean being answered: "plugin:dialog|open" is listed, yet the dispatcher test
  // above gets "not found" for it.
  EXPECT_EQ(granted, (std::vector<std::string>{
                         "plugin:app|version", "plugin:dialog|open", "plugin:event|listen", "plugin:event|unlisten",
                         "plugin:opener|open_url", "plugin:path|join", "plugin:path|resolve_directory",
                         "plugin:updater|check", "plugin:updater|download_and_install"}));
}

TEST(Permissions, TheOpenerScopeAllowsFourSchemesOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {Case{"https://tolvarin.app/support", true}, Case{"http://x", true}, Case{"mailto:a@b.c", true},
                        Case{"tel:+33123", true}, Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"httpx://x", false}, Case{"", false}, Case{"tolvarin://auth/callback", false}}) {
    EXPECT_EQ(app::opener_url_allowed(c.url), c.allowed) << c.url;
  }
}

// Covers the three ways a closure can end: with a plain value, with a CommandResult that holds an
// error, and with an exception.
TEST(RunBlockingCommand, PassesResultsAndTurnsAFailedClosureIntoInternal) {
  // The closure returns a bare int, which comes back wrapped in a result, so a closure that cannot
  // fail need not mention CommandResult.
  auto ok = commands::run_blocking_command("get_fixture_record", [] { return 41 + 1; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
  auto err = commands::run_blocking_command("get_fixture_record", []() -> CommandResult<int> {
    return std::unexpected(CommandError::from_db_error_text("sqlite error: busy"));
  });
  // An error the closure returns is passed on as it is, with neither the command's name nor other
  // text added.
  EXPECT_EQ(err.error().to_json().dump(), R"({"Database":"sqlite error: busy"})");
  auto thrown = commands::run_blocking_command("get_fixture_record", []() -> int { throw std::runtime_error("boom"); });
  // An exception does get the command's name, along with "blocking task failed:". The dispatcher's
  // own handling of a throwing body leaves those words out, so the text tells which of the two
  // caught it.
  EXPECT_EQ(thrown.error().to_json().dump(), R"({"Internal":"[get_fixture_record] blocking task failed: boom"})");
}
