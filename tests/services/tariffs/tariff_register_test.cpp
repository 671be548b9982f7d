// Tariff writes, lists, deletion and re-pricing on a real keyed database:
// one default per category, price-history rows, the list order, deletion
// refusals, and counting and re-pricing the unpaid, unbilled sessions.
#include "services/tariffs/tariff_register.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/command_errors.h"
#include "support/log_capture.h"
#include "support/practice_db.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::tariffs;

// Tariffs are created, changed, listed, deleted and used for re-pricing through one connection
// held by the fixture. Times are passed in by the tests, and the creation time also forms the
// tariff's legacy_id, so tariffs created in one test need different times. The helpers create and
// update expect success and return the resulting row, while refusal_of_update expects a failure
// and returns its text. A call to add_session makes a tariff a used one, which freezes its label
// and category and blocks its deletion. The remaining helpers read the tables back, so that stored
// values are checked and not just returned ones.
constexpr std::string_view kTariffsNow = "2026-03-01T14:30:12.123456700+00:00";
// The default time for updates. It differs from kTariffsNow, so a history row written by an update
// can be told from the one written at creation, and a second tariff can be created with it without
// a legacy_id collision.
constexpr std::string_view kLater = "2026-03-02T08:00:00+00:00";
constexpr std::string_view kRequest = "0b7e4a52-8d4f-4c1e-9a53-2f1d3c9e8b10";

// Builds an input as it looks after normalisation: active and without an invoice label. The amount
// is in stored minor units, so 6000 means 60.00 in EUR or CHF, but 6000 whole ariary in MGA.
NormalizedTariff tariff(const std::string& label, std::int64_t minor, bool cancellation = false,
                        bool is_default = false, validation::Currency currency = validation::Currency::Eur) {
  return NormalizedTariff{label, std::nullopt, TariffAmount{minor, currency}, true, cancellation, is_default};
}

// The defaults describe a session that is open to re-pricing, so a test names only what it
// changes. An empty optional stands for a NULL column. Keep the member order: some tests fill this
// struct by position, and designated initialisers must follow it too.
struct SessionShape {
  std::optional<std::string> status = "completed";
  std::optional<std::string> payment_status = "unpaid";
  std::optional<std::string> billing_status = "pending";
  std::string currency = "EUR";
};

struct TariffRegister : ::testing::Test {
  test::PracticeDb db;
  db::PooledConnection conn = db.connection();
  // Runs while the fixture is being built and inserts through conn, so it must stay declared after
  // it. The new id is read straight after the insert, before another insert on the connection can
  // replace it.
  std::int64_t patient_id = [this] {
    auto r = conn->execute(
        "INSERT INTO patient (legacy_id, first_name, last_name, created_at, updated_at) "
        "VALUES ('patient-1', 'Anne', 'MARTIN', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    EXPECT_TRUE(r.has_value());
    return conn->last_insert_rowid();
  }();
  // Gives each session of a test its own legacy_id: session-1, session-2 and so on.
  int sessions_added = 0;

  // The seeded tariff is looked up by its legacy_id, so no test depends on the row id it received.
  std::int64_t seeded_id() {
    return conn->query_value<std::int64_t>("SELECT id FROM tariff WHERE legacy_id = 'default-cancellation-tariff'")
        .value();
  }
  // A failure is recorded but does not stop the test, which goes on with an empty TariffRow. The
  // streamed error is evaluated only when the expectation fails, so it is not read from a
  // successful result.
  TariffRow create(const NormalizedTariff& t, std::string_view now = kTariffsNow) {
    auto r = create_tariff(*conn, t, now, kRequest);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(TariffRow{});
  }
  TariffRow update(std::int64_t id, const NormalizedTariff& t, std::string_view now = kLater) {
    auto r = update_tariff(*conn, id, t, now, kRequest);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(TariffRow{});
  }
  // An unexpected success returns an empty text, which matches no refusal, so the caller's
  // comparison fails as well.
  std::string refusal_of_update(std::int64_t id, const NormalizedTariff& t) {
    auto r = update_tariff(*conn, id, t, kLater, kRequest);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().display();
  }
  TariffRow row(std::int64_t id) { return get_tariff_row(*conn, id).value(); }
  // Rows come in the order they were written, so back() is the last one recorded. This differs
  // from list_tariff_price_history, which sorts by time first.
  std::vector<std::pair<double, std::int64_t>> history(std::int64_t id) {
    return conn
        ->query_all("SELECT amount, amount_minor FROM tariff_price_history WHERE tariff_id = ?1 ORDER BY id", {id},
                    [](const db::Row& r) -> db::SqlResult<std::pair<double, std::int64_t>> {
                      return std::pair{r.get<double>(0).value(), r.get<std::int64_t>(1).value()};
                    })
        .value();
  }
  std::int64_t count(const std::string& sql) { return conn->query_value<std::int64_t>(sql).value(); }
  // Inserts the row directly, with the fixed price 60 / 6000 whatever the tariff costs. That price
  // and the January updated_at are the baseline by which the re-pricing tests recognise an
  // untouched session.
  std::int64_t add_session(std::optional<std::int64_t> tariff_id, const SessionShape& s = {}) {
    ++sessions_added;
    auto r = conn->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, tariff_id, tariff_amount, tariff_amount_minor, currency, created_at, "
        "updated_at) VALUES (?1, ?2, '2026-02-01T10h00', 50, 'in_person', 'follow_up', ?3, ?4, ?5, ?6, 60, 6000, "
        "?7, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        {"session-" + std::to_string(sessions_added), patient_id, s.status, s.payment_status, s.billing_status,
         tariff_id, s.currency});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return conn->last_insert_rowid();
  }
  struct Priced {
    double amount;
    std::int64_t minor;
    std::string currency;
    std::string updated_at;
    // Compares the doubles exactly, so a stored amount must be the very value the test writes,
    // such as 12.35 and not 12.345.
    bool operator==(const Priced&) const = default;
  };
  Priced priced(std::int64_t session_id) {
    return conn
        ->query_row("SELECT tariff_amount, tariff_amount_minor, currency, updated_at FROM session WHERE id = ?1",
                    {session_id},
                    [](const db::Row& r) -> db::SqlResult<Priced> {
                      return Priced{r.get<double>(0).value(), r.get<std::int64_t>(1).value(),
                                    r.get<std::string>(2).value(), r.get<std::string>(3).value()};
                    })
        .value();
  }
};

TEST_F(TariffRegister, CreateStoresTheDerivedAmountsAndAFirstHistoryRow) {
  // Created before the tariff so that it is there when the log records are written.
  test::LogCapture logs;
  // The input carries only minor units: 1235 in EUR has to come back as the major amount 12.35, in
  // the tariff and in its history row alike.
  const TariffRow t = create(NormalizedTariff{"Séance", std::string("Consultation de psychologie"),
                                              TariffAmount{1235, validation::Currency::Eur}, true, false, false});
  EXPECT_EQ(t.legacy_id, "tariff-" + std::string(kTariffsNow));
  EXPECT_EQ(t.created_at, kTariffsNow);
  EXPECT_EQ(t.legacy_id, "tariff-" + t.created_at);
  EXPECT_DOUBLE_EQ(t.amount, 12.35);
  EXPECT_EQ(t.amount_minor, 1235);
  EXPECT_EQ(t.currency, "EUR");
  EXPECT_EQ(t.invoice_label, "Consultation de psychologie");
  EXPECT_FALSE(t.is_used);
  // The returned row must equal a fresh read, so a caller can use it without querying again.
  EXPECT_EQ(t, row(t.id));
  EXPECT_EQ(history(t.id), (std::vector<std::pair<double, std::int64_t>>{{12.35, 1235}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tariff WHERE practitioner_id IS NULL AND id = " + std::to_string(t.id)), 1);

  const auto succeeded = logs.with_message("create_tariff succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].target, "tariff");
  EXPECT_EQ(succeeded[0].field("tariff_id"), std::to_string(t.id));
  EXPECT_EQ(succeeded[0].field("request_id"), kRequest);
  // This tariff did not ask to be the default, so no default may be cleared for it.
  EXPECT_FALSE(logs.contains("create_tariff: clearing previous default tariff"));

  // An MGA tariff keeps whole ariary.
  const TariffRow mga = create(tariff("Séance", 40000, false, false, validation::Currency::Mga), kLater);
  EXPECT_DOUBLE_EQ(mga.amount, 40000);
  EXPECT_EQ(history(mga.id), (std::vector<std::pair<double, std::int64_t>>{{40000, 40000}}));
}

TEST_F(TariffRegister, EachCategoryKeepsOneDefault) {
  test::LogCapture logs;
  const std::int64_t seeded = seeded_id();
  // Gives the cancellation category a default before the ordinary ones are created; without it,
  // the later check that it survives would prove nothing.
  const TariffRow cancel_default = update(seeded, tariff("Cancellation (default)", 0, true, true));
  ASSERT_TRUE(cancel_default.is_default);
  const TariffRow first = create(tariff("Séance A", 6000, false, true), "2026-03-01T10:00:00+00:00");
  const TariffRow second = create(tariff("Séance B", 7000, false, true), "2026-03-01T11:00:00+00:00");
  // Two creations asked for the flag, hence two records. The update of the seeded tariff logs
  // under its own name and is not counted here.
  EXPECT_EQ(logs.with_message("create_tariff: clearing previous default tariff").size(), 2u);

  struct Expect {
    std::int64_t id;
    bool is_default;
  };
  // Reads the rows again because a later write can clear the flag of an earlier tariff, which the
  // row returned at that time would not show.
  auto defaults = [&](std::initializer_list<Expect> expected) {
    for (const auto& e : expected) EXPECT_EQ(row(e.id).is_default, e.is_default) << "tariff " << e.id;
  };
  // The newer default of the ordinary category replaced the older one; the
  // cancellation default stayed.
  defaults({{first.id, false}, {second.id, true}, {seeded, true}});

  // An unused ordinary default turned into a cancellation default clears the
  // cancellation category's default and keeps its own flag.
  update(second.id, tariff("Séance B", 7000, true, true));
  defaults({{first.id, false}, {second.id, true}, {seeded, false}});
  // The seeded tariff was updated as a default earlier in this test, so the last record is the one
  // that belongs to this update.
  EXPECT_EQ(logs.with_message("update_tariff: clearing previous default tariff").back().field("tariff_id"),
            std::to_string(second.id));

  // Clearing the flag of a default leaves its category without a default.
  update(second.id, tariff("Séance B", 7000, true, false));
  // The count covers both categories: first lost its flag to second, the seeded tariff lost it
  // when second changed category, and second has now given it up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tariff WHERE is_default = 1"), 0);

  // An inactive tariff may be the default of its category.
  NormalizedTariff inactive = tariff("Séance C", 5000, false, true);
  inactive.is_active = false;
  const TariffRow c = create(inactive, "2026-03-01T12:00:00+00:00");
  EXPECT_TRUE(c.is_default);
  EXPECT_FALSE(c.is_active);
}

TEST_F(TariffRegister, DuplicateLabelAmountAndCurrencyAreRefused) {
  const TariffRow t = create(tariff("Séance", 6000));
  const std::string duplicate =
      "Validation error: [label_amount] a tariff with the same label and amount already exists";

  // The time differs from the first creation, so the two legacy_ids differ and the refusal can
  // come only from the equal label, amount and currency.
  auto again = create_tariff(*conn, tariff("Séance", 6000), kLater, kRequest);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), duplicate);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tariff WHERE label = 'Séance'"), 1);

  // Another currency, or another letter case, is another tariff.
  create(tariff("Séance", 6000, false, false, validation::Currency::Chf), "2026-03-01T15:00:00+00:00");
  const TariffRow lower = create(tariff("séance", 6000), "2026-03-01T16:00:00+00:00");

  // A tariff is no duplicate of itself; it is of the others.
  update(t.id, tariff("Séance", 6000));
  EXPECT_EQ(refusal_of_update(lower.id, tariff("Séance", 6000)), duplicate);
}

TEST_F(TariffRegister, UpdatesRecordHistoryOnlyWhenTheAmountMoves) {
  const TariffRow t = create(tariff("Séance", 6000));
  add_session(t.id);  // in use from now on

  struct Step {
    NormalizedTariff input;
    const char* refusal;  // nullptr: accepted
    // The total after the step, including the row written at creation.
    std::size_t history_rows;
  };
  // The steps build on each other: 60.00 EUR becomes 65.00 EUR, then 65.00 CHF. The refused steps
  // therefore send 6500 CHF again, so that the label or the category is the one frozen value they
  // try to change. Reordering them would change the expected counts.
  const Step steps[] = {
      // The amount of a used tariff may change: one more history row.
      {tariff("Séance", 6500), nullptr, 2},
      // Only the currency changes: the number stays, no history row.
      {tariff("Séance", 6500, false, false, validation::Currency::Chf), nullptr, 2},
      // Activity and invoice label are free, nothing recorded.
      {NormalizedTariff{"Séance", std::string("Séance de suivi"), TariffAmount{6500, validation::Currency::Chf}, false,
                        false, false},
       nullptr, 2},
      // Label and category are frozen once used, letter case included.
      {tariff("séance", 6500, false, false, validation::Currency::Chf),
       "Validation error: [label] cannot modify the label of a tariff that has already been used in a session", 2},
      {tariff("Séance", 6500, true, false, validation::Currency::Chf),
       "Validation error: [is_cancellation] cannot change the cancellation status of a tariff that has already "
       "been used in a session",
       2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.input.label);
    if (step.refusal) {
      EXPECT_EQ(refusal_of_update(t.id, step.input), step.refusal);
    } else {
      const TariffRow r = update(t.id, step.input);
      EXPECT_EQ(r.label, step.input.label);
      EXPECT_EQ(r.amount_minor, step.input.amount.amount_minor);
      EXPECT_EQ(r.currency, step.input.amount.code());
      EXPECT_EQ(r.is_active, step.input.is_active);
      EXPECT_EQ(r.invoice_label, step.input.invoice_label);
      EXPECT_TRUE(r.is_used);
    }
    EXPECT_EQ(history(t.id).size(), step.history_rows);
  }
  // Still the row from the first step, 65.00 for 6500: the currency and invoice label changes that
  // followed recorded nothing.
  EXPECT_EQ(history(t.id).back(), (std::pair<double, std::int64_t>{65, 6500}));
  // The history row carries the time given to the update, not that of the creation.
  EXPECT_EQ(conn->query_value<std::string>(
                    "SELECT changed_at FROM tariff_price_history WHERE tariff_id = ?1 ORDER BY id DESC LIMIT 1", {t.id})
                .value(),
            kLater);
}

TEST_F(TariffRegister, TheSeededCancellationTariffKeepsItsFixedValues) {
  const std::int64_t seeded = seeded_id();
  const auto history_before = history(seeded);
  // Tries to change the fixed values along with the free ones. Label, invoice label and currency
  // are taken over; the amount of 50.00, the inactive state and the move out of the cancellation
  // category are dropped without an error.
  NormalizedTariff input{"Annulation tardive",
                         std::string("Annulation"),
                         TariffAmount{5000, validation::Currency::Chf},
                         false,
                         false,
                         true};
  const TariffRow r = update(seeded, input);
  EXPECT_EQ(r.label, "Annulation tardive");
  EXPECT_EQ(r.invoice_label, "Annulation");
  EXPECT_EQ(r.currency, "CHF");
  EXPECT_DOUBLE_EQ(r.amount, 0);
  EXPECT_EQ(r.amount_minor, 0);
  EXPECT_TRUE(r.is_active);
  EXPECT_TRUE(r.is_cancellation);
  EXPECT_TRUE(r.is_default);
  // The requested 5000 was replaced by 0, so the amount did not move and no history row may
  // appear.
  EXPECT_EQ(history(seeded), history_before);

  // Its duplicate test uses amount 0.
  create(tariff("Offert", 0, false, false, validation::Currency::Chf));
  // The request says 9900, but it is compared as 0 CHF, which "Offert" already holds under the
  // same label. Compared as 9900 it would find no duplicate.
  EXPECT_EQ(
      refusal_of_update(seeded, NormalizedTariff{"Offert", std::nullopt, TariffAmount{9900, validation::Currency::Chf},
                                                 true, true, false}),
      "Validation error: [label_amount] a tariff with the same label and amount already exists");

  // Once used, its label is frozen too.
  add_session(seeded, {.status = "cancelled"});
  // A cancelled session counts as a use. The amount of 0 and the category match what is stored, so
  // the label is the frozen value at issue.
  EXPECT_EQ(refusal_of_update(seeded, tariff("Autre", 0, true)),
            "Validation error: [label] cannot modify the label of a tariff that has already been used in a session");
}

TEST_F(TariffRegister, UpdateOfAnUnknownTariffIsNotFound) {
  test::LogCapture logs;
  auto r = update_tariff(*conn, 99, tariff("Séance", 6000), kLater, kRequest);
  // The tariff must be known to be missing before the error is read; its text names the id that
  // was asked for.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Not found: tariff not found: 99");
  EXPECT_TRUE(logs.contains("resource not found"));
}

TEST_F(TariffRegister, TwoCreationsInTheSameInstantCollideAndTheSecondWritesNothing) {
  create(tariff("Séance", 6000));
  const auto tariffs_before = count("SELECT COUNT(*) FROM tariff");
  const auto history_before = count("SELECT COUNT(*) FROM tariff_price_history");
  // Label and amount differ from the first tariff, so this is no duplicate. The equal time gives
  // the same legacy_id, and the failure therefore comes from the database while writing, not from
  // a validation rule.
  auto r = create_tariff(*conn, tariff("Autre", 7000, false, true), kTariffsNow, kRequest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Database);
  // Counts are compared with those taken before the attempt, so neither a tariff nor a first
  // history row may be left behind by it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tariff"), tariffs_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tariff_price_history"), history_before);
}

TEST_F(TariffRegister, ListOrderSeededFirstThenCancellationThenByFoldedLabelThenNewest) {
  const std::int64_t seeded = seeded_id();
  // Inactive, and a label that would sort last: still first.
  ASSERT_TRUE(conn->execute("UPDATE tariff SET is_active = 0, label = 'zzz' WHERE id = ?1", {seeded}).has_value());
  // The times are one second apart, which keeps the legacy_ids distinct and makes "ABC" newer than
  // "abc" for the tie between them.
  create(tariff("zeta", 1000), "2026-03-01T10:00:00+00:00");
  create(tariff("Élan", 1000), "2026-03-01T10:00:01+00:00");
  create(tariff("abc", 1000), "2026-03-01T10:00:02+00:00");
  create(tariff("ABC", 2000), "2026-03-01T10:00:03+00:00");
  // Both are cancellation tariffs, so they precede "ABC" although "Retard" sorts after it by
  // label. They are created in reverse label order, so plain insertion order would not pass.
  create(tariff("Retard", 500, true), "2026-03-01T10:00:04+00:00");
  create(tariff("Absence", 500, true), "2026-03-01T10:00:05+00:00");
  create(tariff("Beta", 1000), "2026-03-01T10:00:06+00:00");

  auto list = list_tariffs(*conn);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  std::vector<std::string> labels;
  for (const auto& t : *list) labels.push_back(t.label);
  // abc and ABC fold alike: the later one first. É is not folded and its
  // first byte sorts after every ASCII letter.
  EXPECT_EQ(labels, (std::vector<std::string>{"zzz", "Absence", "Retard", "ABC", "abc", "Beta", "zeta", "Élan"}));
  // The id shows that the first row really is the seeded tariff and not another one labelled
  // "zzz".
  EXPECT_EQ(list->front().id, seeded);
  EXPECT_FALSE(list->front().is_active);
}

TEST_F(TariffRegister, ListMarksTariffsUsedBySessionsInAnyState) {
  const TariffRow used = create(tariff("Annulation", 1000, true), "2026-03-01T10:00:00+00:00");
  const TariffRow unused = create(tariff("Séance", 6000), "2026-03-01T10:00:01+00:00");
  // The session is cancelled, so it would not be re-priced, yet it still marks the tariff as used.
  add_session(used.id, {.status = "cancelled"});
  auto list = list_tariffs(*conn).value();
  for (const auto& t : list) {
    // The list also holds the seeded tariff, about which this test makes no statement.
    if (t.id == used.id || t.id == unused.id) {
      EXPECT_EQ(t.is_used, t.id == used.id) << t.label;
    }
  }
}

TEST_F(TariffRegister, AnEmptyTableListsNothingAndAnUnreadableRowFailsTheWholeList) {
  // History rows point to their tariff, so they are removed first and none is left referring to a
  // deleted row.
  ASSERT_TRUE(conn->execute("DELETE FROM tariff_price_history").has_value());
  ASSERT_TRUE(conn->execute("DELETE FROM tariff").has_value());
  // No tariffs is a successful empty list, not an error.
  EXPECT_EQ(list_tariffs(*conn).value(), std::vector<TariffRow>{});

  const TariffRow t = create(tariff("Séance", 6000));
  create(tariff("Autre", 7000), kLater);
  // A NULL can be put here only by plain SQL, since a normalised tariff holds its minor amount as
  // an integer. The other tariff stays readable, but the list must fail and not leave the bad row
  // out.
  ASSERT_TRUE(conn->execute("UPDATE tariff SET amount_minor = NULL WHERE id = ?1", {t.id}).has_value());
  auto list = list_tariffs(*conn);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), CommandError::Kind::Database);
  auto one = get_tariff_row(*conn, t.id);
  ASSERT_FALSE(one.has_value());
  // A single-row read returns the database layer's error, which has to be converted first;
  // list_tariffs already returns a command error.
  EXPECT_EQ(db::command_error(one.error()).kind(), CommandError::Kind::Database);
}

TEST_F(TariffRegister, PriceHistoryNewestFirstTiesByHighestId) {
  const TariffRow t = create(tariff("Séance", 6000), "2026-03-01T10:00:00+00:00");
  update(t.id, tariff("Séance", 6500), "2026-03-03T10:00:00+00:00");
  update(t.id, tariff("Séance", 7000), "2026-03-03T10:00:00+00:00");
  // Written last but dated a day before the two previous changes, so the newest id is not the
  // newest price. By time, then by id, the order is 70 and 65 (3 March), 75 (2 March), 60 (1
  // March).
  update(t.id, tariff("Séance", 7500), "2026-03-02T10:00:00+00:00");

  auto entries = list_tariff_price_history(*conn, t.id).value();
  std::vector<double> amounts;
  for (const auto& e : entries) {
    EXPECT_EQ(e.tariff_id, t.id);
    amounts.push_back(e.amount);
  }
  EXPECT_EQ(amounts, (std::vector<double>{70, 65, 75, 60}));
  EXPECT_GT(entries[0].id, entries[1].id);
  EXPECT_EQ(entries[0].changed_at, "2026-03-03T10:00:00+00:00");
  // An unknown tariff gives an empty history, where update and delete answer "not found".
  EXPECT_EQ(list_tariff_price_history(*conn, 4242).value(), std::vector<TariffPriceHistoryEntry>{});
}

TEST_F(TariffRegister, DeleteRefusesTheSeededTariffUsedTariffsAndUnknownIds) {
  const std::int64_t seeded = seeded_id();
  const TariffRow cancelled_only = create(tariff("Absence", 1000, true), "2026-03-01T10:00:00+00:00");
  // Cancelled, paid and billed: re-pricing would pass this session over, but deletion is refused
  // for any session that refers to the tariff.
  add_session(cancelled_only.id, {.status = "cancelled", .payment_status = "paid", .billing_status = "paid"});

  struct Case {
    std::int64_t id;
    const char* display;
  };
  const Case cases[] = {
      {seeded, "Validation error: [id] cannot delete default cancellation tariff"},
      {cancelled_only.id, "Validation error: [id] cannot delete a tariff that has already been used in a session"},
      {777, "Not found: tariff not found: 777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // The history rows are counted too, so a refusal that came after the history had been removed
    // would show.
    const auto before = count("SELECT COUNT(*) FROM tariff") + count("SELECT COUNT(*) FROM tariff_price_history");
    auto r = delete_tariff(*conn, c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tariff") + count("SELECT COUNT(*) FROM tariff_price_history"), before);
  }
  EXPECT_EQ(row(seeded).legacy_id, "default-cancellation-tariff");
}

TEST_F(TariffRegister, DeleteRemovesTheHistoryAndClearsPatientDefaults) {
  const TariffRow t = create(tariff("Séance", 6000), "2026-03-01T10:00:00+00:00");
  update(t.id, tariff("Séance", 6500), "2026-03-02T10:00:00+00:00");
  update(t.id, tariff("Séance", 7000), "2026-03-03T10:00:00+00:00");
  ASSERT_EQ(history(t.id).size(), 3u);
  // Makes the patient refer to the tariff, so that the deletion has a reference to clear.
  ASSERT_TRUE(conn->execute("UPDATE patient SET default_tariff_id = ?1 WHERE id = ?2", {t.id, patient_id}).has_value());

  ASSERT_TRUE(delete_tariff(*conn, t.id).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tariff WHERE id = " + std::to_string(t.id)), 0);
  EXPECT_EQ(history(t.id).size(), 0u);
  // The fixture holds one patient, so a count of 1 means that its default was cleared and that the
  // patient itself was kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient WHERE default_tariff_id IS NULL"), 1);
}

TEST_F(TariffRegister, CountAndRepriceOnlyTheUnpaidUnbilledSessions) {
  const TariffRow t = create(tariff("Séance", 6000));
  // A second tariff at the same amount, so that its session differs from the open ones by tariff
  // alone.
  const TariffRow other = create(tariff("Autre", 6000), kLater);
  struct Case {
    SessionShape shape;
    bool open;
  };
  // Open means a status that is present and not "cancelled", with payment unpaid and billing
  // pending. NULL counts as open for payment and billing, but a NULL status does not.
  const Case cases[] = {
      {{"completed", "unpaid", "pending"}, true},
      {{"to_do", "unpaid", "pending"}, true},
      {{"no_show", "unpaid", "pending"}, true},
      {{"completed", std::nullopt, std::nullopt}, true},
      {{std::nullopt, "unpaid", "pending"}, false},
      {{"cancelled", "unpaid", "pending"}, false},
      {{"completed", "paid", "pending"}, false},
      {{"completed", "unpaid", "invoiced"}, false},
      {{"completed", "unpaid", "paid"}, false},
      // A session priced in another currency takes the tariff's.
      {{"completed", "unpaid", "pending", "CHF"}, true},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(add_session(t.id, c.shape));
  const std::int64_t elsewhere = add_session(other.id);
  // Derived from the table, so a new case needs no second edit; the cases as they stand give 5.
  const std::int64_t open = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.open; });

  EXPECT_EQ(count_unpaid_unbilled_sessions(*conn, t.id).value(), open);
  EXPECT_EQ(count_unpaid_unbilled_sessions(*conn, 4242).value(), 0);

  constexpr std::string_view kApplied = "2026-03-05T09:00:00.5+00:00";
  // The amount comes in major units: 72.5 is stored as 72.5 and 7250, and the result is the number
  // of sessions changed.
  EXPECT_EQ(apply_tariff_amount_to_sessions(*conn, t.id, 72.5, kApplied).value(), open);
  const Priced untouched{60, 6000, "EUR", "2026-01-01T00:00:00+00:00"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].open) {
      EXPECT_EQ(priced(ids[i]), (Priced{72.5, 7250, "EUR", std::string(kApplied)}));
    } else {
      // A closed session keeps its price, its currency and its updated_at, so it is not even
      // rewritten with equal values.
      EXPECT_EQ(priced(ids[i]),
                (Priced{untouched.amount, untouched.minor, cases[i].shape.currency, untouched.updated_at}));
    }
  }
  EXPECT_EQ(priced(elsewhere), untouched);
  // The set is empty for an unknown tariff and nothing changes.
  EXPECT_EQ(apply_tariff_amount_to_sessions(*conn, 4242, 50, kApplied).value(), 0);
}

TEST_F(TariffRegister, RepricingUsesTheTariffsCurrencyAndItsAmountRule) {
  const TariffRow mga = create(tariff("Séance", 30000, false, false, validation::Currency::Mga));
  const std::int64_t s = add_session(mga.id, {.currency = "MGA"});
  // 40000 would be far above the EUR bound of 1000, so it passes only if the bound is chosen by
  // the tariff's currency. Without decimals, major and minor amounts are equal.
  EXPECT_EQ(apply_tariff_amount_to_sessions(*conn, mga.id, 40000, kLater).value(), 1);
  EXPECT_EQ(priced(s), (Priced{40000, 40000, "MGA", std::string(kLater)}));

  const TariffRow eur = create(tariff("Suivi", 6000), kLater);
  const std::int64_t e = add_session(eur.id);
  struct Case {
    double amount;
    const char* display;
  };
  // The bounds in the text are in major units, but the received value is in minor units: -10
  // becomes -1000 and 1000.01 becomes 100001.
  const Case refused[] = {
      {-10, "Validation error: valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu -1000"},
      {1000.01, "Validation error: valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu 100001"},
      {1e12, "Validation error: valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu 100000000000000"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.amount);
    auto r = apply_tariff_amount_to_sessions(*conn, eur.id, c.amount, "2026-04-01T00:00:00+00:00");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
    // The refused calls pass an April time, so the January updated_at shows that none of them
    // wrote to the session.
    EXPECT_EQ(priced(e), (Priced{60, 6000, "EUR", "2026-01-01T00:00:00+00:00"}));
  }
  // 5000000 is a valid MGA amount but far beyond the EUR bound of this tariff.
  EXPECT_FALSE(apply_tariff_amount_to_sessions(*conn, eur.id, 5000000, kLater).has_value());
  // Rounded like a tariff amount: the two stored amounts agree.
  EXPECT_EQ(apply_tariff_amount_to_sessions(*conn, eur.id, 12.345, kLater).value(), 1);
  // 12.345 rounds to 1235, and the major amount is taken from that, giving 12.35 and not the
  // 12.345 that was passed in.
  EXPECT_EQ(priced(e), (Priced{12.35, 1235, "EUR", std::string(kLater)}));
}

}  // namespace
