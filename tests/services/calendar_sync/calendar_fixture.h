#pragma once
// A signed-in account against the account stand-in with its calendar
// service, a fresh practice database, and local time in Paris.
#include <gtest/gtest.h>

#include <string>

#include "services/auth_http/account_fixture.h"
#include "standins/calendar_standin.h"
#include "support/practice_db.h"
#include "util/local_time.h"

namespace tolvarin::test {

class CalendarFixture : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    sign_in();
    ASSERT_TRUE(conn->execute("INSERT INTO patient (legacy_id, first_name, last_name) VALUES ('p', 'Ana', 'Roy')"));
    patient_id = conn->last_insert_rowid();
  }

  const auth_http::AuthHttpClient& client() { return *account().client(); }
  std::string base() { return standin_.base_url(); }

  // date_start is stored as given, so a test can insert malformed or nonexistent times. The
  // counter keeps legacy_id distinct between calls: s-1, then s-2.
  std::int64_t session(const std::string& date_start, std::int64_t duration = 45, const std::string& status = "to_do") {
    auto r = conn->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, currency) VALUES (?1, ?2, ?3, ?4, 'remote', 'follow_up', ?5, 'unpaid', 'EUR')",
        {"s-" + std::to_string(++sessions), patient_id, date_start, duration, status});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r.has_value());
    return conn->last_insert_rowid();
  }

  // A timed event of the service's form.
  static nlohmann::ordered_json event(const std::string& id, const std::string& start, const std::string& end,
                                      int sequence = 0, bool all_day = false) {
    return {{"id", id},
            {"agenda_id", "agenda-1"},
            {"uid", id + "@cal"},
            {"summary", "Dentiste"},
            {"dtstart", start},
            {"dtend", end},
            {"all_day", all_day},
            {"status", "CONFIRMED"},
            {"sequence", sequence},
            {"agenda", {{"name", "Perso"}, {"color", "#3366ff"}}}};
  }

  util::ScopedLocalZone paris{"Europe/Paris"};
  standins::CalendarStandin calendar{standin_};
  PracticeDb db;
  // Declared after db, so it is destroyed before the database it came from.
  db::PooledConnection conn = db.connection();
  std::int64_t patient_id = 0;
  int sessions = 0;
};

}  // namespace tolvarin::test
