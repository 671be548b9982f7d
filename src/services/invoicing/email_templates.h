#pragma once
// The placeholders of the invoice e-mail subject and body templates kept in
// the invoice settings, their month names, and the plain-text alternative of
// an HTML body. Pure text functions (they read only APP_LOCALE and the UTC
// date): the e-mail sending chooses the template, its fallbacks and whether
// a message gets an HTML part.
//
// Placeholders, replaced in this order, every occurrence, exactly as written
// (no escape, unknown ones left as they are):
//   {{first_name}} {{last_name}} {{prenom}} {{nom}}       the patient's names
//   {{current_month}}                                      the current month's name
//   {{session_month}} {{invoice_month}} {{month}} {{mois}} the session's month name
//   {{year}} {{année}} {{annee}}                           the session's year
//   {{invoice_count}}                                      how many invoices the message carries
// A value holding a later placeholder is replaced in its turn.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvarin::invoicing {

[[nodiscard]] std::string render_email_template(std::string_view template_text, std::string_view first_name,
                                                std::string_view last_name, std::string_view current_month,
                                                std::string_view session_month, std::string_view year,
                                                std::uint32_t invoice_count);

// Placeholders 1 to 4 only.
[[nodiscard]] std::string substitute_patient_names(std::string_view text, std::string_view first_name,
                                                   std::string_view last_name);

// French names ("janvier") when the trimmed, lower-cased locale begins with
// "fr", else English ("January"). 0 counts as 1; above 12 as 12.
[[nodiscard]] std::string_view localized_month_name(std::uint32_t month, std::string_view locale);

// The locale of e-mail texts: APP_LOCALE, "fr" when it is not set (an empty
// value is kept, and gives English names).
[[nodiscard]] std::string email_locale();

struct MonthAndYear {
  std::string month;  // the localized month name
  std::string year;   // decimal digits
};

// The month name and year of a session's `date_start`: read as
// "%Y-%m-%dT%Hh%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M",
// "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", an RFC 3339 time (the date as
// written, in its own offset) or "%Y-%m-%d"; anything else gives the current
// UTC date.
[[nodiscard]] MonthAndYear session_month_and_year(std::string_view date_start);

// Tags dropped ("<" to the next ">"; a lone ">" dropped too; an unclosed "<"
// drops the rest), then "&nbsp;", "&amp;", "&lt;" and "&gt;" decoded in this
// order. No line breaks are added for block elements.
[[nodiscard]] std::string html_to_plain_text(std::string_view html);

}  // namespace tolvarin::invoicing
