/*
 * Fills the placeholders of invoice e-mail templates and derives a plain text from an HTML body.
 * Substitution is a fixed series of replace_all passes over one string, with the patient's names
 * first. The month and year values come from session_month_and_year, which reads the session's
 * date in several forms, falls back to the current UTC date, and names the month in the locale
 * given by email_locale. Nothing is cached, so a change of APP_LOCALE shows at the next call.
 */
#include "services/invoicing/email_templates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "services/validation/validators.h"
#include "util/clock.h"
#include "util/local_time.h"
#include "util/search_text.h"

namespace tolvarin::invoicing {
namespace {

// Must keep the same order and length as kEnglishMonths: localized_month_name uses one index for
// both.
constexpr std::array<std::string_view, 12> kFrenchMonths{"janvier",   "février", "mars",     "avril",
                                                         "mai",       "juin",    "juillet",  "août",
                                                         "septembre", "octobre", "novembre", "décembre"};
constexpr std::array<std::string_view, 12> kEnglishMonths{"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};

// The search goes on after the inserted text, so a value that contains its own placeholder is not
// expanded again and cannot loop forever. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

struct CalendarDate {
  int year = 1970;
  unsigned month = 1;
};

// The date a session's start text names, as written.
std::optional<CalendarDate> written_date(std::string_view text) {
  // Only year and month are kept, which is all the templates print. The forms below are tried in
  // turn, and the first parser to accept the text decides.
  auto civil = [](const util::CivilTime& c) { return CalendarDate{c.year, c.month}; };
  if (auto c = util::parse_civil_minutes(text, 'T', 'h')) return civil(*c);
  if (auto c = util::parse_civil_seconds(text, ' ')) return civil(*c);
  if (auto c = util::parse_civil_minutes(text, ' ', ':')) return civil(*c);
  if (auto c = util::parse_civil_seconds(text, 'T')) return civil(*c);
  if (auto c = util::parse_civil_minutes(text, 'T', ':')) return civil(*c);
  // An RFC 3339 time: the date as written, in the text's own offset (its
  // first ten characters), never converted to this computer's zone.
  if (util::parse_rfc3339(text)) {
    // Midnight is added so that the seconds parser can read the date part alone.
    // "2026-03-31T23:30:00-05:00" stays in March, though it is April in UTC.
    if (auto c = util::parse_civil_seconds(std::string(text.substr(0, 10)) + "T00:00:00", 'T')) return civil(*c);
  }
  if (text.size() == 10) {
    if (auto c = util::parse_civil_seconds(std::string(text) + "T00:00:00", 'T')) return civil(*c);
  }
  return std::nullopt;
}

CalendarDate current_utc_date() {
  const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(util::now()));
  return {static_cast<int>(day.year()), static_cast<unsigned>(day.month())};
}

}  // namespace

std::string substitute_patient_names(std::string_view text, std::string_view first_name, std::string_view last_name) {
  std::string out(text);
  replace_all(out, "{{first_name}}", first_name);
  replace_all(out, "{{last_name}}", last_name);
  replace_all(out, "{{prenom}}", first_name);
  replace_all(out, "{{nom}}", last_name);
  return out;
}

// The order of the passes is part of the result: a first name of "{{year}}" is inserted early and
// then replaced by the year, while a placeholder whose pass is over stays as text.
std::string render_email_template(std::string_view template_text, std::string_view first_name,
                                  std::string_view last_name, std::string_view current_month,
                                  std::string_view session_month, std::string_view year, std::uint32_t invoice_count) {
  std::string out = substitute_patient_names(template_text, first_name, last_name);
  replace_all(out, "{{current_month}}", current_month);
  replace_all(out, "{{session_month}}", session_month);
  replace_all(out, "{{invoice_month}}", session_month);
  replace_all(out, "{{month}}", session_month);
  replace_all(out, "{{year}}", year);
  replace_all(out, "{{mois}}", session_month);
  replace_all(out, "{{année}}", year);
  replace_all(out, "{{annee}}", year);
  replace_all(out, "{{invoice_count}}", std::to_string(invoice_count));
  return out;
}

std::string_view localized_month_name(std::uint32_t month, std::string_view locale) {
  const std::string lowered = validation::to_lower(validation::trim(locale));
  const auto& names = lowered.starts_with("fr") ? kFrenchMonths : kEnglishMonths;
  // Month 0 is handled before the subtraction because the type is unsigned and would wrap round. 0
  // and 1 give index 0, 12 and 13 give 11, so the lookup stays inside the table.
  const std::uint32_t index = std::min<std::uint32_t>(month == 0 ? 0 : month - 1, 11);
  return names[index];
}

std::string email_locale() {
  const char* value = std::getenv("APP_LOCALE");
  // A value that is not valid UTF-8 is treated like an unset one.
  if (value == nullptr || !util::is_valid_utf8(value)) return "fr";
  return value;
}

MonthAndYear session_month_and_year(std::string_view date_start) {
  const std::string locale = email_locale();
  // Month and year are taken from the same date, so a fallback never mixes the session's month
  // with today's year.
  const CalendarDate date = written_date(date_start).value_or(current_utc_date());
  return {std::string(localized_month_name(date.month, locale)), std::to_string(date.year)};
}

// Tags are dropped before entities are decoded; in the other order, the "&lt;" of "1 &lt; 2" would
// become a "<" that opens a tag and swallows the rest.
std::string html_to_plain_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  // "<" and ">" are ASCII, so walking bytes keeps every other character whole.
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  return out;
}

}  // namespace tolvarin::invoicing
