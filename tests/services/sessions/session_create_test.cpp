// Creating a session: every refusal with its exact text (the interface
// recognises them) and what a successful creation stores.
#include <gtest/gtest.h>

#include <functional>

#include "services/sessions/session.h"
#include "session_fixture.h"

namespace {

using namespace tolvarin;
using test::TariffRow;

// The clock of these tests stands at 12h00 Paris time on 15 June, as the in-progress cases show,
// so earlier June dates are past and later ones are future. The planned session serves twice: it
// occupies a slot for the overlap cases, and it makes known a patient whose next session may be a
// follow_up.
struct CreateSession : test::SessionFixture {
  std::int64_t known = 0;  // a patient with one planned session (20 June, 14h30-15h20)
  std::int64_t fresh = 0;  // a patient without sessions
  std::int64_t standard = 0;
  std::int64_t cancellation = 0;

  void SetUp() override {
    known = patient("Louise", "DURAND");
    fresh = patient("Marc", "PETIT");
    standard = tariff();
    cancellation = tariff({"Annulation", 3000, "EUR", true, true});
    // Must come after the patients exist. The form's default motive is accepted for a first
    // session, and its default length of 50 minutes gives the end at 15h20.
    created(form(known, "2026-06-20T14h30"));
  }
  // Counts the sessions of all patients, so a row written for the wrong one would show too.
  std::int64_t sessions_count() { return value<std::int64_t>("SELECT COUNT(*) FROM session"); }
};

TEST_F(CreateSession, RefusalsCarryTheirExactTextsAndWriteNothing) {
  struct Case {
    const char* name;
    // A function rather than a ready input: it needs the ids of the running fixture, and some
    // cases insert a tariff of their own when their turn comes.
    std::function<sessions::CreateSessionInput(CreateSession&)> input;
    const char* display;
  };
  // Each case breaks one rule and keeps to the others, so the text it gets can only come from that
  // rule. The overlap cases lean on the planned session, 14h30 to 15h20: 15h00 falls inside it
  // even for another patient, and a cancelled session from 14h00 would run 50 minutes, to 14h50.
  // The slot is thus shared by all patients.
  const Case cases[] = {
      {"blank date", [](auto& t) { return t.form(t.known, "   ", "to_do", "follow_up"); },
       "Validation error: [date_start] date_start is required"},
      {"duration 14",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // One below the lowest length; 15 itself is accepted in the next test.
         in.duration_min = 14;
         return in;
       },
       "Validation error: valeur invalide pour duration_min : doit être entre 15 et 300, reçu 14"},
      {"duration 301",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // One above the highest length; 300 itself is accepted in the next test.
         in.duration_min = 301;
         return in;
       },
       "Validation error: valeur invalide pour duration_min : doit être entre 15 et 300, reçu 301"},
      {"duration -30",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // A negative length gets the same range message, with its sign kept.
         in.duration_min = -30;
         return in;
       },
       "Validation error: valeur invalide pour duration_min : doit être entre 15 et 300, reçu -30"},
      {"date form", [](auto& t) { return t.form(t.known, "2026-06-21 10:00", "to_do", "follow_up"); },
       "Validation error: [date_start] must be YYYY-MM-DDTHHhmm"},
      {"modality",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // Codes are compared with their case: in_person is valid, In_person is not.
         in.modality = "In_person";
         return in;
       },
       "Validation error: modality is invalid"},
      {"motive", [](auto& t) { return t.form(t.known, "2026-06-21T10h00", "to_do", "first"); },
       "Validation error: motive is invalid"},
      {"status", [](auto& t) { return t.form(t.known, "2026-06-21T10h00", "done", "follow_up"); },
       "Validation error: status is invalid"},
      {"payment status",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // Same rule as for the modality: only the lower-case code is known.
         in.payment_status = "PAID";
         return in;
       },
       "Validation error: payment_status is invalid"},
      {"past to_do", [](auto& t) { return t.form(t.known, "2026-06-10T10h00", "to_do", "follow_up"); },
       "Validation error: [status] to_do status is only allowed for future sessions"},
      {"future no_show", [](auto& t) { return t.form(t.known, "2026-06-21T10h00", "no_show", "follow_up"); },
       "Validation error: [status] future sessions must use to_do or cancelled status"},
      // Started ten minutes ago (11h50 Paris), ends 12h40: not over yet.
      {"in progress completed", [](auto& t) { return t.form(t.known, "2026-06-15T11h50", "completed", "follow_up"); },
       "Validation error: [status] future sessions must use to_do or cancelled status"},
      // 29 March 2026: Paris clocks go from 02:00 to 03:00.
      {"skipped hour", [](auto& t) { return t.form(t.known, "2026-03-29T02h30", "completed", "follow_up"); },
       "Validation error: [date_start] session date_start is invalid in local timezone"},
      {"paid without tariff",
       [](auto& t) {
         // The rule on paid sessions also holds for a cancelled one; with the cancellation tariff
         // the same pair passes in the next test.
         auto in = t.form(t.known, "2026-06-21T10h00", "cancelled", "follow_up");
         in.payment_status = "paid";
         return in;
       },
       "Validation error: [tariff_id] a tariff is required to mark a session as paid"},
      {"first session follow_up", [](auto& t) { return t.form(t.fresh, "2026-06-21T10h00", "to_do", "follow_up"); },
       "Validation error: [motive] first session must use motive new_patient"},
      {"unknown tariff",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         in.tariff_id = 999;
         return in;
       },
       "Not found: tariff not found: 999"},
      {"inactive tariff",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // Inserts the tariff while the input is being built. That does not disturb the check in
         // the loop, which counts sessions only.
         in.tariff_id = t.tariff({"Ancien", 5000, "EUR", false, false});
         return in;
       },
       "Validation error: [tariff_id] tariff must be active"},
      {"cancelled with ordinary tariff",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "cancelled", "follow_up");
         in.tariff_id = t.standard;
         return in;
       },
       "Validation error: [tariff_id] cancelled/no_show sessions require a cancellation tariff"},
      {"completed with cancellation tariff",
       [](auto& t) {
         // A past date, because completed is refused for a session that is not over; otherwise the
         // status rule would answer before the tariff rule could.
         auto in = t.form(t.known, "2026-06-10T10h00", "completed", "follow_up");
         in.tariff_id = t.cancellation;
         return in;
       },
       "Validation error: [tariff_id] non-cancelled sessions cannot use a cancellation tariff"},
      {"overlap, other patient", [](auto& t) { return t.form(t.fresh, "2026-06-20T15h00", "to_do", "new_patient"); },
       "Validation error: [date_start] sessions.form.validation.overlap"},
      {"overlap, even when cancelled",
       [](auto& t) { return t.form(t.known, "2026-06-20T14h00", "cancelled", "follow_up"); },
       "Validation error: [date_start] sessions.form.validation.overlap"},
      {"unknown payment method",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         in.payment_method = "Bitcoin";
         return in;
       },
       "Validation error: unknown payment method"},
      {"tariff currency",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // The form names no currency: it comes from the tariff, and is checked when the session
         // takes it over. An active tariff can therefore still be refused here.
         in.tariff_id = t.tariff({"Dollars", 6000, "USD", true, false});
         return in;
       },
       "Validation error: [currency] unknown currency code"},
      {"tariff amount bound",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-21T10h00", "to_do", "follow_up");
         // 100001 minor units are 1000.01 EUR, one cent over the bound. The message gives the
         // bound in euros but the received amount in minor units.
         in.tariff_id = t.tariff({"Cher", 100001, "EUR", true, false});
         return in;
       },
       "Validation error: valeur invalide pour tariff_amount : doit être entre 0 et 1000 EUR, reçu 100001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, just before the call, so a row that slipped in is blamed on the
    // case that wrote it.
    const std::int64_t before = sessions_count();
    auto r = create(c.input(*this));
    // Stops the test at the first accepted input, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(sessions_count(), before);
  }
}

// Unlike refused inputs, these stay in the database for the cases after them, so each needs a slot
// of its own. A new case must be given a time that no earlier one occupies, or it fails on the
// overlap rule.
TEST_F(CreateSession, WhatTheRulesLetThrough) {
  struct Case {
    const char* name;
    std::function<sessions::CreateSessionInput(CreateSession&)> input;
  };
  // The 11h00 and 11h50 cases fall on the same day and may coexist: the first lasts 50 minutes and
  // ends exactly where the other begins.
  const Case cases[] = {
      {"durations 15 and 300 at the edges",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-22T08h00", "to_do", "follow_up");
         // The upper edge, 08h00 to 13h00. The lower edge has its own check after the loop.
         in.duration_min = 300;
         return in;
       }},
      {"in progress to_do", [](auto& t) { return t.form(t.known, "2026-06-15T11h50", "to_do", "follow_up"); }},
      {"in progress cancelled", [](auto& t) { return t.form(t.known, "2026-06-15T11h00", "cancelled", "follow_up"); }},
      {"ended no_show", [](auto& t) { return t.form(t.known, "2026-06-01T10h00", "no_show", "follow_up"); }},
      {"unpaid without tariff", [](auto& t) { return t.form(t.known, "2026-06-02T10h00", "completed", "follow_up"); }},
      {"cancelled without tariff",
       [](auto& t) { return t.form(t.known, "2026-06-03T10h00", "cancelled", "follow_up"); }},
      {"cancelled with the cancellation tariff",
       [](auto& t) {
         auto in = t.form(t.known, "2026-06-04T10h00", "cancelled", "follow_up");
         in.tariff_id = t.cancellation;
         // A cancelled session may be paid once it carries a cancellation tariff.
         in.payment_status = "paid";
         return in;
       }},
      {"touching the planned session's end", [](auto& t) { return t.form(t.fresh, "2026-06-20T15h20", "to_do"); }},
      {"touching its start",
       [](auto& t) {
         // 13h40 plus 50 minutes is 14h30, the start of the planned session. Together with the
         // 15h20 case this shows that sessions may share an end point: only time inside both
         // counts as an overlap.
         auto in = t.form(t.known, "2026-06-20T13h40", "to_do", "follow_up");
         in.duration_min = 50;
         return in;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create(c.input(*this));
    // The streamed error is evaluated only when the check fails, so error() is not touched on a
    // success.
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  // The lower edge, 15 minutes, on another day than the 300-minute case.
  auto in = form(known, "2026-06-23T08h00", "to_do", "follow_up");
  in.duration_min = 15;
  EXPECT_TRUE(create(in).has_value());
}

TEST_F(CreateSession, FirstSessionMotiveCountsEverySessionOfThePatient) {
  // The only earlier session was cancelled: it still counts.
  created(form(fresh, "2026-06-02T10h00", "cancelled"));
  // Without the earlier row this follow_up would be refused, as a first session must use
  // new_patient.
  EXPECT_TRUE(create(form(fresh, "2026-06-25T10h00", "to_do", "follow_up")).has_value());
}

TEST_F(CreateSession, CancelledSessionsDoNotBlockTheSlot) {
  // Occupies 10h00 to 10h50 on paper, and 10h15 lies inside. A stored cancelled session frees its
  // slot, whereas a new cancelled one is still checked against the sessions that stand, as the
  // refusals show.
  created(form(fresh, "2026-06-24T10h00", "cancelled"));
  EXPECT_TRUE(create(form(known, "2026-06-24T10h15", "to_do", "follow_up")).has_value());
}

TEST_F(CreateSession, StoresTheRowAsTheFormAndTheTariffSay) {
  // The blanks around the date, status, motive and other fields are trimmed before they are
  // checked. A UTC time with seconds is accepted as well as the HHhmm form, and is stored as local
  // time.
  auto in = form(known, " 2026-06-10T08:05:00Z ", " completed ", " follow_up ");
  in.modality = " remote ";
  in.tariff_id = standard;
  in.payment_status = "paid";
  // Matched without regard to case and stored as typed, without the blanks.
  in.payment_method = "  CARTE BANCAIRE ";
  const sessions::Session s = created(in);
  // 08:05 UTC is 10h05 in Paris in June.
  EXPECT_EQ(s.date_start, "2026-06-10T10h05");
  EXPECT_EQ(s.modality, "remote");
  EXPECT_EQ(s.motive, "follow_up");
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.tariff_id, standard);
  // Both amounts are copies of the tariff's: 6000 minor units and 60.0 derived from them. The
  // currency comes along with them.
  EXPECT_EQ(s.tariff_amount, 60.0);
  EXPECT_EQ(s.tariff_amount_minor, 6000);
  EXPECT_EQ(s.currency, "EUR");
  EXPECT_EQ(s.payment_method, "CARTE BANCAIRE");

  auto conn = db.connection();
  // Reads the columns that the session's JSON form does not carry.
  auto row = conn->query_row(
      "SELECT legacy_id, created_at, updated_at, billing_status, email_status, has_third_party, billed_amount, "
      "billed_amount_minor FROM session WHERE id = ?1",
      {s.id}, [](const db::Row& r) -> db::SqlResult<bool> {
        // The expected values are built from the row's own created_at: legacy_id is "session-"
        // followed by that text, and updated_at starts out equal to it.
        const std::string created = r.text("created_at").value();
        EXPECT_EQ(r.text("legacy_id").value(), "session-" + created);
        EXPECT_EQ(r.text("updated_at").value(), created);
        // Pending although the session was created as paid: payment does not move billing.
        EXPECT_EQ(r.text("billing_status").value(), "pending");
        EXPECT_TRUE(r.is_null("email_status").value());
        EXPECT_EQ(r.int64("has_third_party").value(), 0);
        EXPECT_TRUE(r.is_null("billed_amount").value());
        EXPECT_TRUE(r.is_null("billed_amount_minor").value());
        return true;
      });
  // If no row were found the checks inside the callback would not run, and the test would pass
  // without them; this makes that case fail.
  ASSERT_TRUE(row.has_value());

  // A later price change of the tariff does not reach the session.
  sql("UPDATE tariff SET amount = 70, amount_minor = 7000 WHERE id = ?1", {standard});
  // The session holds its own copy of the price, still 6000 after the tariff went to 7000.
  EXPECT_EQ(sessions::get_session(*db.connection(), s.id)->tariff_amount_minor, 6000);
}

TEST_F(CreateSession, WithoutTariffAndInOtherCurrencies) {
  const sessions::Session plain = created(form(known, "2026-06-26T10h00", "to_do", "follow_up"));
  EXPECT_EQ(plain.tariff_id, std::nullopt);
  EXPECT_EQ(plain.tariff_amount, std::nullopt);
  EXPECT_EQ(plain.tariff_amount_minor, std::nullopt);
  // Without a tariff there is no amount to copy, and the currency falls back to EUR.
  EXPECT_EQ(plain.currency, "EUR");
  EXPECT_EQ(plain.payment_method, std::nullopt);
  // Compares the whole text, so the key order is fixed too, and absent values must appear as null
  // instead of being left out.
  EXPECT_EQ(plain.to_json().dump(),
            R"({"id":)" + std::to_string(plain.id) + R"(,"patient_id":)" + std::to_string(known) +
                R"(,"date_start":"2026-06-26T10h00","duration_min":50,"modality":"in_person","motive":"follow_up",)"
                R"("status":"to_do","payment_status":"unpaid","tariff_id":null,"tariff_amount":null,)"
                R"("tariff_amount_minor":null,"currency":"EUR","payment_method":null})");

  auto in = form(known, "2026-06-27T10h00", "to_do", "follow_up");
  // This currency is treated as having no smaller unit: 50000 stays 50000.0, where a division by
  // 100 would give 500.
  in.tariff_id = tariff({"Ariary", 50000, "MGA", true, false});
  const sessions::Session mga = created(in);
  EXPECT_EQ(mga.tariff_amount, 50000.0);
  EXPECT_EQ(mga.tariff_amount_minor, 50000);
  EXPECT_EQ(mga.currency, "MGA");

  in = form(known, "2026-06-28T10h00", "to_do", "follow_up");
  // Two decimals here: 12050 becomes 120.5.
  in.tariff_id = tariff({"Franc", 12050, "CHF", true, false});
  EXPECT_EQ(created(in).tariff_amount, 120.5);
}

TEST_F(CreateSession, UnknownPatientFailsAtTheInsertAndADeletedPatientIsAccepted) {
  // No rule looks the patient up first, so the unknown id gets as far as the insert and the
  // foreign key refuses it. The error is therefore of kind Database, with SQLite's own text, and
  // not a Not found.
  auto r = create(form(4242, "2026-06-26T10h00"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Database);
  EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");

  // The deletion only sets a date and the row stays, so the foreign key still holds and the
  // session is accepted.
  sql("UPDATE patient SET deleted_at = ?1 WHERE id = ?2", {test::kNowText, fresh});
  EXPECT_TRUE(create(form(fresh, "2026-06-26T10h00")).has_value());
}

TEST_F(CreateSession, ConfiguredPaymentMethodsDecide) {
  // The setting is a JSON array of names and replaces the default list: only these two are
  // accepted from here on.
  sql("UPDATE app_settings SET value = ?1 WHERE key = 'payment_methods'", {R"(["Lydia","Espèces"])"});
  auto in = form(known, "2026-06-26T10h00", "to_do", "follow_up");
  in.payment_method = "lydia";
  // The typed spelling is kept, not the configured "Lydia".
  EXPECT_EQ(created(in).payment_method, "lydia");
  in = form(known, "2026-06-27T10h00", "to_do", "follow_up");
  // The case folding covers accented letters as well: È matches the è of the configured name.
  in.payment_method = "ESPÈCES";
  EXPECT_EQ(created(in).payment_method, "ESPÈCES");
  in = form(known, "2026-06-28T10h00", "to_do", "follow_up");
  // Not in the configured list. The refused call stores nothing, so the same form and slot can be
  // used again below.
  in.payment_method = "Virement";
  EXPECT_EQ(create(in).error().display(), "Validation error: unknown payment method");
  // Blank counts as no method given and is stored as NULL, without a look at the list.
  in.payment_method = "   ";
  EXPECT_EQ(created(in).payment_method, std::nullopt);

  // With the row gone the defaults apply again; they include Chèque, which the configured pair did
  // not.
  sql("DELETE FROM app_settings WHERE key = 'payment_methods'");
  in = form(known, "2026-06-29T10h00", "to_do", "follow_up");
  in.payment_method = "Chèque";
  EXPECT_EQ(created(in).payment_method, "Chèque");

  // Valid JSON of the wrong shape, an object where a list is expected. It must not be taken for a
  // missing setting.
  sql("INSERT INTO app_settings (key, value) VALUES ('payment_methods', '{\"a\":1}')");
  in = form(known, "2026-06-30T10h00", "to_do", "follow_up");
  in.payment_method = "Chèque";
  // The same method passed a moment ago under the defaults, so the failure comes from the setting
  // alone. It is reported as Internal, since the stored setting is at fault and not the form.
  auto r = create(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
  EXPECT_EQ(r.error().message(), "read_payment_methods: invalid type: map, expected a sequence");
}

}  // namespace
