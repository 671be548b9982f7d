/*
 * Turns invoice settings, a practitioner profile and one session into the texts printed on an
 * invoice. invoice_template_values is the centre: it calls the title, name, phone, date and amount
 * helpers and gathers their results in one map, with empty text where the profile or its cabinet
 * is absent. Session dates go through date_of, which long_french_date and file_date_stamp share,
 * so the printed date and the stamp in a file name agree. The two image helpers stand apart: one
 * checks a path, the other loads a picture. No state is kept between calls.
 */
#include "services/invoicing/document.h"

#include <date/date.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "util/base64.h"
#include "util/local_time.h"
#include "util/regular_file.h"
#include "util/unicode_text.h"

namespace tolvarin::invoicing {
namespace {

// Indexed by month - 1; french_month_name checks the range before it reads here.
constexpr std::array<std::string_view, 12> kMonths{"janvier",   "février", "mars",     "avril",
                                                   "mai",       "juin",    "juillet",  "août",
                                                   "septembre", "octobre", "novembre", "décembre"};

struct CivilDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

// The date a text names: a session time, else an RFC 3339 text (the date
// written in it is the date of its own offset).
std::optional<CivilDate> date_of(std::string_view text) {
  // The session form, such as "2026-03-01T14h30", is tried first; its hour and minute are dropped.
  if (auto civil = util::parse_civil_minutes(text, 'T', 'h')) return CivilDate{civil->year, civil->month, civil->day};
  if (util::parse_rfc3339(text)) {
    // Reads n digits at a fixed place without checking them, so it may run only after
    // parse_rfc3339 has accepted the text. "2026-03-01T23:30:00-05:00" gives 2026, 3 and 1,
    // although that moment is already 2 March in UTC.
    const auto digits = [&](std::size_t at, std::size_t n) {
      unsigned v = 0;
      for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
      return v;
    };
    return CivilDate{static_cast<int>(digits(0, 4)), digits(5, 2), digits(8, 2)};
  }
  return std::nullopt;
}

std::string long_date(const CivilDate& d) {
  return std::to_string(d.day) + " " + std::string(french_month_name(d.month)) + " " + std::to_string(d.year);
}

// A type other than the two known ones is printed itself, trimmed and in ASCII lower case; an
// empty one stays empty.
std::string document_title(std::string_view document_type) {
  const std::string type = ascii_lower(util::trim_white_space(document_type));
  if (type == "invoice") return "Facture";
  if (type == "note") return "Note d'honoraire";
  return type;
}

// The name in the settings wins; the profile's first and last names are used only when it is
// blank, and a blank part adds no stray space. The civility is matched without regard to ASCII
// case, and an unknown one adds nothing. With "mr" and no name at all, the result is "M." alone.
std::string displayed_name(const InvoiceSettings& settings, const std::optional<PractitionerProfile>& profile) {
  std::string base = trimmed(settings.display_name);
  if (base.empty() && profile) {
    for (const auto* part : {&profile->first_name, &profile->last_name}) {
      const std::string t = trimmed(*part);
      if (t.empty()) continue;
      if (!base.empty()) base += ' ';
      base += t;
    }
  }
  const std::string civility = ascii_lower(util::trim_white_space(settings.civility));
  std::string word;
  if (civility == "mr") word = "M.";
  if (civility == "mme") word = "Mme";
  if (civility == "dr") word = "Dr";
  if (word.empty()) return base;
  return base.empty() ? word : word + " " + base;
}

// The code is compared exactly, so "mga" or an empty currency gets two decimals.
int currency_decimals(std::string_view currency) { return currency == "MGA" ? 0 : 2; }

}  // namespace

std::string_view french_month_name(unsigned month) {
  if (month < 1 || month > 12) return {};
  return kMonths[month - 1];
}

std::string format_practitioner_phone(std::string_view phone) {
  std::string digits;
  for (char ch : phone) {
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  // The country code goes before the cut to ten digits. "+33 (0)1 23 45 67 89" gives 330123456789,
  // then 00123456789, and the last ten digits are 0123456789, printed as "01 23 45 67 89".
  if (digits.size() >= 2 && digits[0] == '3' && digits[1] == '3') digits.replace(0, 2, "0");
  if (digits.size() >= 11) digits = digits.substr(digits.size() - 10);
  std::string out;
  // substr stops at the end of the text, so an odd number of digits leaves a last group of one.
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += digits.substr(i, 2);
  }
  return out;
}

std::string long_french_date(std::string_view text) {
  if (auto d = date_of(text)) return long_date(*d);
  return std::string(text);
}

std::string invoice_amount_text(double amount, std::string_view currency) {
  const int decimals = currency_decimals(currency);
  // Rounding is done before printing because printf alone would round an exact half to even: 0.125
  // EUR becomes 12.5, then 13, and prints "0.13" rather than "0.12".
  const double factor = decimals == 0 ? 1.0 : 100.0;
  // Halves away from zero, as money conversion does everywhere else.
  const double rounded = std::round(amount * factor) / factor;
  std::array<char, 64> buffer{};
  // A small negative amount rounds to minus zero, which would print as "-0.00"; the test turns it
  // into plain zero.
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, rounded == 0 ? 0.0 : rounded);
  return buffer.data();
}

// An empty currency counts as euro, which fits the two decimals currency_decimals gives it.
std::string currency_sign(std::string_view currency) {
  if (currency.empty() || currency == "EUR") return "€";
  return std::string(currency);
}

InvoiceValues invoice_template_values(const InvoiceSettings& settings,
                                      const std::optional<PractitionerProfile>& profile, const InvoiceSessionData& data,
                                      std::string_view invoice_number, util::SystemTime now) {
  const auto today = date::year_month_day(date::floor<date::days>(now));
  const CivilDate invoiced{static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                           static_cast<unsigned>(today.day())};
  // Takes a pointer to a CabinetInfo field so that one place handles the three ways a value can be
  // absent: no profile, no cabinet, or an unset field.
  const auto cabinet_value = [&](std::optional<std::string> CabinetInfo::*member) {
    if (!profile || !profile->cabinet) return std::string();
    return ((*profile->cabinet).*member).value_or("");
  };
  const std::string title = document_title(settings.document_type);
  const std::string name = displayed_name(settings, profile);
  const std::string postcode = cabinet_value(&CabinetInfo::postcode);
  const std::string amount = invoice_amount_text(data.amount, data.currency);
  InvoiceValues v;
  // Some texts are stored under several keys (title, postcode, name and signature), so a template
  // may use any of those spellings. Change them together.
  v["type_document"] = title;
  v["document_type"] = title;
  // The number printed is the argument; data.invoice_number is not read here.
  v["num"] = std::string(invoice_number);
  v["invoiced_date"] = long_date(invoiced);
  v["paid_invoice_label"] = settings.paid_label;
  v["tva_exoneration"] = settings.vat_statement;
  v["displayed_name"] = name;
  v["num_tel"] = profile ? format_practitioner_phone(profile->phone.value_or("")) : std::string();
  v["title"] = settings.professional_title;
  v["cabinet_name"] = settings.structure_name;
  v["email_pro"] = profile ? profile->email : std::string();
  v["siret"] = profile ? profile->siren.value_or("") : std::string();
  v["rpps"] = profile ? profile->rpps.value_or("") : std::string();
  v["signature"] = name;
  v["address_line1"] = cabinet_value(&CabinetInfo::address_line1);
  v["address_line2"] = cabinet_value(&CabinetInfo::address_line2);
  v["postcode"] = postcode;
  v["postal_code"] = postcode;
  v["code_postal"] = postcode;
  v["city"] = cabinet_value(&CabinetInfo::city);
  v["firstname"] = data.patient_first_name;
  v["name"] = data.patient_last_name;
  v["email"] = data.patient_email;
  v["motif"] = data.motif;
  v["date"] = long_french_date(data.date_start);
  // The three amounts share one text, as no tax is computed.
  v["price_ht"] = amount;
  v["total_ht"] = amount;
  v["total_ttc"] = amount;
  v["currency"] = currency_sign(data.currency);
  return v;
}

// "2026-03-01T14h30" gives "20260301". Text that is no date gives the digits it has, so
// "01/03/2026" becomes "01032026", and the result can be shorter than eight or empty.
std::string file_date_stamp(std::string_view text) {
  if (auto d = date_of(text)) {
    std::array<char, 16> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%04d%02u%02u", d->year, d->month, d->day);
    return buffer.data();
  }
  std::string digits;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9' && digits.size() < 8) digits += ch;
  }
  return digits;
}

std::optional<std::string> read_optional_file(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::string t = trimmed(*path);
  if (t.empty()) return std::nullopt;
  const std::filesystem::path p(t);
  // A relative path is refused, since its meaning would depend on the process's working directory.
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  // The error_code overloads report a filesystem failure as a value instead of throwing. The file
  // is not opened, and its type is not checked.
  if (ec || !std::filesystem::exists(p, ec)) return std::nullopt;
  return t;
}

std::optional<std::string> read_image_base64(const std::string& path) {
  // A logo or a signature: a picture far larger than this is no such thing,
  // and would cost its size four times over on its way into the invoice.
  constexpr std::uint64_t kMaxPictureBytes = std::uint64_t{32} << 20;
  // The limit is 33,554,432 bytes (32 MiB), which base64 turns into about 44.7 million characters.
  auto bytes = util::read_regular_file_bytes(path, kMaxPictureBytes, util::Links::followed);
  if (!bytes) return std::nullopt;
  return util::base64_encode(*bytes);
}

}  // namespace tolvarin::invoicing
