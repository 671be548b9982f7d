/*
 * Converts five records to JSON objects and back. Each to_json encodes the members under fixed
 * names. Each from_json gives a RecordReader the JSON value, the record's type name and its list
 * of member names, fills a default-built record member by member, and returns what finish makes of
 * it. The results of the single reads are not looked at here, so finish is where a failure reaches
 * the caller as the error string. Every name is spelled in the list, the writer and the reader,
 * and the three must agree.
 */
#include "util/shared_records.h"

namespace tolvarin {

using json::encode;
using json::Json;
using json::RecordReader;

namespace {
// The array size is written out by hand: one name too many fails to compile, but a size larger
// than the list leaves empty names at the end. A new member therefore needs its name and the new
// size here, plus a line in both to_json and from_json. The views point at string literals, so
// they outlive any reader that holds them.
constexpr std::array<std::string_view, 7> kCabinetInfoMembers{
    "id", "label", "address_line1", "address_line2", "postcode", "city", "country"};
constexpr std::array<std::string_view, 9> kPractitionerProfileMembers{
    "practitioner_id", "first_name", "last_name", "email", "rpps",
    "siren",           "phone",      "city",      "cabinet"};
constexpr std::array<std::string_view, 5> kCandidateSessionMembers{
    "session_id", "patient_display_name", "date_start", "status", "payment_status"};
constexpr std::array<std::string_view, 11> kTransactionRowMatchMembers{
    "row_num",            "date",      "patient_name", "amount",       "match_status",
    "reason",             "candidate_sessions",        "matched_session_id",
    "tariff_id",          "tariff_label",              "tariff_will_create"};
constexpr std::array<std::string_view, 10> kFinancialSummaryMembers{
    "currency",
    "total_revenue",
    "session_count",
    "average_revenue_per_session",
    "unpaid_session_count",
    "lost_revenue_cancelled",
    "lost_revenue_no_show_unpaid",
    "comparison_total_revenue",
    "comparison_session_count",
    "comparison_average_revenue"};
}  // namespace

Json CabinetInfo::to_json() const {
  return Json::object({{"id", encode(id)},
                       {"label", encode(label)},
                       {"address_line1", encode(address_line1)},
                       {"address_line2", encode(address_line2)},
                       {"postcode", encode(postcode)},
                       {"city", encode(city)},
                       {"country", encode(country)}});
}

// No member is demanded: each one is a std::optional and is read with optional, so a partly filled
// address is a valid record.
std::expected<CabinetInfo, std::string> CabinetInfo::from_json(const Json& j) {
  RecordReader r(j, "CabinetInfo", kCabinetInfoMembers);
  CabinetInfo c;
  r.optional("id", c.id);
  r.optional("label", c.label);
  r.optional("address_line1", c.address_line1);
  r.optional("address_line2", c.address_line2);
  r.optional("postcode", c.postcode);
  r.optional("city", c.city);
  r.optional("country", c.country);
  // Comes last, after every read, because the record is moved away here and the outcome of the
  // reads above is decided in this call.
  return r.finish(std::move(c));
}

// The cabinet is a record inside an optional and goes through encode like the plain strings, so
// its members form a nested object rather than being mixed with the practitioner's own. That keeps
// the two city members apart.
Json PractitionerProfile::to_json() const {
  return Json::object({{"practitioner_id", encode(practitioner_id)},
                       {"first_name", encode(first_name)},
                       {"last_name", encode(last_name)},
                       {"email", encode(email)},
                       {"rpps", encode(rpps)},
                       {"siren", encode(siren)},
                       {"phone", encode(phone)},
                       {"city", encode(city)},
                       {"cabinet", encode(cabinet)}});
}

// Required and optional follow the member types: the four plain strings must be given, the five
// std::optional members may be absent. Changing a member's type in the struct means changing the
// call here as well.
std::expected<PractitionerProfile, std::string> PractitionerProfile::from_json(const Json& j) {
  RecordReader r(j, "PractitionerProfile", kPractitionerProfileMembers);
  PractitionerProfile p;
  r.required("practitioner_id", p.practitioner_id);
  r.required("first_name", p.first_name);
  r.required("last_name", p.last_name);
  r.required("email", p.email);
  r.optional("rpps", p.rpps);
  r.optional("siren", p.siren);
  r.optional("phone", p.phone);
  r.optional("city", p.city);
  r.optional("cabinet", p.cabinet);
  return r.finish(std::move(p));
}

Json CandidateSession::to_json() const {
  return Json::object({{"session_id", encode(session_id)},
                       {"patient_display_name", encode(patient_display_name)},
                       {"date_start", encode(date_start)},
                       {"status", encode(status)},
                       {"payment_status", encode(payment_status)}});
}

// All five members are required, since none has a type that can express absence. The date and the
// two status members are taken as plain text; their content is not interpreted here.
std::expected<CandidateSession, std::string> CandidateSession::from_json(const Json& j) {
  RecordReader r(j, "CandidateSession", kCandidateSessionMembers);
  CandidateSession c;
  r.required("session_id", c.session_id);
  r.required("patient_display_name", c.patient_display_name);
  r.required("date_start", c.date_start);
  r.required("status", c.status);
  r.required("payment_status", c.payment_status);
  return r.finish(std::move(c));
}

Json TransactionRowMatch::to_json() const {
  return Json::object({{"row_num", encode(row_num)},
                       {"date", encode(date)},
                       {"patient_name", encode(patient_name)},
                       {"amount", encode(amount)},
                       {"match_status", encode(match_status)},
                       {"reason", encode(reason)},
                       {"candidate_sessions", encode(candidate_sessions)},
                       {"matched_session_id", encode(matched_session_id)},
                       {"tariff_id", encode(tariff_id)},
                       {"tariff_label", encode(tariff_label)},
                       {"tariff_will_create", encode(tariff_will_create)}});
}

// A row can be read without a match or a tariff: reason, matched_session_id and the tariff's id
// and label are optional. The remaining members have no absent state and are required.
std::expected<TransactionRowMatch, std::string> TransactionRowMatch::from_json(const Json& j) {
  RecordReader r(j, "TransactionRowMatch", kTransactionRowMatchMembers);
  TransactionRowMatch m;
  r.required("row_num", m.row_num);
  r.required("date", m.date);
  r.required("patient_name", m.patient_name);
  r.required("amount", m.amount);
  r.required("match_status", m.match_status);
  r.optional("reason", m.reason);
  // Required although a row may have no candidates: that case is an empty list, which is different
  // from a missing member. Its elements are CandidateSession records.
  r.required("candidate_sessions", m.candidate_sessions);
  r.optional("matched_session_id", m.matched_session_id);
  r.optional("tariff_id", m.tariff_id);
  r.optional("tariff_label", m.tariff_label);
  // Required even when tariff_id and tariff_label are absent; a row without a tariff still has to
  // say false.
  r.required("tariff_will_create", m.tariff_will_create);
  return r.finish(std::move(m));
}

Json FinancialSummary::to_json() const {
  return Json::object({{"currency", encode(currency)},
                       {"total_revenue", encode(total_revenue)},
                       {"session_count", encode(session_count)},
                       {"average_revenue_per_session", encode(average_revenue_per_session)},
                       {"unpaid_session_count", encode(unpaid_session_count)},
                       {"lost_revenue_cancelled", encode(lost_revenue_cancelled)},
                       {"lost_revenue_no_show_unpaid", encode(lost_revenue_no_show_unpaid)},
                       {"comparison_total_revenue", encode(comparison_total_revenue)},
                       {"comparison_session_count", encode(comparison_session_count)},
                       {"comparison_average_revenue", encode(comparison_average_revenue)}});
}

// The figures for the period itself are required, the three comparison figures are optional. Each
// is taken as given: the average is not recomputed from total_revenue and session_count, nor
// compared with them.
std::expected<FinancialSummary, std::string> FinancialSummary::from_json(const Json& j) {
  RecordReader r(j, "FinancialSummary", kFinancialSummaryMembers);
  FinancialSummary f;
  r.required("currency", f.currency);
  r.required("total_revenue", f.total_revenue);
  r.required("session_count", f.session_count);
  r.required("average_revenue_per_session", f.average_revenue_per_session);
  r.required("unpaid_session_count", f.unpaid_session_count);
  r.required("lost_revenue_cancelled", f.lost_revenue_cancelled);
  r.required("lost_revenue_no_show_unpaid", f.lost_revenue_no_show_unpaid);
  // Absence is kept apart from zero: no value means there is no comparison, while 0 is a compared
  // figure of zero.
  r.optional("comparison_total_revenue", f.comparison_total_revenue);
  r.optional("comparison_session_count", f.comparison_session_count);
  r.optional("comparison_average_revenue", f.comparison_average_revenue);
  return r.finish(std::move(f));
}

}  // namespace tolvarin
