#pragma once
// Invoice deliveries: one e-mail to one patient carrying the PDF invoices of
// one or more of the patient's sessions, and the marking of those sessions
// once the server took it. The direct command sends one invoice; the jobs
// send many deliveries one after another over one client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "services/email/message.h"
#include "services/email/smtp.h"
#include "services/invoicing/invoice_settings.h"
#include "util/clock.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::email {

struct DeliveryInvoice {
  std::string invoice_file_path;  // as stored, possibly empty
  std::int64_t session_id = 0;
};

// What a delivery needs of one session and its patient and tariff.
struct DeliverySource {
  std::string invoice_file_path;  // empty when NULL
  std::string billing_status;     // "pending" when NULL
  std::string email;              // the patient's, empty when NULL
  std::string patient_name;       // first and last name, trimmed
  std::string tariff_label;       // invoice label, else label, else empty
};

// NotFound "Resource not found" for an unknown session or patient row.
[[nodiscard]] CommandResult<DeliverySource> read_delivery_source(db::Connection& conn, std::int64_t session_id);

struct PatientNames {
  std::string first_name;  // as stored, empty when NULL
  std::string last_name;
};
[[nodiscard]] CommandResult<PatientNames> read_patient_names(db::Connection& conn, std::int64_t patient_id);

// The answer of a delivery that left.
struct SendInvoiceEmailResult {
  std::string status = "sent";
  // "email_sent_not_recorded" when the server took the message but the
  // sessions could not be marked: the e-mail is not to be sent again.
  std::vector<std::string> warnings;
  std::optional<std::string> message_id;
  std::optional<std::string> sent_at;
  std::optional<std::string> recipient;
  static constexpr auto describe() {
    using R = SendInvoiceEmailResult;
    return json::record<R>("SendInvoiceEmailResult", json::member("status", &R::status),
                           json::member("warnings", &R::warnings), json::member("message_id", &R::message_id),
                           json::member("sent_at", &R::sent_at), json::member("recipient", &R::recipient));
  }
};

inline constexpr std::string_view kSentNotRecorded = "email_sent_not_recorded";

// What the templates give for the e-mail whose lead session is described:
// the single templates for one invoice, the multiple ones from two; a blank
// template gives the default subject ("Facture Tolvarin — " and the lead
// session's stored start) or the default body (greeting, the tariff's name
// or "votre séance"). The delivery and the preview both use it, so the
// preview shows what is sent.
struct InvoiceTexts {
  std::string subject;
  std::string body;
};
[[nodiscard]] InvoiceTexts compose_invoice_texts(const invoicing::InvoiceSettings& settings, const PatientNames& names,
                                                 std::string_view date_start, std::string_view patient_name,
                                                 std::string_view tariff_label, std::uint32_t invoice_count,
                                                 util::SystemTime now);

struct DeliveryRequest {
  std::int64_t session_id = 0;  // the lead session
  std::vector<DeliveryInvoice> invoices;
  std::optional<std::string> to;
  std::optional<std::string> subject;
  std::optional<std::string> body;
};

struct PreparedDelivery {
  OutgoingMessage message;
  SmtpTransport transport;
  std::string recipient;                  // trimmed
  std::vector<std::int64_t> session_ids;  // of the invoices, in order
};

// What a delivery reads of its lead session: its stored start, its patient
// (with the patient's names) and what read_delivery_source gives. NotFound
// for an unknown session ("session" and the id), then as
// read_delivery_source and read_patient_names fail.
struct LeadSession {
  std::string date_start;
  std::int64_t patient_id = 0;
  DeliverySource source;
  PatientNames names;
};
[[nodiscard]] CommandResult<LeadSession> read_lead_session(db::Connection& conn, std::int64_t session_id);

// Every check and the message of one delivery, nothing sent: the lead
// session invoiced or paid with an invoice path, a recipient, the files on
// disk, SMTP configured, the transport, the texts, the attachments. Once the
// recipient is known it is stored in `recipient_seen`, so that a delivery
// failing later is recorded with its own address.
[[nodiscard]] CommandResult<PreparedDelivery> prepare_invoice_delivery(db::Connection& conn,
                                                                       const invoicing::InvoiceSettings& settings,
                                                                       const DeliveryRequest& request,
                                                                       util::SystemTime now,
                                                                       std::optional<std::string>& recipient_seen);
// The same from the lead session already read (a job reads each once).
[[nodiscard]] CommandResult<PreparedDelivery> prepare_invoice_delivery(const LeadSession& lead,
                                                                       const invoicing::InvoiceSettings& settings,
                                                                       const DeliveryRequest& request,
                                                                       util::SystemTime now,
                                                                       std::optional<std::string>& recipient_seen);

// Marks every session of a delivery that left: billing "paid", e-mail
// "sent" at `sent_at` to `recipient`, message id cleared. One transaction.
[[nodiscard]] CommandResult<void> mark_delivered(db::Connection& conn, const std::vector<std::int64_t>& session_ids,
                                                 std::string_view sent_at, std::string_view recipient);
// The same statements inside the caller's transaction.
[[nodiscard]] CommandResult<void> mark_sessions_delivered(db::Connection& conn,
                                                          const std::vector<std::int64_t>& session_ids,
                                                          std::string_view sent_at, std::string_view recipient);

}  // namespace tolvarin::email
