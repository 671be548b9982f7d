#pragma once
// Send plans: a selection of sessions grouped per patient, with the other
// completed sessions of each patient's reference month whose invoice was
// never e-mailed (prior unsent) or does not exist yet (prior missing); and
// the preview of the e-mail one patient of the selection would receive.
#include <cstdint>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "services/invoicing/invoice_settings.h"
#include "util/clock.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::email {

struct EmailSendPlanPatient {
  std::int64_t patient_id = 0;
  std::string patient_name;
  std::vector<std::int64_t> selected_session_ids;
  std::vector<std::int64_t> prior_missing_invoice_ids;
  std::vector<std::int64_t> prior_unsent_invoice_ids;
  static constexpr auto describe() {
    using P = EmailSendPlanPatient;
    return json::record<P>("EmailSendPlanPatient", json::member("patient_id", &P::patient_id),
                           json::member("patient_name", &P::patient_name),
                           json::member("selected_session_ids", &P::selected_session_ids),
                           json::member("prior_missing_invoice_ids", &P::prior_missing_invoice_ids),
                           json::member("prior_unsent_invoice_ids", &P::prior_unsent_invoice_ids));
  }
};

struct EmailSendPlan {
  std::vector<EmailSendPlanPatient> patients;  // in order of first appearance
  std::uint32_t selected_total = 0;
  std::uint32_t prior_missing_invoice_total = 0;
  std::uint32_t prior_unsent_invoice_total = 0;
  static constexpr auto describe() {
    using P = EmailSendPlan;
    return json::record<P>("EmailSendPlan", json::member("patients", &P::patients),
                           json::member("selected_total", &P::selected_total),
                           json::member("prior_missing_invoice_total", &P::prior_missing_invoice_total),
                           json::member("prior_unsent_invoice_total", &P::prior_unsent_invoice_total));
  }
};

// NotFound "Resource not found" for an id without a session (or patient).
// A "paid" session of the month is in neither list: its invoice has already
// been issued to the patient (e-mailed or deposited).
[[nodiscard]] CommandResult<EmailSendPlan> compute_email_send_plan(db::Connection& conn,
                                                                   const std::vector<std::int64_t>& session_ids);

// The sessions one patient's e-mails carry: the selected ones (each once),
// then the prior unsent and the prior missing ones as the flags ask, each
// at most once. Empty when the plan has no such patient.
[[nodiscard]] std::vector<std::int64_t> patient_send_list(const EmailSendPlan& plan, std::int64_t patient_id,
                                                          bool include_prior_unsent, bool include_prior_missing);

struct EmailSendPreview {
  std::int64_t patient_id = 0;
  std::string patient_name;
  std::string recipient;
  std::uint32_t invoice_count = 0;
  std::uint32_t email_count = 0;
  std::string subject;
  std::string body;
  std::vector<std::int64_t> session_ids;
  static constexpr auto describe() {
    using P = EmailSendPreview;
    return json::record<P>("EmailSendPreview", json::member("patient_id", &P::patient_id),
                           json::member("patient_name", &P::patient_name), json::member("recipient", &P::recipient),
                           json::member("invoice_count", &P::invoice_count),
                           json::member("email_count", &P::email_count), json::member("subject", &P::subject),
                           json::member("body", &P::body), json::member("session_ids", &P::session_ids));
  }
};

struct PreviewRequest {
  std::int64_t patient_id = 0;
  std::vector<std::int64_t> session_ids;
  bool include_prior_unsent = false;
  bool auto_generate_missing = false;
  bool single_email_per_patient = false;
};

// The first e-mail the patient would receive, composed exactly as the
// delivery composes it. ValidationError [session_ids]
// no_session_selected_for_patient when the patient has nothing to receive.
[[nodiscard]] CommandResult<EmailSendPreview> preview_patient_email(db::Connection& conn,
                                                                    const invoicing::InvoiceSettings& settings,
                                                                    const PreviewRequest& request,
                                                                    util::SystemTime now);

}  // namespace tolvarin::email
