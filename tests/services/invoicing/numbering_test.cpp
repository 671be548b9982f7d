// Invoice numbering: number formats, periods, recognising issued numbers,
// the settings save and its refusal, and the allocation that numbers a
// session in one transaction (drift, duplicates, concurrency, amounts).
#include "services/invoicing/numbering.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/app_settings.h"
#include "support/practice_db.h"
#include "util/clock.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using invoicing::InvoiceNumberFormat;
using F = InvoiceNumberFormat;

// Follows an invoice number from its format to the session that keeps it. The first tests call the
// pure functions for rendering, periods and recognition; the others use a database and a clock
// that moves only when told. There a number is peeked or printed from the counter of its period,
// then handed back to the assignment, which works it out again, refuses any difference, and
// otherwise stores it on the session and advances the counter. Counters sit in app_settings as one
// JSON object keyed by period, so a test's steps depend on the numbers taken before them.
std::optional<std::string> none() { return std::nullopt; }

// Padding is a minimum width and cuts nothing: 12345 at width 4 stays whole, and width 0 adds no
// zeros. In the built-in formats an empty prefix takes its dash with it. The prefix is trimmed,
// including of a no-break space. Unknown variables stay as text, and a custom format without a
// template renders as nothing.
TEST(InvoiceNumberFormats, RenderEveryPlaceholderAndPadding) {
  struct Case {
    F format;
    std::optional<std::string> custom_template;
    const char* prefix;
    std::uint32_t sequence;
    std::uint32_t padding;
    const char* expected;
  };
  const Case cases[] = {
      {F::YearSeq, none(), "F", 7, 4, "F-2026-0007"},
      {F::YearMonthSeq, none(), "F", 7, 4, "F-202603-0007"},
      {F::Seq, none(), "F", 7, 4, "F-0007"},
      {F::YearSeq, none(), "", 7, 4, "2026-0007"},
      {F::YearSeq, none(), " \u00a0F\t", 7, 4, "F-2026-0007"},
      {F::YearSeq, none(), "F", 12345, 4, "F-2026-12345"},
      {F::Seq, none(), "", 12, 1, "12"},
      {F::Seq, none(), "", 3, 10, "0000000003"},
      {F::Seq, none(), "", 3, 0, "3"},
      {F::Custom, "{prefix}/{year}/{month}-{seq}", "F", 7, 4, "F/2026/03-0007"},
      {F::Custom, "{prefix}/{year}{month}-{seq}", " F ", 12, 4, "F/202603-0012"},
      {F::Custom, "INV{seq}{seq}", "F", 5, 2, "INV0505"},
      {F::Custom, "{seq}-{month}", "", 9, 3, "009-03"},
      {F::Custom, "{Seq}{foo}", "F", 1, 1, "{Seq}{foo}"},
      {F::Custom, none(), "F", 1, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoicing::format_invoice_number(c.format, c.custom_template, c.prefix, 2026, 3, c.sequence, c.padding),
              c.expected);
  }
  // A prefix holding a variable is inserted first, then replaced in its turn.
  EXPECT_EQ(invoicing::format_invoice_number(F::Custom, "{prefix}-{seq}", "{year}", 2026, 3, 1, 2), "2026-01");
}

TEST(InvoiceNumberFormats, FormatNamesAndPeriodKeys) {
  EXPECT_EQ(invoicing::parse_invoice_number_format("YEARMONTH_SEQ"), F::YearMonthSeq);
  // Names match exactly: neither case nor surrounding blanks are forgiven, and the error repeats
  // the name as received.
  for (const char* bad : {"year_seq", " SEQ", "SEQ ", "", "OTHER"}) {
    auto parsed = invoicing::parse_invoice_number_format(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), std::string("unknown invoice number format: ") + bad);
  }
  struct Case {
    F format;
    std::optional<std::string> custom_template;
    const char* expected;
  };
  // For a custom template the period comes from the variables it uses: {month} gives a monthly
  // series, {year} alone a yearly one, neither a single series "all". With {seq}-{month} the key
  // still holds the year, although the number does not show it.
  const Case cases[] = {
      {F::YearSeq, none(), "2026"},
      {F::YearMonthSeq, none(), "2026-03"},
      {F::Seq, none(), "all"},
      {F::Custom, "{prefix}-{year}-{seq}", "2026"},
      {F::Custom, "{seq}-{month}", "2026-03"},
      {F::Custom, "INV{seq}", "all"},
      {F::Custom, none(), "all"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invoicing::invoice_period_key(c.format, c.custom_template, 2026, 3), c.expected);
}

// A number counts only if it fits the current format, prefix and period, here March 2026. Padding
// is not compared, so numbers issued before a change of width still count. The text is not trimmed
// here: a leading blank is enough for no match.
TEST(InvoiceNumberFormats, IssuedNumbersAreRecognisedOnlyInTheirOwnShape) {
  struct Case {
    F format;
    std::optional<std::string> custom_template;
    const char* prefix;
    const char* number;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {F::YearSeq, none(), "", "2026-0002", 2},
      {F::YearSeq, none(), "", "2026-12345", 12345},
      {F::YearSeq, none(), "", "2026-2", 2},  // another padding width
      {F::YearSeq, none(), "", "2025-0009", std::nullopt},
      {F::YearSeq, none(), "F", "2026-0002", std::nullopt},
      {F::YearSeq, none(), "", "F-2026-0002", std::nullopt},
      {F::YearSeq, none(), "", " 2026-0002", std::nullopt},
      {F::YearMonthSeq, none(), "F", "F-202603-0010", 10},
      {F::YearMonthSeq, none(), "F", "F-202604-0010", std::nullopt},
      {F::Seq, none(), "", "0042", 42},
      {F::Custom, "{prefix}/{year}/{month}-{seq}", "F", "F/2026/03-0007", 7},
      {F::Custom, "{year}{seq}", "", "20260007", std::nullopt},  // the sequence is not separable
      {F::Seq, none(), "", "99999999999", std::nullopt},         // does not fit 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoicing::sequence_of_invoice_number(c.format, c.custom_template, c.prefix, 2026, 3, c.number),
              c.expected)
        << c.number;
  }
}

TEST(InvoiceNumberFormats, CustomTemplateRulesInTheirOrder) {
  // An empty expected text means accepted. The order shows where a template breaks several rules,
  // since the first one failing is reported. Length is taken untrimmed: {seq} and 36 blanks make
  // 41 characters and are too long, although blanks are invalid too.
  const std::pair<std::string, std::string> cases[] = {
      {"{prefix}-{year}-{seq}", ""},
      {"  ", "custom template must not be empty"},
      {"", "custom template must not be empty"},
      {"{seq}" + std::string(35, 'a'), ""},
      {"{seq}" + std::string(36, 'a'), "custom template too long (max 40 characters)"},
      {"{seq}" + std::string(36, ' '), "custom template too long (max 40 characters)"},
      {"{Seq}", "custom template must contain {seq}"},
      {" {seq}", "custom template has invalid characters"},
      {"F#{seq}", "custom template has invalid characters"},
      {"é{seq}", "custom template has invalid characters"},
      {"(F)/_{seq}", ""},
      {"{seq}{foo}", "custom template contains unknown variables"},
      {"{seq}}", "custom template contains unknown variables"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = invoicing::validate_custom_template(text);
    EXPECT_EQ(r ? std::string() : r.error(), expected) << text;
  }
}

TEST(InvoiceNumberFormats, DuplicatesAreCountedTrimmedAndInByteOrder) {
  // The three spellings of A-1 become one after trimming and count as 3. Case matters, so a-1
  // stands apart and, like C-3, occurs once and is left out. The blank entry is not a number.
  auto found = invoicing::find_duplicate_invoice_numbers({"A-1", " A-1", "A-1 ", "a-1", "B-2", "B-2", "C-3", "  "});
  const std::vector<invoicing::InvoiceNumberDuplicate> expected{{"A-1", 3}, {"B-2", 2}};
  EXPECT_EQ(found, expected);
}

// A practice database at 2026-03-15 (UTC) with a patient.
struct Numbering : ::testing::Test {
  test::PracticeDb db;
  // Held as a shared pointer so that a test can still move the time after the clock has been
  // handed to the scope below.
  std::shared_ptr<util::ManualClock> clock =
      std::make_shared<util::ManualClock>(date::sys_days(date::year(2026) / 3 / 15) + 10h);
  // Must stay declared after clock: members are initialised in declaration order, and this one is
  // built from it.
  util::ScopedClock scoped{clock};
  // Counts the sessions inserted, which gives each its own legacy_id: s-1, s-2 and so on.
  int legacy = 0;

  // Patient 1 is the one that the rows made by session() refer to.
  Numbering() { sql("INSERT INTO patient (id, legacy_id, first_name, last_name) VALUES (1, 'p-1', 'Anne', 'MARTIN')"); }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  void sql(const std::string& statement, db::Params params = {}) {
    auto conn = db.connection();
    auto r = conn->execute(statement, params);
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().message;
  }
  template <class T>
  T value(const std::string& query, db::Params params = {}) {
    // As this returns a value, the fatal ASSERT macros cannot be used. A failed query is recorded
    // and T{} returned, so a later comparison may fail as well.
    auto conn = db.connection();
    auto r = conn->query_value<T>(query, params);
    EXPECT_TRUE(r.has_value()) << query << ": " << (r ? "" : r.error().message);
    return r ? *r : T{};
  }
  // Stores the text as given, which lets a test plant counters and widths that a save would not
  // write.
  void setting(std::string_view key, std::string_view text) {
    auto conn = db.connection();
    ASSERT_TRUE(db::write_app_setting(conn.get(), key, text).has_value());
  }
  std::string sequences() {
    return value<std::string>("SELECT value FROM app_settings WHERE key = 'invoice_sequences'");
  }

  // Inserts the number as given, blanks included, without touching the counter, as if it had been
  // issued earlier. With no number the column is NULL.
  std::int64_t session(std::optional<std::string> number = std::nullopt, std::string currency = "EUR") {
    auto conn = db.connection();
    auto r = conn->execute(
        "INSERT INTO session (legacy_id, patient_id, date_start, status, payment_status, billing_status, "
        "invoice_number, currency, created_at, updated_at) VALUES (?1, 1, '2026-03-01T10h00', 'completed', 'unpaid', "
        "'pending', ?2, ?3, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        {"s-" + std::to_string(++legacy), number, currency});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // Has to be asked of the connection that did the insert, as SQLite keeps the last row id per
    // connection.
    return conn->last_insert_rowid();
  }
  std::string number_of(std::int64_t id) {
    return value<std::optional<std::string>>("SELECT invoice_number FROM session WHERE id = ?1", {id})
        .value_or("<none>");
  }

  // Always asks for March 2026, whatever the clock says. The assignment below takes no date and
  // follows the clock, so the two agree only while the clock stays in that month.
  CommandResult<std::string> peek(std::string_view prefix = "") {
    auto conn = db.connection();
    return invoicing::peek_invoice_number(conn.get(), prefix, 2026, 3);
  }
  CommandResult<std::string> assign(std::int64_t id, std::string_view rendered, std::string_view prefix = "",
                                    double amount = 60.0) {
    auto conn = db.connection();
    return invoicing::assign_invoice_number(conn.get(), id, rendered, prefix, "2026/03/facture.pdf", amount);
  }
  // The save runs inside a transaction owned by the caller. It is committed only on success; after
  // a refusal it goes out of scope uncommitted, and the stored counters are then found unchanged.
  CommandResult<invoicing::InvoiceNumberingSettings> save(std::string_view prefix, F format,
                                                          std::optional<std::string> custom_template,
                                                          std::uint32_t padding, std::uint32_t next) {
    auto conn = db.connection();
    auto tx = conn->transaction(db::TransactionMode::Immediate);
    EXPECT_TRUE(tx.has_value());
    auto r = invoicing::save_invoice_numbering(conn.get(), prefix, format, custom_template, padding, next, 2026, 3);
    if (r) {
      EXPECT_TRUE(tx->commit().has_value());
    }
    return r;
  }
  invoicing::InvoiceNumberingSettings read() {
    auto conn = db.connection();
    return invoicing::read_invoice_numbering(conn.get(), 2026, 3).value();
  }
};

TEST_F(Numbering, NothingStoredReadsAsTheDefaults) {
  // Removes the rows a new database comes with, so the defaults have to come from the reading
  // code. The expected fields are format, template, padding, period and next number.
  sql("DELETE FROM app_settings WHERE key LIKE 'invoice_%'");
  const invoicing::InvoiceNumberingSettings expected{"YEAR_SEQ", std::nullopt, 4, "2026", 1};
  EXPECT_EQ(read(), expected);
  EXPECT_EQ(peek().value(), "2026-0001");
}

TEST_F(Numbering, StoredCountersAndWidthsAreReadLeniently) {
  // A counter that is not a positive whole number, or is missing for the period, reads as 1. When
  // a period appears twice the last value wins, hence 5, unlike the invoice settings text, where a
  // repeated member is refused.
  const std::pair<const char*, std::uint32_t> counters[] = {
      {R"({"2026": 0})", 1}, {R"({"2026": -3})", 1}, {R"({"2026": 2.5})", 1}, {R"({"2026": "7"})", 1},
      {R"({"2026": 7})", 7}, {R"([1, 2])", 1},       {R"({"2025": 9})", 1},   {R"({"2026": 1, "2026": 5})", 5}};
  for (const auto& [text, expected] : counters) {
    setting("invoice_sequences", text);
    EXPECT_EQ(read().current_next_number, expected) << text;
  }
  // Blanks and a plus sign are accepted. Text that gives no unsigned number falls back to 4, while
  // a number above 10 is brought down to 10. Zero is a valid width and is kept.
  const std::pair<const char*, std::uint32_t> widths[] = {{" 6 ", 6}, {"+3", 3}, {"abc", 4}, {"-1", 4},
                                                          {"", 4},    {"0", 0},  {"99", 10}};
  for (const auto& [text, expected] : widths) {
    setting("invoice_seq_padding", text);
    EXPECT_EQ(read().padding, expected) << text;
  }

  // Leniency stops at text that is not JSON at all. Falling back to 1 there would restart the
  // series, so the read fails and names its step.
  setting("invoice_sequences", "not json");
  auto conn = db.connection();
  auto broken = invoicing::read_invoice_numbering(conn.get(), 2026, 3);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), CommandError::Kind::Internal);
  EXPECT_TRUE(broken.error().message().starts_with("read_sequences: ")) << broken.error().message();

  // The counters are still unreadable at this point. Getting the format's error shows that the
  // format is read before them.
  setting("invoice_number_format", "year_seq");
  auto unknown = invoicing::read_invoice_numbering(conn.get(), 2026, 3);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "load_format_template_padding: unknown invoice number format: year_seq");
}

TEST_F(Numbering, SavingRefusesANextNumberThatWouldReissueARecognisedNumber) {
  // These give sequences 1 and 2 for 2026. The third number belongs to 2025, so its 9 does not
  // raise the maximum: 2 is refused below and 3 accepted.
  session("2026-0001");
  session("2026-0002");
  session(" 2025-0009");
  auto refused = save("", F::YearSeq, std::nullopt, 4, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Validation error: [current_next_number] next number 2 would reissue an already-issued invoice number "
            "(max issued sequence for this period is 2); it must be greater than 2");
  // The refused save left the counters as the fixture found them.
  EXPECT_EQ(sequences(), "{}");

  auto saved = save("", F::YearSeq, std::nullopt, 4, 3);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (invoicing::InvoiceNumberingSettings{"YEAR_SEQ", std::nullopt, 4, "2026", 3}));
  EXPECT_EQ(sequences(), R"({"2026":3})");

  // Numbers made with another prefix are not recognised and block nothing.
  EXPECT_TRUE(save("F", F::YearSeq, std::nullopt, 4, 1).has_value());
  // Any value is accepted when nothing recognisable was issued, lower too.
  EXPECT_TRUE(save("", F::Seq, std::nullopt, 6, 9999999).has_value());
  EXPECT_TRUE(save("", F::Seq, std::nullopt, 6, 1).has_value());
}

TEST_F(Numbering, SwitchingFormatAddsItsPeriodAndKeepsTheOthers) {
  // Two series exist already. The save must add 2026-03 beside them and leave both values alone,
  // so that going back to an earlier format resumes where it stopped.
  setting("invoice_sequences", R"({"2026":5,"all":2})");
  auto saved = save("", F::YearMonthSeq, "{seq}", 3, 1);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->current_period, "2026-03");
  // The template is kept although the chosen format does not use it. The period and the peeked
  // number still follow YEARMONTH_SEQ, giving 202603-001 and not 001.
  EXPECT_EQ(saved->custom_template, std::optional<std::string>("{seq}"));
  EXPECT_EQ(sequences(), R"({"2026":5,"2026-03":1,"all":2})");
  EXPECT_EQ(value<std::string>("SELECT value FROM app_settings WHERE key = 'invoice_number_format'"), "YEARMONTH_SEQ");
  EXPECT_EQ(value<std::string>("SELECT value FROM app_settings WHERE key = 'invoice_number_template'"), "{seq}");
  EXPECT_EQ(value<std::string>("SELECT value FROM app_settings WHERE key = 'invoice_seq_padding'"), "3");
  EXPECT_EQ(read(), (invoicing::InvoiceNumberingSettings{"YEARMONTH_SEQ", "{seq}", 3, "2026-03", 1}));
  EXPECT_EQ(peek().value(), "202603-001");
}

TEST_F(Numbering, APeekConsumesNothingAndAnAssignmentTakesTheNumberForGood) {
  const auto first = session();
  const auto second = session();
  EXPECT_EQ(peek().value(), "2026-0001");
  // Peeked twice on purpose: had the first call moved the counter, this one would give 2026-0002.
  EXPECT_EQ(peek().value(), "2026-0001");
  EXPECT_EQ(assign(first, "2026-0001").value(), "2026-0001");
  // The stored value is the next number to issue, not the last one issued.
  EXPECT_EQ(sequences(), R"({"2026":2})");
  EXPECT_EQ(peek().value(), "2026-0002");
  EXPECT_EQ(value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {first}), "invoiced");
  EXPECT_EQ(value<std::string>("SELECT invoice_file_path FROM session WHERE id = ?1", {first}), "2026/03/facture.pdf");
  // The time comes from the manual clock, which is why it can be compared exactly.
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM session WHERE id = ?1", {first}), "2026-03-15T10:00:00+00:00");

  // The series moved since the document was printed: refused, nothing taken.
  auto drift = assign(second, "2026-0001");
  ASSERT_FALSE(drift.has_value());
  EXPECT_EQ(drift.error().display(),
            "Validation error: [invoice_number] sequence drift: rendered 2026-0001 but allocated 2026-0002");
  // The refusal consumed nothing, so the same session can be printed again as 2026-0002 without
  // leaving a gap.
  EXPECT_EQ(sequences(), R"({"2026":2})");
  EXPECT_EQ(number_of(second), "<none>");
  EXPECT_EQ(value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {second}), "pending");
}

// A session that has a number is not numbered again. The rendered text is not compared, hence
// "anything" passes, and the amount of 70 does not replace the 50 already billed. Only the status,
// the time and the like are written afresh.
TEST_F(Numbering, ANumberedSessionKeepsItsNumberAndOnlyRefreshesItsBilling) {
  const auto numbered = session("2026-0003");
  sql("UPDATE session SET billed_amount = 50, billed_amount_minor = 5000, billing_status = 'paid' WHERE id = ?1",
      {numbered});
  // Moves the time so that the new updated_at can be told from one written at 10:00.
  clock->advance(1h);
  EXPECT_EQ(assign(numbered, "anything", "", 70.0).value(), "2026-0003");
  EXPECT_EQ(sequences(), "{}");
  EXPECT_EQ(value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {numbered}), "invoiced");
  EXPECT_EQ(value<double>("SELECT billed_amount FROM session WHERE id = ?1", {numbered}), 50.0);
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM session WHERE id = ?1", {numbered}),
            "2026-03-15T11:00:00+00:00");

  const auto padded = session(" 2026-0004 ");
  // The number comes back with its blanks: trimming decides whether there is one, not what is
  // kept.
  EXPECT_EQ(assign(padded, "x").value(), " 2026-0004 ");
  EXPECT_EQ(number_of(padded), " 2026-0004 ");

  // Blanks alone count as no number, so this session takes one from the series. It gets 2026-0001
  // although 2026-0003 exists, because the allocation follows the counter and not the highest
  // number issued.
  const auto blank = session("   ");
  EXPECT_EQ(assign(blank, "2026-0001").value(), "2026-0001");
  EXPECT_EQ(number_of(blank), "2026-0001");
}

TEST_F(Numbering, AnUnknownSessionIsNotFoundAndConsumesNothing) {
  auto missing = assign(9999, "2026-0001");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Not found: session not found: 9999");
  EXPECT_EQ(sequences(), "{}");
  auto conn = db.connection();
  // Recording a saved invoice refuses the same missing session with a message of its own, so
  // callers cannot rely on one text for both.
  auto recorded = invoicing::record_saved_invoice(conn.get(), 9999, "2026-0001", "", "f.pdf");
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().display(), "Not found: Resource not found");
}

TEST_F(Numbering, TheLastSequenceOfAPeriodIsIssuedAndTheNextOverflows) {
  // 9999999 is the highest sequence that can be issued. Issuing it moves the counter to 10000000,
  // a value that is stored and can still be peeked but that the assignment refuses.
  setting("invoice_sequences", R"({"2026":9999999})");
  const auto a = session();
  EXPECT_EQ(assign(a, "2026-9999999").value(), "2026-9999999");
  EXPECT_EQ(sequences(), R"({"2026":10000000})");
  EXPECT_EQ(peek().value(), "2026-10000000");
  auto overflow = assign(session(), "2026-10000000");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().display(), "Internal error: invoice sequence overflow for period: 2026");
  // The counter stays past the end instead of wrapping round to numbers already used.
  EXPECT_EQ(sequences(), R"({"2026":10000000})");
}

TEST_F(Numbering, AMonthTurningBetweenPrintAndRecordIsADrift) {
  setting("invoice_number_format", "YEARMONTH_SEQ");
  // One minute before April. Both the number to print and the assignment take their month from
  // this clock.
  clock->set(date::sys_days(date::year(2026) / 3 / 31) + 23h + 59min);
  auto conn = db.connection();
  const auto printed = invoicing::invoice_number_to_print(conn.get(), std::nullopt, "").value();
  EXPECT_EQ(printed, "202603-0001");
  // Now 00:01 on 1 April: the assignment works in 2026-04, whose counter starts at 1, so the
  // sequence agrees and only the month differs.
  clock->advance(2min);
  auto drift = assign(session(), printed);
  ASSERT_FALSE(drift.has_value());
  EXPECT_EQ(drift.error().message(), "[invoice_number] sequence drift: rendered 202603-0001 but allocated 202604-0001");
  // A stored number is printed as stored.
  EXPECT_EQ(invoicing::invoice_number_to_print(conn.get(), std::string(" A-1 "), "").value(), " A-1 ");
  // A blank stored number counts as none, so a fresh one is rendered, in the new month.
  EXPECT_EQ(invoicing::invoice_number_to_print(conn.get(), std::string(" "), "").value(), "202604-0001");
}

// The prefix lives in the invoice settings file, which the numbering save
// never sees change: going back to an earlier prefix brings the counter onto
// numbers already printed. The allocation itself refuses them.
TEST_F(Numbering, ANumberAlreadyIssuedIsRefusedAfterAPrefixChange) {
  const auto a1 = session();
  const auto a2 = session();
  EXPECT_EQ(assign(a1, "A-2026-0001", "A").value(), "A-2026-0001");
  EXPECT_EQ(assign(a2, "A-2026-0002", "A").value(), "A-2026-0002");
  // Prefix B: A's numbers are not recognised, so the counter may restart.
  ASSERT_TRUE(save("B", F::YearSeq, std::nullopt, 4, 1).has_value());
  // Takes sequence 1 again and leaves the shared counter at 2. Counters are keyed by period alone,
  // so prefixes A and B draw on the same one.
  EXPECT_EQ(assign(session(), "B-2026-0001", "B").value(), "B-2026-0001");
  // Back to prefix A (a change of the settings file alone): the series now
  // stands on A-2026-0002, printed on an invoice already.
  const auto next = session();
  // The peek only renders the counter; it does not look for the number among those issued.
  EXPECT_EQ(peek("A").value(), "A-2026-0002");
  // The rendered and allocated numbers agree here, so the drift check has nothing to refuse. It
  // takes the separate look at stored numbers to stop it.
  auto refused = assign(next, "A-2026-0002", "A");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::ValidationError);
  EXPECT_EQ(refused.error().message(),
            "[invoice_number] number A-2026-0002 was already issued; set the next number above it in the numbering "
            "settings");
  // The counter does not skip ahead by itself: the same refusal would come again until the next
  // number is raised in the settings.
  EXPECT_EQ(sequences(), R"({"2026":2})");
  EXPECT_EQ(number_of(next), "<none>");
  EXPECT_EQ(value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {next}), "pending");

  // A template whose sequence cannot be told apart is guarded the same way,
  // also against a number stored with blanks around it.
  session(" 202601 ");
  // The save accepts 1 because no sequence can be read out of 202601 with this template, so it
  // knows of no highest number. The allocation compares whole numbers, trimmed, and finds the one
  // stored above.
  ASSERT_TRUE(save("", F::Custom, "{year}{seq}", 2, 1).has_value());
  auto unrecognised = assign(next, "202601");
  ASSERT_FALSE(unrecognised.has_value());
  EXPECT_EQ(unrecognised.error().kind(), CommandError::Kind::ValidationError);
  EXPECT_EQ(number_of(next), "<none>");
}

TEST_F(Numbering, TheMinorUnitAmountFollowsTheBilledAmount) {
  // Every case could reach this tariff, but only the one that sets tariff_id is linked to it and
  // takes its 60.00.
  const auto tariff = db.add_tariff("Séance");  // 60.00 EUR
  struct Case {
    const char* setup;  // SET clause applied before recording
    std::string currency;
    double billed;
    std::int64_t billed_minor;
  };
  // The cases follow an order of preference: an amount already billed, then the session's tariff
  // amount, then the linked tariff, then 0. The minor amount goes with the one chosen: 52.25 gives
  // 5225 even though 7000 is stored for the tariff amount.
  const Case cases[] = {
      // Nothing billed, nothing priced: 0.
      {"billing_status = 'pending'", "EUR", 0.0, 0},
      // The session's tariff amount.
      {"tariff_amount = 45.5, tariff_amount_minor = 4550", "EUR", 45.5, 4550},
      // Only the tariff's amount.
      {"tariff_id = ?2", "EUR", 60.0, 6000},
      // A billed amount is kept; its missing minor amount is filled in.
      {"billed_amount = 52.25, tariff_amount = 70, tariff_amount_minor = 7000", "EUR", 52.25, 5225},
      // Kept with its minor amount even after the tariff was re-priced.
      {"billed_amount = 50, billed_amount_minor = 5000, tariff_amount = 70, tariff_amount_minor = 7000", "EUR", 50.0,
       5000},
      // A currency without decimals.
      {"tariff_amount = 12345, tariff_amount_minor = 12345", "MGA", 12345.0, 12345},
  };
  // Has to keep step with the counter, as each case takes the next number and any other would be a
  // drift. This is why a failed recording below ends the test.
  int n = 0;
  for (const auto& c : cases) {
    const auto id = session(std::nullopt, c.currency);
    const std::string statement = std::string("UPDATE session SET ") + c.setup + " WHERE id = ?1";
    // The tariff is bound only where the clause uses ?2, since SQLite refuses a value for a
    // parameter the statement lacks.
    if (std::string(c.setup).find("?2") != std::string::npos) {
      sql(statement, {id, tariff});
    } else {
      sql(statement, {id});
    }
    char rendered[16];
    std::snprintf(rendered, sizeof rendered, "2026-%04d", ++n);
    auto conn = db.connection();
    // Unlike the assignment, this call is given no amount, so what is billed has to come from the
    // session and its tariff.
    ASSERT_TRUE(invoicing::record_saved_invoice(conn.get(), id, rendered, "", "f.pdf").has_value()) << c.setup;
    // Exact equality is fine for these doubles: 45.5, 52.25 and the whole amounts are represented
    // exactly in binary.
    EXPECT_EQ(value<double>("SELECT billed_amount FROM session WHERE id = ?1", {id}), c.billed) << c.setup;
    EXPECT_EQ(value<std::int64_t>("SELECT billed_amount_minor FROM session WHERE id = ?1", {id}), c.billed_minor)
        << c.setup;
  }
}

// Every assignment on its own connection at once, each printing the peeked
// number first as the invoice screens do and trying again when refused for
// drift or a busy database (the losers' transactions roll back). However
// they interleave, the numbers issued are 1..20, each once, and the counter
// stands right after them.
TEST_F(Numbering, ConcurrentAssignmentsNeverIssueANumberTwiceNorLeaveAGap) {
  constexpr int kSessions = 20;
  std::vector<std::int64_t> ids;
  // The sessions are made before any thread starts, so ids is only read from then on.
  for (int i = 0; i < kSessions; ++i) ids.push_back(session());
  std::atomic<int> refusals = 0;
  // Sized in advance and written one element per thread, so no lock is needed. It is read as a
  // whole only after the joins.
  std::vector<std::string> issued(kSessions);
  std::vector<std::thread> threads;
  // Holds the threads back until all have been created, so that their first attempts collide.
  std::atomic<bool> go = false;
  for (int i = 0; i < kSessions; ++i) {
    // i is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // The limit keeps a lasting refusal from hanging the test: the slot would stay empty and the
      // comparison of sets would fail.
      for (int attempt = 0; attempt < 20000 && issued[i].empty(); ++attempt) {
        auto conn = db.connection();
        // Peeked again on every attempt, since after a drift the number printed before is out of
        // date.
        auto printed = invoicing::peek_invoice_number(conn.get(), "", 2026, 3);
        if (!printed) continue;
        auto r = invoicing::assign_invoice_number(conn.get(), ids[i], *printed, "", "f.pdf", 60.0);
        if (r) {
          issued[i] = *r;
        } else {
          // Losing the race may show as a database error or as a drift. A refusal because the
          // number was already issued is not expected and fails the test, as it would mean the
          // counter had fallen behind.
          const bool expected_refusal = r.error().kind() == CommandError::Kind::Database ||
                                        r.error().message().find("sequence drift") != std::string::npos;
          EXPECT_TRUE(expected_refusal) << r.error().display();
          ++refusals;
          std::this_thread::yield();
        }
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();

  // There are 20 slots and 20 expected numbers, so equal sets mean that each number was handed out
  // exactly once.
  std::set<std::string> distinct(issued.begin(), issued.end());
  std::set<std::string> expected;
  for (int i = 1; i <= kSessions; ++i) {
    char number[24];
    std::snprintf(number, sizeof number, "2026-%04d", i);
    expected.insert(number);
  }
  EXPECT_EQ(distinct, expected);
  // 21 follows directly on the last number, so no refused attempt moved the counter.
  EXPECT_EQ(sequences(), R"({"2026":21})");
  // Counts the stored rows as well, so a number returned to a thread but not committed would be
  // noticed.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(DISTINCT invoice_number) FROM session WHERE invoice_number IS NOT NULL"),
            kSessions);
  // Not a goal, only a sign that the test exercised contention at all.
  RecordProperty("refusals", refusals.load());
}

}  // namespace
