// The shared normalisers and validators: Unicode trimming and lengths, the
// name form, the English and French refusal texts (exact, since the
// interface recognises them) and which of them log.
#include "services/validation/validators.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/log_capture.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::validation;
using test::LogCapture;

std::string repeated_unit(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The error text, or "ok".
template <class T>
std::string outcome(const CommandResult<T>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), CommandError::Kind::ValidationError);
  return r.error().message();
}
template <class T>
std::string outcome(const InputRuleResult<T>& r) {
  return r ? "ok" : from_input_rule_error(r.error()).message();
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim("\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000a b\u00a0"), "a b");
  EXPECT_EQ(trim("\u200b x"), "\u200b x");  // a zero-width space is no White_Space
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_EQ(char_count("é中😀"), 3u);
}

TEST(NormalizeOptionalText, BlankBecomesAbsent) {
  EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_optional_text(" \u00a0 "), std::nullopt);
  EXPECT_EQ(normalize_optional_text("  x y  "), "x y");
}

TEST(CollapseWhitespace, NameForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  jean-PIERRE   de la\tFONTAINE  ", "Jean-Pierre De La Fontaine"},
      {"o'NEIL", "O'neil"},
      {"a--b", "A--B"},
      {"-x-", "-X-"},
      {"   ", ""},
      {"", ""},
      {"ÉLODIE", "Élodie"},
      {"ßa", "SSa"},     // the upper-case mapping may lengthen a name
      {"ΟΔΟΣ", "Οδοσ"},  // each character mapped alone: no final-sigma context
      {"\u00a0marie\u3000claire", "Marie Claire"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
  EXPECT_EQ(to_upper("  straße "), "  STRASSE ");
}

TEST(EnglishValidators, RequiredName) {
  EXPECT_EQ(outcome(validate_required_name(" \t ", "first_name")), "first_name is required");
  EXPECT_EQ(validate_required_name("  " + repeated_unit("é", 100) + " ", "first_name").value(),
            repeated_unit("é", 100));
  EXPECT_EQ(outcome(validate_required_name(repeated_unit("a", 101), "first_name")),
            "first_name must be at most 100 characters");
  // The length is checked before the emoji.
  EXPECT_EQ(outcome(validate_required_name(repeated_unit("😀", 101), "label")), "label must be at most 100 characters");
  for (const char* emoji :
       {"\u2600", "\u2764", "\u27bf", "\ufe0f", "\U0001F1E6", "\U0001F600", "\U0001F680", "\U0001FAFF"}) {
    EXPECT_EQ(outcome(validate_required_name(std::string("Ann") + emoji, "first_name")),
              "first_name must not contain emojis")
        << emoji;
  }
  for (const char* fine : {"Ren\u00e9e", "\u4e2d\u6587", "\u2122x", "\U0001FB00"}) {
    EXPECT_EQ(outcome(validate_required_name(fine, "first_name")), "ok") << fine;
  }
}

TEST(EnglishValidators, OptionalMaxCharsAndOneOf) {
  EXPECT_EQ(outcome(validate_optional_max_chars(repeated_unit("é", 20), 20, "address_number")), "ok");
  EXPECT_EQ(outcome(validate_optional_max_chars(repeated_unit("é", 21), 20, "address_number")),
            "address_number must be at most 20 characters");
  EXPECT_EQ(validate_optional_max_chars(" x ", 20, "f").value(), " x ");  // not trimmed here
  EXPECT_EQ(outcome(validate_optional_max_chars(std::nullopt, 0, "f")), "ok");

  constexpr std::array<std::string_view, 2> kModalities = {"in_person", "remote"};
  EXPECT_EQ(validate_one_of(" remote ", kModalities, "modality").value(), "remote");
  EXPECT_EQ(outcome(validate_one_of("Remote", kModalities, "modality")), "modality is invalid");
}

TEST(EnglishValidators, EmailShapes) {
  for (const char* ok : {"  a@b.fr  ", "A.B+c@Sub.Example.org", "x@y.z"}) {
    EXPECT_EQ(outcome(validate_email(std::string(ok))), "ok") << ok;
  }
  EXPECT_EQ(validate_email("  Jo@Example.fr ").value(), "Jo@Example.fr");
  EXPECT_EQ(validate_email("   ").value(), std::nullopt);
  for (const char* bad :
       {"a@b", "a@.b.fr", "a@b.fr.", "@b.fr", "a@@b.fr", "a@b@c.fr", "a b@c.fr", "a@b\u00a0c.fr", "a@"}) {
    EXPECT_EQ(outcome(validate_email(std::string(bad))), "[email] format is invalid") << bad;
  }
  EXPECT_EQ(outcome(validate_email("a@" + repeated_unit("b", 250) + ".fr")), "ok");  // 255 characters
  EXPECT_EQ(outcome(validate_email("a@" + repeated_unit("b", 251) + ".fr")), "[email] must be at most 255 characters");
}

TEST(EnglishValidators, PhoneSexBirthDateCurrency) {
  EXPECT_EQ(validate_phone(repeated_unit(" ", 2) + repeated_unit("0", 20) + repeated_unit(" ", 2)).value(),
            repeated_unit("0", 20));
  EXPECT_EQ(outcome(validate_phone(repeated_unit("0", 21))), "[phone] must be at most 20 characters");

  EXPECT_EQ(validate_sex(" F ").value(), "F");
  EXPECT_EQ(outcome(validate_sex("f")), "[sex] must be one of F, M, X");
  EXPECT_EQ(outcome(validate_sex("FM")), "[sex] must be one of F, M, X");

  for (const char* ok : {"1992-02-29", "1992-2-9", "2000-02-29", "0999-12-31", " 1990-12-31 "}) {
    EXPECT_EQ(outcome(validate_birth_date(std::string(ok))), "ok") << ok;
  }
  EXPECT_EQ(validate_birth_date(" 1992-2-9 ").value(), "1992-2-9");  // kept as written
  for (const char* bad : {"1990-02-29", "1900-02-29", "1990-13-01", "1990-00-10", "1990-01-00", "1990-04-31",
                          "1990-01-001", "12345-01-01", "1990/01/01", "1990-01-01T00:00", "01-01-1990", "1990-1"}) {
    EXPECT_EQ(outcome(validate_birth_date(std::string(bad))), "[birth_date] must use format YYYY-MM-DD") << bad;
  }

  EXPECT_EQ(validate_expected_currency(" EUR ").value(), "EUR");
  EXPECT_EQ(validate_expected_currency(" ").value(), std::nullopt);
  EXPECT_EQ(outcome(validate_expected_currency("eur")), "[expected_currency] unknown currency code");
}

TEST(EnglishValidators, OnlyTheBracketedFormLogs) {
  LogCapture logs;
  (void)validate_required_name("", "first_name");
  (void)validate_optional_max_chars("xx", 1, "address_city");
  (void)validate_one_of("x", {}, "status");
  EXPECT_TRUE(logs.events().empty());
  (void)validate_email("nope");
  auto events = logs.with_message("validation error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("field"), "email");
  EXPECT_EQ(events[0].field("reason"), "format is invalid");
}

TEST(Currencies, ParseIsExactAndNeverFails) {
  EXPECT_EQ(parse_currency_code("EUR"), Currency::Eur);
  EXPECT_EQ(parse_currency_code("MGA"), Currency::Mga);
  EXPECT_EQ(parse_currency_code("CHF"), Currency::Chf);
  for (const char* other : {"", "eur", " EUR", "USD"}) {
    auto c = parse_currency_code(other);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, other);
  }
  EXPECT_EQ(currency_decimals(Currency::Mga), 0);
  EXPECT_EQ(currency_decimals(Currency::Chf), 2);
}

TEST(FrenchValidators, TextsAndNoLog) {
  LogCapture logs;
  EXPECT_EQ(outcome(validate_mutuelle_sessions(0)), "ok");
  EXPECT_EQ(outcome(validate_mutuelle_sessions(12)), "ok");
  EXPECT_EQ(outcome(validate_mutuelle_sessions(13)),
            "valeur invalide pour mutuelle_sessions : doit être entre 0 et 12, reçu 13");
  EXPECT_EQ(outcome(validate_mutuelle_sessions(-1)),
            "valeur invalide pour mutuelle_sessions : doit être entre 0 et 12, reçu -1");

  EXPECT_EQ(outcome(validate_civility(std::nullopt)), "ok");
  EXPECT_EQ(outcome(validate_civility("  ")), "ok");
  EXPECT_EQ(outcome(validate_civility("mme")), "ok");
  EXPECT_EQ(outcome(validate_civility("MR")), "valeur invalide pour civility : valeur non autorisée : MR");
  EXPECT_EQ(outcome(validate_civility("Mlle")), "valeur invalide pour civility : valeur non autorisée : Mlle");

  EXPECT_EQ(outcome(validate_text_max_chars("notes", repeated_unit("é", 20000), 20000)), "ok");
  EXPECT_EQ(outcome(validate_text_max_chars("notes", repeated_unit("é", 20001), 20000)),
            "valeur invalide pour notes : longueur maximale 20000, reçu 20001");

  EXPECT_EQ(outcome(validate_amount_upper_bound("tariff_amount", 100000, Currency::Eur)), "ok");
  EXPECT_EQ(outcome(validate_amount_upper_bound("tariff_amount", 100001, Currency::Eur)),
            "valeur invalide pour tariff_amount : doit être entre 0 et 1000 EUR, reçu 100001");
  EXPECT_EQ(outcome(validate_amount_upper_bound("amount", 150000, Currency::Chf)),
            "valeur invalide pour amount : doit être entre 0 et 1000 CHF, reçu 150000");
  EXPECT_EQ(outcome(validate_amount_upper_bound("amount", 5000000, Currency::Mga)), "ok");
  EXPECT_EQ(outcome(validate_amount_upper_bound("amount", 5000001, Currency::Mga)),
            "valeur invalide pour amount : doit être entre 0 et 5000000 MGA, reçu 5000001");
  EXPECT_EQ(outcome(validate_amount_upper_bound("amount", -1, Currency::Eur)),
            "valeur invalide pour amount : doit être entre 0 et 1000 EUR, reçu -1");
  EXPECT_TRUE(logs.events().empty());
}

TEST(InputRuleError, DisplayTexts) {
  EXPECT_EQ(InputRuleError::missing_field("date").display(), "champ requis manquant : date");
  EXPECT_EQ(InputRuleError::business_rule("trop tard").display(), "règle métier violée : trop tard");
  const CommandError e = from_input_rule_error(InputRuleError::invalid_value("m", "f"));
  EXPECT_EQ(e.to_json().dump(), R"({"ValidationError":"valeur invalide pour f : m"})");
}

}  // namespace
