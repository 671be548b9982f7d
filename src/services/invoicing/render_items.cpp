/*
 * Gathers what an invoice shows and turns it into items for the renderer. Records come from a
 * stored session or from a made-up sample, and build_invoice_render_items combines them with the
 * settings and the practitioner's profile. The sample already carries an invoice number, while a
 * record read from the database has just its stored number, so the caller must set invoice_number
 * before building items. Errors travel back as CommandResult values, and a failure in building
 * gives no partial list.
 */
#include "services/invoicing/render_items.h"

#include "database/command_errors.h"
#include "services/invoicing/invoice_files.h"
#include "services/invoicing/numbering.h"
#include "util/time_format.h"
#include "util/unicode_text.h"

namespace tolvarin::invoicing {

CommandResult<InvoiceSessionData> read_invoice_session_data(db::Connection& conn, std::int64_t session_id) {
  // The left joins keep a session that has no patient or tariff, so that a missing label can be
  // told apart from an unknown session. A blank invoice label falls through to the plain label.
  // For the amount, just NULL falls through: a billed amount of 0 stays 0 even when the tariff
  // says 60.
  auto row = conn.query_optional(
      "SELECT s.date_start, s.invoice_number, s.currency, p.first_name, p.last_name, COALESCE(p.email, '') AS email, "
      "COALESCE(NULLIF(TRIM(t.invoice_label), ''), t.label, '') AS motif, "
      "COALESCE(s.billed_amount, s.tariff_amount, t.amount, 0.0) AS amount "
      "FROM session s LEFT JOIN patient p ON p.id = s.patient_id LEFT JOIN tariff t ON t.id = s.tariff_id "
      "WHERE s.id = ?1",
      {session_id}, [&](const db::Row& r) -> db::SqlResult<InvoiceSessionData> {
        InvoiceSessionData d;
        auto date = r.text("date_start");
        // Read as optional because a session may have no number yet; the names below may be NULL
        // through the left join.
        auto number = r.opt_text("invoice_number");
        auto currency = r.text("currency");
        auto first = r.opt_text("first_name");
        auto last = r.opt_text("last_name");
        auto email = r.text("email");
        auto motif = r.text("motif");
        auto amount = r.real("amount");
        // Each column is checked before it is dereferenced below, and the first failure in this
        // order is the one reported.
        if (!date) return std::unexpected(date.error());
        if (!number) return std::unexpected(number.error());
        if (!currency) return std::unexpected(currency.error());
        if (!first) return std::unexpected(first.error());
        if (!last) return std::unexpected(last.error());
        if (!email) return std::unexpected(email.error());
        if (!motif) return std::unexpected(motif.error());
        if (!amount) return std::unexpected(amount.error());
        d.date_start = std::move(*date);
        d.stored_invoice_number = std::move(*number);
        d.currency = std::move(*currency);
        d.patient_first_name = first->value_or("");
        d.patient_last_name = last->value_or("");
        d.patient_email = std::move(*email);
        d.motif = std::move(*motif);
        d.amount = *amount;
        d.session_id = session_id;
        return d;
      });
  // Two layers are unwrapped: the outer one fails when the query or a column read fails, the inner
  // one is empty when no session has this id.
  if (!row) return std::unexpected(db::command_error(row.error()));
  if (!*row) return std::unexpected(CommandError::not_found("session", session_id));
  // The query does not trim the plain label, so one made of white space is caught here, along with
  // the empty text that stands for no tariff.
  if (util::trim_white_space((*row)->motif).empty()) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError,
                                        "session " + std::to_string(session_id) + " has no applied tariff label"));
  }
  return std::move(**row);
}

CommandResult<InvoiceSessionData> sample_invoice_session(db::Connection& conn, std::string_view prefix,
                                                         util::SystemTime now) {
  InvoiceSessionData d;
  d.date_start = util::format_rfc3339_seconds(now);
  d.motif = "Séance de suivi";
  d.patient_first_name = "Patient";
  d.patient_last_name = "Fictif";
  // Without an ORDER BY, which tariff is taken is not fixed if several are active defaults.
  auto tariff =
      conn.query_optional("SELECT amount, currency FROM tariff WHERE is_active = 1 AND is_default = 1 LIMIT 1", {},
                          [](const db::Row& r) -> db::SqlResult<std::pair<double, std::string>> {
                            auto amount = r.real("amount");
                            auto currency = r.text("currency");
                            if (!amount) return std::unexpected(amount.error());
                            if (!currency) return std::unexpected(currency.error());
                            return std::pair{*amount, *currency};
                          });
  // No default tariff, or a read that fails: the sample costs nothing.
  if (tariff && *tariff) {
    d.amount = (*tariff)->first;
    d.currency = (*tariff)->second;
  }
  // The series' year and month come from current_numbering_date(), not from the now argument that
  // dates the sample session.
  const auto date = current_numbering_date();
  auto number = peek_invoice_number(conn, prefix, date.year, date.month);
  // Unlike the tariff lookup, a failure here ends the call, since the sample cannot be shown
  // without a number.
  if (!number) return std::unexpected(std::move(number.error()));
  d.invoice_number = std::move(*number);
  return d;
}

CommandResult<std::vector<InvoiceRenderItem>> build_invoice_render_items(
    const InvoiceSettings& settings, const std::optional<PractitionerProfile>& profile,
    const std::vector<InvoiceSessionData>& records, bool final, util::SystemTime now) {
  std::optional<std::string> logo;
  std::optional<std::string> signature;
  // Loaded before the loop so that many invoices cost one read per picture. When no path comes
  // back, the optional stays empty and the items carry no picture.
  if (auto path = read_optional_file(settings.logo_path)) logo = read_image_base64(*path);
  if (auto path = read_optional_file(settings.signature_path)) signature = read_image_base64(*path);
  std::vector<InvoiceRenderItem> items;
  items.reserve(records.size());
  for (const auto& record : records) {
    // The folder is worked out per record because it depends on the session's date. If a later
    // record fails, the items built so far are dropped, but folders made for earlier records are
    // not removed here.
    auto folder = session_invoice_folder(final, now, record.date_start, settings.output_dir);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The formatted texts come from the same values the document template uses, looked up by key.
    auto v = invoice_template_values(settings, profile, record, record.invoice_number, now);
    InvoiceRenderItem item;
    item.session_id = record.session_id;
    item.invoice_number = record.invoice_number;
    item.output_dir = folder->string();
    item.base_filename = invoice_base_filename(record.invoice_number, record.date_start);
    item.type_document = v["type_document"];
    item.invoiced_date = v["invoiced_date"];
    item.paid_invoice_label = v["paid_invoice_label"];
    // Some keys differ from the field they fill: "tva_exoneration" here, then "title", "num_tel"
    // and "date" below. Renaming a key means changing it where the values are made as well.
    item.vat_statement = v["tva_exoneration"];
    item.displayed_name = v["displayed_name"];
    item.professional_title = v["title"];
    item.cabinet_name = v["cabinet_name"];
    item.address_line1 = v["address_line1"];
    item.address_line2 = v["address_line2"];
    item.postcode = v["postcode"];
    item.city = v["city"];
    item.email_pro = v["email_pro"];
    item.phone = v["num_tel"];
    item.siret = v["siret"];
    item.rpps = v["rpps"];
    // The label, patient details and currency are taken straight from the record, not from the
    // template values.
    item.motif = record.motif;
    item.session_date = v["date"];
    item.price_ht = v["price_ht"];
    item.patient_firstname = record.patient_first_name;
    item.patient_lastname = record.patient_last_name;
    item.patient_email = record.patient_email;
    // Copied rather than moved, because the next items need the same pictures; each item therefore
    // holds its own full base64 text.
    item.logo_base64 = logo;
    item.signature_base64 = signature;
    item.currency = record.currency;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tolvarin::invoicing
