// The session commands through the real dispatcher and command table: what
// answers before the unlocked-database guard, argument decoding, the results'
// JSON as the interface receives it, and each command's events.
#include <date/date.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "commands/registry.h"
#include "commands/session.h"
#include "services/sessions/session_time.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"
#include "util/clock.h"
#include "util/local_time.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvarin;
using app::Json;

// Fixture for a session state that starts locked. Members are built in the order they are
// declared, so the zone and the clock are in place before the state and the runner exist. No
// database is stored in the state until a test calls unlock(), which is what lets the first test
// look at the guard.
struct SessionCommands : ::testing::Test {
  test::PracticeDb db;
  // Expected dates are written as Paris wall-clock time, so the zone is fixed here and does not
  // depend on the machine: 08:00Z on 20 June must come back as 10h00.
  util::ScopedLocalZone paris{"Europe/Paris"};
  // 15 June 2026, 12h00 in Paris.
  util::ScopedClock clock{std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 6 / 15) + 10h)};
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};

  // Only stores the open practice database, which is all the guard needs to let commands through.
  // No session services are started, so these tests run without background workers.
  void unlock() { state->database.store(db.handle()); }

  app::Answer call(const std::string& name, Json payload) { return runner.call(name, std::move(payload)); }
  Json ok(const std::string& name, Json payload) { return runner.ok(name, std::move(payload)); }
  Json refusal(const std::string& name, Json payload) { return runner.refusal(name, std::move(payload)); }

  // Inserts the patient by SQL and returns the row id, which must be read from the same connection
  // that made the insert. The preferred first name differs from the first name on purpose: the
  // profile has to show "Lou DURAND", not "Louise DURAND". The legacy_id is fixed, and each test
  // that needs a patient calls this once.
  std::int64_t patient() {
    auto conn = db.connection();
    EXPECT_TRUE(
        conn->execute("INSERT INTO patient (legacy_id, first_name, last_name, preferred_first_name, "
                      "created_at, updated_at) VALUES ('p1', 'Louise', 'DURAND', 'Lou', 'x', 'x')"));
    return conn->last_insert_rowid();
  }
};

// A complete, valid input for create_session; update_session needs an "id" added to it. Tests
// start from it and spoil or replace single members, so a refusal can be tied to that member. It
// carries no tariff, which is why marking such a session as paid is refused later on.
Json form(std::int64_t patient_id, const std::string& date, const std::string& status = "to_do") {
  return Json{{"patient_id", patient_id}, {"date_start", date}, {"duration_min", 50},        {"modality", "in_person"},
              {"motive", "new_patient"},  {"status", status},   {"payment_status", "unpaid"}};
}

// The shape in which a validation refusal reaches the interface: an object whose one key names the
// kind of error. Comparing the whole object checks both the kind and the exact text.
Json validation(const std::string& text) { return Json{{"ValidationError", text}}; }
const Json kLocked = Json::parse(R"({"Unauthorized":"[require_unlocked_database] unauthorized"})");

// The state is never unlocked here, so the answer shows on which side of the guard a check sits. A
// ValidationError means the check ran before the guard; kLocked means the arguments passed every
// check made before it.
TEST_F(SessionCommands, WhatAnswersWhileLocked) {
  test::LogCapture logs;
  // Two members are wrong, the duration and the modality, but the answer names only the duration.
  // With bad_modality below, which gets kLocked, this shows that the modality of a single session
  // is not checked ahead of the guard.
  Json short_session = form(1, "2026-06-20T10h00");
  short_session["duration_min"] = 10;
  short_session["modality"] = "bike";
  // The date is blank and the duration is too short as well; the expected answer names the date,
  // so the date is checked before the duration.
  Json blank_date = form(1, " ");
  blank_date["duration_min"] = 10;
  Json bad_modality = form(1, "2026-06-20T10h00");
  bad_modality["modality"] = "bike";
  // One character over the limit of 50000. The table also sends exactly 50000, which passes the
  // length check and gets as far as the guard.
  const std::string long_note(50001, 'x');
  struct Case {
    const char* command;
    Json payload;
    Json answer;
  };
  const Json ten = validation("valeur invalide pour duration_min : doit être entre 15 et 300, reçu 10");
  // Without an id the input would already fail to decode, and the duration check would not be
  // reached. No session 4 has to exist, since the refusal comes before any lookup.
  Json update_short = short_session;
  update_short["id"] = 4;
  // Several rows pin an order or a limit. An empty id list sent with the modality "bike" is
  // refused for the list, so the list is checked first. The 1001 ids are all 1 and are still too
  // many, so entries are counted, not distinct ids. "Remote" and "PAID" are refused while " remote
  // " and " paid " reach the guard, so surrounding spaces are dropped but case matters.
  const Case cases[] = {
      {"create_session", {{"input", short_session}}, ten},
      {"update_session", {{"input", update_short}}, ten},
      {"create_session", {{"input", blank_date}}, validation("[date_start] date_start is required")},
      {"create_session", {{"input", bad_modality}}, kLocked},
      {"bulk_update_sessions_modality",
       {{"sessionIds", Json::array()}, {"modality", "bike"}},
       validation("[session_ids] at least one session id is required")},
      {"bulk_update_sessions_modality",
       {{"sessionIds", std::vector<int>(1001, 1)}, {"modality", "remote"}},
       validation("[session_ids] bulk operations are limited to 1000 sessions at a time")},
      {"bulk_update_sessions_modality",
       {{"sessionIds", {1}}, {"modality", "Remote"}},
       validation("modality is invalid")},
      {"bulk_update_sessions_tariff",
       {{"sessionIds", Json::array()}, {"tariffId", nullptr}},
       validation("[session_ids] at least one session id is required")},
      {"update_sessions_payment_status",
       {{"sessionIds", Json::array()}, {"paymentStatus", "paid"}},
       validation("[session_ids] at least one session id is required")},
      {"update_sessions_payment_status",
       {{"sessionIds", {1}}, {"paymentStatus", "PAID"}},
       validation("payment_status is invalid")},
      {"reset_sessions_billing",
       {{"sessionIds", Json::array()}},
       validation("[session_ids] at least one session id is required")},
      {"update_session_note",
       {{"input", {{"session_id", 1}, {"content_raw", long_note}}}},
       validation("valeur invalide pour content_raw : longueur maximale 50000, reçu 50001")},
      {"bulk_update_sessions_modality", {{"sessionIds", {1}}, {"modality", " remote "}}, kLocked},
      {"update_sessions_payment_status", {{"sessionIds", {1}}, {"paymentStatus", " paid "}}, kLocked},
      {"reset_sessions_billing", {{"sessionIds", {1}}}, kLocked},
      {"reset_session_billing", {{"sessionId", 1}}, kLocked},
      {"get_session", {{"id", 1}}, kLocked},
      {"get_session_profile", {{"id", 1}}, kLocked},
      {"delete_session", {{"id", 1}}, kLocked},
      {"list_sessions", {{"query", Json::object()}}, kLocked},
      {"update_session_note", {{"input", {{"session_id", 1}, {"content_raw", std::string(50000, 'x')}}}}, kLocked},
      {"get_session_update_timeline", {{"sessionId", 1}}, kLocked},
      {"get_session_email_timeline", {{"sessionId", 1}}, kLocked},
      {"get_patient_session_timeline", {{"patientId", 1}}, kLocked},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.command, c.payload), c.answer) << c.command;
  // load_session is called directly, not through the dispatcher. It applies the same guard, but
  // reports it as a typed error and not as JSON.
  EXPECT_EQ(commands::load_session(*state, 1).error().kind(), CommandError::Kind::Unauthorized);
  // The note's text never reaches the log.
  EXPECT_EQ(logs.all_text().find("xxxxxxxxxx"), std::string::npos);
  // The table holds three calls of this command: an empty list, "PAID", and " paid " stopped by
  // the guard. All three count as failures, so a refusal by the guard is logged like any other. A
  // new row for this command changes this number.
  const auto failed = logs.with_message("update_sessions_payment_status failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].target, "billing");
  // Index 1 is the second of those calls, so it depends on the order of the table. The started
  // event carries the value as it was sent, before it was checked.
  EXPECT_EQ(logs.with_message("update_sessions_payment_status started")[1].field("payment_status"), "PAID");
}

// The database is unlocked first, so none of these refusals can come from the guard.
TEST_F(SessionCommands, UndecodableArgumentsAreRejectedBeforeTheCommandStarts) {
  unlock();
  test::LogCapture logs;
  Json missing = form(1, "2026-06-20T10h00");
  missing.erase("payment_status");
  struct Case {
    const char* command;
    Json payload;
    const char* text;
  };
  // The texts name the argument by its key in the payload, such as `sessionIds`. A missing member
  // inside an argument and a missing argument give different texts: the first says "missing
  // field", the second "missing required key".
  const Case cases[] = {
      {"create_session",
       {{"input", missing}},
       "invalid args `input` for command `create_session`: missing field `payment_status`"},
      {"update_session",
       {{"input", form(1, "2026-06-20T10h00")}},
       "invalid args `input` for command `update_session`: missing field `id`"},
      {"get_session",
       {{"id", 1.5}},
       "invalid args `id` for command `get_session`: invalid type: floating point `1.5`, expected i64"},
      {"list_sessions",
       {{"query", {{"page", -1}}}},
       "invalid args `query` for command `list_sessions`: invalid value: integer `-1`, expected u32"},
      {"list_sessions", Json::object(),
       "invalid args `query` for command `list_sessions`: command list_sessions missing required key query"},
      {"bulk_update_sessions_tariff",
       {{"sessionIds", "1,2"}, {"tariffId", 1}},
       R"(invalid args `sessionIds` for command `bulk_update_sessions_tariff`: invalid type: string "1,2", expected a sequence)"},
      {"get_session_update_timeline",
       {{"sessionId", "1"}},
       R"(invalid args `sessionId` for command `get_session_update_timeline`: invalid type: string "1", expected i64)"},
  };
  // The expected answer is a bare JSON string, unlike the refusals of a running command, which are
  // objects keyed by the kind of error.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.payload), Json(c.text)) << c.command;
  EXPECT_TRUE(logs.events().empty());
}

// One session goes through all its steps, so the order counts: each call works on the row the
// previous ones left. The log checks at the end also count these calls and read the first event of
// each message, so an added or moved call can change what they find.
TEST_F(SessionCommands, ASessionsLifeThroughTheCommands) {
  unlock();
  test::LogCapture logs;
  const std::int64_t p = patient();
  // Sent as a UTC instant and stored as wall-clock time: 08:00Z plus the two hours of Paris summer
  // time gives 10h00. The unknown member added next must be ignored, not refused.
  Json input = form(p, "2026-06-20T08:00:00Z");
  input["unknown_member"] = true;
  const Json created = ok("create_session", {{"input", input}});
  const std::int64_t id = created["id"];
  // Compared as text, so the order of the members is checked too, and so is the presence of the
  // empty ones as null.
  EXPECT_EQ(json::compact(created),
            R"({"id":)" + std::to_string(id) + R"(,"patient_id":)" + std::to_string(p) +
                R"(,"date_start":"2026-06-20T10h00","duration_min":50,"modality":"in_person","motive":"new_patient",)"
                R"("status":"to_do","payment_status":"unpaid","tariff_id":null,"tariff_amount":null,)"
                R"("tariff_amount_minor":null,"currency":"EUR","payment_method":null})");
  EXPECT_EQ(ok("get_session", {{"id", id}}), created);
  EXPECT_EQ(commands::load_session(*state, id).value().to_json(), created);

  const Json profile = ok("get_session_profile", {{"id", id}});
  // The keys are collected in the order they are iterated. The expected list is not alphabetical,
  // so the result must keep the order in which its members were written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : profile.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "patient_id",
                                            "patient_display_name",
                                            "date_start",
                                            "duration_min",
                                            "modality",
                                            "motive",
                                            "status",
                                            "payment_status",
                                            "billing_status",
                                            "email_status",
                                            "email_sent_at",
                                            "email_recipient",
                                            "invoice_number",
                                            "invoice_file_path",
                                            "tariff_id",
                                            "tariff_label",
                                            "tariff_amount",
                                            "billed_amount",
                                            "tariff_amount_minor",
                                            "billed_amount_minor",
                                            "currency",
                                            "created_at",
                                            "updated_at",
                                            "payment_method"}));
  EXPECT_EQ(profile["patient_display_name"], "Lou DURAND");
  EXPECT_EQ(profile["billing_status"], "pending");
  EXPECT_EQ(profile["email_status"], nullptr);

  // An update sends the full form again, not just the changes. The date is already in its stored
  // form, so the duration, from 50 to 60, is the only value that differs from the row.
  Json change = form(p, "2026-06-20T10h00");
  change["id"] = id;
  change["duration_min"] = 60;
  EXPECT_EQ(ok("update_session", {{"input", change}})["duration_min"], 60);
  const Json history = ok("get_session_update_timeline", {{"sessionId", id}});
  ASSERT_EQ(history.size(), 1u);
  // A session without any email gives an empty list, not null and not a refusal.
  EXPECT_EQ(ok("get_session_email_timeline", {{"sessionId", id}}), Json::array());

  EXPECT_EQ(ok("update_session_note", {{"input", {{"session_id", id}, {"content_raw", "Note privée"}}}}), nullptr);
  const Json timeline = ok("get_patient_session_timeline", {{"patientId", p}});
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0]["note_snippet"], "Note privée");

  // The search finds "DURAND" from "durand", so case does not matter. A page size of 500 is
  // lowered to 100 instead of being refused, and a null date_to is accepted as no limit.
  const Json page = ok("list_sessions", {{"query", {{"search", "durand"}, {"page_size", 500}, {"date_to", nullptr}}}});
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["page_size"], 100);
  EXPECT_EQ(page["items"][0]["session_id"], id);

  EXPECT_EQ(ok("bulk_update_sessions_modality", {{"sessionIds", {id}}, {"modality", " remote "}}),
            Json::parse(R"({"updated":1,"skipped":0})"));
  // The session was created without a tariff, so it cannot be marked as paid. Here the refusal
  // comes from the stored row; the arguments themselves are valid.
  EXPECT_EQ(refusal("update_sessions_payment_status", {{"sessionIds", {id}}, {"paymentStatus", "paid"}}),
            validation("[tariff_id] a tariff is required to mark a session as paid"));
  // An id that does not exist is counted as skipped and does not make the whole call fail. The
  // real session counts as updated although it was never invoiced.
  EXPECT_EQ(ok("reset_sessions_billing", {{"sessionIds", {id, 999}}}), Json::parse(R"({"updated":1,"skipped":1})"));

  {
    // The invoiced status is written by SQL, as no invoice is issued in this test. The block gives
    // the connection back before the next command runs.
    auto conn = db.connection();
    ASSERT_TRUE(conn->execute("UPDATE session SET billing_status = 'invoiced' WHERE id = ?1", {id}));
  }
  // The same deletion is tried twice: refused while the session is invoiced, accepted once its
  // billing has been reset. After that get_session answers NotFound for the id.
  EXPECT_EQ(refusal("delete_session", {{"id", id}}), validation("[billing_status] sessions.delete.blocked_invoiced"));
  EXPECT_EQ(ok("reset_session_billing", {{"sessionId", id}}), nullptr);
  EXPECT_EQ(ok("delete_session", {{"id", id}}), nullptr);
  const std::string not_found = "session not found: " + std::to_string(id);
  EXPECT_EQ(refusal("get_session", {{"id", id}}), Json({{"NotFound", not_found}}));
  EXPECT_EQ(refusal("get_patient_session_timeline", {{"patientId", 999}}),
            Json({{"NotFound", "patient not found: 999"}}));

  struct Expected {
    const char* message;
    const char* target;
    log::Level level;
  };
  // The pattern behind the table: a start is logged at Info, a successful read at Debug, a
  // successful change at Info and a failure at Error. The target follows the subject, not the
  // command's file: "patient" for the patient's timeline, "billing" for the payment status.
  const Expected expected[] = {
      {"create_session started", "session", log::Level::Info},
      {"create_session succeeded", "session", log::Level::Info},
      {"get_session started", "session", log::Level::Info},
      {"get_session succeeded", "session", log::Level::Debug},
      {"get_session_profile succeeded", "session", log::Level::Debug},
      {"update_session started", "session", log::Level::Info},
      {"update_session succeeded", "session", log::Level::Info},
      {"get_session_update_timeline succeeded", "session", log::Level::Debug},
      {"update_session_note succeeded", "session", log::Level::Info},
      {"get_patient_session_timeline succeeded", "patient", log::Level::Debug},
      {"bulk_update_sessions_modality succeeded", "session", log::Level::Info},
      {"update_sessions_payment_status failed", "billing", log::Level::Error},
      {"delete_session failed", "session", log::Level::Error},
      {"delete_session succeeded", "session", log::Level::Info},
      {"get_patient_session_timeline failed", "patient", log::Level::Error},
  };
  for (const auto& e : expected) {
    const auto events = logs.with_message(e.message);
    ASSERT_FALSE(events.empty()) << e.message;
    EXPECT_EQ(events[0].target, e.target) << e.message;
    EXPECT_EQ(events[0].level, e.level) << e.message;
    EXPECT_EQ(events[0].field("request_id").size(), 36u) << e.message;
  }
  EXPECT_EQ(logs.with_message("update_session started")[0].field("session_id"), std::to_string(id));
  EXPECT_EQ(logs.with_message("bulk_update_sessions_modality succeeded")[0].field("updated"), "1");
  // The log holds the error as one line of text with its kind in words, whereas the caller
  // received the same error as an object keyed "ValidationError".
  EXPECT_EQ(logs.with_message("delete_session failed")[0].field("error"),
            "Validation error: [billing_status] sessions.delete.blocked_invoiced");
  const auto timeline_failed = logs.with_message("get_patient_session_timeline failed");
  EXPECT_EQ(timeline_failed[0].field("patient_id"), "999");
  EXPECT_EQ(timeline_failed[0].field("error"), "Not found: patient not found: 999");
  // list_sessions and the billing resets log nothing of their own course;
  // loading a session for invoicing logs no command event.
  for (const char* quiet : {"list_sessions", "reset_session_billing", "reset_sessions_billing"}) {
    // Matching on the start of the message covers started, succeeded and failed at once. Both
    // reset commands must be listed, since neither name is a prefix of the other.
    for (const auto& e : logs.events()) EXPECT_FALSE(e.message.starts_with(quiet)) << e.message;
  }
  EXPECT_EQ(logs.with_message("get_session started").size(), 2u);  // the two calls, not load_session
  // Neither the note nor the search text is logged.
  EXPECT_EQ(logs.all_text().find("privée"), std::string::npos);
  // The comparison is case-sensitive: it looks for the query as it was typed, not for the stored
  // name "DURAND".
  EXPECT_EQ(logs.all_text().find("durand"), std::string::npos);
}

// Sessions planned years ahead keep their wall-clock time across every
// daylight-saving change, also past 2037.
TEST_F(SessionCommands, InstantsAcrossTheChangesOfManyYearsAreStoredAtTheirWallClockTime) {
  unlock();
  // Each creation at its own instant (the instant names the new row).
  auto ticking = std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 6 / 15) + 10h);
  // Replaces the fixture's clock for this test. The fixture keeps no name for its own clock, so a
  // separate one is made here that the loop can advance.
  util::ScopedClock clock_here{ticking};
  const std::int64_t p = patient();
  struct Case {
    const char* sent;
    const char* stored;
  };
  // Each change is approached from both sides. On 29 March 2026 Paris goes from 02h00 to 03h00 at
  // 01:00Z, so 00:30Z plus one hour is 01h30, and 01:30Z plus two hours is 03h30. On 25 October it
  // goes back at 01:00Z: 00:30Z plus two hours is 02h30, and 02:30Z plus one hour is 03h30. The
  // July and December rows check the plain summer and winter offsets.
  const Case cases[] = {
      {"2026-03-29T00:30:00Z", "2026-03-29T01h30"}, {"2026-03-29T01:30:00Z", "2026-03-29T03h30"},
      {"2026-10-25T00:30:00Z", "2026-10-25T02h30"}, {"2026-10-25T02:30:00Z", "2026-10-25T03h30"},
      {"2037-03-29T01:30:00Z", "2037-03-29T03h30"}, {"2037-10-25T02:30:00Z", "2037-10-25T03h30"},
      {"2038-03-28T00:30:00Z", "2038-03-28T01h30"}, {"2038-03-28T01:30:00Z", "2038-03-28T03h30"},
      {"2038-07-01T13:30:00Z", "2038-07-01T15h30"}, {"2038-10-31T00:30:00Z", "2038-10-31T02h30"},
      {"2038-10-31T02:30:00Z", "2038-10-31T03h30"}, {"2040-03-25T01:30:00Z", "2040-03-25T03h30"},
      {"2040-07-01T13:30:00Z", "2040-07-01T15h30"}, {"2040-10-28T00:30:00Z", "2040-10-28T02h30"},
      {"2040-12-01T13:30:00Z", "2040-12-01T14h30"},
  };
  for (const Case& c : cases) {
    // Cancelled: allowed in the past and the future, and never overlapping.
    ticking->advance(1ms);
    const Json created = ok("create_session", {{"input", form(p, c.sent, "cancelled")}});
    EXPECT_EQ(created["date_start"], c.stored) << c.sent;
    // Reading the row again must give the same text, so the stored time is not shifted a second
    // time on its way out.
    EXPECT_EQ(ok("get_session", {{"id", created["id"]}})["date_start"], c.stored) << c.sent;
  }
  // The skipped spring hour names no instant: the status rule refuses it.
  for (const char* skipped : {"2026-03-29T02h30", "2038-03-28T02h00", "2040-03-25T02h30"}) {
    // On these days the clock jumps from 02h00 straight to 03h00. The 02h00 case shows that the
    // first minute of the gap already counts as skipped.
    EXPECT_EQ(refusal("create_session", {{"input", form(p, skipped, "cancelled")}}),
              validation("[date_start] session date_start is invalid in local timezone"))
        << skipped;
  }
  // The repeated autumn hour is taken at its first occurrence: still summer
  // time, an hour before the second.
  EXPECT_EQ(sessions::session_start_epoch_ms("2040-10-28T02h30").value(),
            std::chrono::duration_cast<std::chrono::milliseconds>(
                (date::sys_days(date::year(2040) / 10 / 28) + 30min).time_since_epoch())
                .count());
}

// Rows written by older versions may hold no payment status: they are
// listed, filtered as unpaid, profiled and shown in the timeline.
TEST_F(SessionCommands, ASessionWithoutPaymentStatusReadsAsUnpaid) {
  unlock();
  // Each creation at its own instant (the instant names the new row).
  auto ticking = std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 6 / 15) + 10h);
  util::ScopedClock clock_here{ticking};
  const std::int64_t p = patient();
  // The two sessions lie on different days, 1 and 2 July, so their order in the list and in the
  // timeline is fixed by date.
  const std::int64_t old_row = ok("create_session", {{"input", form(p, "2026-07-01T10h00")}})["id"];
  ticking->advance(1ms);
  const std::int64_t current = ok("create_session", {{"input", form(p, "2026-07-02T10h00")}})["id"];
  {
    auto conn = db.connection();
    // The null has to be written by SQL, because create_session refuses an input without a payment
    // status.
    ASSERT_TRUE(conn->execute("UPDATE session SET payment_status = NULL WHERE id = ?1", {old_row}));
  }
  // Lists the sessions under one payment filter, as pairs of id and shown status, oldest first.
  // The filter is passed as Json so that null, meaning no filter, and a status can both be given.
  const auto listed = [&](Json filter) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    const Json page = ok("list_sessions", {{"query", {{"payment_status", filter}, {"sort_order", "asc"}}}});
    for (const Json& item : page["items"]) rows.emplace_back(item["session_id"], item["payment_status"]);
    return rows;
  };
  using Rows = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(listed(nullptr), (Rows{{old_row, "unpaid"}, {current, "unpaid"}}));
  EXPECT_EQ(listed("unpaid"), (Rows{{old_row, "unpaid"}, {current, "unpaid"}}));
  // A missing status must not slip into the paid sessions; both rows belong to "unpaid" alone.
  EXPECT_EQ(listed("paid"), Rows{});
  EXPECT_EQ(ok("get_session_profile", {{"id", old_row}})["payment_status"], "unpaid");
  EXPECT_EQ(ok("get_session", {{"id", old_row}})["payment_status"], "unpaid");
  const Json timeline = ok("get_patient_session_timeline", {{"patientId", p}});
  ASSERT_EQ(timeline.size(), 2u);
  // The timeline runs from newest to oldest, the reverse of the list above, so the row of 1 July
  // comes second.
  EXPECT_EQ(timeline[1]["session_id"], old_row);
  EXPECT_EQ(timeline[1]["payment_status"], "unpaid");
  // Editing the row works too, and stores a status again.
  Json change = form(p, "2026-07-01T10h00");
  change["id"] = old_row;
  EXPECT_EQ(ok("update_session", {{"input", change}})["payment_status"], "unpaid");
}

}  // namespace
