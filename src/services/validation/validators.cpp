/*
 * Normalises and checks text, dates, currency codes and amounts, and words the errors for values
 * it refuses. Text is walked by code point through one cursor, on which trimming, counting, case
 * mapping and the emoji check all rest, so length limits count characters and not bytes. The
 * checks of email, phone, sex, birth date and currency trim first and turn blank text into an
 * absent value, which passes. The checks with French messages return no value, only success or
 * their own error type, which one function converts into the command error. No state is kept
 * between calls.
 */
#include "services/validation/validators.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace tolvarin::validation {
namespace {

// Walks `text` one code point at a time. A malformed sequence yields
// U+FFFD and counts as one character, so lengths stay defined for any input
// (the JSON reader only lets valid UTF-8 through anyway).
struct CodePoints {
  // A view, not a copy: the bytes must outlive the walk.
  std::string_view text;
  // A byte offset, signed 32-bit because the ICU macros index that way, so the text must be
  // shorter than 2 GiB.
  std::int32_t at = 0;

  bool done() const { return static_cast<std::size_t>(at) >= text.size(); }
  // The next code point; `start` receives its byte offset.
  UChar32 next(std::int32_t& start) {
    start = at;
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    // Reads a byte before it looks at the length, so call this only while done() is false. It
    // moves `at` forward by at least one byte even on a malformed sequence, which is why the loops
    // over done() end. A negative result marks the malformed case.
    U8_NEXT(p, at, static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? 0xFFFD : c;
  }
};

// Uses the Unicode White_Space property, so a no-break space counts as white space too, and
// trimming removes it.
bool is_white_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

// The full (possibly multi-character) case mapping of one character, taken
// alone, so that no context rule (final sigma) depends on its neighbours.
void append_case_mapped(std::string& out, UChar32 c, bool upper) {
  // ICU maps case on UTF-16, where one code point takes one or two units.
  UChar src[2];
  std::int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, c, error);
  if (error) {
    append_utf8(out, c);
    return;
  }
  // Room for more than one character, since a mapping can grow: upper-casing "ß" gives "SS", so n
  // is 2.
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = upper ? u_strToUpper(dest, 8, src, src_len, "", &status)
                               : u_strToLower(dest, 8, src, src_len, "", &status);
  // When the buffer is too small, ICU returns the length it would have needed, so n must be
  // checked before it bounds the read of `dest`. On failure the character is kept as it was.
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, c);
    return;
  }
  for (std::int32_t i = 0; i < n;) {
    UChar32 m = 0;
    U16_NEXT(dest, i, n, m);
    append_utf8(out, m);
  }
}

// Works by range, not by emoji property, so plain symbols inside a range match as well, such as
// the check mark U+2713. The variation selectors U+FE00 to U+FE0F match on their own, even after
// an ordinary character.
bool is_emoji(UChar32 c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F1E0 && c <= 0x1F1FF) ||
         (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1F6FF) || (c >= 0x1F700 && c <= 0x1FAFF);
}

bool contains_white_space(std::string_view text) {
  CodePoints cp{text};
  std::int32_t start = 0;
  while (!cp.done()) {
    if (is_white_space(cp.next(start))) return true;
  }
  return false;
}

// One part of a name: its first character upper-cased, the rest lower-cased.
void append_capitalised(std::string& out, std::string_view part) {
  CodePoints cp{part};
  std::int32_t start = 0;
  bool first = true;
  while (!cp.done()) {
    // `first` serves as the upper-case flag, so only the first code point is upper-cased. An empty
    // part writes nothing.
    append_case_mapped(out, cp.next(start), first);
    first = false;
  }
}

// Capitalises each hyphen-separated part and keeps every hyphen: "jean-PAUL" gives "Jean-Paul",
// and "a--b" gives "A--B" because the empty part between the hyphens adds nothing. Searching by
// byte is enough, as '-' never occurs inside a multi-byte UTF-8 sequence.
void append_name_word(std::string& out, std::string_view word) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t hyphen = word.find('-', from);
    append_capitalised(out, word.substr(from, hyphen == std::string_view::npos ? std::string_view::npos
                                                                                  : hyphen - from));
    if (hyphen == std::string_view::npos) break;
    out += '-';
    from = hyphen + 1;
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_digits ASCII digits at `pos` (max_digits 0: no upper limit).
std::optional<std::int64_t> read_number(std::string_view s, std::size_t& pos, std::size_t max_digits) {
  std::size_t n = 0;
  std::int64_t value = 0;
  // Stops at max_digits without failing and leaves `pos` on the next character. The caller must
  // check what follows: in "20240-01-01" the year reads as 2024, and the date fails because '0'
  // stands where '-' is expected.
  while (pos < s.size() && is_ascii_digit(s[pos]) && (max_digits == 0 || n < max_digits)) {
    // Checked before multiplying, so the value never passes 10,000,000,009 and cannot overflow,
    // however many digits follow. Leading zeros do not trip it.
    if (value > 1'000'000'000) return std::nullopt;
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return value;
}

// 2000 is a leap year and 1900 is not. Year 0 and negative years work too, because a remainder of
// zero does not depend on the sign.
bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "%Y-%m-%d" as a date reader takes it: a year of up to four digits (or a
// signed year of any length), a month and a day of one or two digits, an
// existing day in the proleptic Gregorian calendar, nothing after it.
bool is_calendar_date(std::string_view s) {
  std::size_t pos = 0;
  std::optional<std::int64_t> year;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool negative = s[0] == '-';
    pos = 1;
    year = read_number(s, pos, 0);
    if (year && negative) year = -*year;
  } else {
    year = read_number(s, pos, 4);
  }
  if (!year || *year < -262143 || *year > 262142) return false;
  if (pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  const auto month = read_number(s, pos, 2);
  if (!month || pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  const auto day = read_number(s, pos, 2);
  if (!day || pos != s.size()) return false;
  // Must come before the table lookup, which uses month - 1 as its index.
  if (*month < 1 || *month > 12 || *day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t last = kDays[static_cast<std::size_t>(*month - 1)];
  // 2024-02-29 passes with last = 29, while 2023-02-29 fails against 28.
  if (*month == 2 && is_leap_year(*year)) last = 29;
  return *day <= last;
}

bool is_email_shape(std::string_view email) {
  if (contains_white_space(email)) return false;
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  if (local.empty() || domain.empty()) return false;
  if (domain.find('.') == std::string_view::npos) return false;
  return domain.front() != '.' && domain.back() != '.';
}

// Joins field and sentence with nothing between them, so the sentence must bring its own leading
// space.
CommandError plain(std::string_view field, std::string_view sentence) {
  std::string text(field);
  text += sentence;
  return {CommandError::Kind::ValidationError, std::move(text)};
}

}  // namespace

// ---------------------------------------------------------------- text helpers

std::string_view trim(std::string_view text) {
  CodePoints cp{text};
  std::int32_t start = 0;
  // text.size() stands for "nothing found yet", since no character can start there.
  std::size_t first = text.size();
  std::size_t end = 0;
  while (!cp.done()) {
    const UChar32 c = cp.next(start);
    if (is_white_space(c)) continue;
    if (first == text.size()) first = static_cast<std::size_t>(start);
    // After each non-blank character, `end` is the offset just past it, so trailing white space
    // never moves it. For "  ab " first is 2 and end is 4, and the result is the two bytes from 2.
    // The result is a view into `text` and lives no longer than it.
    end = static_cast<std::size_t>(cp.at);
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, end - first);
}

// Counts code points, not what a reader sees as one letter: "é" as a single code point counts 1,
// but "e" followed by a combining accent counts 2.
std::size_t char_count(std::string_view text) {
  CodePoints cp{text};
  std::int32_t start = 0;
  std::size_t n = 0;
  while (!cp.done()) {
    cp.next(start);
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------- normalisers

OptionalText normalize_optional_text(const OptionalText& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  // Copies the trimmed view, so the result does not depend on the argument's lifetime.
  return std::string(t);
}

// Besides joining words with single spaces, this capitalises them: "  jean-paul   DUPONT " gives
// "Jean-Paul Dupont". Blank text gives an empty string.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CodePoints cp{text};
  std::int32_t start = 0;
  std::size_t word_start = std::string_view::npos;
  auto flush = [&](std::size_t word_end) {
    // npos means no word is open, so a run of white space writes one separator at most.
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    append_name_word(out, text.substr(word_start, word_end - word_start));
    word_start = std::string_view::npos;
  };
  while (!cp.done()) {
    const UChar32 c = cp.next(start);
    if (is_white_space(c)) {
      flush(static_cast<std::size_t>(start));
    } else if (word_start == std::string_view::npos) {
      word_start = static_cast<std::size_t>(start);
    }
  }
  // Closes a word that runs to the end of the text; without it the last word would be lost.
  flush(text.size());
  return out;
}

// The result may have more characters than the input: "straße" becomes "STRASSE". A length limit
// meant for the result must be checked afterwards.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CodePoints cp{text};
  std::int32_t start = 0;
  while (!cp.done()) append_case_mapped(out, cp.next(start), true);
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CodePoints cp{text};
  std::int32_t start = 0;
  while (!cp.done()) append_case_mapped(out, cp.next(start), false);
  return out;
}

// ---------------------------------------------------------------- English validators

CommandResult<std::string> validate_required_name(std::string_view text, std::string_view field) {
  // The limit applies to the trimmed text, which is also what is returned; inner spacing and
  // letter case stay as given.
  const std::string_view t = trim(text);
  if (t.empty()) return std::unexpected(plain(field, " is required"));
  if (char_count(t) > 100) return std::unexpected(plain(field, " must be at most 100 characters"));
  CodePoints cp{t};
  std::int32_t start = 0;
  while (!cp.done()) {
    if (is_emoji(cp.next(start))) return std::unexpected(plain(field, " must not contain emojis"));
  }
  return std::string(t);
}

CommandResult<OptionalText> validate_optional_max_chars(const OptionalText& text, std::size_t max_chars,
                                                        std::string_view field) {
  // Counts the text as given, white space included, and returns it unchanged, so blank text stays
  // blank rather than becoming absent.
  if (text && char_count(*text) > max_chars) {
    return std::unexpected(plain(field, " must be at most " + std::to_string(max_chars) + " characters"));
  }
  return text;
}

CommandResult<std::string> validate_one_of(std::string_view text, std::span<const std::string_view> allowed,
                                           std::string_view field) {
  // The comparison is exact and case-sensitive after trimming the input; the allowed values are
  // not trimmed.
  const std::string_view t = trim(text);
  for (std::string_view a : allowed) {
    if (t == a) return std::string(t);
  }
  return std::unexpected(plain(field, " is invalid"));
}

CommandResult<OptionalText> validate_email(const OptionalText& email) {
  OptionalText e = normalize_optional_text(email);
  if (!e) return e;
  if (char_count(*e) > 255) return std::unexpected(CommandError::validation("email", "must be at most 255 characters"));
  if (!is_email_shape(*e)) return std::unexpected(CommandError::validation("email", "format is invalid"));
  return e;
}

CommandResult<OptionalText> validate_phone(const OptionalText& phone) {
  OptionalText p = normalize_optional_text(phone);
  if (p && char_count(*p) > 20) {
    return std::unexpected(CommandError::validation("phone", "must be at most 20 characters"));
  }
  return p;
}

CommandResult<OptionalText> validate_sex(const OptionalText& sex) {
  OptionalText s = normalize_optional_text(sex);
  if (s && *s != "F" && *s != "M" && *s != "X") {
    return std::unexpected(CommandError::validation("sex", "must be one of F, M, X"));
  }
  return s;
}

// The accepted text is returned as typed apart from trimming: "2024-2-9" passes and is not padded
// to "2024-02-09".
CommandResult<OptionalText> validate_birth_date(const OptionalText& birth_date) {
  OptionalText d = normalize_optional_text(birth_date);
  if (d && !is_calendar_date(*d)) {
    return std::unexpected(CommandError::validation("birth_date", "must use format YYYY-MM-DD"));
  }
  return d;
}

CommandResult<OptionalText> validate_expected_currency(const OptionalText& currency) {
  OptionalText c = normalize_optional_text(currency);
  if (!c) return c;
  auto parsed = parse_currency_code(*c);
  if (!parsed) return std::unexpected(CommandError::validation("expected_currency", "unknown currency code"));
  return std::string(currency_code(*parsed));
}

// ---------------------------------------------------------------- currencies

std::expected<Currency, UnknownCurrency> parse_currency_code(std::string_view text) {
  // Matches exactly, with no trimming or case folding, so "eur" is unknown. A caller that accepts
  // surrounding spaces must trim first, as validate_expected_currency does.
  if (text == "EUR") return Currency::Eur;
  if (text == "MGA") return Currency::Mga;
  if (text == "CHF") return Currency::Chf;
  return std::unexpected(UnknownCurrency{std::string(text)});
}

std::string_view currency_code(Currency currency) {
  switch (currency) {
    case Currency::Eur: return "EUR";
    case Currency::Mga: return "MGA";
    case Currency::Chf: return "CHF";
  }
  return "EUR";
}

int currency_decimals(Currency currency) { return currency == Currency::Mga ? 0 : 2; }

// Must stay ten to the power of currency_decimals: conversions use this factor, while the amount
// check divides its bound by ten once per decimal.
std::int64_t currency_factor(Currency currency) { return currency == Currency::Mga ? 1 : 100; }

// In minor units: 100,000 is 1,000.00 in EUR or CHF, and 5,000,000 is that many whole MGA.
std::int64_t max_amount_minor(Currency currency) { return currency == Currency::Mga ? 5'000'000 : 100'000; }

std::int64_t to_minor_units(double amount, Currency currency) {
  // std::round rounds halves away from zero. The bounds are compared as
  // doubles: 2^63 is exactly representable, so anything from it upwards
  // saturates instead of overflowing the conversion.
  const double scaled = std::round(amount * static_cast<double>(currency_factor(currency)));
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  // Must precede the bounds, because each comparison with NaN is false and NaN would reach the
  // cast, which is undefined for it. Infinities are caught by the bounds and saturate.
  if (std::isnan(scaled)) return 0;  // callers refuse non-finite amounts first
  if (scaled >= kTop) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, since -2^63 itself is a valid int64 value and converts exactly.
  if (scaled < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

double to_major_units(std::int64_t amount_minor, Currency currency) {
  return static_cast<double>(amount_minor) / static_cast<double>(currency_factor(currency));
}

// ---------------------------------------------------------------- French validators

std::string InputRuleError::display() const {
  switch (kind_) {
    case Kind::MissingField: return "champ requis manquant : " + field_;
    case Kind::InvalidValue: return "valeur invalide pour " + field_ + " : " + message_;
    // The field is left out here, so a broken business rule must name its subject in the message.
    case Kind::BusinessRule: return "règle métier violée : " + message_;
  }
  return message_;
}

// Only the displayed text survives; the kind and the field are no longer separate values
// afterwards.
CommandError from_input_rule_error(const InputRuleError& error) {
  return {CommandError::Kind::ValidationError, error.display()};
}

InputRuleResult<void> validate_mutuelle_sessions(std::int64_t count) {
  if (count < 0 || count > 12) {
    return std::unexpected(
        InputRuleError::invalid_value("doit être entre 0 et 12, reçu " + std::to_string(count), "mutuelle_sessions"));
  }
  return {};
}

InputRuleResult<void> validate_civility(const OptionalText& civility) {
  // Blank text passes, but any other value is compared untrimmed and case-sensitively, so " mr"
  // and "Mr" are refused.
  if (!civility || trim(*civility).empty()) return {};
  const std::string& c = *civility;
  if (c == "mr" || c == "mme" || c == "dr") return {};
  return std::unexpected(InputRuleError::invalid_value("valeur non autorisée : " + c, "civility"));
}

InputRuleResult<void> validate_text_max_chars(std::string_view field, const OptionalText& text,
                                              std::size_t max_chars) {
  if (!text) return {};
  const std::size_t n = char_count(*text);
  if (n <= max_chars) return {};
  return std::unexpected(InputRuleError::invalid_value(
      "longueur maximale " + std::to_string(max_chars) + ", reçu " + std::to_string(n), std::string(field)));
}

InputRuleResult<void> validate_amount_upper_bound(std::string_view field, std::int64_t amount_minor,
                                                  Currency currency) {
  const std::int64_t bound_minor = max_amount_minor(currency);
  // Both ends are allowed, and a negative amount is refused.
  if (amount_minor >= 0 && amount_minor <= bound_minor) return {};
  std::int64_t bound_major = bound_minor;
  // Turns the bound into major units for the message: for EUR two divisions take 100,000 to 1,000;
  // for MGA the loop does not run. Integer division is exact only while the bound is a multiple of
  // the currency's factor.
  for (int i = 0; i < currency_decimals(currency); ++i) bound_major /= 10;
  return std::unexpected(InputRuleError::invalid_value("doit être entre 0 et " + std::to_string(bound_major) + " " +
                                                           std::string(currency_code(currency)) + ", reçu " +
                                                           std::to_string(amount_minor),
                                                       std::string(field)));
}

}  // namespace tolvarin::validation
