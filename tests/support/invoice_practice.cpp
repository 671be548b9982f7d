/*
 * Puts together the state the invoice commands run on, and lets tests add rows and build a save
 * request. The state is made with a database path and an account, then the test's open database is
 * stored in it; sql() and session() write to that same database.
 */
#include "support/invoice_practice.h"

#include <date/date.h>

#include <chrono>

#include "services/auth_http/account.h"
#include "util/base64.h"

namespace tolvarin::test {

namespace {

std::shared_ptr<app::AppState> state_with_account(const std::filesystem::path& account_dir) {
  app::AppStateInit init;
  init.db_path = "/data/quenterra.db3";
  init.account = std::make_shared<auth_http::Account>(auth_http::ServiceEndpoints{}, "test",
                                                      std::make_shared<auth_http::AccountFiles>(account_dir), nullptr);
  return std::make_shared<app::AppState>(std::move(init));
}

}  // namespace

// Members are built in the order the struct declares them, so the folders, environment and
// database exist before the state, and the state and handle before the runner.
InvoicePractice::InvoicePractice()
    : clock(std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 3 / 15) + std::chrono::hours(10))),
      state(state_with_account(account_dir.path())),
      runner(state, handle) {
  state->database.store(db.handle());
}

// `item` must hold the three keys read here: nlohmann's operator[] on a const object has undefined
// behaviour for an absent one.
app::Json InvoicePractice::save_request(std::int64_t session, const app::Json& item, const std::string& bytes) {
  return app::Json{
      {"sessionId", session},
      {"pdfBytes", util::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))},
      {"invoiceNumber", item["invoice_number"]},
      {"outputDir", item["output_dir"]},
      {"baseFilename", item["base_filename"]},
      {"mode", "final"}};
}

void InvoicePractice::sql(const std::string& text) {
  auto conn = db.connection();
  auto r = conn->execute(text);
  // ASSERT leaves only this function; the calling test goes on unless it checks for the failure.
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

std::int64_t InvoicePractice::session(const std::string& date, const std::string& tariff_label,
                                      const std::string& currency, double amount) {
  auto conn = db.connection();
  // legacy_id is the date and currency joined, such as 2026-03-01T14h30EUR, so two sessions alike
  // in both would give their patients the same one.
  EXPECT_TRUE(conn->execute("INSERT INTO patient (legacy_id, first_name, last_name) VALUES (?1, 'Léa', 'Martin')",
                            {date + currency})
                  .has_value());
  const auto patient = conn->last_insert_rowid();
  const auto tariff = db.add_tariff(tariff_label);
  const auto id = db.add_session({patient, date});
  EXPECT_TRUE(conn->execute("UPDATE session SET tariff_id = ?1, currency = ?2, tariff_amount = ?3 WHERE id = ?4",
                            {tariff, currency, amount, id})
                  .has_value());
  return id;
}

}  // namespace tolvarin::test
