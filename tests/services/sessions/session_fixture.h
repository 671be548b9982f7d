/*
 * Gives session tests a base class that holds the database, zone and clock for the life of one
 * test. Patients and tariffs go in as plain inserts, while sessions pass through the service
 * checks in a fixed order before they are written. create() and update() hand back the first
 * error, whereas created(), sql() and value() record a test failure and carry on with a default or
 * the last row id. Two counters keep legacy ids and creation times distinct within a test.
 */
#pragma once
// A practice database with the clock pinned at 2026-06-15T10:00:00Z (12h00 in
// Paris) and the local zone pinned to Europe/Paris, plus plain-SQL helpers
// for the rows other areas own (patients, tariffs, events) and the
// create/update course as the commands run it after their guard.
#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "database/pool.h"
#include "services/sessions/session_input.h"
#include "services/sessions/session_register.h"
#include "services/sessions/session_rules.h"
#include "support/practice_db.h"
#include "util/clock.h"
#include "util/local_time.h"

namespace tolvarin::test {

// Midnight UTC of the date plus ten hours. kNowText spells the same instant, so the two have to
// change together.
inline util::SystemTime fixed_now() {
  using namespace std::chrono_literals;
  return date::sys_days(date::year(2026) / 6 / 15) + 10h;
}

inline constexpr const char* kNowText = "2026-06-15T10:00:00+00:00";

// The default is 6000 minor units, which tariff() stores as an amount of 60.0 EUR.
struct TariffRow {
  std::string label = "Séance";
  std::int64_t amount_minor = 6000;
  std::string currency = "EUR";
  bool active = true;
  bool cancellation = false;
};

struct SessionFixture : ::testing::Test {
  // Members are built in this order and destroyed in reverse, so the zone and clock are in place
  // before SetUp runs and are released before the database.
  PracticeDb db;
  util::ScopedLocalZone zone{"Europe/Paris"};
  util::ScopedClock clock{std::make_shared<util::ManualClock>(fixed_now())};
  // One counter serves patients, tariffs and the rows of derived fixtures, so the numbers run on
  // across them: tariff-1 may be followed by patient-2.
  int legacy = 0;
  int stamps = 0;

  // A distinct creation time per call (it is part of the unique legacy_id).
  std::string stamp() {
    char out[48];
    // The counter fills the milliseconds, so the first call gives 10:00:00.001. Past 999 the field
    // grows wider and the texts still differ.
    std::snprintf(out, sizeof out, "2026-06-15T10:00:00.%03d+00:00", ++stamps);
    return out;
  }

  // Runs one statement on a pooled connection; fails the test on error.
  std::int64_t sql(const std::string& statement, db::Params params = {}) {
    // The connection is held to the end because last_insert_rowid belongs to the connection that
    // ran the insert. The returned id means something only after an INSERT.
    auto conn = db.connection();
    auto r = conn->execute(statement, params);
    EXPECT_TRUE(r.has_value()) << statement << ": " << (r ? "" : r.error().message);
    return conn->last_insert_rowid();
  }
  template <class T>
  T value(const std::string& query, db::Params params = {}) {
    auto conn = db.connection();
    auto r = conn->query_value<T>(query, params);
    EXPECT_TRUE(r.has_value()) << query << ": " << (r ? "" : r.error().message);
    return r.value_or(T{});
  }

  std::int64_t patient(const std::string& first, const std::string& last, std::int64_t mutuelle = 0,
                       std::optional<std::string> preferred = std::nullopt) {
    return sql(
        "INSERT INTO patient (legacy_id, first_name, last_name, preferred_first_name, mutuelle_sessions, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        {"patient-" + std::to_string(++legacy), first, last, preferred, mutuelle, kNowText});
  }

  std::int64_t tariff(const TariffRow& t = {}) {
    // The major amount is derived from the minor one: 6000 becomes 60.0 in EUR, but stays 6000.0
    // in MGA, which is not divided.
    const double major = static_cast<double>(t.amount_minor) / (t.currency == "MGA" ? 1.0 : 100.0);
    return sql(
        "INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, is_cancellation, "
        "is_default, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)",
        {"tariff-" + std::to_string(++legacy), t.label, major, t.amount_minor, t.currency, t.active, t.cancellation,
         kNowText});
  }

  static sessions::CreateSessionInput form(std::int64_t patient_id, const std::string& date_start,
                                           const std::string& status = "to_do",
                                           const std::string& motive = "new_patient") {
    sessions::CreateSessionInput in;
    in.patient_id = patient_id;
    in.date_start = date_start;
    in.duration_min = 50;
    in.modality = "in_person";
    in.motive = motive;
    in.status = status;
    in.payment_status = "unpaid";
    return in;
  }

  // The command's course after its guard: field checks, the status rule,
  // then the closure's rules and write.
  CommandResult<sessions::Session> create(const sessions::SessionFormFields& in) {
    if (auto r = sessions::check_date_and_duration(in.date_start, in.duration_min); !r) {
      return std::unexpected(r.error());
    }
    auto checked = sessions::check_session_fields(in);
    if (!checked) return std::unexpected(checked.error());
    // The rules read the checked values, not the raw input, so this step has to follow
    // check_session_fields.
    if (auto r = sessions::validate_session_rules(checked->status, checked->date_start, checked->duration_min); !r) {
      return std::unexpected(r.error());
    }
    return sessions::create_session(*db.connection(), *checked, stamp());
  }
  // The default time is one second after the pinned clock, which is later than the first 999
  // values of stamp().
  CommandResult<sessions::Session> update(std::int64_t id, const sessions::SessionFormFields& in,
                                          const std::string& now = "2026-06-15T10:00:01+00:00") {
    if (auto r = sessions::check_date_and_duration(in.date_start, in.duration_min); !r) {
      return std::unexpected(r.error());
    }
    auto checked = sessions::check_session_fields(in);
    if (!checked) return std::unexpected(checked.error());
    if (auto r = sessions::validate_session_rules(checked->status, checked->date_start, checked->duration_min); !r) {
      return std::unexpected(r.error());
    }
    return sessions::update_session(*db.connection(), id, *checked, now);
  }
  // A created session that must succeed.
  sessions::Session created(const sessions::SessionFormFields& in) {
    auto r = create(in);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(sessions::Session{});
  }
};

}  // namespace tolvarin::test
