#pragma once
// The core's one road to the patient portal of the maker's services: the
// portal's records, its addresses under the API base, and the four requests
// (create a patient's space, ask for a new sign-in link, push appointments,
// upload an invoice), all sent through the account's authenticated client
// (its token, its headers, one renewal after a 401 or 403). Every failure
// reads as one PortalError.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/auth_http/api_client.h"
#include "services/auth_http/types.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::patient_portal {

struct PortalError {
  enum class Kind : std::uint8_t { Network, Unauthorized, Http, FileTooLarge };
  Kind kind = Kind::Network;
  std::string text;  // Network, Http

  static PortalError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static PortalError unauthorized() { return {Kind::Unauthorized, {}}; }
  static PortalError http(std::string t) { return {Kind::Http, std::move(t)}; }
  static PortalError file_too_large() { return {Kind::FileTooLarge, {}}; }

  // "network error: …", "unauthorized", "http error: …",
  // "invoice file too large (max 10 MB)".
  std::string display() const;
  bool operator==(const PortalError&) const = default;
};

template <class T>
using PortalResult = std::expected<T, PortalError>;

// A failure of the token provider: network stays network, a refusal is
// Unauthorized, a status of the refresh endpoint is Http "status S on A".
[[nodiscard]] PortalError portal_error_from_token_failure(const auth_http::AuthHttpError& e);

// Unauthorized -> Unauthorized "[<operation>] unauthorized"; anything else
// Internal "[<operation>] <text>". Both log through the constructors.
[[nodiscard]] CommandError portal_error_to_command_error(std::string_view operation, const PortalError& e);

struct PortalPatientPayload {
  std::string desktop_patient_id;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> phone;
  std::optional<std::string> birth_date;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::string patient_since;

  bool operator==(const PortalPatientPayload&) const = default;
  static constexpr auto describe() {
    using P = PortalPatientPayload;
    return json::record<P>(
        "PortalPatientPayload", json::member("desktopPatientId", &P::desktop_patient_id),
        json::member("firstName", &P::first_name), json::member("lastName", &P::last_name),
        json::member("email", &P::email), json::omitted_when_absent("phone", &P::phone),
        json::omitted_when_absent("birthDate", &P::birth_date), json::omitted_when_absent("address", &P::address),
        json::omitted_when_absent("city", &P::city), json::omitted_when_absent("postalCode", &P::postal_code),
        json::member("patientSince", &P::patient_since));
  }
};

struct PortalActivationResponse {
  std::string patient_id;
  std::string token_id;

  static constexpr auto describe() {
    using R = PortalActivationResponse;
    return json::record<R>("PortalActivationResponse", json::member("patientId", &R::patient_id),
                           json::member("tokenId", &R::token_id));
  }
};

struct PortalAppointment {
  std::string desktop_session_id;
  std::string scheduled_at;
  std::int64_t duration_minutes = 0;
  std::string mode;    // "visio" | "cabinet"
  std::string status;  // "past" | "cancelled" | "upcoming"
  std::optional<std::string> invoice_ref;

  bool operator==(const PortalAppointment&) const = default;
  static constexpr auto describe() {
    using A = PortalAppointment;
    return json::record<A>("PortalAppointment", json::member("desktopSessionId", &A::desktop_session_id),
                           json::member("scheduledAt", &A::scheduled_at),
                           json::member("durationMinutes", &A::duration_minutes), json::member("mode", &A::mode),
                           json::member("status", &A::status),
                           json::omitted_when_absent("invoiceRef", &A::invoice_ref));
  }
};

// The text parts of an invoice upload, beside the PDF's bytes; optional
// parts are left out only when absent (an empty text is sent empty).
struct InvoiceUpload {
  std::string desktop_patient_id;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string patient_since;
  std::string ref;
  std::uint64_t amount_cents = 0;
  std::string session_date;
  std::optional<std::string> phone;
  std::optional<std::string> birth_date;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
};

struct UploadInvoiceResponse {
  std::string invoice_id;
  std::string patient_id;
  std::string ref;

  static constexpr auto describe() {
    using R = UploadInvoiceResponse;
    return json::record<R>("UploadInvoiceResponse", json::member("invoiceId", &R::invoice_id),
                           json::member("patientId", &R::patient_id), json::member("ref", &R::ref));
  }
};

// The largest invoice file uploaded (10 MiB).
inline constexpr std::size_t kMaxInvoiceBytes = 10'485'760;

// `base` without every trailing "/", then `path`.
[[nodiscard]] std::string portal_url(std::string_view base, std::string_view path);
// Every byte outside RFC 3986's unreserved characters as %XX, so that a value
// stays one path segment.
[[nodiscard]] std::string path_segment(std::string_view value);

// The parts that are present and not blank, in the order number, type,
// street, joined by one blank each; none when no part counts.
[[nodiscard]] std::optional<std::string> join_address(const std::optional<std::string>& number,
                                                      const std::optional<std::string>& type,
                                                      const std::optional<std::string>& street);

// The multipart/form-data body of an upload under `boundary`.
[[nodiscard]] std::string invoice_upload_form(std::string_view boundary, std::string_view pdf,
                                              const InvoiceUpload& fields);

class PortalClient {
 public:
  PortalClient(const auth_http::AuthHttpClient& http, std::string base_url) : http_(http), base_(std::move(base_url)) {}

  [[nodiscard]] PortalResult<PortalActivationResponse> create_portal_patient(const PortalPatientPayload& payload) const;
  [[nodiscard]] PortalResult<void> regenerate_magic_link(std::string_view portal_patient_id) const;
  [[nodiscard]] PortalResult<void> push_appointments(std::string_view portal_patient_id,
                                                     const std::vector<PortalAppointment>& appointments) const;
  // FileTooLarge before any request when `pdf` is over kMaxInvoiceBytes.
  [[nodiscard]] PortalResult<UploadInvoiceResponse> upload_invoice(std::string_view pdf,
                                                                   const InvoiceUpload& fields) const;

 private:
  const auth_http::AuthHttpClient& http_;
  std::string base_;
};

}  // namespace tolvarin::patient_portal
