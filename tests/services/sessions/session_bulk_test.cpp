// Changes over a selection: which sessions each change skips, the update
// history it writes, and that a missing session or a failure keeps nothing.
#include "services/sessions/session_bulk.h"

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace {

using namespace tolvarin;
using sessions::BulkUpdateResult;
using test::TariffRow;

// The changes take their time from the caller. Rows are inserted with test::kNowText, so finding
// this value in updated_at shows that the call rewrote the row.
constexpr const char* kLater = "2026-06-15T10:05:00+00:00";

// Rows go in by plain SQL rather than through session creation, so a test can combine statuses,
// tariffs and invoice fields freely, including pairs the creation rules would refuse.
struct BulkChanges : test::SessionFixture {
  std::int64_t p = 0;
  std::int64_t t60 = 0;
  std::int64_t cancel_tariff = 0;
  // Raised before each insert, so the first session of a test falls on day 01. The month in the
  // date text is fixed, which leaves room for 31 sessions per test.
  int day = 0;

  void SetUp() override {
    p = patient("Louise", "DURAND");
    t60 = tariff();
    // The last two values are the active flag and the cancellation flag; the amount is in minor
    // units, so 3000 is 30.00 EUR.
    cancel_tariff = tariff({"Annulation", 3000, "EUR", true, true});
  }
  // A session on its own day of June, inserted as the given state.
  struct State {
    std::string status = "completed";
    std::string payment_status = "unpaid";
    // std::nullopt is stored as SQL NULL, a state of its own next to "pending".
    std::optional<std::string> billing_status = "pending";
    std::optional<std::int64_t> tariff_id = std::nullopt;
    std::optional<std::string> invoice_number = std::nullopt;
    std::optional<std::string> invoice_file_path = std::nullopt;
    std::optional<std::string> email_status = std::nullopt;
  };
  // Returns the new row's id. A session with a tariff is given 50.00 (5000), on purpose not the
  // 60.00 of t60, so a test can tell an amount that was kept from one copied again from the
  // tariff. The billed amount is 55.00 on each row, so that a reset which touched it would show.
  std::int64_t session(const State& s) {
    ++day;
    return sql(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, tariff_id, tariff_amount, tariff_amount_minor, invoice_number, "
        "invoice_file_path, email_status, billed_amount, billed_amount_minor, currency, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 50, 'in_person', 'follow_up', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 55, 5500, 'EUR', "
        "?13, ?13)",
        {"b-" + std::to_string(++legacy), p,
         "2026-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10h00", s.status, s.payment_status,
         s.billing_status, s.tariff_id, s.tariff_id ? db::Param(50.0) : db::Param(nullptr),
         s.tariff_id ? db::Param(5000) : db::Param(nullptr), s.invoice_number, s.invoice_file_path, s.email_status,
         test::kNowText});
  }
  // Takes any SQL expression over the session row and compares as text. In SQL a NULL operand
  // makes a whole || chain NULL, which would read here as plain 'NULL'; callers that join columns
  // which may be NULL therefore wrap each one in its own COALESCE.
  std::string column(std::int64_t id, const std::string& expr) {
    return value<std::string>("SELECT CAST(COALESCE(" + expr + ", 'NULL') AS TEXT) FROM session WHERE id = ?1", {id});
  }
  std::int64_t history(std::int64_t id) {
    return value<std::int64_t>("SELECT COUNT(*) FROM session_update_event WHERE session_id = ?1", {id});
  }
};

TEST(BulkIds, ListChecks) {
  EXPECT_EQ(sessions::check_bulk_session_ids({}).error().display(),
            "Validation error: [session_ids] at least one session id is required");
  // The limit counts entries, not distinct ids: a thousand copies of the same id pass and one more
  // is refused.
  const std::vector<std::int64_t> thousand(1000, 1);
  EXPECT_TRUE(sessions::check_bulk_session_ids(thousand).has_value());
  const std::vector<std::int64_t> more(1001, 1);
  EXPECT_EQ(sessions::check_bulk_session_ids(more).error().display(),
            "Validation error: [session_ids] bulk operations are limited to 1000 sessions at a time");
}

TEST_F(BulkChanges, ModalitySkipsBilledSessionsAndRecordsEachChange) {
  const auto a = session({});
  const auto invoiced = session({.billing_status = "invoiced"});
  const auto paid = session({.billing_status = "paid"});
  const auto numbered = session({.invoice_number = "F-1"});  // changed: only the billing status counts here
  const auto b = session({});
  // Session a stands first and last, with the two billed ones in between, so the list covers both
  // a repeated id and skips in the middle of the run.
  const std::vector<std::int64_t> ids{a, invoiced, paid, numbered, b, a};
  auto r = sessions::bulk_update_sessions_modality(*db.connection(), ids, "remote", kLater);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Six entries: a, numbered, b and a again are updated, which makes 4; invoiced and paid are
  // skipped, which makes 2. The two counts add up to the length of the list, repeats included.
  EXPECT_EQ(*r, (BulkUpdateResult{4, 2}));
  EXPECT_EQ(json::compact(r->to_json()), R"({"updated":4,"skipped":2})");
  for (auto id : {a, numbered, b})
    EXPECT_EQ(column(id, "modality || '|' || updated_at"), std::string("remote|") + kLater);
  for (auto id : {invoiced, paid}) {
    EXPECT_EQ(column(id, "modality"), "in_person");
    EXPECT_EQ(history(id), 0);
  }
  EXPECT_EQ(history(a), 2);  // listed twice, changed twice
  // The history rows carry the caller's time in both columns, the same one the sessions got.
  EXPECT_EQ(value<std::string>("SELECT DISTINCT updated_at || '|' || created_at FROM session_update_event"),
            std::string(kLater) + "|" + kLater);
}

TEST_F(BulkChanges, AMissingSessionOrAFailureKeepsNothing) {
  const auto a = session({});
  const auto b = session({});
  // The missing id comes last, after two sessions that could be changed, so a change written
  // before the gap was noticed would show in the checks below.
  const std::vector<std::int64_t> with_missing{a, b, 9999};
  auto r = sessions::bulk_update_sessions_modality(*db.connection(), with_missing, "remote", kLater);
  EXPECT_EQ(r.error().display(), "Not found: session not found: 9999");
  auto t = sessions::bulk_update_sessions_tariff(*db.connection(), with_missing, t60, kLater);
  EXPECT_EQ(t.error().display(), "Not found: session not found: 9999");
  for (auto id : {a, b}) {
    // Both calls are checked at once: the modality is the inserted one and the tariff is still
    // NULL, shown as '-'.
    EXPECT_EQ(column(id, "modality || '|' || COALESCE(tariff_id, '-')"), "in_person|-");
    EXPECT_EQ(history(id), 0);
  }
  // A history row that cannot be written rolls back every change of the call.
  sql("CREATE TRIGGER no_second BEFORE INSERT ON session_update_event WHEN NEW.session_id = " + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Session a goes through first and only b's history row is refused. RAISE(ABORT) undoes just the
  // statement that failed, so a's change and its history row disappear only if the whole call runs
  // in one transaction.
  const std::vector<std::int64_t> both{a, b};
  EXPECT_EQ(sessions::bulk_update_sessions_modality(*db.connection(), both, "remote", kLater).error().display(),
            "Database error: refused");
  EXPECT_EQ(column(a, "modality"), "in_person");
  EXPECT_EQ(history(a), 0);
}

TEST_F(BulkChanges, TariffSkipRules) {
  const auto cancelled = session({.status = "cancelled"});
  const auto no_show = session({.status = "no_show"});
  const auto completed = session({});
  // Its status and tariff would fit t60; the invoiced billing status alone keeps it out.
  const auto billed = session({.billing_status = "invoiced", .tariff_id = t60});
  // Billing is still pending on this session and the next. A stored invoice number or file path is
  // enough to skip them, unlike in the modality change, where only the billing status counts.
  const auto numbered = session({.invoice_number = "F-1"});
  const auto filed = session({.invoice_file_path = ""});
  const std::vector<std::int64_t> ids{cancelled, no_show, completed, billed, numbered, filed};

  auto with_cancellation = sessions::bulk_update_sessions_tariff(*db.connection(), ids, cancel_tariff, kLater);
  ASSERT_TRUE(with_cancellation.has_value()) << with_cancellation.error().display();
  // A cancellation tariff fits cancelled and no_show, so 2 are updated. The other four have status
  // completed and are skipped for that reason already, which is why the invoice rules need the
  // second run with t60.
  EXPECT_EQ(*with_cancellation, (BulkUpdateResult{2, 4}));
  EXPECT_EQ(column(cancelled, "tariff_id || '|' || tariff_amount || '|' || tariff_amount_minor || '|' || currency"),
            std::to_string(cancel_tariff) + "|30|3000|EUR");
  EXPECT_EQ(column(completed, "tariff_id"), "NULL");

  auto normal = sessions::bulk_update_sessions_tariff(*db.connection(), ids, t60, kLater);
  ASSERT_TRUE(normal.has_value());
  // With an ordinary tariff the sides swap: only completed is updated. The cancelled and no_show
  // sessions are skipped for their status, billed, numbered and filed for their invoice data,
  // which makes 5.
  EXPECT_EQ(*normal, (BulkUpdateResult{1, 5}));
  EXPECT_EQ(column(completed, "tariff_id || '|' || tariff_amount_minor"), std::to_string(t60) + "|6000");
  // One row, from the second call: the first call skipped this session and a skip writes no
  // history.
  EXPECT_EQ(history(completed), 1);
  EXPECT_EQ(history(billed), 0);
  // Still the inserted 50.00; a reapplied t60 would have made it 6000.
  EXPECT_EQ(column(billed, "tariff_amount_minor"), "5000");
}

TEST_F(BulkChanges, TariffAmountsAndRemoval) {
  const auto same = session({.billing_status = std::nullopt, .tariff_id = t60});
  const auto unpaid = session({.tariff_id = t60});
  const auto paid = session({.payment_status = "paid", .tariff_id = t60});
  sql("UPDATE session SET billing_status = 'pending' WHERE id = ?1", {same});
  // Applying the session's own tariff again keeps its amounts (50.00 here,
  // though the tariff now says 60.00) and puts billing back to pending.
  const std::vector<std::int64_t> one{same};
  // Counted as updated although the tariff stays the same: an unchanged tariff is not a reason to
  // skip.
  EXPECT_EQ(*sessions::bulk_update_sessions_tariff(*db.connection(), one, t60, kLater), (BulkUpdateResult{1, 0}));
  EXPECT_EQ(column(same, "tariff_amount_minor || '|' || currency || '|' || billing_status"), "5000|EUR|pending");

  const std::vector<std::int64_t> removal{unpaid, paid};
  // No tariff id means removal. The paid session is skipped, in line with the rule that a session
  // needs a tariff to be marked as paid, so the result is one updated and one skipped.
  EXPECT_EQ(*sessions::bulk_update_sessions_tariff(*db.connection(), removal, std::nullopt, kLater),
            (BulkUpdateResult{1, 1}));
  // Three NULLs give the three dashes: the id and both amounts are cleared together, while the
  // currency stays.
  EXPECT_EQ(column(unpaid,
                   "COALESCE(tariff_id, '-') || COALESCE(tariff_amount, '-') || "
                   "COALESCE(tariff_amount_minor, '-') || currency"),
            "---EUR");
  EXPECT_EQ(column(paid, "tariff_id"), std::to_string(t60));
}

TEST_F(BulkChanges, TariffIsCheckedBeforeAnySession) {
  // The session id does not exist either, so an error that names the tariff proves the tariff is
  // looked at first. The same list serves for the unknown and the inactive tariff.
  const std::vector<std::int64_t> missing{9999};
  EXPECT_EQ(sessions::bulk_update_sessions_tariff(*db.connection(), missing, 777, kLater).error().display(),
            "Not found: tariff not found: 777");
  const auto inactive = tariff({"Ancien", 5000, "EUR", false, false});
  EXPECT_EQ(sessions::bulk_update_sessions_tariff(*db.connection(), missing, inactive, kLater).error().display(),
            "Validation error: [tariff_id] tariff must be active");
}

TEST_F(BulkChanges, PaymentStatusAllOrNone) {
  const auto a = session({.tariff_id = t60});
  const auto untariffed = session({});
  const auto c = session({.billing_status = "invoiced", .tariff_id = t60, .invoice_number = "F-9"});
  // The session without a tariff stands between two that could be paid, so a must come out unpaid
  // although it precedes the refusal. Unlike the modality and tariff changes, this one has no
  // skips: one bad entry refuses the whole list.
  const std::vector<std::int64_t> three{a, untariffed, c};
  EXPECT_EQ(sessions::update_sessions_payment_status(*db.connection(), three, "paid", kLater).error().display(),
            "Validation error: [tariff_id] a tariff is required to mark a session as paid");
  const std::vector<std::int64_t> with_missing{a, 9999, c};
  EXPECT_EQ(sessions::update_sessions_payment_status(*db.connection(), with_missing, "paid", kLater).error().display(),
            "Not found: session not found: 9999");
  // Read after both refused calls, so it covers the missing tariff and the missing session.
  for (auto id : {a, untariffed, c}) EXPECT_EQ(column(id, "payment_status"), "unpaid");

  const std::vector<std::int64_t> two{a, c};
  ASSERT_TRUE(sessions::update_sessions_payment_status(*db.connection(), two, "paid", kLater));
  for (auto id : {a, c}) EXPECT_EQ(column(id, "payment_status || '|' || updated_at"), std::string("paid|") + kLater);
  // An invoiced session may change its payment status; its billing status and invoice number are
  // left alone, since payment and billing are separate columns.
  EXPECT_EQ(column(c, "billing_status || '|' || invoice_number"), "invoiced|F-9");

  // Back to unpaid, also without a tariff; no history row either way.
  const std::vector<std::int64_t> all{a, untariffed, c};
  // One minute later than kLater. The untariffed session was unpaid already, so its new updated_at
  // is the only sign that the call wrote it.
  ASSERT_TRUE(sessions::update_sessions_payment_status(*db.connection(), all, "unpaid", "2026-06-15T10:06:00+00:00"));
  EXPECT_EQ(column(untariffed, "payment_status || '|' || updated_at"), "unpaid|2026-06-15T10:06:00+00:00");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM session_update_event"), 0);
}

TEST_F(BulkChanges, BillingResetOfInvoicesNotIssued) {
  // An invoice whose mail failed does not count as issued and may be reset.
  const auto failed_mail = session({.billing_status = "invoiced",
                                    .invoice_number = "F-1",
                                    .invoice_file_path = "/f/F-1.pdf",
                                    .email_status = "failed"});
  const auto sent = session({.billing_status = "invoiced", .invoice_number = "F-2", .email_status = "sent"});
  // Billing is only pending here, yet the sent mail alone makes the invoice issued.
  const auto sent_pending = session({.invoice_number = "F-3", .email_status = "sent"});
  const auto paid = session({.billing_status = "paid", .invoice_number = "F-4"});
  // Paid as a payment, but billed as invoiced and never mailed. The reset looks at the billing
  // status and the mail, not at payment_status, so this one is accepted below while the session
  // with billing status paid is refused.
  const auto paid_invoiced = session({.payment_status = "paid", .billing_status = "invoiced", .invoice_number = "F-5"});
  const auto never = session({.billing_status = std::nullopt});

  ASSERT_TRUE(sessions::reset_session_billing(*db.connection(), failed_mail, kLater));
  // The reset clears the invoice number and file path and returns billing to pending. The billed
  // amounts and the failed mail status are kept, so a later reader must not take them as proof of
  // a current invoice.
  EXPECT_EQ(column(failed_mail,
                   "COALESCE(invoice_number, '-') || COALESCE(invoice_file_path, '-') || billing_status || "
                   "'|' || billed_amount || '|' || billed_amount_minor || '|' || email_status || '|' || "
                   "updated_at"),
            std::string("--pending|55|5500|failed|") + kLater);
  for (auto id : {sent, sent_pending, paid}) {
    EXPECT_EQ(sessions::reset_session_billing(*db.connection(), id, kLater).error().display(),
              "Validation error: [billing_status] cannot reset an issued invoice (issued)");
  }
  EXPECT_EQ(column(sent, "invoice_number"), "F-2");
  EXPECT_EQ(sessions::reset_session_billing(*db.connection(), 9999, kLater).error().display(),
            "Not found: session not found: 9999");
  ASSERT_TRUE(sessions::reset_session_billing(*db.connection(), paid_invoiced, kLater));
  // A NULL billing status is no obstacle and becomes pending.
  ASSERT_TRUE(sessions::reset_session_billing(*db.connection(), never, kLater));
  EXPECT_EQ(column(never, "billing_status"), "pending");

  // Gives the session an invoice again, so that the bulk call has something to clear. Its mail
  // status is still failed, which keeps it open to a reset.
  sql("UPDATE session SET billing_status = 'invoiced', invoice_number = 'F-6' WHERE id = ?1", {failed_mail});
  const std::vector<std::int64_t> ids{9999, sent, failed_mail, failed_mail, paid};
  auto r = sessions::reset_sessions_billing(*db.connection(), ids, "2026-06-15T10:07:00+00:00");
  ASSERT_TRUE(r.has_value());
  // The missing id, sent and paid are skipped, 3 in all; failed_mail is listed twice and counted
  // twice, although the second pass finds it already pending. Here a missing session is a skip,
  // where the single reset and the other bulk changes report an error.
  EXPECT_EQ(*r, (BulkUpdateResult{2, 3}));
  EXPECT_EQ(column(failed_mail, "billing_status || '|' || updated_at"), "pending|2026-06-15T10:07:00+00:00");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM session_update_event"), 0);
}

TEST_F(BulkChanges, BulkResetKeepsNoneOfItsResetsAfterAFailure) {
  const auto a = session({.billing_status = "invoiced", .invoice_number = "F-1"});
  const auto b = session({.billing_status = "invoiced", .invoice_number = "F-2"});
  sql("CREATE TRIGGER no_reset BEFORE UPDATE OF billing_status ON session WHEN OLD.id = " + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'locked row'); END");
  // Session a is reset before the trigger refuses b. A database failure is not counted as a skip:
  // it ends the call, and a must get its invoice back.
  const std::vector<std::int64_t> ids{a, b};
  EXPECT_EQ(sessions::reset_sessions_billing(*db.connection(), ids, kLater).error().display(),
            "Database error: locked row");
  EXPECT_EQ(column(a, "billing_status || '|' || invoice_number"), "invoiced|F-1");
}

}  // namespace
