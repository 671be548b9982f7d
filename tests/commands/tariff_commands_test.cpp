// The tariff and payment-method commands as the interface calls them: the
// guard, argument decoding, the JSON shapes the screens read, the refusals
// as delivered, and the course events of the writing commands.
#include "commands/tariff.h"

#include <gtest/gtest.h>

#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/practice_db.h"

namespace {

using namespace tolvarin;
using app::Json;

// Takes the tariff and payment-method commands through their stages: arguments are decoded, a
// "started" event is logged by the writing tariff commands, the guard checks the database, then
// rules and writes follow. The state stays locked until unlock() stores the handle of the
// fixture's own database. form() builds a tariff input that decodes as it stands, so a test spoils
// just the member it is about, and add_session() writes straight to the tables to put a tariff in
// use. Captured log events show how far a command got.
struct TariffCommands : ::testing::Test {
  test::PracticeDb db;
  std::shared_ptr<app::AppState> state = [] {
    app::AppStateInit init;
    init.db_path = "/data/quenterra.db3";
    return std::make_shared<app::AppState>(std::move(init));
  }();
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};

  void unlock() { state->database.store(db.handle()); }
  // The default empty object serves the commands that take no arguments.
  Json ok(const std::string& name, Json payload = Json::object()) { return runner.ok(name, std::move(payload)); }
  Json refusal(const std::string& name, Json payload = Json::object()) {
    return runner.refusal(name, std::move(payload));
  }

  // amount_minor is sent as 0 on purpose: the stored minor amount is worked out from amount, as
  // the 12.345 case below shows. There is no id, which update_tariff requires, so its callers add
  // one.
  static Json form(const std::string& label, double amount, const std::string& currency = "EUR") {
    return Json{{"label", label},           {"invoice_label", nullptr}, {"amount", amount},
                {"amount_minor", 0},        {"currency", currency},     {"is_active", true},
                {"is_cancellation", false}, {"is_default", false}};
  }
  // Writes a completed, unpaid session with billing still pending, the kind that
  // count_unpaid_unbilled_sessions counts and an amount change reaches. It uses EXPECT because
  // ASSERT needs a function returning void.
  std::int64_t add_session(std::int64_t tariff_id) {
    auto conn = db.connection();
    // OR IGNORE lets the helper run several times in one test: the patient is created on the first
    // call and left alone afterwards.
    EXPECT_TRUE(conn->execute("INSERT OR IGNORE INTO patient (id, legacy_id, first_name, last_name) "
                              "VALUES (1, 'patient-1', 'Anne', 'MARTIN')")
                    .has_value());
    auto r = conn->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, status, payment_status, billing_status, tariff_id, "
        "tariff_amount, tariff_amount_minor, currency) "
        "VALUES (?1, 1, '2026-02-01T10h00', 'completed', 'unpaid', 'pending', ?2, 60, 6000, 'EUR')",
        {"session-" + std::to_string(++sessions), tariff_id});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // Has to be asked of the connection that made the insert, as SQLite keeps the last rowid per
    // connection.
    return conn->last_insert_rowid();
  }
  // Incremented before use, giving session-1, session-2 and so on, so that each row has its own
  // legacy_id. Every test gets a new fixture and starts again from 0.
  int sessions = 0;
};

TEST_F(TariffCommands, LockedDatabaseIsUnauthorizedAfterDecodingAndBeforeAnyRule) {
  test::LogCapture logs;
  const Json unauthorized = Json::parse(R"({"Unauthorized":"[require_unlocked_database] unauthorized"})");
  // Empty label, negative amount and lower-case currency, yet every member has the right type. The
  // input therefore gets past decoding, and a rule checked ahead of the guard would show up as
  // another refusal.
  Json bad = form("", -5, "eur");
  struct Case {
    const char* command;
    Json payload;
  };
  const Case cases[] = {
      {"list_tariffs", Json::object()},
      {"list_tariff_price_history", {{"tariffId", 1}}},
      {"create_tariff", {{"input", bad}}},
      {"update_tariff", {{"input", [&] {
                            // Without an id the payload would be refused at decoding and would not
                            // reach the guard.
                            Json j = bad;
                            j["id"] = 1;
                            return j;
                          }()}}},
      {"delete_tariff", {{"id", 1}}},
      {"count_unpaid_unbilled_sessions", {{"tariffId", 1}}},
      {"apply_tariff_amount_to_sessions", {{"tariffId", 1}, {"amount", -3}}},
      {"get_payment_methods", Json::object()},
      {"set_payment_methods", {{"methods", {"Espèces"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.payload), unauthorized) << c.command;
  // The payment-method list is judged even while locked.
  EXPECT_EQ(refusal("set_payment_methods", {{"methods", {" ", ""}}}),
            Json({{"ValidationError", "payment_methods: at least one method is required"}}));

  // "started" is written before the guard is asked, so it appears even for a locked database,
  // while the refusal itself leaves no "failed" event.
  EXPECT_TRUE(logs.contains("create_tariff started"));
  EXPECT_TRUE(logs.contains("delete_tariff started"));
  EXPECT_FALSE(logs.contains("validation error"));
  for (const char* failed : {"create_tariff failed", "update_tariff failed", "delete_tariff failed",
                             "apply_tariff_amount_to_sessions failed"}) {
    EXPECT_FALSE(logs.contains(failed)) << failed;
  }
}

TEST_F(TariffCommands, UndecodableArgumentsAreRefusedBeforeTheCommandStarts) {
  unlock();
  test::LogCapture logs;
  // Parsed from text to get a floating point value: 1250.0 is a whole number but still does not
  // decode as an i64.
  Json fractional_minor = form("Séance", 12.5);
  fractional_minor["amount_minor"] = Json::parse("1250.0");
  Json numeric_flag = form("Séance", 12.5);
  numeric_flag["is_active"] = 1;
  struct Case {
    const char* command;
    Json payload;
    const char* text;
  };
  // Wrong types are not converted: "3" is no i64, "60" no f64 and 1 no boolean. For a wrong type
  // inside input, the text names the argument and not the member.
  const Case cases[] = {
      {"list_tariff_price_history", {{"tariffId", "3"}},
       R"(invalid args `tariffId` for command `list_tariff_price_history`: invalid type: string "3", expected i64)"},
      {"list_tariff_price_history", {{"tariffId", Json::parse("3.0")}},
       "invalid args `tariffId` for command `list_tariff_price_history`: invalid type: floating point `3.0`, "
       "expected i64"},
      {"delete_tariff", Json::object(),
       "invalid args `id` for command `delete_tariff`: command delete_tariff missing required key id"},
      {"create_tariff", {{"input", fractional_minor}},
       "invalid args `input` for command `create_tariff`: invalid type: floating point `1250.0`, expected i64"},
      {"create_tariff", {{"input", numeric_flag}},
       "invalid args `input` for command `create_tariff`: invalid type: integer `1`, expected a boolean"},
      {"update_tariff", {{"input", form("Séance", 60)}},
       "invalid args `input` for command `update_tariff`: missing field `id`"},
      {"apply_tariff_amount_to_sessions", {{"tariffId", 1}, {"amount", "60"}},
       R"(invalid args `amount` for command `apply_tariff_amount_to_sessions`: invalid type: string "60", expected f64)"},
      {"set_payment_methods", {{"methods", {"Espèces", 3}}},
       "invalid args `methods` for command `set_payment_methods`: invalid type: integer `3`, expected a string"},
  };
  // These refusals are plain strings, unlike the later ones, which are objects keyed by their
  // kind.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.payload), Json(c.text)) << c.command;
  // Not even "started" is logged, so decoding has to stay ahead of the first event.
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(TariffCommands, RecordsHaveTheMembersTheScreensRead) {
  unlock();
  Json input = form(" Séance ", 12.345);
  input["invoice_label"] = " Consultation ";
  input["is_default"] = true;
  const Json created = ok("create_tariff", {{"input", input}});
  // Collected in the order the object gives them, so the comparison pins the order of the members
  // as well as their names.
  std::vector<std::string> members;
  for (const auto& [name, value] : created.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "legacy_id", "label", "invoice_label", "amount", "amount_minor",
                                               "currency", "is_active", "is_cancellation", "is_default", "is_used",
                                               "created_at"}));
  EXPECT_EQ(created["label"], "Séance");
  EXPECT_EQ(created["invoice_label"], "Consultation");
  // 12.345 is 1234.5 minor units, rounded up to 1235 and given back as 12.35.
  EXPECT_EQ(created["amount"], 12.35);
  EXPECT_EQ(created["amount_minor"], 1235);
  EXPECT_EQ(created["is_used"], false);
  // The id is built from the same text as created_at, so both must come from one reading of the
  // clock.
  EXPECT_EQ(created["legacy_id"], "tariff-" + created["created_at"].get<std::string>());
  EXPECT_TRUE(created["created_at"].get<std::string>().ends_with("+00:00"));

  const Json list = ok("list_tariffs");
  // The new database already holds a cancellation tariff, which is listed ahead of the one just
  // created.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["legacy_id"], "default-cancellation-tariff");
  EXPECT_EQ(list[0]["invoice_label"], nullptr);
  EXPECT_EQ(list[1], created);

  const Json history = ok("list_tariff_price_history", {{"tariffId", created["id"]}});
  // Creating a tariff writes its first history entry, stamped with the creation time. An unknown
  // tariff gets an empty list, not a refusal.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].size(), 4u);
  EXPECT_EQ(history[0]["tariff_id"], created["id"]);
  EXPECT_EQ(history[0]["amount"], 12.35);
  EXPECT_EQ(history[0]["changed_at"], created["created_at"]);
  EXPECT_EQ(ok("list_tariff_price_history", {{"tariffId", 999}}), Json::array());
}

TEST_F(TariffCommands, WritesLogTheirCourseUnderOneRequestId) {
  unlock();
  test::LogCapture logs;
  const Json created = ok("create_tariff", {{"input", form("Séance", 60)}});
  const std::int64_t id = created["id"];
  const auto started = logs.with_message("create_tariff started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "tariff");
  EXPECT_EQ(started[0].field("label"), "Séance");
  EXPECT_EQ(started[0].field("is_default"), "false");
  // Kept to check that the closing event carries the same id, which is what ties the events of one
  // call together.
  const std::string request_id = started[0].field("request_id");
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(logs.with_message("create_tariff succeeded").at(0).field("request_id"), request_id);
  EXPECT_EQ(logs.with_message("create_tariff succeeded").at(0).field("tariff_id"), std::to_string(id));

  // A refused rule is answered without a "failed" event.
  EXPECT_EQ(refusal("create_tariff", {{"input", form("Séance", 1500)}}),
            Json({{"ValidationError", "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu 150000"}}));
  EXPECT_FALSE(logs.contains("create_tariff failed"));

  // A refusal of the closure is.
  EXPECT_EQ(refusal("create_tariff", {{"input", form("Séance", 60)}}),
            Json({{"ValidationError", "[label_amount] a tariff with the same label and amount already exists"}}));
  // Exactly one event: the refusal for 1500 EUR just before must have left none. There the bound
  // is given in EUR but the received value in minor units, 150000.
  const auto failed = logs.with_message("create_tariff failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  // The logged text puts the kind in front of the message, where the delivered refusal has it as
  // the key.
  EXPECT_EQ(failed[0].field("error"),
            "Validation error: [label_amount] a tariff with the same label and amount already exists");

  Json change = form("Séance", 65);
  change["id"] = id;
  EXPECT_EQ(ok("update_tariff", {{"input", change}})["amount"], 65.0);
  EXPECT_EQ(logs.with_message("update_tariff succeeded").at(0).field("tariff_id"), std::to_string(id));
  // Label and amount now equal those of the existing tariff, yet the answer is NotFound: the
  // missing id wins over the duplicate.
  change["id"] = 4242;
  EXPECT_EQ(refusal("update_tariff", {{"input", change}}), Json({{"NotFound", "tariff not found: 4242"}}));
  EXPECT_EQ(logs.with_message("update_tariff failed").at(0).field("error"), "Not found: tariff not found: 4242");

  EXPECT_EQ(refusal("delete_tariff", {{"id", 7}}), Json({{"NotFound", "tariff not found: 7"}}));
  EXPECT_EQ(logs.with_message("delete_tariff failed").at(0).field("tariff_id"), "7");
  // Allowed because no session uses this tariff; success is answered with null.
  EXPECT_EQ(ok("delete_tariff", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(logs.with_message("delete_tariff succeeded").at(0).field("tariff_id"), std::to_string(id));
}

TEST_F(TariffCommands, AnAmountChangeCanBeCarriedToTheOpenSessions) {
  unlock();
  test::LogCapture logs;
  const Json created = ok("create_tariff", {{"input", form("Séance", 60)}});
  const std::int64_t id = created["id"];
  for (int i = 0; i < 3; ++i) add_session(id);

  EXPECT_EQ(ok("count_unpaid_unbilled_sessions", {{"tariffId", id}}), 3);
  // The whole number 65 is accepted where an f64 is expected, although 3.0 is refused for an i64.
  EXPECT_EQ(ok("apply_tariff_amount_to_sessions", {{"tariffId", id}, {"amount", 65}}), 3);
  const auto succeeded = logs.with_message("apply_tariff_amount_to_sessions succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].field("sessions_updated"), "3");
  EXPECT_EQ(succeeded[0].field("tariff_id"), std::to_string(id));
  EXPECT_EQ(logs.with_message("apply_tariff_amount_to_sessions started").at(0).field("amount"), "65");

  EXPECT_EQ(refusal("apply_tariff_amount_to_sessions", {{"tariffId", id}, {"amount", -65}}),
            Json({{"ValidationError", "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu -6500"}}));
  // Here the range refusal is logged as failed, whereas create_tariff answers the same rule
  // without such an event.
  EXPECT_TRUE(logs.contains("apply_tariff_amount_to_sessions failed"));
  // Three sessions at 65 EUR make 19500, against 18000 before the change: the first call reached
  // all of them and the refused one altered nothing.
  EXPECT_EQ(db.connection()->query_value<std::int64_t>("SELECT SUM(tariff_amount_minor) FROM session").value(),
            3 * 6500);

  // A used tariff cannot be deleted; the interface shows its own text for it.
  EXPECT_EQ(refusal("delete_tariff", {{"id", id}}),
            Json({{"ValidationError", "[id] cannot delete a tariff that has already been used in a session"}}));
}

TEST_F(TariffCommands, PaymentMethodsRoundTrip) {
  unlock();
  // The list given before any has been set.
  EXPECT_EQ(ok("get_payment_methods"), Json({"Espèces", "Carte bancaire", "Chèque", "Virement"}));
  // Labels are trimmed and empty ones dropped. "espèces" repeats "Espèces" apart from case, so the
  // first spelling is kept.
  EXPECT_EQ(ok("set_payment_methods", {{"methods", {" Espèces", "espèces", "", "Virement "}}}),
            Json({"Espèces", "Virement"}));
  EXPECT_EQ(ok("get_payment_methods"), Json({"Espèces", "Virement"}));
  // One character over the limit of 60. The stored list has to survive the refusal, which the next
  // read checks.
  EXPECT_EQ(refusal("set_payment_methods", {{"methods", {std::string(61, 'a')}}}),
            Json({{"ValidationError", "payment_methods: a label exceeds 60 characters"}}));
  EXPECT_EQ(ok("get_payment_methods"), Json({"Espèces", "Virement"}));

  // Relies on the list saved above: an UPDATE that matches no row also succeeds, and nothing would
  // be broken. The value '{}' is valid JSON but an object, not a list.
  ASSERT_TRUE(db.connection()
                  ->execute("UPDATE app_settings SET value = '{}' WHERE key = 'payment_methods'")
                  .has_value());
  const Json broken = refusal("get_payment_methods");
  ASSERT_TRUE(broken.contains("Internal"));
  // Only the prefix is compared, so the wording of the parsing error may vary.
  EXPECT_TRUE(broken["Internal"].get<std::string>().starts_with("read_payment_methods: "));
  // Setting a list replaces a broken value.
  EXPECT_EQ(ok("set_payment_methods", {{"methods", {"Lydia"}}}), Json({"Lydia"}));
  EXPECT_EQ(ok("get_payment_methods"), Json({"Lydia"}));
}

}  // namespace
