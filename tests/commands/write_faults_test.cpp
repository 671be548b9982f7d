// Every write command, and the write services no command reaches yet, failed
// at each of its SQL steps in turn (a prepare, a statement step or an exec:
// the connection's N-th) until it runs through: a failure at any step must
// leave the database exactly as it was. The commands run through the real
// command table on a pool of one connection, which is the one made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "database/fault_injection.h"
#include "database/open.h"
#include "database/pool.h"
#include "runtime/app_state.h"
#include "services/invoicing/numbering.h"
#include "services/patients/external_mapping.h"
#include "services/patients/patient_merge_audit.h"
#include "support/command_runner.h"
#include "support/temp_dir.h"
#include "write_cases.h"
#include "util/random.h"

namespace tolvarin {
namespace {

using app::Json;
using test::session_input;
using test::tariff_input;

// Past the number of steps of any write: a case that never runs through is a
// fault of its own.
constexpr int kMaxSteps = 400;

// The rows one dump has and the other lacks (each as often as it is
// missing), so that a failure shows what changed rather than two whole dumps.
std::string rows_that_differ(std::vector<std::string> before, std::vector<std::string> after) {
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::vector<std::string> gone;
  std::vector<std::string> added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::string out;
  for (const auto& row : gone) out += "  - " + row + "\n";
  for (const auto& row : added) out += "  + " + row + "\n";
  return out;
}

class WriteFaults : public ::testing::Test {
 protected:
  WriteFaults() {
    db::PoolConfig config;
    config.max_size = 1;              // the one connection is the one armed
    config.test_on_checkout = false;  // no probe query among the counted steps
    // The statistics upkeep would borrow the armed connection, or write its
    // tables between the two dumps of a step.
    config.background_upkeep = false;
    auto opened = db::open_pool_with_key(dir.path() / "quenterra.db3", util::random_secret<32>(), config);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return;
    }
    pool = opened->pool;
    app::AppStateInit init;
    init.db_path = dir.path() / "quenterra.db3";
    state = std::make_shared<app::AppState>(std::move(init));
    state->database.store(std::move(*opened));
  }

  // Runs one command on this thread, as the dispatcher's task would.
  app::Answer run(const std::string& command, const Json& payload) {
    const app::CommandEntry* entry = table.find(command);
    if (entry == nullptr) {
      ADD_FAILURE() << "no command " << command;
      return std::unexpected(Json("no such command"));
    }
    json::Args args(command, payload);
    app::CommandContext context{command, *state, events, args, state, events_share};
    return entry->handler(context);
  }

  Json ok(const std::string& command, const Json& payload) {
    auto answer = run(command, payload);
    EXPECT_TRUE(answer.has_value()) << command << ": " << (answer ? "" : answer.error().dump());
    return answer ? *answer : Json();
  }

  // Arms (or, with nullptr, disarms) the pool's only connection.
  void arm(std::shared_ptr<db::FaultPlan> plan) {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value());
    db::arm_fault(conn->get(), std::move(plan));
  }

  // Every row of every table, each cell as SQL quotes it.
  std::vector<std::string> dump() {
    std::vector<std::string> out;
    auto conn = pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return out;
    auto tables = conn->get().query_all(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name", {},
        [](const db::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(tables.has_value());
    for (const std::string& table_name : tables.value_or(std::vector<std::string>{})) {
      auto columns = conn->get().query_all("SELECT name FROM pragma_table_info(?1)", {table_name},
                                           [](const db::Row& r) { return r.get<std::string>(0); });
      EXPECT_TRUE(columns.has_value());
      std::string select = "SELECT ";
      for (std::size_t i = 0; i < columns->size(); ++i) {
        if (i > 0) select += " || '|' || ";
        select += "quote(\"" + (*columns)[i] + "\")";
      }
      select += " FROM \"" + table_name + "\"";
      auto rows = conn->get().query_all(select, {}, [](const db::Row& r) { return r.get<std::string>(0); });
      EXPECT_TRUE(rows.has_value()) << table_name;
      for (auto& row : rows.value_or(std::vector<std::string>{})) out.push_back(table_name + ": " + row);
    }
    return out;
  }

  // Fails the write at its first step, then its second, and so on, until it
  // runs through without reaching the armed step. Every failed run must
  // leave the database as it was. A run that absorbed its fault (a step
  // whose failure only leaves derived data out of date) counts as done and
  // the next one starts from its result, so `write` gets the attempt's
  // number to keep its arguments apart. Returns the number of steps of the
  // write.
  int fail_each_step(const std::string& name, const std::function<bool(int)>& write) {
    for (int n = 1; n <= kMaxSteps; ++n) {
      const auto before = dump();
      auto plan = std::make_shared<db::FaultPlan>(db::FaultPlan{n, 0, false});
      arm(plan);
      const bool succeeded = write(n);
      arm(nullptr);
      if (!plan->fired) {
        EXPECT_TRUE(succeeded) << name << " fails without any fault";
        return n - 1;
      }
      if (!succeeded) {
        const auto after = dump();
        EXPECT_TRUE(after == before) << name << " failed at step " << n << " and left a change behind:\n"
                                 << rows_that_differ(before, after);
        if (after != before) return n;
      }
    }
    ADD_FAILURE() << name << " did not run through in " << kMaxSteps << " steps";
    return kMaxSteps;
  }

  int fail_each_step_of_command(const std::string& command, const std::function<Json(int)>& payload) {
    return fail_each_step(command, [&](int n) { return run(command, payload(n)).has_value(); });
  }

  test::TempDir dir;
  // The invoice settings file the numbering reads its prefix from.
  test::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::shared_ptr<db::ConnectionPool> pool;
  std::shared_ptr<app::AppState> state;
  const app::CommandTable table = app::core_commands();
  test::NoEvents events;
  std::shared_ptr<app::AppHandle> events_share = std::make_shared<test::NoEvents>();
};

// A day of 2024 at nine, one per attempt, so that no two sessions overlap.
std::string day_of_2024(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-%02d-%02dT09h00", 1 + (n - 1) / 28 % 12, 1 + (n - 1) % 28);
  return text;
}

TEST_F(WriteFaults, AFailureAtAnyStepOfAWriteLeavesTheDatabaseAsItWas) {
  // The practice the writes work on, written without faults.
  const auto tariff = ok("create_tariff", {{"input", tariff_input("Séance", 60, true)}})["id"].get<std::int64_t>();
  const auto spare_tariff =
      ok("create_tariff", {{"input", tariff_input("Bilan", 90, false)}})["id"].get<std::int64_t>();
  const Json alice{{"first_name", "Alice"}, {"last_name", "Martin"}, {"mutuelle_sessions", 2}};
  const auto patient = ok("create_patient", {{"input", alice}})["id"].get<std::int64_t>();
  const Json bruno{{"first_name", "Bruno"}, {"last_name", "Petit"}, {"mutuelle_sessions", 0}};
  const auto other_patient = ok("create_patient", {{"input", bruno}})["id"].get<std::int64_t>();
  std::vector<std::int64_t> sessions;
  for (int i = 0; i < 5; ++i) {
    const std::string date = "2025-03-0" + std::to_string(i + 1) + "T10h00";
    const Json input = session_input(patient, date, i == 0 ? "new_patient" : "follow_up", tariff);
    sessions.push_back(ok("create_session", {{"input", input}})["id"].get<std::int64_t>());
  }
  ok("update_session_note", {{"input", {{"session_id", sessions[0]}, {"content_raw", "Première note."}}}});
  {
    // Two invoices made but not issued, for the billing resets.
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        conn->get().execute("UPDATE session SET billing_status = 'invoiced', invoice_number = 'F-' || id "
                            "WHERE id IN (?1, ?2)",
                            {sessions[2], sessions[3]}));
  }

  test::WritePractice practice{alice, patient, tariff, sessions, "2025-03-02T10h00", day_of_2024};
  std::vector<test::WriteCase> cases = test::everyday_write_cases(practice);
  cases.insert(cases.end(), {
      {"reset_onboarding", [](int) { return Json::object(); }},
      {"reset_session_billing",
       [&](int) {
         return Json{{"sessionId", sessions[2]}};
       }},
      {"reset_sessions_billing",
       [&](int) {
         return Json{{"sessionIds", {sessions[3]}}};
       }},
      {"set_invoice_numbering",
       [](int n) {
         return Json{{"settings",
                      {{"format", "YEAR_SEQ"},
                       {"custom_template", nullptr},
                       {"padding", 4},
                       {"current_period", "x"},
                       {"current_next_number", 10 + n}}}};
       }},
      {"delete_session",
       [&](int) {
         return Json{{"id", sessions[4]}};
       }},
      {"delete_tariff",
       [&](int) {
         return Json{{"id", spare_tariff}};
       }},
      {"delete_patient",
       [&](int) {
         return Json{{"id", other_patient}};
       }},
  });
  for (const test::WriteCase& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_GT(fail_each_step_of_command(c.command, c.payload), 2) << "too few steps: was the fault ever armed?";
  }

  // The write services no command reaches yet, run as a write command runs
  // its closure: inside one IMMEDIATE transaction, committed on success.
  const auto in_write_transaction = [&](const std::function<bool(db::Connection&)>& body) {
    auto conn = pool->get();
    if (!conn) return false;
    auto tx = conn->get().transaction(db::TransactionMode::Immediate);
    if (!tx) return false;
    if (!body(conn->get())) return false;
    return tx->commit().has_value();
  };
  EXPECT_GT(fail_each_step("insert_external_mapping",
                           [&](int n) {
                             return in_write_transaction([&](db::Connection& conn) {
                               return patients::insert_external_mapping(conn, std::to_string(patient),
                                                                        "ext-" + std::to_string(n), "doctolib",
                                                                        "patient", "2026-03-01T10:00:00+00:00")
                                   .has_value();
                             });
                           }),
            1);
  EXPECT_GT(fail_each_step("allocate_invoice_number",
                           [&](int) {
                             return in_write_transaction([&](db::Connection& conn) {
                               return invoicing::allocate_invoice_number(conn, "F", 2026, 3).has_value();
                             });
                           }),
            1);
  // The assignment keeps its own transaction: the connection is in none.
  EXPECT_GT(fail_each_step("assign_invoice_number",
                           [&](int) {
                             auto conn = pool->get();
                             if (!conn) return false;
                             auto rendered = invoicing::invoice_number_to_print(conn->get(), std::nullopt, "F");
                             if (!rendered) return false;
                             return invoicing::assign_invoice_number(conn->get(), sessions[1], *rendered, "F",
                                                                     "/factures/f.pdf", 60)
                                 .has_value();
                           }),
            1);
  EXPECT_GT(fail_each_step("insert_patient_merge_event",
                           [&](int n) {
                             return in_write_transaction([&](db::Connection& conn) {
                               return patients::insert_patient_merge_event(conn, patient, "ext-m" + std::to_string(n),
                                                                           "auto", std::nullopt, false, std::nullopt,
                                                                           "2026-03-01 10:00:00")
                                   .has_value();
                             });
                           }),
            1);
}

}  // namespace
}  // namespace tolvarin
