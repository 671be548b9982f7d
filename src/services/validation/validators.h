#pragma once
// Text normalisers and field validators shared by every form of the core:
// patients, sessions, tariffs, invoicing, e-mail settings, statistics and the
// imports. Their refusal texts reach the interface unchanged (it recognises
// some of them), so every text here is fixed.
//
// Two families:
// - English validators return CommandError::ValidationError. Some build the
//   plain form "<field> is required" (no log); the others go through
//   CommandError::validation, which logs "validation error" and builds
//   "[<field>] <sentence>".
// - French validators return an InputRuleError; from_input_rule_error turns
//   it into ValidationError carrying its display text (no brackets, no log).
//
// Conventions: to trim is to remove leading and trailing characters with the
// Unicode White_Space property; every length counts Unicode scalar values,
// never bytes; an optional text that is empty after trimming is absent.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/command_error.h"

namespace tolvarin::validation {

using OptionalText = std::optional<std::string>;

// ---------------------------------------------------------------- text helpers

// `text` without its leading and trailing White_Space characters (a view
// into `text`).
[[nodiscard]] std::string_view trim(std::string_view text);
// The number of Unicode scalar values (a malformed byte counts as one).
[[nodiscard]] std::size_t char_count(std::string_view text);

// ---------------------------------------------------------------- normalisers

// Absent stays absent; a text is trimmed; empty after trimming -> absent.
[[nodiscard]] OptionalText normalize_optional_text(const OptionalText& text);

// The name form: words split at runs of white space and joined with one
// blank; each hyphen-separated part of a word gets its first character
// upper-cased and the others lower-cased (full Unicode mappings, character by
// character). Empty parts are kept ("a--b" -> "A--B"); an apostrophe is no
// boundary ("o'NEIL" -> "O'neil"). An all-blank text gives "".
[[nodiscard]] std::string collapse_whitespace(std::string_view text);

// Every character replaced by its full Unicode upper-case mapping
// ("straße" -> "STRASSE").
[[nodiscard]] std::string to_upper(std::string_view text);

// Every character replaced by its full Unicode lower-case mapping, taken
// character by character ("ÉCOLE" -> "école").
[[nodiscard]] std::string to_lower(std::string_view text);

// ---------------------------------------------------------------- English validators

// Trimmed, not empty, at most 100 characters, no emoji. Plain-form texts:
// "<field> is required", "<field> must be at most 100 characters",
// "<field> must not contain emojis". Returns the trimmed text.
[[nodiscard]] CommandResult<std::string> validate_required_name(std::string_view text, std::string_view field);

// When present (not trimmed here), at most `max_chars` characters; plain form
// "<field> must be at most <N> characters". Returns the value unchanged.
[[nodiscard]] CommandResult<OptionalText> validate_optional_max_chars(const OptionalText& text,
                                                                      std::size_t max_chars,
                                                                      std::string_view field);

// The trimmed text must equal one of `allowed` exactly (case-sensitive);
// plain form "<field> is invalid". Returns the trimmed text.
[[nodiscard]] CommandResult<std::string> validate_one_of(std::string_view text,
                                                         std::span<const std::string_view> allowed,
                                                         std::string_view field);

// Optional, normalised first. At most 255 characters ("[email] must be at
// most 255 characters"); no white space, exactly one "@", a non-empty local
// part, a domain that holds a "." and neither starts nor ends with one
// ("[email] format is invalid"). Returns the trimmed address or absent.
[[nodiscard]] CommandResult<OptionalText> validate_email(const OptionalText& email);

// Optional, normalised first; at most 20 characters ("[phone] must be at
// most 20 characters"). Returns the trimmed phone or absent.
[[nodiscard]] CommandResult<OptionalText> validate_phone(const OptionalText& phone);

// Optional, normalised first; exactly "F", "M" or "X" ("[sex] must be one of
// F, M, X").
[[nodiscard]] CommandResult<OptionalText> validate_sex(const OptionalText& sex);

// Optional, normalised first; an existing calendar date written year, "-",
// month (one or two digits), "-", day (one or two digits) and nothing else
// ("[birth_date] must use format YYYY-MM-DD"). Returns the trimmed text as
// given ("1992-2-9" stays so).
[[nodiscard]] CommandResult<OptionalText> validate_birth_date(const OptionalText& birth_date);

// Optional, normalised first; a code parse_currency_code knows
// ("[expected_currency] unknown currency code").
[[nodiscard]] CommandResult<OptionalText> validate_expected_currency(const OptionalText& currency);

// ---------------------------------------------------------------- currencies

// In this order (their kinds 0, 1, 2).
enum class Currency : std::uint8_t { Eur, Mga, Chf };

// A text that names no known currency (kept as given).
struct UnknownCurrency {
  std::string code;
  bool operator==(const UnknownCurrency&) const = default;
};

// Exactly "EUR", "MGA" or "CHF" (upper case, untrimmed); anything else,
// "" included, is UnknownCurrency. The caller decides whether that is an
// error.
[[nodiscard]] std::expected<Currency, UnknownCurrency> parse_currency_code(std::string_view text);
// "EUR", "MGA", "CHF".
[[nodiscard]] std::string_view currency_code(Currency currency);
// Digits after the decimal point: 2 for EUR and CHF, 0 for MGA.
[[nodiscard]] int currency_decimals(Currency currency);
// 10 to the power of the decimals: 100 for EUR and CHF, 1 for MGA.
[[nodiscard]] std::int64_t currency_factor(Currency currency);
// The largest amount of money a form accepts, in minor units: 100000 for EUR
// and CHF (1000.00), 5000000 for MGA.
[[nodiscard]] std::int64_t max_amount_minor(Currency currency);
// A major-unit amount in minor units: times the factor, rounded to the
// nearest integer with halves away from zero (12.345 EUR -> 1235), saturated
// at the ends of the 64-bit range. `amount` must be finite.
[[nodiscard]] std::int64_t to_minor_units(double amount, Currency currency);
// A minor-unit amount in major units: divided by the factor (1235 -> 12.35).
[[nodiscard]] double to_major_units(std::int64_t amount_minor, Currency currency);

// ---------------------------------------------------------------- French validators

class InputRuleError {
 public:
  enum class Kind : std::uint8_t { MissingField, InvalidValue, BusinessRule };

  static InputRuleError missing_field(std::string field) { return {Kind::MissingField, std::move(field), {}}; }
  static InputRuleError invalid_value(std::string message, std::string field) {
    return {Kind::InvalidValue, std::move(field), std::move(message)};
  }
  static InputRuleError business_rule(std::string message) { return {Kind::BusinessRule, {}, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& field() const { return field_; }
  const std::string& message() const { return message_; }
  // "champ requis manquant : <field>", "valeur invalide pour <field> :
  // <message>", "règle métier violée : <message>".
  std::string display() const;

  bool operator==(const InputRuleError&) const = default;

 private:
  InputRuleError(Kind kind, std::string field, std::string message)
      : kind_(kind), field_(std::move(field)), message_(std::move(message)) {}
  Kind kind_;
  std::string field_;
  std::string message_;
};

template <class T>
using InputRuleResult = std::expected<T, InputRuleError>;

// ValidationError carrying the display text (no brackets, no log event).
[[nodiscard]] CommandError from_input_rule_error(const InputRuleError& error);
template <class T>
[[nodiscard]] CommandResult<T> from_input_rule_error(InputRuleResult<T> result) {
  if (!result) return std::unexpected(from_input_rule_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// 0 to 12 inclusive: "doit être entre 0 et 12, reçu <count>" for the field
// "mutuelle_sessions".
[[nodiscard]] InputRuleResult<void> validate_mutuelle_sessions(std::int64_t count);

// Absent or blank passes; otherwise exactly "mr", "mme" or "dr":
// "valeur non autorisée : <text as given>" for the field "civility".
[[nodiscard]] InputRuleResult<void> validate_civility(const OptionalText& civility);

// Absent passes; otherwise at most `max_chars` characters:
// "longueur maximale <N>, reçu <count>" for `field`.
[[nodiscard]] InputRuleResult<void> validate_text_max_chars(std::string_view field, const OptionalText& text,
                                                            std::size_t max_chars);

// 0 to the bound inclusive, in minor units: 100000 for EUR and CHF (1000.00),
// 5000000 for MGA. "doit être entre 0 et <bound in major units> <code>, reçu
// <amount in minor units>" for `field`.
[[nodiscard]] InputRuleResult<void> validate_amount_upper_bound(std::string_view field, std::int64_t amount_minor,
                                                                Currency currency);

}  // namespace tolvarin::validation
