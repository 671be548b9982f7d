#pragma once
// The values of one invoice document, computed once for both ways of making
// the PDF (the interface's renderer and the document template converted by
// LibreOffice), plus the small helpers both share: the eight-digit date stamp
// of file names, the check of an image path and the image as base64 text.
//
// Nothing here refuses an invoice: a value whose source is absent is the
// empty text. Invoice documents are always in French.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/auth_http/types.h"
#include "services/invoicing/invoice_settings.h"
#include "util/clock.h"

namespace tolvarin::invoicing {

// The practitioner as the account's profile cache holds it.
using auth_http::CabinetInfo;
using auth_http::PractitionerProfile;

// One session as an invoice shows it (the sample invoice has session_id 0).
struct InvoiceSessionData {
  std::string date_start;  // stored session time, or RFC 3339 for the sample
  std::string motif;       // the printed line label
  std::string patient_first_name;
  std::string patient_last_name;
  std::string patient_email;
  std::string invoice_number;  // the number to print
  std::optional<std::string> stored_invoice_number;
  std::int64_t session_id = 0;
  double amount = 0;             // major units
  std::string currency = "EUR";  // the session's currency, printed beside the amounts
};

// Placeholder name -> text: the 28 values of the template plus "currency"
// (the sign printed after the amounts).
using InvoiceValues = std::map<std::string, std::string, std::less<>>;

// "janvier" … "décembre"; empty outside 1..12.
[[nodiscard]] std::string_view french_month_name(unsigned month);

// Digits of a phone number, 33 as country code turned into a leading 0, the
// last ten digits kept, grouped by two.
[[nodiscard]] std::string format_practitioner_phone(std::string_view phone);

// "1 mars 2026" from a session time or an RFC 3339 text (the date of its own
// offset); any other text unchanged.
[[nodiscard]] std::string long_french_date(std::string_view text);

// The amount as the interface reads it back as a number: a point, no
// separators, the currency's decimals (two for EUR and CHF, none for MGA).
[[nodiscard]] std::string invoice_amount_text(double amount, std::string_view currency);

// The sign printed after an amount: "€" for EUR, else the currency code.
[[nodiscard]] std::string currency_sign(std::string_view currency);

// The document's values for `data`, printing `invoice_number`; the invoice
// date is today's UTC date of `now`.
[[nodiscard]] InvoiceValues invoice_template_values(const InvoiceSettings& settings,
                                                    const std::optional<PractitionerProfile>& profile,
                                                    const InvoiceSessionData& data, std::string_view invoice_number,
                                                    util::SystemTime now);

// YYYYMMDD of a session time or an RFC 3339 text; else the text's first eight
// ASCII digits.
[[nodiscard]] std::string file_date_stamp(std::string_view text);

// The trimmed path when it is absolute and its metadata can be read.
[[nodiscard]] std::optional<std::string> read_optional_file(const std::optional<std::string>& path);

// The whole file as standard base64; nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_image_base64(const std::string& path);

}  // namespace tolvarin::invoicing
