/*
 * Turns a billed session into an e-mail ready to send, and writes the result back once it has
 * left. The lead session is read first; preparation then checks it, settles the recipient,
 * composes the texts, builds the transport and loads the PDFs into one message. Sending is the
 * caller's work, between preparation and marking. Nothing is kept between calls: the rows come
 * from the given connection, the files from disk, the time from the caller. Failures come back as
 * a CommandError, and the first one ends the work.
 */
#include "services/email/delivery.h"

#include <chrono>
#include <set>

#include "database/command_errors.h"
#include "services/invoicing/email_templates.h"
#include "services/invoicing/invoice_files.h"
#include "util/regular_file.h"
#include "util/unicode_text.h"

namespace tolvarin::email {
namespace fs = std::filesystem;
namespace {

std::string trimmed(std::string_view s) { return std::string(util::trim_white_space(s)); }
bool blank(std::string_view s) { return util::trim_white_space(s).empty(); }

// The stored path appended to the home folder: a relative path lies inside
// it, an absolute one stands for itself.
CommandResult<fs::path> resolve_in_home(std::string_view stored, std::string_view operation) {
  auto home = invoicing::home_folder();
  if (!home) return std::unexpected(CommandError::io(operation, "home folder unavailable"));
  // An empty stored path gives the home folder itself, which exists, so the existence check lets
  // it through and the directory test in read_whole_file refuses it.
  return *home / fs::path(std::string(stored));
}

bool entry_exists(const fs::path& p) {
  // A missing entry sets the error code, so the code alone answers. The link itself is looked at,
  // not its target: a dangling link counts as existing here and fails only when the file is read.
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// Far above any invoice the program makes (a few dozen kilobytes), and above
// what mail servers take.
constexpr std::uint64_t kMaxAttachmentBytes = std::uint64_t{64} << 20;

CommandResult<std::string> read_whole_file(const fs::path& p) {
  std::error_code ec;
  // A folder gets its own message before the general read. If this test itself fails it answers
  // false, and the read below then reports the cause.
  if (fs::is_directory(p, ec)) {
    return std::unexpected(CommandError::io("read_invoice_attachment", "Is a directory (os error 21)"));
  }
  // Read straight into one buffer sized from the file: no piece of the
  // invoice passes through a buffer on this thread's stack, where it would
  // outlive the delivery. The invoice may sit behind a link the practitioner
  // made; what it leads to must still be a file of an invoice's size (a FIFO
  // would hold the job forever, a device fill its memory).
  auto bytes = util::read_regular_file(p, kMaxAttachmentBytes, util::Links::followed);
  if (!bytes) {
    // The file's name carries the patient's: the cause is told without it.
    const util::FileError& e = bytes.error();
    // The size text prints the limit in plain bytes: 64 << 20 gives "the invoice is larger than
    // 67108864 bytes".
    const std::string cause = e.kind == util::FileError::Kind::not_regular ? "the invoice is not a regular file"
                              : e.kind == util::FileError::Kind::too_large
                                  ? "the invoice is larger than " + std::to_string(kMaxAttachmentBytes) + " bytes"
                                  : e.code.message();
    return std::unexpected(CommandError::io("read_invoice_attachment", cause));
  }
  return std::move(*bytes);
}

std::uint32_t utc_month(util::SystemTime now) {
  // The day is cut in UTC, not local time: 23:30 UTC on 31 March is still month 3, even where the
  // local clock already shows April.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  return static_cast<unsigned>(ymd.month());
}

}  // namespace

CommandResult<DeliverySource> read_delivery_source(db::Connection& conn, std::int64_t session_id) {
  // The inner join yields no row when the patient is missing, while the left join keeps a session
  // without a tariff and leaves its label empty. The outer TRIM drops the blank left when one name
  // is absent: '' and 'Durand' give 'Durand'. An invoice label of blanks becomes NULL and falls
  // through to the tariff's own label.
  auto row = conn.query_row(
      "SELECT\n            COALESCE(s.invoice_file_path, ''),\n            COALESCE(s.billing_status, 'pending'),\n"
      "            COALESCE(p.email, ''),\n"
      "            TRIM(COALESCE(p.first_name, '') || ' ' || COALESCE(p.last_name, '')),\n"
      "            COALESCE(NULLIF(TRIM(t.invoice_label), ''), t.label, '')\n         FROM session s\n"
      "         INNER JOIN patient p ON p.id = s.patient_id\n         LEFT JOIN tariff t ON t.id = s.tariff_id\n"
      "         WHERE s.id = ?1",
      {session_id}, [](const db::Row& r) -> db::SqlResult<DeliverySource> {
        DeliverySource s;
        // The numbers are column positions in the SELECT above; a column moved there must move
        // here too, since all five are texts and a swap would raise no error.
        for (auto [i, field] : {std::pair{0, &s.invoice_file_path}, std::pair{1, &s.billing_status},
                                std::pair{2, &s.email}, std::pair{3, &s.patient_name}, std::pair{4, &s.tariff_label}}) {
          auto v = r.get<std::string>(i);
          if (!v) return std::unexpected(v.error());
          *field = std::move(*v);
        }
        return s;
      });
  if (!row) return std::unexpected(db::command_error(row.error()));
  return std::move(*row);
}

// Gives the two names apart and untrimmed for the templates, whereas the delivery source joins
// them for the default greeting.
CommandResult<PatientNames> read_patient_names(db::Connection& conn, std::int64_t patient_id) {
  auto row = conn.query_row(
      "SELECT COALESCE(first_name, ''), COALESCE(last_name, '')\n             FROM patient\n             WHERE id = ?1",
      {patient_id}, [](const db::Row& r) -> db::SqlResult<PatientNames> {
        auto first = r.get<std::string>(0);
        if (!first) return std::unexpected(first.error());
        auto last = r.get<std::string>(1);
        if (!last) return std::unexpected(last.error());
        return PatientNames{std::move(*first), std::move(*last)};
      });
  if (!row) return std::unexpected(db::command_error(row.error()));
  return std::move(*row);
}

InvoiceTexts compose_invoice_texts(const invoicing::InvoiceSettings& settings, const PatientNames& names,
                                   std::string_view date_start, std::string_view patient_name,
                                   std::string_view tariff_label, std::uint32_t invoice_count, util::SystemTime now) {
  const std::string default_subject = "Facture Tolvarin — " + std::string(date_start);
  const std::string tariff = trimmed(tariff_label);
  const std::string default_body = "Bonjour " + trimmed(patient_name) +
                                   ",\n\nVeuillez trouver en pièce jointe votre facture pour " +
                                   (tariff.empty() ? std::string("votre séance") : tariff) + ".\n\nCordialement,";
  const std::string locale = invoicing::email_locale();
  // The templates receive two months: the one of `now` in UTC and the one taken from the session's
  // start. An invoice sent in April for a March session has both.
  const std::string current_month(invoicing::localized_month_name(utc_month(now), locale));
  const auto session = invoicing::session_month_and_year(date_start);
  // A count of 0 or 1 takes the single templates, 2 and above the multiple ones.
  const bool single = invoice_count < 2;
  const std::string& subject_template =
      single ? settings.email_subject_template_single : settings.email_subject_template_multiple;
  const std::string& body_template =
      single ? settings.email_body_template_single : settings.email_body_template_multiple;
  auto render = [&](const std::string& t) {
    return invoicing::render_email_template(t, names.first_name, names.last_name, current_month, session.month,
                                            session.year, invoice_count);
  };
  // Blankness is tested on the template, not on its rendering: a template made only of a
  // placeholder with an empty value stays empty and does not bring back the default.
  return {blank(subject_template) ? default_subject : render(subject_template),
          blank(body_template) ? default_body : render(body_template)};
}

CommandResult<LeadSession> read_lead_session(db::Connection& conn, std::int64_t session_id) {
  struct Lead {
    std::string date_start;
    std::int64_t patient_id = 0;
  };
  // The optional query keeps "no such session" apart from a database error, so the NotFound below
  // can name the id.
  auto lead = conn.query_optional("SELECT date_start, patient_id FROM session WHERE id = ?1", {session_id},
                                  [](const db::Row& r) -> db::SqlResult<Lead> {
                                    auto d = r.get<std::string>(0);
                                    if (!d) return std::unexpected(d.error());
                                    auto p = r.get<std::int64_t>(1);
                                    if (!p) return std::unexpected(p.error());
                                    return Lead{std::move(*d), *p};
                                  });
  if (!lead) return std::unexpected(db::command_error(lead.error()));
  if (!*lead) return std::unexpected(CommandError::not_found("session", session_id));
  auto source = read_delivery_source(conn, session_id);
  if (!source) return std::unexpected(std::move(source.error()));
  // The patient id comes from the first query, so this read cannot run before it.
  auto names = read_patient_names(conn, (*lead)->patient_id);
  if (!names) return std::unexpected(std::move(names.error()));
  return LeadSession{std::move((*lead)->date_start), (*lead)->patient_id, std::move(*source), std::move(*names)};
}

CommandResult<PreparedDelivery> prepare_invoice_delivery(db::Connection& conn,
                                                         const invoicing::InvoiceSettings& settings,
                                                         const DeliveryRequest& request, util::SystemTime now,
                                                         std::optional<std::string>& recipient_seen) {
  // If this read fails, `recipient_seen` is left as the caller passed it.
  auto lead = read_lead_session(conn, request.session_id);
  if (!lead) return std::unexpected(std::move(lead.error()));
  return prepare_invoice_delivery(*lead, settings, request, now, recipient_seen);
}

CommandResult<PreparedDelivery> prepare_invoice_delivery(const LeadSession& lead,
                                                         const invoicing::InvoiceSettings& settings,
                                                         const DeliveryRequest& request, util::SystemTime now,
                                                         std::optional<std::string>& recipient_seen) {
  const DeliverySource* source = &lead.source;
  // A NULL status was read as "pending", so it is refused here as well.
  if (source->billing_status != "invoiced" && source->billing_status != "paid") {
    return std::unexpected(
        CommandError::validation("billing_status", "session must be invoiced before sending by email"));
  }
  if (blank(source->invoice_file_path)) {
    return std::unexpected(CommandError::validation("invoice_file_path", "missing for this session"));
  }
  // A given `to` replaces the patient's address even when blank: "  " trims to nothing and is
  // refused, with no return to the stored address.
  std::string recipient = trimmed(request.to ? *request.to : source->email);
  if (recipient.empty()) {
    return std::unexpected(CommandError::validation("email", "patient email is missing for this session"));
  }
  // Copied, not moved, because the message and the result still need the recipient. Failures above
  // this line leave no address to record.
  recipient_seen = recipient;
  // This checks the lead session's own stored path; the attachments below come from the request's
  // list and are checked one by one.
  auto lead_file = resolve_in_home(source->invoice_file_path, "resolve_invoice_path");
  if (!lead_file) return std::unexpected(std::move(lead_file.error()));
  if (!entry_exists(*lead_file)) {
    return std::unexpected(CommandError::validation("invoice_file_path", "invoice file does not exist on disk"));
  }
  if (!is_smtp_configured(settings)) return std::unexpected(smtp_not_configured());
  const auto texts =
      compose_invoice_texts(settings, lead.names, lead.date_start, source->patient_name, source->tariff_label,
                            static_cast<std::uint32_t>(request.invoices.size()), now);
  // Built before any PDF is loaded, so a transport that cannot be built costs no file reading.
  auto transport = build_smtp_transport(settings);
  if (!transport) return std::unexpected(std::move(transport.error()));

  std::vector<Attachment> attachments;
  std::vector<std::int64_t> session_ids;
  // One file that fails ends the whole preparation, so no message goes out with part of its
  // invoices. Attachments and session ids grow together, which keeps them in the request's order.
  for (const auto& invoice : request.invoices) {
    auto file = resolve_in_home(invoice.invoice_file_path, "resolve_attachment_path");
    if (!file) return std::unexpected(std::move(file.error()));
    if (!entry_exists(*file)) {
      return std::unexpected(CommandError::validation("invoice_file_path", "invoice file does not exist on disk"));
    }
    auto bytes = read_whole_file(*file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    attachments.push_back({attachment_name(*file), std::move(*bytes)});
    session_ids.push_back(invoice.session_id);
  }
  // An override counts as soon as it is given, even as an empty text; the composed subject and
  // body serve only when it is absent.
  auto message = assemble_message({settings.smtp_from_email, recipient, request.subject.value_or(texts.subject),
                                   request.body.value_or(texts.body), std::move(attachments)},
                                  now);
  if (!message) return std::unexpected(std::move(message.error()));
  return PreparedDelivery{std::move(*message), std::move(*transport), std::move(recipient), std::move(session_ids)};
}

CommandResult<void> mark_sessions_delivered(db::Connection& conn, const std::vector<std::int64_t>& session_ids,
                                            std::string_view sent_at, std::string_view recipient) {
  // Ids already handled in this call: {7, 9, 7} updates 7 and 9 once each.
  std::set<std::int64_t> done;
  for (const auto id : session_ids) {
    if (!done.insert(id).second) continue;
    auto updated = conn.execute(
        "UPDATE session\n             SET billing_status = 'paid',\n                 email_status = 'sent',\n"
        "                 email_sent_at = ?1,\n                 email_message_id = ?2,\n"
        "                 email_recipient = ?3\n                 WHERE id = ?4",
        {std::string(sent_at), nullptr, std::string(recipient), id});
    // Stops at the first database error with earlier sessions already updated, so the caller must
    // not commit after a failure. The number of rows changed is not examined.
    if (!updated) return std::unexpected(db::command_error(updated.error()));
  }
  return {};
}

CommandResult<void> mark_delivered(db::Connection& conn, const std::vector<std::int64_t>& session_ids,
                                   std::string_view sent_at, std::string_view recipient) {
  // Immediate mode asks for the write lock at the start, so a busy database shows up before any
  // session is touched.
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db::command_error(tx.error()));
  // The updates run on the same connection and so belong to this transaction; a failure returns
  // before the commit is reached.
  if (auto marked = mark_sessions_delivered(conn, session_ids, sent_at, recipient); !marked) return marked;
  if (auto committed = tx->commit(); !committed) return std::unexpected(db::command_error(committed.error()));
  return {};
}

}  // namespace tolvarin::email
