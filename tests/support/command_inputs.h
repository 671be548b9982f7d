#pragma once
// Arguments of everyday commands, as the page sends them, for tests that
// drive the served program.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvarin::test {

// The `input` of create_tariff for the practice's usual tariff: an individual
// session at 60 EUR, active and the default.
inline nlohmann::json usual_tariff_input() {
  return {{"label", "Séance individuelle"}, {"invoice_label", nullptr}, {"amount", 60},
          {"amount_minor", 6000},           {"currency", "EUR"},        {"is_active", true},
          {"is_cancellation", false},       {"is_default", true}};
}

// The `input` of create_session for a first session of 45 minutes in
// person, completed and paid, at `date_start` (the page's form).
inline nlohmann::json completed_paid_session_input(const nlohmann::json& patient_id, const nlohmann::json& tariff_id,
                                                   const std::string& date_start) {
  return {{"patient_id", patient_id}, {"date_start", date_start}, {"duration_min", 45},
          {"modality", "in_person"},  {"motive", "new_patient"},  {"status", "completed"},
          {"payment_status", "paid"}, {"tariff_id", tariff_id},   {"payment_method", nullptr}};
}

// The start of a practice's `n`-th session when they lie one an hour from
// 8h to 17h, day after day from `first_day`: no two overlap.
inline std::string hourly_session_start(int n, std::chrono::sys_days first_day) {
  const std::chrono::year_month_day day{first_day + std::chrono::days{n / 10}};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02dh00", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), 8 + n % 10);
  return text;
}

}  // namespace tolvarin::test
