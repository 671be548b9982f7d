#pragma once
// The everyday write commands with arguments as the interface sends them,
// for the tests that run every write command in turn (under faults, beside
// the background workers). Each case's payload is built for the n-th call,
// with values of its own where a row is made.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/dispatcher.h"

namespace tolvarin::test {

app::Json session_input(std::int64_t patient_id, const std::string& date_start, const std::string& motive,
                        std::int64_t tariff_id);
app::Json tariff_input(const std::string& label, double amount, bool is_default);

// What the cases write to: a patient (with the input it was made from), a
// default tariff, at least five sessions of that patient, and where the n-th
// new session starts (no two may overlap).
struct WritePractice {
  app::Json patient_input;
  std::int64_t patient = 0;
  std::int64_t tariff = 0;
  std::vector<std::int64_t> sessions;
  std::string second_session_start;  // the start of sessions[1]
  std::function<std::string(int)> new_session_start;
};

struct WriteCase {
  std::string command;
  std::function<app::Json(int)> payload;
};

// Patients, tariffs, payment methods, settings, onboarding, sessions and
// their notes, bulk changes.
std::vector<WriteCase> everyday_write_cases(const WritePractice& p);

}  // namespace tolvarin::test
