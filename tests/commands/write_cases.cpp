/*
 * Builds the list of write commands and, for each, a function that makes its JSON arguments from
 * the attempt number. The two input builders fill in a complete session or tariff, and the cases
 * add what is particular to them, such as the id that turns a create input into an update. The
 * functions capture the practice by value, so the list stays usable after the caller's
 * WritePractice is gone.
 */
#include "write_cases.h"

namespace tolvarin::test {

using app::Json;

Json session_input(std::int64_t patient_id, const std::string& date_start, const std::string& motive,
                   std::int64_t tariff_id) {
  return Json{{"patient_id", patient_id},   {"date_start", date_start}, {"duration_min", 45},
              {"modality", "in_person"},    {"motive", motive},         {"status", "completed"},
              {"payment_status", "unpaid"}, {"tariff_id", tariff_id},   {"payment_method", nullptr}};
}

Json tariff_input(const std::string& label, double amount, bool is_default) {
  return Json{{"label", label},    {"invoice_label", nullptr}, {"amount", amount},         {"amount_minor", 0},
              {"currency", "EUR"}, {"is_active", true},        {"is_cancellation", false}, {"is_default", is_default}};
}

std::vector<WriteCase> everyday_write_cases(const WritePractice& p) {
  // at() throws std::out_of_range when the practice has fewer than five sessions, so a short
  // fixture stops here and not inside a command.
  const auto both = Json{p.sessions.at(1), p.sessions.at(4)};
  return {
      {"create_patient",
       [](int n) {
         return Json{
             {"input", {{"first_name", "Chloé"}, {"last_name", "Nom " + std::to_string(n)}, {"mutuelle_sessions", 1}}}};
       }},
      {"update_patient",
       [p](int n) {
         Json input = p.patient_input;
         input["id"] = p.patient;
         input["notes"] = "Suivi " + std::to_string(n);
         return Json{{"input", input}};
       }},
      {"create_tariff",
       [](int n) {
         return Json{{"input", tariff_input("Tarif " + std::to_string(n), 45, true)}};
       }},
      {"update_tariff",
       [p](int n) {
         // The amount differs from one attempt to the next and stays between 60 and 559: n = 1
         // gives 61, n = 499 gives 559, n = 500 gives 60 again.
         Json input = tariff_input("Séance", 60 + n % 500, true);
         input["id"] = p.tariff;
         return Json{{"input", input}};
       }},
      {"apply_tariff_amount_to_sessions",
       [p](int n) {
         return Json{{"tariffId", p.tariff}, {"amount", 70 + n % 500}};
       }},
      {"set_payment_methods",
       [](int) {
         return Json{{"methods", {"Espèces", "Chèque", "Virement"}}};
       }},
      {"set_app_setting",
       [](int n) {
         return Json{{"key", "theme"}, {"value", "sombre " + std::to_string(n)}};
       }},
      {"mark_onboarding_complete", [](int) { return Json::object(); }},
      {"create_session",
       [p](int n) {
         return Json{{"input", session_input(p.patient, p.new_session_start(n), "follow_up", p.tariff)}};
       }},
      {"update_session",
       [p](int n) {
         // Sends the session's own start back, so the update does not move it onto another
         // session.
         Json input = session_input(p.patient, p.second_session_start, "follow_up", p.tariff);
         input["id"] = p.sessions.at(1);
         input["modality"] = n % 2 ? "remote" : "in_person";
         return Json{{"input", input}};
       }},
      {"update_session_note",
       [p](int n) {
         return Json{
             {"input", {{"session_id", p.sessions.at(0)}, {"content_raw", "Note révisée " + std::to_string(n)}}}};
       }},
      {"bulk_update_sessions_modality",
       [both](int n) {
         // The value flips with the parity of n, so two attempts in a row never ask for the same
         // modality.
         return Json{{"sessionIds", both}, {"modality", n % 2 ? "in_person" : "remote"}};
       }},
      {"bulk_update_sessions_tariff",
       [both, p](int) {
         return Json{{"sessionIds", both}, {"tariffId", p.tariff}};
       }},
      {"update_sessions_payment_status",
       [both](int n) {
         return Json{{"sessionIds", both}, {"paymentStatus", n % 2 ? "paid" : "unpaid"}};
       }},
  };
}

}  // namespace tolvarin::test
