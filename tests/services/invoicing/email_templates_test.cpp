// The e-mail message templates: placeholders, month names, a session's month
// and year, and the plain-text alternative of an HTML body.
#include "services/invoicing/email_templates.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/local_time.h"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;

// Templates are filled with one fixed set of values in which the current month, avril, differs
// from the session's, mars, so a mix-up shows in the text. The later tests check what supplies
// those values: month names by locale, and the month and year read from a session's start. For
// these the clock, the zone and APP_LOCALE are set for the length of a scope. The last test turns
// an HTML body into its plain-text form.
std::string render(std::string_view text, std::string_view first = "Marie", std::string_view last = "Curie") {
  return invoicing::render_email_template(text, first, last, "avril", "mars", "2026", 3);
}

TEST(EmailTemplates, EveryPlaceholderIsReplacedAtEveryOccurrence) {
  // Four placeholders stand for the session's month and one for the current month. The year can be
  // spelled in three ways, with and without the accent.
  const std::pair<const char*, const char*> cases[] = {
      {"Bonjour {{prenom}} {{nom}}", "Bonjour Marie Curie"},
      {"{{first_name}} {{first_name}} {{last_name}}", "Marie Marie Curie"},
      {"{{current_month}}|{{session_month}}|{{invoice_month}}|{{month}}|{{mois}}", "avril|mars|mars|mars|mars"},
      {"{{year}} {{année}} {{annee}}", "2026 2026 2026"},
      {"{{invoice_count}} factures", "3 factures"},
      // Exact spelling only; anything else in braces stays.
      {"{{Year}} {{ year }} {{ANNÉE}} {{unknown}} {single}", "{{Year}} {{ year }} {{ANNÉE}} {{unknown}} {single}"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(render(text), expected) << text;
  // A value holding a later placeholder is replaced in its turn.
  EXPECT_EQ(render("{{prenom}}", "{{nom}}", "Curie"), "Curie");
  // A count of zero is printed as 0, not left out.
  EXPECT_EQ(invoicing::render_email_template("{{invoice_count}}/{{invoice_count}}", "", "", "", "", "", 0), "0/0");
  EXPECT_EQ(invoicing::render_email_template("{{invoice_count}}", "", "", "", "", "", 12), "12");
  // This function fills in the two names and leaves the other placeholders for a later pass.
  EXPECT_EQ(invoicing::substitute_patient_names("{{nom}}, {{prenom}}: {{year}}", "Marie", "Curie"),
            "Curie, Marie: {{year}}");
}

TEST(EmailTemplates, MonthNamesInFrenchAndEnglish) {
  const char* const french[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
  const char* const english[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  for (std::uint32_t m = 1; m <= 12; ++m) {
    EXPECT_EQ(invoicing::localized_month_name(m, "fr"), french[m - 1]);
    EXPECT_EQ(invoicing::localized_month_name(m, "en"), english[m - 1]);
  }
  // A month out of range moves to the nearest valid one: 0 to January, 13 and the largest value to
  // December.
  EXPECT_EQ(invoicing::localized_month_name(0, "fr"), "janvier");
  EXPECT_EQ(invoicing::localized_month_name(13, "fr"), "décembre");
  EXPECT_EQ(invoicing::localized_month_name(std::numeric_limits<std::uint32_t>::max(), "fr"), "décembre");
  // The locale is trimmed and its case ignored, and a regional form counts as French. Other
  // locales, the empty one included, give English names.
  EXPECT_EQ(invoicing::localized_month_name(3, "  FR_fr "), "mars");
  EXPECT_EQ(invoicing::localized_month_name(3, "en_US"), "March");
  EXPECT_EQ(invoicing::localized_month_name(3, "de"), "March");
  EXPECT_EQ(invoicing::localized_month_name(3, ""), "March");
}

TEST(EmailTemplates, TheSessionsMonthAndYearAsWritten) {
  // The clock's month and year differ from those of each date below, so a fallback to today cannot
  // pass for a parsed date. At 23:00 UTC on 31 August, a zone ahead of UTC would already say
  // September.
  util::ScopedClock clock(std::make_shared<util::ManualClock>(date::sys_days(date::year(2027) / 8 / 31) + 23h));
  test::ScopedEnv locale("APP_LOCALE", "fr");
  // The last two would change month if converted to UTC: 23:30 at -05:00 is already 1 April, and
  // 02:00 at +09:00 is still 28 February.
  for (const char* text :
       {"2026-03-01T14h30", "2026-03-01 14:30:00", "2026-03-01 14:30", "2026-03-01T14:30:00", "2026-03-01T14:30",
        "2026-03-01", "2026-03-31T23:30:00-05:00", "2026-03-01T02:00:00+09:00"}) {
    const auto got = invoicing::session_month_and_year(text);
    EXPECT_EQ(got.month, "mars") << text;
    EXPECT_EQ(got.year, "2026") << text;
  }
  {
    // The written date whatever this computer's zone is.
    util::ScopedLocalZone zone("Pacific/Kiritimati");
    EXPECT_EQ(invoicing::session_month_and_year("2026-03-31T23:30:00-05:00").month, "mars");
  }
  // Not a date (or not trimmed): the current UTC date.
  for (const char* text : {" 2026-03-01T14h30", "hier", "", "2026-02-30"}) {
    const auto got = invoicing::session_month_and_year(text);
    EXPECT_EQ(got.month, "août") << text;
    EXPECT_EQ(got.year, "2027") << text;
  }
}

TEST(EmailTemplates, TheLocaleOfEmailTextsComesFromAppLocale) {
  {
    // An unset variable means French, while one that is set but empty, in the next block, means
    // English. The two must not be treated alike.
    test::ScopedEnv locale("APP_LOCALE", std::nullopt);
    EXPECT_EQ(invoicing::email_locale(), "fr");
    EXPECT_EQ(invoicing::session_month_and_year("2026-03-01").month, "mars");
  }
  {
    test::ScopedEnv locale("APP_LOCALE", "");
    EXPECT_EQ(invoicing::session_month_and_year("2026-03-01").month, "March");
  }
  {
    test::ScopedEnv locale("APP_LOCALE", "en_GB.UTF-8");
    EXPECT_EQ(invoicing::session_month_and_year("2026-08-01").month, "August");
  }
}

TEST(EmailTemplates, HtmlBecomesPlainTextWithoutTagsAndWithFourEntities) {
  // Tags go first and entities are decoded afterwards; the other way round, a decoded "<" would
  // open a tag and swallow text. "&amp;" is decoded before "&lt;", so "&amp;lt;" ends as "<".
  // Whatever lies between "<" and ">" counts as a tag, so "5 < 6 and 7 > 3" keeps just "5  3". An
  // unclosed tag runs to the end, a lone ">" is dropped, and paragraphs add no line break.
  const std::pair<const char*, const char*> cases[] = {
      {"<p>Bonjour&nbsp;Marie</p><p>Cordialement</p>", "Bonjour MarieCordialement"},
      {"a &amp;lt; b", "a < b"},
      {"5 < 6 and 7 > 3", "5  3"},
      {"a > b", "a  b"},
      {"<b>é</b> &gt; &quot;x&quot;", "é > &quot;x&quot;"},
      {"text <unclosed tag and more", "text "},
      {"<br/>ligne<br>", "ligne"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(invoicing::html_to_plain_text(html), expected) << html;
}

}  // namespace
