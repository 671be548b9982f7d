/*
 * Sends patients, appointments and invoices to the patient portal's admin endpoints through an
 * authorised HTTP client, and turns the answers into typed results or a PortalError. The
 * PortalClient methods prepare their URL and data first, then hand send_authorized a function that
 * makes the request, so a repeated attempt gets a fresh one. An answer that comes back may still
 * carry a failing status, so each method checks it before decoding or ignoring the body.
 * portal_error_to_command_error is the step from there to the application's own error type.
 */
#include "services/patient_portal/client.h"

#include "util/json.h"
#include "util/log.h"
#include "util/random.h"
#include "util/unicode_text.h"

namespace tolvarin::patient_portal {
namespace {

using auth_http::AuthHttpError;
using json::Json;

// "status S — <body>", the body read as text (an unreadable one as empty)
// and cut to what an answer carries.
PortalError status_error(const util::HttpResponse& answer) {
  auto body = answer.text();
  return PortalError::http("status " + std::to_string(answer.status) + " — " +
                           (body ? log::outside_answer(*body) : std::string()));
}

// The authorised send of one request, built anew for each attempt.
PortalResult<util::HttpResponse> send_authorized(const auth_http::AuthHttpClient& http,
                                                 const auth_http::AuthHttpClient::RequestBuilder& build) {
  auto answer = http.send(build);
  // Covers only a send that gave no answer. An answer with an error status passes through as a
  // success, for the caller to judge.
  if (!answer) return std::unexpected(portal_error_from_token_failure(answer.error()));
  return std::move(*answer);
}

// Call it after the status check. An unreadable body and one that does not decode as T both become
// errors of kind Http, with the underlying text kept.
template <class T>
PortalResult<T> decode_answer(const util::HttpResponse& answer) {
  auto body = answer.text();
  if (!body) return std::unexpected(PortalError::http(std::move(body.error())));
  auto decoded = auth_http::decode_body<T>(*body);
  if (!decoded) return std::unexpected(PortalError::http(std::move(decoded.error())));
  return std::move(*decoded);
}

util::HttpRequest json_post(std::string url, const Json& body) {
  return util::HttpRequest{
      .method = "POST", .url = std::move(url), .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

bool counts(const std::optional<std::string>& part) { return part && !util::trim_white_space(*part).empty(); }

// Each part ends with CRLF, because the next delimiter must start on its own line. The empty line
// after the header separates it from the value.
void text_part(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += name;
  out += "\"\r\n\r\n";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string PortalError::display() const {
  switch (kind) {
    case Kind::Network:
      return "network error: " + text;
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::Http:
      return "http error: " + text;
    case Kind::FileTooLarge:
      // The limit is written out in this text, so a change to kMaxInvoiceBytes needs a change here
      // too.
      return "invoice file too large (max 10 MB)";
  }
  // The switch has no default, so a compiler can warn about a new kind left out; this line serves
  // values that match no case.
  return text;
}

// Folds four kinds into three: Status and Decode both become Http. A Status failure keeps its
// number and address, as in "status 503 on" followed by the address.
PortalError portal_error_from_token_failure(const AuthHttpError& e) {
  switch (e.kind) {
    case AuthHttpError::Kind::Network:
      return PortalError::network(e.text);
    case AuthHttpError::Kind::Unauthorized:
      return PortalError::unauthorized();
    case AuthHttpError::Kind::Status:
      return PortalError::http("status " + std::to_string(e.status) + " on " + e.address);
    case AuthHttpError::Kind::Decode:
      return PortalError::http(e.text);
  }
  return PortalError::http(e.text);
}

// Only Unauthorized keeps a kind of its own, so callers can tell it apart. The others become
// internal errors carrying the display text.
CommandError portal_error_to_command_error(std::string_view operation, const PortalError& e) {
  if (e.kind == PortalError::Kind::Unauthorized) return CommandError::unauthorized(operation);
  return CommandError::internal(operation, e.display());
}

// Drops all slashes at the end of the base, so a base ending in "//" still gives a single slash
// before the path. The path must bring its own leading slash, as none is added.
std::string portal_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// Percent-encodes each byte outside the unreserved set, so an id cannot add a path level or start
// a query: "a/b" becomes "a%2Fb". The percent sign is encoded as well, so pass the raw id; an
// already encoded one would be encoded twice.
std::string path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    // Where char is signed, a byte above 0x7F would be negative and `c >> 4` would index before
    // kHex. As unsigned, 0xC3 gives 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Skips absent and blank parts so that no stray spaces appear: "12", blank and "rue Haute" give
// "12 rue Haute". Parts that count are not trimmed, and with none the result is nullopt rather
// than an empty text.
std::optional<std::string> join_address(const std::optional<std::string>& number,
                                        const std::optional<std::string>& type,
                                        const std::optional<std::string>& street) {
  std::optional<std::string> out;
  for (const auto* part : {&number, &type, &street}) {
    if (!counts(*part)) continue;
    if (out) {
      *out += ' ';
      *out += **part;
    } else {
      out = **part;
    }
  }
  return out;
}

std::string invoice_upload_form(std::string_view boundary, std::string_view pdf, const InvoiceUpload& f) {
  std::string out;
  // The extra 2048 bytes are room for the text parts, to spare the large PDF a copy on regrowth.
  // Longer fields still fit, since the string can grow.
  out.reserve(pdf.size() + 2048);
  out += "--";
  out += boundary;
  out +=
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"invoice.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n";
  // Appended by length, so zero bytes in the PDF do not cut it short.
  out += pdf;
  out += "\r\n";
  text_part(out, boundary, "desktopPatientId", f.desktop_patient_id);
  text_part(out, boundary, "firstName", f.first_name);
  text_part(out, boundary, "lastName", f.last_name);
  text_part(out, boundary, "email", f.email);
  text_part(out, boundary, "patientSince", f.patient_since);
  text_part(out, boundary, "ref", f.ref);
  text_part(out, boundary, "amountCents", std::to_string(f.amount_cents));
  text_part(out, boundary, "sessionDate", f.session_date);
  const std::pair<std::string_view, const std::optional<std::string>*> optional_parts[] = {
      {"phone", &f.phone},
      {"birthDate", &f.birth_date},
      {"address", &f.address},
      {"city", &f.city},
      {"postalCode", &f.postal_code}};
  // An absent value leaves its part out altogether, while one that is present but empty is sent as
  // an empty part.
  for (const auto& [name, value] : optional_parts) {
    if (*value) text_part(out, boundary, name, **value);
  }
  // The two dashes after the boundary mark the end of the form; without them a reader would expect
  // another part.
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

PortalResult<PortalActivationResponse> PortalClient::create_portal_patient(const PortalPatientPayload& payload) const {
  const std::string url = portal_url(base_, "/patient-portal/admin/patients");
  const Json body = json::encode(payload);
  auto answer = send_authorized(http_, [&] { return json_post(url, body); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Stricter than the 2xx range, because a body has to be decoded next: a 204, for example, is
  // reported as an error.
  if (answer->status != 200 && answer->status != 201) return std::unexpected(status_error(*answer));
  return decode_answer<PortalActivationResponse>(*answer);
}

PortalResult<void> PortalClient::regenerate_magic_link(std::string_view portal_patient_id) const {
  const std::string url =
      portal_url(base_, "/patient-portal/admin/patients/" + path_segment(portal_patient_id) + "/magic-link");
  auto answer = send_authorized(http_, [&] { return util::HttpRequest{.method = "POST", .url = url}; });
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Any 2xx will do, as nothing is read from the answer's body.
  if (answer->status < 200 || answer->status > 299) return std::unexpected(status_error(*answer));
  return {};
}

PortalResult<void> PortalClient::push_appointments(std::string_view portal_patient_id,
                                                   const std::vector<PortalAppointment>& appointments) const {
  const std::string url =
      portal_url(base_, "/patient-portal/admin/patients/" + path_segment(portal_patient_id) + "/appointments");
  // Starts as an explicit array, so an empty vector is sent as an empty list.
  Json list = Json::array();
  for (const auto& a : appointments) list.push_back(json::encode(a));
  const Json body = Json{{"appointments", std::move(list)}};
  auto answer = send_authorized(http_, [&] { return json_post(url, body); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(status_error(*answer));
  return {};
}

PortalResult<UploadInvoiceResponse> PortalClient::upload_invoice(std::string_view pdf,
                                                                 const InvoiceUpload& fields) const {
  // Checked before a request is built, so an oversized file costs no network traffic. A file of
  // exactly kMaxInvoiceBytes passes.
  if (pdf.size() > kMaxInvoiceBytes) return std::unexpected(PortalError::file_too_large());
  const std::string url = portal_url(base_, "/patient-portal/admin/invoices");
  auto answer = send_authorized(http_, [&] {
    // A new boundary and a new form for every attempt.
    const std::string boundary = "----tolvarin-" + util::random_hex(16);
    // The header and the form must name the same boundary, or the receiver cannot split the parts;
    // both take it from this attempt's local value.
    return util::HttpRequest{.method = "POST",
                             .url = url,
                             .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                             .body = invoice_upload_form(boundary, pdf, fields)};
  });
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != 200 && answer->status != 201) return std::unexpected(status_error(*answer));
  return decode_answer<UploadInvoiceResponse>(*answer);
}

}  // namespace tolvarin::patient_portal
