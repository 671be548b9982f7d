#pragma once
// The invoice data handed to the interface's own PDF renderer: one
// InvoiceRenderItem per invoice with every text and image it shows, and the
// folder and base file name under which the rendered PDF comes back.
// Nothing here writes a file (the month folders aside), changes a session or
// reserves a number.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/invoicing/document.h"
#include "services/invoicing/invoice_settings.h"
#include "util/clock.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::invoicing {

// Whether invoices are drawn for good (numbered, in the invoice folder) or as a
// preview; written and read as "preview" or "final".
enum class InvoiceGenerationMode : std::uint8_t { Preview, Final };
inline constexpr std::array<std::string_view, 2> kInvoiceGenerationModeNames{"preview", "final"};
inline std::span<const std::string_view> choice_names(InvoiceGenerationMode) { return kInvoiceGenerationModeNames; }

struct InvoiceRenderItem {
  std::int64_t session_id = 0;
  std::string invoice_number;
  std::string output_dir;
  std::string base_filename;
  std::string type_document;
  std::string invoiced_date;
  std::string paid_invoice_label;
  std::string vat_statement;
  std::string displayed_name;
  std::string professional_title;
  std::string cabinet_name;
  std::string address_line1;
  std::string address_line2;
  std::string postcode;
  std::string city;
  std::string email_pro;
  std::string phone;
  std::string siret;
  std::string rpps;
  std::string motif;
  std::string session_date;
  std::string price_ht;  // read back as a number by the interface
  std::string patient_firstname;
  std::string patient_lastname;
  std::string patient_email;
  std::optional<std::string> logo_base64;
  std::optional<std::string> signature_base64;
  std::string currency = "EUR";  // the session's currency (EUR, CHF, MGA)

  bool operator==(const InvoiceRenderItem&) const = default;
  static constexpr auto describe() {
    using R = InvoiceRenderItem;
    return json::record<R>(
        "InvoiceRenderItem", json::member("session_id", &R::session_id),
        json::member("invoice_number", &R::invoice_number), json::member("output_dir", &R::output_dir),
        json::member("base_filename", &R::base_filename), json::member("type_document", &R::type_document),
        json::member("invoiced_date", &R::invoiced_date), json::member("paid_invoice_label", &R::paid_invoice_label),
        json::member("vat_statement", &R::vat_statement), json::member("displayed_name", &R::displayed_name),
        json::member("professional_title", &R::professional_title), json::member("cabinet_name", &R::cabinet_name),
        json::member("address_line1", &R::address_line1), json::member("address_line2", &R::address_line2),
        json::member("postcode", &R::postcode), json::member("city", &R::city),
        json::member("email_pro", &R::email_pro), json::member("phone", &R::phone), json::member("siret", &R::siret),
        json::member("rpps", &R::rpps), json::member("motif", &R::motif),
        json::member("session_date", &R::session_date), json::member("price_ht", &R::price_ht),
        json::member("patient_firstname", &R::patient_firstname),
        json::member("patient_lastname", &R::patient_lastname), json::member("patient_email", &R::patient_email),
        json::member("logo_base64", &R::logo_base64), json::member("signature_base64", &R::signature_base64),
        json::member("currency", &R::currency));
  }
};

// One session's invoice inputs (its number still to choose): patient, line
// label (the tariff's invoice label when it has one, else its label), stored
// number, amount (billed, else the session's tariff amount, else the
// tariff's, else 0) and currency. Unknown session: NotFound; no label:
// ValidationError "session <id> has no applied tariff label".
[[nodiscard]] CommandResult<InvoiceSessionData> read_invoice_session_data(db::Connection& conn,
                                                                          std::int64_t session_id);

// A made-up session for previews: the amount of an active default tariff with its
// currency (or 0 in EUR), numbered with the series' next number, which stays unreserved.
[[nodiscard]] CommandResult<InvoiceSessionData> sample_invoice_session(db::Connection& conn, std::string_view prefix,
                                                                       util::SystemTime now);

// The items, in order; the logo and signature are read once. The first
// folder that cannot be made fails the whole call.
[[nodiscard]] CommandResult<std::vector<InvoiceRenderItem>> build_invoice_render_items(
    const InvoiceSettings& settings, const std::optional<PractitionerProfile>& profile,
    const std::vector<InvoiceSessionData>& records, bool final, util::SystemTime now);

}  // namespace tolvarin::invoicing
