#include "services/sessions/session.h"

#include "services/sessions/db_support.h"

namespace tolvarin::sessions {

json::Json Session::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["patient_id"] = patient_id;
  j["date_start"] = date_start;
  j["duration_min"] = duration_min;
  j["modality"] = modality;
  j["motive"] = motive;
  j["status"] = status;
  j["payment_status"] = payment_status;
  j["tariff_id"] = json::encode(tariff_id);
  j["tariff_amount"] = json::encode(tariff_amount);
  j["tariff_amount_minor"] = json::encode(tariff_amount_minor);
  j["currency"] = currency;
  j["payment_method"] = json::encode(payment_method);
  return j;
}

db::SqlResult<Session> read_session_row(const db::Row& row) {
  Session s;
  detail::RowReader r(row);
  r.get("id", s.id)
      .get("patient_id", s.patient_id)
      .get("date_start", s.date_start)
      .get("duration_min", s.duration_min)
      .get("modality", s.modality)
      .get("motive", s.motive)
      .get("status", s.status)
      .get_or("payment_status", s.payment_status, kPaymentStatusWhenNull)
      .get("tariff_id", s.tariff_id)
      .get("tariff_amount", s.tariff_amount)
      .get("tariff_amount_minor", s.tariff_amount_minor)
      .get("currency", s.currency)
      .get("payment_method", s.payment_method);
  return r.finish(std::move(s));
}

db::SqlResult<Session> read_session(db::Connection& conn, std::int64_t id) {
  static const std::string sql = "SELECT " + std::string(kSessionColumns) + " FROM session WHERE id = ?1";
  return conn.query_row(sql, {id}, read_session_row);
}

json::Json SessionProfile::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["patient_id"] = patient_id;
  j["patient_display_name"] = patient_display_name;
  j["date_start"] = date_start;
  j["duration_min"] = duration_min;
  j["modality"] = modality;
  j["motive"] = motive;
  j["status"] = status;
  j["payment_status"] = payment_status;
  j["billing_status"] = json::encode(billing_status);
  j["email_status"] = json::encode(email_status);
  j["email_sent_at"] = json::encode(email_sent_at);
  j["email_recipient"] = json::encode(email_recipient);
  j["invoice_number"] = json::encode(invoice_number);
  j["invoice_file_path"] = json::encode(invoice_file_path);
  j["tariff_id"] = json::encode(tariff_id);
  j["tariff_label"] = json::encode(tariff_label);
  j["tariff_amount"] = json::encode(tariff_amount);
  j["billed_amount"] = json::encode(billed_amount);
  j["tariff_amount_minor"] = json::encode(tariff_amount_minor);
  j["billed_amount_minor"] = json::encode(billed_amount_minor);
  j["currency"] = currency;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["payment_method"] = json::encode(payment_method);
  return j;
}

db::SqlResult<SessionProfile> read_session_profile_row(const db::Row& row) {
  SessionProfile p;
  detail::RowReader r(row);
  r.get("id", p.id)
      .get("patient_id", p.patient_id)
      .get("patient_display_name", p.patient_display_name)
      .get("date_start", p.date_start)
      .get("duration_min", p.duration_min)
      .get("modality", p.modality)
      .get("motive", p.motive)
      .get("status", p.status)
      .get_or("payment_status", p.payment_status, kPaymentStatusWhenNull)
      .get("billing_status", p.billing_status)
      .get("email_status", p.email_status)
      .get("email_sent_at", p.email_sent_at)
      .get("email_recipient", p.email_recipient)
      .get("invoice_number", p.invoice_number)
      .get("invoice_file_path", p.invoice_file_path)
      .get("tariff_id", p.tariff_id)
      .get("tariff_label", p.tariff_label)
      .get("tariff_amount", p.tariff_amount)
      .get("billed_amount", p.billed_amount)
      .get("currency", p.currency)
      .get("created_at", p.created_at)
      .get("updated_at", p.updated_at)
      .get("payment_method", p.payment_method)
      .get("tariff_amount_minor", p.tariff_amount_minor)
      .get("billed_amount_minor", p.billed_amount_minor);
  return r.finish(std::move(p));
}

}  // namespace tolvarin::sessions
