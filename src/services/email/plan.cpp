/*
 * Turns a list of session ids into per-patient send lists and into the preview of one patient's
 * e-mail. The plan is built in two passes over the database: the first groups the ids by patient,
 * the second searches each patient's reference month for further sessions. The send list is drawn
 * from that plan without another query, and the preview runs both steps before it composes the
 * text for the first session listed. A failed query ends the call with its error, so no partial
 * plan comes back.
 */
#include "services/email/plan.h"

#include <algorithm>
#include <map>

#include "database/command_errors.h"
#include "services/email/delivery.h"
#include "util/unicode_text.h"

namespace tolvarin::email {
namespace {

// Keeps the first position of a repeated id; the order counts because the preview takes its date
// from the front of the list.
void add_unless_present(std::vector<std::int64_t>& list, std::int64_t id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

CommandResult<EmailSendPlan> compute_email_send_plan(db::Connection& conn,
                                                     const std::vector<std::int64_t>& session_ids) {
  EmailSendPlan plan;
  // Counts the ids as given, repeats included: {5, 5} gives 2, although patient_send_list lists
  // session 5 once.
  plan.selected_total = static_cast<std::uint32_t>(session_ids.size());
  if (session_ids.empty()) return plan;
  // Positions rather than pointers, since push_back may move the patients to new memory.
  std::map<std::int64_t, std::size_t> index;  // patient -> position in plan.patients
  std::vector<std::string> reference_dates;   // parallel to plan.patients
  for (const auto id : session_ids) {
    struct Row {
      std::int64_t patient_id;
      std::string name;
      std::string date_start;
    };
    auto row = conn.query_row(
        "SELECT s.patient_id, TRIM(COALESCE(p.first_name, '') || ' ' || COALESCE(p.last_name, '')), s.date_start "
        "FROM session s INNER JOIN patient p ON p.id = s.patient_id WHERE s.id = ?1",
        {id}, [](const db::Row& r) -> db::SqlResult<Row> {
          auto patient = r.get<std::int64_t>(0);
          if (!patient) return std::unexpected(patient.error());
          auto name = r.get<std::string>(1);
          if (!name) return std::unexpected(name.error());
          auto date = r.get<std::string>(2);
          if (!date) return std::unexpected(date.error());
          return Row{*patient, std::move(*name), std::move(*date)};
        });
    if (!row) return std::unexpected(db::command_error(row.error()));
    // The size is read before the push_back below, so it is the position the new entry will take;
    // for a patient already known it is ignored. Patients 7, 9, 7 get positions 0, 1, 0.
    auto [it, added] = index.try_emplace(row->patient_id, plan.patients.size());
    if (added) {
      plan.patients.push_back({row->patient_id, row->name, {}, {}, {}});
      // Only a patient's first selected session sets the month searched below: with 2026-03-10
      // followed by 2026-04-02, only March is looked through.
      reference_dates.push_back(row->date_start);
    }
    plan.patients[it->second].selected_session_ids.push_back(id);
  }
  for (std::size_t i = 0; i < plan.patients.size(); ++i) {
    auto& patient = plan.patients[i];
    struct Month {
      std::int64_t id;
      std::string billing;
      std::string email;
    };
    // The first seven characters give the month, 2026-03 for 2026-03-10, so days after the
    // reference date match too. A null status reads as pending and takes part in the comparisons
    // below.
    auto rows = conn.query_all(
        "SELECT id, COALESCE(billing_status, 'pending') AS billing_status, "
        "COALESCE(email_status, 'pending') AS email_status FROM session "
        "WHERE patient_id = ?1 AND substr(date_start, 1, 7) = substr(?2, 1, 7) AND status = 'completed' "
        "ORDER BY date_start ASC",
        {patient.patient_id, reference_dates[i]}, [](const db::Row& r) -> db::SqlResult<Month> {
          auto id = r.get<std::int64_t>(0);
          if (!id) return std::unexpected(id.error());
          auto billing = r.get<std::string>(1);
          if (!billing) return std::unexpected(billing.error());
          auto email = r.get<std::string>(2);
          if (!email) return std::unexpected(email.error());
          return Month{*id, std::move(*billing), std::move(*email)};
        });
    if (!rows) return std::unexpected(db::command_error(rows.error()));
    for (const auto& m : *rows) {
      const auto& selected = patient.selected_session_ids;
      // Selected sessions are on the send list anyway, so they stay out of both prior lists and
      // both totals.
      if (std::find(selected.begin(), selected.end(), m.id) != selected.end()) continue;
      // An invoiced session counts as unsent for every e-mail status but sent; a pending one
      // counts as missing whatever its e-mail status.
      if (m.billing == "invoiced") {
        if (m.email != "sent") patient.prior_unsent_invoice_ids.push_back(m.id);
      } else if (m.billing == "pending") {
        patient.prior_missing_invoice_ids.push_back(m.id);
      }
    }
    plan.prior_missing_invoice_total += static_cast<std::uint32_t>(patient.prior_missing_invoice_ids.size());
    plan.prior_unsent_invoice_total += static_cast<std::uint32_t>(patient.prior_unsent_invoice_ids.size());
  }
  return plan;
}

std::vector<std::int64_t> patient_send_list(const EmailSendPlan& plan, std::int64_t patient_id,
                                            bool include_prior_unsent, bool include_prior_missing) {
  std::vector<std::int64_t> out;
  const auto it = std::find_if(plan.patients.begin(), plan.patients.end(),
                               [&](const EmailSendPlanPatient& p) { return p.patient_id == patient_id; });
  if (it == plan.patients.end()) return out;
  // A session given twice is sent once (the jobs take each session once).
  for (const auto id : it->selected_session_ids) add_unless_present(out, id);
  if (include_prior_unsent) {
    for (const auto id : it->prior_unsent_invoice_ids) add_unless_present(out, id);
  }
  if (include_prior_missing) {
    for (const auto id : it->prior_missing_invoice_ids) add_unless_present(out, id);
  }
  return out;
}

CommandResult<EmailSendPreview> preview_patient_email(db::Connection& conn, const invoicing::InvoiceSettings& settings,
                                                      const PreviewRequest& request, util::SystemTime now) {
  auto plan = compute_email_send_plan(conn, request.session_ids);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto list = patient_send_list(*plan, request.patient_id, request.include_prior_unsent, request.auto_generate_missing);
  // Each patient of a plan has at least one selected session, so the list is empty only when none
  // of the requested sessions belongs to this patient.
  if (list.empty()) {
    return std::unexpected(CommandError::validation("session_ids", "no_session_selected_for_patient"));
  }
  struct Patient {
    PatientNames names;
    std::string email;
  };
  auto patient = conn.query_row(
      "SELECT COALESCE(p.first_name, ''), COALESCE(p.last_name, ''), COALESCE(p.email, '') FROM patient p "
      "WHERE p.id = ?1",
      {request.patient_id}, [](const db::Row& r) -> db::SqlResult<Patient> {
        Patient p;
        // The numbers are column positions of the SELECT above and must change with its order.
        for (auto [i, field] :
             {std::pair{0, &p.names.first_name}, std::pair{1, &p.names.last_name}, std::pair{2, &p.email}}) {
          auto v = r.get<std::string>(i);
          if (!v) return std::unexpected(v.error());
          *field = std::move(*v);
        }
        return p;
      });
  if (!patient) return std::unexpected(db::command_error(patient.error()));
  // The first selected session in the caller's order, which need not be the earliest; front()
  // relies on the empty check above.
  const std::int64_t lead = list.front();
  auto date_start = conn.query_optional("SELECT date_start FROM session WHERE id = ?1", {lead},
                                        [](const db::Row& r) { return r.get<std::string>(0); });
  if (!date_start) return std::unexpected(db::command_error(date_start.error()));
  if (!*date_start) return std::unexpected(CommandError::not_found("session", lead));
  auto source = read_delivery_source(conn, lead);
  if (!source) return std::unexpected(std::move(source.error()));

  EmailSendPreview preview;
  preview.patient_id = request.patient_id;
  const std::string first(util::trim_white_space(patient->names.first_name));
  const std::string last(util::trim_white_space(patient->names.last_name));
  // The outer trim removes the joining blank when one name is empty: "Ana" and "" give "Ana".
  preview.patient_name = std::string(util::trim_white_space(first + " " + last));
  preview.recipient = std::string(util::trim_white_space(patient->email));
  preview.invoice_count = static_cast<std::uint32_t>(list.size());
  // Three sessions make one e-mail with 3 invoices when grouped, otherwise three e-mails with 1
  // each.
  const std::uint32_t per_email = request.single_email_per_patient ? preview.invoice_count : 1;
  preview.email_count = request.single_email_per_patient ? 1 : preview.invoice_count;
  const auto texts = compose_invoice_texts(settings, patient->names, **date_start, source->patient_name,
                                           source->tariff_label, per_email, now);
  preview.subject = texts.subject;
  preview.body = texts.body;
  preview.session_ids = std::move(list);
  return preview;
}

}  // namespace tolvarin::email
