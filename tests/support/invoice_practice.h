#pragma once
// A practice ready for the invoice document commands: the application's and
// the account's folders in temporary places, a fixed date (15 March 2026,
// 10:00), a practice database stored as unlocked, and sessions with a tariff,
// a currency and an amount.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/opener.h"
#include "runtime/app_handle.h"
#include "runtime/app_state.h"
#include "support/command_runner.h"
#include "support/practice_db.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tolvarin::test {

// Keeps what the commands asked the desktop to open.
class OpeningHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, const app::Json&) override {}
  platform::Opener& opener() override { return opened; }
  platform::RecordingOpener opened;
};

struct InvoicePractice : ::testing::Test {
  TempDir home;
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", home.path().string()};
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  util::ScopedClock clock;
  PracticeDb db;
  // The account's folder, apart from the application's: invoices read the
  // practitioner through the account's profile cache.
  TempDir account_dir;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<OpeningHandle> handle = std::make_shared<OpeningHandle>();
  CommandRunner runner;

  InvoicePractice();

  void sql(const std::string& text);
  // The arguments of save_invoice_pdf for the PDF `bytes` of `session`,
  // rendered from its render item `item` (from prepare_invoice_data), final.
  static app::Json save_request(std::int64_t session, const app::Json& item, const std::string& bytes);

  // A session of a new patient (Léa Martin) at that date ("2026-03-01T14h30"),
  // with a new tariff of that label, in that currency at that amount.
  std::int64_t session(const std::string& date, const std::string& tariff_label, const std::string& currency,
                       double amount);
};

}  // namespace tolvarin::test
