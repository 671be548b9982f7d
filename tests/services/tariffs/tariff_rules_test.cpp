// The rules every tariff write applies before any SQL: the amount rule in
// each currency (rounding, bounds, the refusal texts), the label and invoice
// label rules and their order, and the strict decoding of the form's input.
#include "services/tariffs/tariff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace tolvarin;
using namespace tolvarin::tariffs;
using json::Json;

// Tables of inputs go through the amount rule, the normalisation and the JSON decoding, with no
// database involved. A form is first decoded by from_json, which checks presence and types, and
// then normalised, where the labels are judged before currency and amount. An amount becomes a
// whole number of minor units, and it is this integer that is held against the bounds and quoted
// in the refusal. In the tables a null refusal marks an accepted input, and the expected stored
// values are compared in that case alone.
std::string refusal_text(const CommandError& e) { return e.message(); }

// A refused case leaves minor and major unread, which is why they are 0 there.
struct AmountCase {
  double amount;
  const char* currency;
  std::int64_t minor;   // when accepted
  double major;         // stored major amount, when accepted
  const char* refusal;  // the whole error text, or nullptr
};

TEST(TariffAmountRule, RoundsHalvesAwayFromZeroAndBoundsEachCurrency) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Infinity and NaN have a refusal of their own. A value such as 1e300 is finite but does not fit
  // 64 bits, so it is reported as the largest integer, 9223372036854775807, and its negative as
  // the smallest.
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding comes before the bounds. 1000.004 gives 100000 and is accepted, while 1000.01 gives
  // 100001 and is refused; -0.004 gives 0 and is accepted, while -0.005 gives -1 and is refused.
  const AmountCase cases[] = {
      // EUR: two decimals, at most 1000.00
      {1000, "EUR", 100000, 1000, nullptr},
      {1000.004, "EUR", 100000, 1000, nullptr},
      {1000.01, "EUR", 0, 0, "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu 100001"},
      {1500, "EUR", 0, 0, "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu 150000"},
      {12.345, "EUR", 1235, 12.35, nullptr},
      {72.5, "EUR", 7250, 72.5, nullptr},
      {0, "EUR", 0, 0, nullptr},
      {-0.004, "EUR", 0, 0, nullptr},
      {-0.005, "EUR", 0, 0, "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu -1"},
      {-2, "EUR", 0, 0, "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu -200"},
      {1e300, "EUR", 0, 0,
       "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu 9223372036854775807"},
      {-1e300, "EUR", 0, 0,
       "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu -9223372036854775808"},
      // CHF: the same factor and bound as EUR
      {1000, "CHF", 100000, 1000, nullptr},
      {12.345, "CHF", 1235, 12.35, nullptr},
      {0, "CHF", 0, 0, nullptr},
      {1500, "CHF", 0, 0, "valeur invalide pour amount : doit être entre 0 et 1000 CHF, reçu 150000"},
      // MGA: no decimals, at most 5000000
      {5000000, "MGA", 5000000, 5000000, nullptr},
      {12.6, "MGA", 13, 13, nullptr},
      {12.5, "MGA", 13, 13, nullptr},
      {0, "MGA", 0, 0, nullptr},
      {5000000.5, "MGA", 0, 0, "valeur invalide pour amount : doit être entre 0 et 5000000 MGA, reçu 5000001"},
      {-0.5, "MGA", 0, 0, "valeur invalide pour amount : doit être entre 0 et 5000000 MGA, reçu -1"},
      // The currency is judged first, exactly as written.
      {60, "eur", 0, 0, "[currency] unknown currency code"},
      {60, "Eur", 0, 0, "[currency] unknown currency code"},
      {60, " EUR", 0, 0, "[currency] unknown currency code"},
      {60, "", 0, 0, "[currency] unknown currency code"},
      {1e9, "usd", 0, 0, "[currency] unknown currency code"},
      {nan, "EUR", 0, 0, "[amount] amount must be finite"},
      {inf, "MGA", 0, 0, "[amount] amount must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.currency) + " " + std::to_string(c.amount));
    auto r = validate_tariff_amount(c.amount, c.currency);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CommandError::Kind::ValidationError);
      // The message lacks the "Validation error: " prefix that display() adds, so the table holds
      // the bare text.
      EXPECT_EQ(refusal_text(r.error()), c.refusal);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->amount_minor, c.minor);
      // The major amount is derived from the rounded minor one: 12.345 EUR gives 1235 and so
      // 12.35.
      EXPECT_DOUBLE_EQ(r->major(), c.major);
      EXPECT_EQ(r->code(), c.currency);
    }
  }
}

TEST(TariffLabelRules, TrimCountCharactersAndRefuseInOrder) {
  // Each "é" takes two bytes in UTF-8, so this label of 200 bytes passes the limit of 100 only
  // because characters are counted.
  std::string accented100;
  for (int i = 0; i < 100; ++i) accented100 += "é";
  std::string accented60;
  for (int i = 0; i < 60; ++i) accented60 += "é";

  struct Case {
    std::string label;
    std::optional<std::string> invoice_label;
    double amount;
    const char* currency;
    const char* refusal;
    std::string stored_label;
    std::optional<std::string> stored_invoice_label;
  };
  // Outer blanks are removed and the inner double blank stays. An invoice label of nothing but
  // blanks is stored as absent, whereas a blank label is refused.
  const Case cases[] = {
      {"  Séance  individuelle ", std::nullopt, 60, "EUR", nullptr, "Séance  individuelle", std::nullopt},
      {accented100, accented60, 60, "EUR", nullptr, accented100, accented60},
      {"Séance", std::string("   "), 60, "EUR", nullptr, "Séance", std::nullopt},
      {"Séance", std::string(" Consultation "), 60, "EUR", nullptr, "Séance", std::string("Consultation")},
      {"  ", std::nullopt, 60, "EUR", "label is required", "", std::nullopt},
      {accented100 + "e", std::nullopt, 60, "EUR", "label must be at most 100 characters", "", std::nullopt},
      {"Séance \xF0\x9F\x98\x80", std::nullopt, 60, "EUR", "label must not contain emojis", "", std::nullopt},
      {"Séance", accented60 + "e", 60, "EUR", "invoice_label must be at most 60 characters", "", std::nullopt},
      // The label is judged before the invoice label, and both before the amount.
      {"", accented60 + "e", -5, "XXX", "label is required", "", std::nullopt},
      {"Séance", accented60 + "e", -5, "XXX", "invoice_label must be at most 60 characters", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TariffFields f;
    f.label = c.label;
    f.invoice_label = c.invoice_label;
    f.amount = c.amount;
    f.currency = c.currency;
    f.is_active = true;
    auto r = normalize_tariff_input(f);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.refusal);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->label, c.stored_label);
      EXPECT_EQ(r->invoice_label, c.stored_invoice_label);
      EXPECT_TRUE(r->is_active);
    }
  }
}

TEST(TariffInput, DecodesStrictlyAndIgnoresTheGivenMinorAmount) {
  // The given amount_minor contradicts the amount on purpose, and "colour" is a member the decoder
  // does not know and must tolerate.
  const Json good = Json::parse(R"({"label":"Séance","amount":12.5,"amount_minor":999,"currency":"EUR",
      "is_active":true,"is_cancellation":false,"is_default":false,"colour":"blue"})");
  auto input = CreateTariffInput::from_json(good);
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->invoice_label, std::nullopt);
  EXPECT_EQ(input->amount_minor, 999);
  auto normalized = normalize_tariff_input(*input);
  ASSERT_TRUE(normalized.has_value());
  // Computed from 12.5, which gives 1250; the 999 was decoded but plays no part.
  EXPECT_EQ(normalized->amount.amount_minor, 1250);

  struct Case {
    const char* member;
    Json value;
  };
  // No value is converted to fit: 1250.0 is not taken as an integer, 1 and 0 are not booleans, and
  // "12.5" is not a number.
  const Case bad[] = {
      {"amount_minor", Json::parse("1250.0")}, {"is_active", 1},         {"is_default", 0},
      {"label", nullptr},                      {"currency", 978},        {"amount", "12.5"},
      {"invoice_label", 3},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.member);
    // Starts from the good input each time, so the replaced member is the one reason for the
    // refusal.
    Json j = good;
    j[c.member] = c.value;
    EXPECT_FALSE(CreateTariffInput::from_json(j).has_value());
  }
  Json missing = good;
  // A missing flag is refused and does not default to false; the invoice label, absent from the
  // good input, may be left out.
  missing.erase("is_cancellation");
  EXPECT_FALSE(CreateTariffInput::from_json(missing).has_value());

  Json update = good;
  EXPECT_FALSE(UpdateTariffInput::from_json(update).has_value());  // no id
  update["id"] = 7;
  auto u = UpdateTariffInput::from_json(update);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->id, 7);
  // A fractional id is refused, not cut down to 7, which would address another tariff.
  update["id"] = 7.5;
  EXPECT_FALSE(UpdateTariffInput::from_json(update).has_value());
}

}  // namespace
