#pragma once
// The practitioner's invoice and e-mail settings: one flat record of 24
// members kept in the file invoice_setting.json (settings_file.h), read by
// the numbering, the invoice documents, the e-mail sending and the settings
// screens.
//
// Its JSON form is the 24 members in this order, each always written. Both
// readers (the `settings` argument of update_invoice_settings and the stored
// file) take members in any order, give a missing member its default, skip
// members of other names, and refuse a member of the wrong kind: a text
// member takes a string only (null is refused, although leaving the member
// out gives its default), the three paths a string or null, `smtp_port` an
// integer of the signed 64-bit range, the two switches true or false.
// Values are kept exactly as given; checking them is validate_invoice_settings'.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::invoicing {

struct InvoiceSettings {
  std::string invoice_prefix;
  std::string document_type = "note";
  std::string paid_label = "Facture acquittée";
  std::string vat_statement = "Exonéré de TVA au titre de l'article 261-4-1e du Code Général des Impôts";
  std::optional<std::string> logo_path;
  std::optional<std::string> signature_path;
  std::string civility = "none";
  std::string display_name;
  std::string professional_title;
  std::string structure_name;
  std::string smtp_provider = "custom";
  std::string smtp_host;
  std::int64_t smtp_port = 587;
  std::string smtp_security = "starttls";
  std::string smtp_username;
  // In the stored file: empty, sealed ("enc1:…") or an older clear password.
  // In a record handed out by the loader: the clear password, or empty.
  std::string smtp_password;
  std::string smtp_from_email;
  std::string email_subject_template_single = "Facture Tolvarin — {{last_name}}";
  std::string email_subject_template_multiple = "Factures Tolvarin — {{last_name}}";
  std::string email_body_template_single =
      "Bonjour {{first_name}} {{last_name}},\n\nVeuillez trouver en pièce jointe votre facture.\n\nCordialement,";
  std::string email_body_template_multiple =
      "Bonjour {{first_name}} {{last_name}},\n\nVeuillez trouver en pièces jointes vos factures.\n\nCordialement,";
  bool open_invoice_after_generate = true;
  std::optional<std::string> output_dir;
  bool use_libreoffice = false;

  bool operator==(const InvoiceSettings&) const = default;

  // The reading rules above (the generated description alone would take
  // null for a default and refuse a missing member).
  static std::expected<InvoiceSettings, std::string> from_json(const json::Json& j);

  static constexpr auto describe() {
    using S = InvoiceSettings;
    return json::record<S>(
        "InvoiceSettings", json::member("invoice_prefix", &S::invoice_prefix),
        json::member("document_type", &S::document_type), json::member("paid_label", &S::paid_label),
        json::member("vat_statement", &S::vat_statement), json::member("logo_path", &S::logo_path),
        json::member("signature_path", &S::signature_path), json::member("civility", &S::civility),
        json::member("display_name", &S::display_name), json::member("professional_title", &S::professional_title),
        json::member("structure_name", &S::structure_name), json::member("smtp_provider", &S::smtp_provider),
        json::member("smtp_host", &S::smtp_host), json::member("smtp_port", &S::smtp_port),
        json::member("smtp_security", &S::smtp_security), json::member("smtp_username", &S::smtp_username),
        json::member("smtp_password", &S::smtp_password), json::member("smtp_from_email", &S::smtp_from_email),
        json::member("email_subject_template_single", &S::email_subject_template_single),
        json::member("email_subject_template_multiple", &S::email_subject_template_multiple),
        json::member("email_body_template_single", &S::email_body_template_single),
        json::member("email_body_template_multiple", &S::email_body_template_multiple),
        json::member("open_invoice_after_generate", &S::open_invoice_after_generate),
        json::member("output_dir", &S::output_dir), json::member("use_libreoffice", &S::use_libreoffice));
  }
};

[[nodiscard]] inline InvoiceSettings default_invoice_settings() { return {}; }

// The record from an already parsed value (the command argument).
[[nodiscard]] std::expected<InvoiceSettings, std::string> invoice_settings_from_value(const json::Json& value);

// The record from the whole text of the stored file. Besides the rules above:
// nothing but blanks, tabs and line breaks around the object (a byte-order
// mark is refused), and a member given twice is refused.
[[nodiscard]] std::expected<InvoiceSettings, std::string> invoice_settings_from_text(std::string_view text);

// The compact JSON text of the record (the commands' answer).
[[nodiscard]] std::string invoice_settings_to_json(const InvoiceSettings& settings);

// The text of the stored file: "{", one line per member indented by two
// blanks, "}" with no line break after it.
[[nodiscard]] std::string invoice_settings_file_text(const InvoiceSettings& settings);

// The checks made before a save, the first failing one reported:
// smtp_port 1..65535; a non-empty smtp_host that is not blank and at most 255
// characters once trimmed; when a host is given, a sender address the shared
// e-mail validator accepts; each of the four templates at most 10000
// characters.
[[nodiscard]] CommandResult<void> validate_invoice_settings(const InvoiceSettings& settings);

}  // namespace tolvarin::invoicing
