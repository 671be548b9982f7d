// Updating a session: the full update of a pending session under every rule,
// the restricted update of a billed one, the history row and the calendar
// conflicts kept in step.
#include <gtest/gtest.h>

#include <functional>

#include "services/sessions/session.h"
#include "session_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace tolvarin;
using test::TariffRow;

// Gives the tests a patient, an ordinary tariff of 6000 minor units and a longer one of 8000, with
// helpers for the states an update must handle. Billing columns and calendar events are written
// straight into the tables, so a test reaches those states without going through other services.
struct UpdateSession : test::SessionFixture {
  std::int64_t p = 0;
  std::int64_t t60 = 0;
  std::int64_t t80 = 0;

  void SetUp() override {
    p = patient("Louise", "DURAND");
    t60 = tariff();
    t80 = tariff({"Longue", 8000, "EUR", true, false});
  }

  // Builds a form from a session as it was read, so that a test changes one field and the rest
  // counts as unchanged. The values come from the object passed in, not from the database: after
  // an update, edit(s) still gives the earlier state.
  sessions::CreateSessionInput edit(const sessions::Session& s) {
    sessions::CreateSessionInput in;
    in.patient_id = s.patient_id;
    in.date_start = s.date_start;
    in.duration_min = s.duration_min;
    in.modality = s.modality;
    in.motive = s.motive;
    in.status = s.status;
    in.payment_status = s.payment_status;
    in.tariff_id = s.tariff_id;
    in.payment_method = s.payment_method;
    return in;
  }
  // With invoiced or paid, the next update takes the restricted path. The default amounts are one
  // price in two units, 60.0 and 6000.
  void bill(std::int64_t id, const char* status, std::optional<double> billed = 60.0,
            std::optional<std::int64_t> billed_minor = 6000) {
    sql("UPDATE session SET billing_status = ?1, invoice_number = 'F-2026-0001', billed_amount = ?2, "
        "billed_amount_minor = ?3 WHERE id = ?4",
        {status, billed, billed_minor, id});
  }
  // Creating a session adds no row here and neither does a refused update, so the count equals the
  // accepted updates.
  std::int64_t history(std::int64_t id) {
    return value<std::int64_t>("SELECT COUNT(*) FROM session_update_event WHERE session_id = ?1", {id});
  }
  void event(const std::string& id, const std::string& start, const std::string& end) {
    sql("INSERT INTO external_calendar_events (id, agenda_id, uid, summary, dtstart, dtend, all_day, status, "
        "synced_at, sequence) VALUES (?1, 'a', ?1, 'Dentiste', ?2, ?3, 0, 'CONFIRMED', ?4, 0)",
        {id, start, end, test::kNowText});
  }
};

TEST_F(UpdateSession, FullUpdateAmountsFollowTheTariff) {
  auto in = form(p, "2026-06-20T10h00");
  in.tariff_id = t60;
  const auto s = created(in);
  // The tariff's price changes afterwards.
  sql("UPDATE tariff SET amount = 65, amount_minor = 6500 WHERE id = ?1", {t60});

  auto same = update(s.id, edit(s));
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_EQ(same->tariff_amount_minor, 6000);  // the stored tariff: amounts kept

  auto changed = edit(s);
  changed.tariff_id = t80;
  auto other = update(s.id, changed);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->tariff_amount, 80.0);
  EXPECT_EQ(other->tariff_amount_minor, 8000);

  // Without a tariff both amounts become null, but the currency stays EUR.
  changed.tariff_id = std::nullopt;
  auto none = update(s.id, changed);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->tariff_amount, std::nullopt);
  EXPECT_EQ(none->tariff_amount_minor, std::nullopt);
  EXPECT_EQ(none->currency, "EUR");

  // No tariff before: the equality with a stored NULL is not true.
  changed.tariff_id = t60;
  // Going from no tariff to t60 counts as a change, so the current price of 6500 is taken, not the
  // 6000 the session started with.
  EXPECT_EQ(update(s.id, changed)->tariff_amount_minor, 6500);
}

TEST_F(UpdateSession, FullUpdateWritesEveryFieldOfTheForm) {
  const auto s = created(form(p, "2026-06-20T10h00"));
  const auto q = patient("Marc", "PETIT");
  // The form below moves s to q with motive follow_up, and a patient's first session must be
  // new_patient, so q needs an earlier one.
  created(form(q, "2026-06-01T09h00", "completed"));
  auto in = edit(s);
  in.patient_id = q;
  // Sent in the colon form and expected back as 2026-06-21T16h15: the start is normalised before
  // it is stored.
  in.date_start = "2026-06-21T16:15";
  in.duration_min = 45;
  in.modality = "remote";
  in.motive = "follow_up";
  in.payment_method = "Virement";
  // The time passed in is stored as written, fraction included, in the session's updated_at and in
  // both times of the history row.
  auto r = update(s.id, in, "2026-06-15T10:00:07.5+00:00");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->patient_id, q);
  EXPECT_EQ(r->date_start, "2026-06-21T16h15");
  EXPECT_EQ(r->duration_min, 45);
  EXPECT_EQ(r->modality, "remote");
  EXPECT_EQ(r->payment_method, "Virement");
  EXPECT_EQ(value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {s.id}), "pending");
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM session WHERE id = ?1", {s.id}), "2026-06-15T10:00:07.5+00:00");
  EXPECT_EQ(value<std::string>("SELECT updated_at || '|' || created_at FROM session_update_event WHERE session_id = ?1",
                               {s.id}),
            "2026-06-15T10:00:07.5+00:00|2026-06-15T10:00:07.5+00:00");
}

TEST_F(UpdateSession, FullUpdateRunsTheRulesLeavingItselfOut) {
  const auto s = created(form(p, "2026-06-20T10h00"));
  // Its own row is not counted: a patient's only session must stay new_patient.
  auto in = edit(s);
  in.motive = "follow_up";
  EXPECT_EQ(update(s.id, in).error().display(), "Validation error: [motive] first session must use motive new_patient");
  // Nor does it overlap itself; another session does.
  in = edit(s);
  // The session lasts 50 minutes, so 10h30 falls inside its own stored slot of 10h00 to 10h50; if
  // its row were counted, the overlap rule would refuse the move.
  in.date_start = "2026-06-20T10h30";
  EXPECT_TRUE(update(s.id, in).has_value());
  created(form(patient("Marc", "PETIT"), "2026-06-20T12h00"));
  // 11h30 plus 50 minutes ends at 12h20, inside the other patient's session from 12h00: overlaps
  // are checked across patients.
  in.date_start = "2026-06-20T11h30";
  EXPECT_EQ(update(s.id, in).error().display(), "Validation error: [date_start] sessions.form.validation.overlap");
  // Back to a free slot, so that the refusal comes from the tariff rule and not from the overlap.
  in.date_start = "2026-06-20T10h30";
  in.status = "cancelled";
  in.tariff_id = t60;
  EXPECT_EQ(update(s.id, in).error().display(),
            "Validation error: [tariff_id] cancelled/no_show sessions require a cancellation tariff");
  EXPECT_EQ(history(s.id), 1);
}

TEST_F(UpdateSession, RefusalsBeforeAndAroundTheLookup) {
  auto in = form(p, "2026-06-20T10h00");
  in.payment_method = "Bitcoin";
  // The payment method is checked before the session is looked up.
  EXPECT_EQ(update(777, in).error().display(), "Validation error: unknown payment method");
  in.payment_method = std::nullopt;
  EXPECT_EQ(update(777, in).error().display(), "Not found: session not found: 777");
  const auto s = created(form(p, "2026-06-20T10h00"));
  in = edit(s);
  in.payment_status = "paid";
  EXPECT_EQ(update(s.id, in).error().display(),
            "Validation error: [tariff_id] a tariff is required to mark a session as paid");
}

// Five fields are locked once a session is invoiced or paid. Each is changed alone from the stored
// values, so the error must name that very field, and both billing states must behave alike.
TEST_F(UpdateSession, RestrictedUpdateRefusesChangedInvoiceFieldsAndAcceptsTheSameValues) {
  auto base = form(p, "2026-06-10T10h00", "completed");
  base.tariff_id = t60;
  const auto s = created(base);
  for (const char* billed : {"invoiced", "paid"}) {
    SCOPED_TRACE(billed);
    bill(s.id, billed);
    struct Case {
      const char* field;
      std::function<void(sessions::CreateSessionInput&)> change;
    };
    const Case cases[] = {
        {"patient_id", [&](auto& in) { in.patient_id = patient("Marc", "PETIT"); }},
        {"date_start", [](auto& in) { in.date_start = "2026-06-10T11h00"; }},
        {"duration_min", [](auto& in) { in.duration_min = 45; }},
        {"modality", [](auto& in) { in.modality = "remote"; }},
        {"motive", [](auto& in) { in.motive = "follow_up"; }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.field);
      auto in = edit(s);
      c.change(in);
      auto r = update(s.id, in);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), std::string("Validation error: [") + c.field +
                                         "] cannot be changed once the session is invoiced or paid");
    }
    EXPECT_EQ(history(s.id), 0);
    // Comparing the whole session shows that no refused form was partly saved.
    EXPECT_EQ(sessions::get_session(*db.connection(), s.id).value(), s);

    // The same values, the date written in another accepted form: accepted.
    auto in = edit(s);
    // 08:00Z in June is 10h00 in Paris, the stored start, so the lock compares normalised starts
    // and not their text. Payment status and method stay open to change.
    in.date_start = "2026-06-10T08:00:00Z";
    in.payment_status = "paid";
    in.payment_method = "Espèces";
    auto r = update(s.id, in);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->payment_status, "paid");
    EXPECT_EQ(r->payment_method, "Espèces");
    EXPECT_EQ(value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {s.id}), billed);
    // Puts back what the accepted update changed, since the second pass again expects no history
    // rows and a session equal to s.
    sql("DELETE FROM session_update_event");
    sql("UPDATE session SET payment_status = 'unpaid', payment_method = NULL WHERE id = ?1", {s.id});
  }
}

TEST_F(UpdateSession, RestrictedUpdateReadsAStartStoredInAnotherAcceptedForm) {
  const auto s = created(form(p, "2026-06-10T10h00", "completed"));
  // Written by an import in the colon form.
  sql("UPDATE session SET date_start = '2026-06-10T10:00', billing_status = 'paid' WHERE id = ?1", {s.id});
  // The form sends 10h00 while the row holds 10:00; both name the same minute and must compare
  // equal. Five minutes later is a real change.
  auto in = edit(s);
  EXPECT_TRUE(update(s.id, in).has_value());
  in.date_start = "2026-06-10T10h05";
  EXPECT_EQ(update(s.id, in).error().display(),
            "Validation error: [date_start] cannot be changed once the session is invoiced or paid");
}

TEST_F(UpdateSession, RestrictedUpdateRefreshesAmountsAndClearsBothBilledAmountsOnATariffChange) {
  auto base = form(p, "2026-06-10T10h00", "completed");
  base.tariff_id = t60;
  const auto s = created(base);
  bill(s.id, "invoiced");
  sql("UPDATE tariff SET amount = 65, amount_minor = 6500 WHERE id = ?1", {t60});

  // Same tariff: amounts refreshed from the tariff, billed amounts kept.
  auto same = update(s.id, edit(s));
  ASSERT_TRUE(same.has_value()) << same.error().display();
  // The full update would keep 6000 for an unchanged tariff; this path reads the tariff again and
  // takes 6500. The billed amounts are separate and stay until the tariff itself changes.
  EXPECT_EQ(same->tariff_amount_minor, 6500);
  EXPECT_EQ(value<std::string>("SELECT billed_amount || '/' || billed_amount_minor FROM session WHERE id = ?1", {s.id}),
            "60/6000");

  // Another tariff, even an inactive or cancellation one (no tariff rule on
  // this path): both billed amounts cleared together.
  auto in = edit(s);
  in.tariff_id = tariff({"Annulation", 3000, "EUR", false, true});
  auto other = update(s.id, in);
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_EQ(other->tariff_amount_minor, 3000);
  // The expression gives 1 only if both columns are NULL; one cleared alone would give 0.
  EXPECT_EQ(value<std::int64_t>(
                "SELECT billed_amount IS NULL AND billed_amount_minor IS NULL FROM session WHERE id = ?1", {s.id}),
            1);

  // Removing the tariff: no amounts, EUR.
  in.tariff_id = std::nullopt;
  auto none = update(s.id, in);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->tariff_amount, std::nullopt);
  EXPECT_EQ(none->currency, "EUR");
  EXPECT_EQ(value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {s.id}), "invoiced");
  // Three accepted saves, one row each: the restricted path records history like the full one.
  EXPECT_EQ(history(s.id), 3);
}

// Billing does not switch off the other rules: 10 June is past for the tests' clock, so to_do is
// refused, and paid still needs a tariff.
TEST_F(UpdateSession, RestrictedUpdateStillChecksTheFormsStatusAgainstItsDate) {
  const auto s = created(form(p, "2026-06-10T10h00", "completed"));
  bill(s.id, "invoiced");
  auto in = edit(s);
  in.status = "to_do";
  EXPECT_EQ(update(s.id, in).error().display(),
            "Validation error: [status] to_do status is only allowed for future sessions");
  in.status = "completed";
  in.payment_status = "paid";
  EXPECT_EQ(update(s.id, in).error().display(),
            "Validation error: [tariff_id] a tariff is required to mark a session as paid");
  in.tariff_id = t80;
  EXPECT_TRUE(update(s.id, in).has_value());
}

TEST_F(UpdateSession, ConflictsAreRebuiltOnEverySave) {
  // 20 June 10h00 Paris is 08:00Z.
  event("ev-1", "2026-06-20T08:30:00Z", "2026-06-20T09:30:00Z");
  event("ev-2", "2026-06-20T12:00:00Z", "2026-06-20T13:00:00Z");
  // At 50 minutes the session runs from 08:00Z to 08:50Z and meets ev-1, which starts at 08:30Z.
  // Creating it already fills the conflicts.
  const auto s = created(form(p, "2026-06-20T10h00"));
  auto conflicts = [&] {
    return value<std::string>(
        "SELECT COALESCE(group_concat(external_event_id || ':' || ignored, ','), '') FROM calendar_conflicts "
        "WHERE session_id = ?1",
        {s.id});
  };
  EXPECT_EQ(conflicts(), "ev-1:0");
  sql("UPDATE calendar_conflicts SET ignored = 1 WHERE session_id = ?1", {s.id});

  auto in = edit(s);
  // 14h30 in Paris is 12:30Z, so the session now ends at 13:20Z, across ev-2 and clear of ev-1.
  // The ev-1 row must go even though it was marked ignored.
  in.date_start = "2026-06-20T14h30";
  ASSERT_TRUE(update(s.id, in).has_value());
  EXPECT_EQ(conflicts(), "ev-2:0");
  sql("UPDATE calendar_conflicts SET ignored = 1 WHERE session_id = ?1", {s.id});
  ASSERT_TRUE(update(s.id, in).has_value());
  EXPECT_EQ(conflicts(), "ev-2:0");  // the ignored mark is cleared

  // A cancelled session no longer holds its slot, so its conflicts go.
  in.status = "cancelled";
  ASSERT_TRUE(update(s.id, in).has_value());
  EXPECT_EQ(conflicts(), "");

  // A billed session's conflicts follow its stored date and length.
  in.status = "to_do";
  ASSERT_TRUE(update(s.id, in).has_value());
  bill(s.id, "invoiced");
  ASSERT_TRUE(update(s.id, in).has_value());
  EXPECT_EQ(conflicts(), "ev-2:0");
}

// The recompute must not decide the outcome of a save: its failure becomes a warning, while the
// new duration and the history row stay and the caller gets a success.
TEST_F(UpdateSession, AFailedConflictRecomputeIsLoggedAndTheSaveStands) {
  const auto s = created(form(p, "2026-06-20T10h00"));
  // The conflicts table is replaced by a view: its rows can no longer be
  // deleted, so the recompute fails at its first statement.
  sql("ALTER TABLE calendar_conflicts RENAME TO calendar_conflicts_kept");
  // The view takes over the old name, so reads still work, while SQLite refuses to delete from a
  // view.
  sql("CREATE VIEW calendar_conflicts AS SELECT * FROM calendar_conflicts_kept");
  test::LogCapture logs;
  auto in = edit(s);
  in.duration_min = 60;
  auto r = update(s.id, in);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->duration_min, 60);
  EXPECT_EQ(history(s.id), 1);
  const auto failed = logs.with_message("calendar conflict recompute failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Warn);
  EXPECT_EQ(failed[0].target, "session");
  EXPECT_EQ(failed[0].field("session_id"), std::to_string(s.id));
  EXPECT_EQ(failed[0].field("error"), "cannot modify calendar_conflicts because it is a view");

  // Creating a session tolerates the same failure; the 2 includes the warning from the update
  // above. The motive is follow_up because p already has a session.
  EXPECT_TRUE(create(form(p, "2026-06-22T10h00", "to_do", "follow_up")).has_value());
  EXPECT_EQ(logs.with_message("calendar conflict recompute failed").size(), 2u);
}

// Unlike the conflicts, the history row is part of the save: when its insert fails, the error
// reaches the caller and the session keeps its 50 minutes, so both writes stand or fall together.
TEST_F(UpdateSession, AFailedHistoryRowLeavesTheSessionAsItWas) {
  const auto s = created(form(p, "2026-06-20T10h00"));
  sql("CREATE TRIGGER no_history BEFORE INSERT ON session_update_event BEGIN SELECT RAISE(ABORT, 'no history'); END");
  auto in = edit(s);
  in.duration_min = 60;
  auto r = update(s.id, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: no history");
  EXPECT_EQ(sessions::get_session(*db.connection(), s.id)->duration_min, 50);
}

}  // namespace
