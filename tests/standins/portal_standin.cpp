/*
 * Plays the admin side of a patient portal on the account server: it records new patients,
 * appointment lists, invitation links and uploaded invoices for tests to inspect. Creating a
 * patient or uploading an invoice opens a space, which gives the desktop patient id a portal id;
 * the per-patient paths work only with a portal id handed out that way. Bodies are checked before
 * anything is recorded, so a refused request leaves the state as it was. The records share one
 * mutex, and the readers return copies made under it.
 */
#include "standins/portal_standin.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdio>

namespace tolvarin::standins {
namespace {

using Json = nlohmann::ordered_json;

Reply portal_json_reply(int status, const Json& body) { return Reply{.status = status, .body = body.dump()}; }
Reply no_content() { return Reply{.status = 204, .body = std::string()}; }

std::string portal_sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// The value of `name="…"` inside a Content-Disposition line.
std::optional<std::string> quoted(const std::string& line, const std::string& name) {
  // The search includes the "; " in front, so asking for "name" does not match inside "filename".
  // In `form-data; name="file"` the value starts 8 characters after the match, 2 for "; " and 6
  // for `name="`, and ends at the next quote.
  const std::string key = name + "=\"";
  auto at = line.find("; " + key);
  if (at == std::string::npos) return std::nullopt;
  at += 2 + key.size();
  const auto end = line.find('"', at);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(at, end - at);
}

}  // namespace

// Splits a multipart/form-data body into pairs of headers and content, in the order sent. Gives
// nothing when the type, the first delimiter, a header block or the closing delimiter is not as
// expected, even if earlier parts were well formed.
std::optional<std::vector<std::pair<std::map<std::string, std::string>, std::string>>> multipart_parts(
    const std::string& content_type, const std::string& body) {
  const std::string marker = "boundary=";
  if (!content_type.starts_with("multipart/form-data")) return std::nullopt;
  const auto at = content_type.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // Everything after "boundary=" is taken as it stands, so the boundary must be unquoted and the
  // last parameter. "boundary=XYZ" gives the delimiter "--XYZ".
  const std::string delimiter = "--" + content_type.substr(at + marker.size());
  std::vector<std::pair<std::map<std::string, std::string>, std::string>> parts;
  std::size_t pos = body.find(delimiter);
  if (pos != 0) return std::nullopt;
  for (;;) {
    // Each round starts with `pos` on a delimiter. What follows it decides: "--" ends the form, a
    // line break starts another part.
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return parts;  // the closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    std::map<std::string, std::string> headers;
    for (std::size_t line = pos; line < head_end;) {
      auto eol = body.find("\r\n", line);
      if (eol == std::string::npos || eol > head_end) eol = head_end;
      const std::string text = body.substr(line, eol - line);
      const auto colon = text.find(':');
      if (colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        // Header names ignore case, so they are stored in lower case and upload() looks them up
        // that way.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = text.substr(text.find_first_not_of(' ', colon + 1));
      }
      line = eol + 2;
    }
    // The line break before a delimiter belongs to the delimiter, not to the content. With
    // "--XYZ", the single header "H: v" and the content "abc", head_end is 11 and the content
    // starts at 15; `next` is 18, so the length is 18 - 11 - 4 = 3. The content may hold line
    // breaks and binary bytes.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    parts.emplace_back(std::move(headers), body.substr(head_end + 4, next - head_end - 4));
    // Skips only the line break, so the next round starts on the delimiter just found.
    pos = next + 2;
  }
}

PortalStandin::PortalStandin(AccountStandin& account) : account_(account) {
  // Both handlers keep `this`, so this object must not go away while the account server is
  // answering.
  account_.add_route([this](const std::string& path, const RecordedRequest& r) { return route(path, r); });
  account_.server().control("portal_state", [this](const Json&) { return state(); });
}

std::optional<Reply> PortalStandin::route(const std::string& path, const RecordedRequest& r) {
  static const std::string kPatients = "/patient-portal/admin/patients";
  // The "/" after the patients path keeps a longer name, such as "patients-old", from matching. An
  // empty result tells the caller that the path is not the portal's.
  if (path != kPatients && !path.starts_with(kPatients + "/") && path != "/patient-portal/admin/invoices") {
    return std::nullopt;
  }
  if (!account_.tokens().check(r)) return portal_json_reply(401, Json{{"detail", "unauthorized"}});
  if (r.method != "POST") return portal_json_reply(405, Json{{"detail", "POST only"}});
  // create() and upload() lock the mutex themselves, so they are called before it is taken below.
  if (path == kPatients) return create(r);
  if (path == "/patient-portal/admin/invoices") return upload(r);

  // Splits "pp-1/magic-link" into the id "pp-1" and the action "magic-link".
  const std::string rest = path.substr(kPatients.size() + 1);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return portal_json_reply(404, Json{{"detail", "not found"}});
  const std::string id = rest.substr(0, slash);
  const std::string action = rest.substr(slash + 1);
  std::lock_guard lock(mutex_);
  bool known = false;
  // The map is keyed by desktop id while the path carries the portal id, so the values have to be
  // searched.
  for (const auto& [desktop, portal] : spaces_) known = known || portal == id;
  if (!known) return portal_json_reply(404, Json{{"detail", "no such patient"}});
  if (action == "magic-link") {
    ++magic_links_[id];
    return no_content();
  }
  if (action == "appointments") {
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.size() != 1 || !body.contains("appointments") || !body["appointments"].is_array()) {
      return portal_json_reply(422, Json{{"detail", "the body must be exactly {\"appointments\": [...]}"}});
    }
    // Each push replaces the patient's whole list, and an empty array is a valid one. Only
    // accepted pushes are counted.
    appointments_[id] = body["appointments"];
    ++pushes_;
    return no_content();
  }
  return portal_json_reply(404, Json{{"detail", "not found"}});
}

// The caller must hold the mutex. try_emplace inserts only for an unknown patient, so an id is
// handed out once and then reused: with next_id_ at 7 a new patient gets "pp-7" and next_id_
// becomes 8, and the same patient later gets "pp-7" again.
std::string PortalStandin::open_space_locked(const std::string& desktop_patient_id) {
  auto [it, fresh] = spaces_.try_emplace(desktop_patient_id);
  if (fresh) it->second = "pp-" + std::to_string(next_id_++);
  return it->second;
}

Reply PortalStandin::create(const RecordedRequest& r) {
  const Json body = Json::parse(r.body, nullptr, false);
  for (const char* name : {"desktopPatientId", "firstName", "lastName", "email", "patientSince"}) {
    // Unparsable JSON is not an object either, so it is answered as a missing first field. Members
    // beyond these five are accepted and kept in the record.
    if (!body.is_object() || !body.contains(name) || !body[name].is_string()) {
      return portal_json_reply(422, Json{{"detail", std::string("missing ") + name}});
    }
  }
  std::lock_guard lock(mutex_);
  // Recorded on every accepted call, so a patient created twice appears twice here but keeps one
  // portal id.
  patients_.push_back(body);
  const std::string id = open_space_locked(body["desktopPatientId"].get<std::string>());
  return portal_json_reply(201, Json{{"patientId", id}, {"tokenId", "tok-" + random_token().substr(0, 12)}});
}

Reply PortalStandin::upload(const RecordedRequest& r) {
  auto parts = multipart_parts(r.header("Content-Type").value_or(""), r.body);
  if (!parts) return portal_json_reply(400, Json{{"detail", "not a multipart form"}});
  ReceivedInvoice invoice;
  bool has_file = false;
  for (auto& [headers, content] : *parts) {
    // operator[] gives an empty text for a part without this header, which then fails the name
    // check below.
    const std::string disposition = headers["content-disposition"];
    auto name = quoted(disposition, "name");
    if (!name) return portal_json_reply(400, Json{{"detail", "a part has no name"}});
    if (*name == "file") {
      has_file = true;
      invoice.file_name = quoted(disposition, "filename").value_or("");
      invoice.file_type = headers["content-type"];
      invoice.pdf = std::move(content);
    } else {
      // When a field is sent twice, the later one wins.
      invoice.parts[*name] = std::move(content);
    }
  }
  // Checked only after all parts are read, so their order in the form does not matter.
  for (const char* name :
       {"desktopPatientId", "firstName", "lastName", "email", "patientSince", "ref", "amountCents", "sessionDate"}) {
    if (!invoice.parts.contains(name)) return portal_json_reply(422, Json{{"detail", std::string("missing ") + name}});
  }
  if (!has_file) return portal_json_reply(422, Json{{"detail", "missing file"}});
  std::lock_guard lock(mutex_);
  const std::string id = open_space_locked(invoice.parts["desktopPatientId"]);
  // Copied out because the invoice is moved into the list before the reply is built.
  const std::string ref = invoice.parts["ref"];
  invoices_.push_back(std::move(invoice));
  return portal_json_reply(
      201, Json{{"invoiceId", "inv-" + std::to_string(invoices_.size())}, {"patientId", id}, {"ref", ref}});
}

std::vector<Json> PortalStandin::patients() const {
  std::lock_guard lock(mutex_);
  return patients_;
}

// Nothing means that no list was ever accepted for this patient; an accepted empty list comes back
// as an empty array.
std::optional<Json> PortalStandin::appointments(const std::string& portal_patient_id) const {
  std::lock_guard lock(mutex_);
  auto it = appointments_.find(portal_patient_id);
  if (it == appointments_.end()) return std::nullopt;
  return it->second;
}

int PortalStandin::pushes() const {
  std::lock_guard lock(mutex_);
  return pushes_;
}

int PortalStandin::magic_links(const std::string& portal_patient_id) const {
  std::lock_guard lock(mutex_);
  // Uses find() because operator[] would insert an entry and is not available on a const map. A
  // patient without links counts as 0.
  auto it = magic_links_.find(portal_patient_id);
  return it == magic_links_.end() ? 0 : it->second;
}

std::vector<ReceivedInvoice> PortalStandin::invoices() const {
  std::lock_guard lock(mutex_);
  return invoices_;
}

std::optional<std::string> PortalStandin::space_of(const std::string& desktop_patient_id) const {
  std::lock_guard lock(mutex_);
  auto it = spaces_.find(desktop_patient_id);
  if (it == spaces_.end()) return std::nullopt;
  return it->second;
}

// Builds the control's answer under a single lock, so its parts belong to the same moment. It
// reads the members directly, since the public readers lock the mutex themselves.
Json PortalStandin::state() const {
  std::lock_guard lock(mutex_);
  Json invoices = Json::array();
  for (const auto& i : invoices_) {
    Json parts = Json::object();
    for (const auto& [k, v] : i.parts) parts[k] = v;
    invoices.push_back(Json{{"parts", parts},
                            {"file_name", i.file_name},
                            {"file_type", i.file_type},
                            {"pdf_size", i.pdf.size()},
                            {"pdf_sha256", portal_sha256_hex(i.pdf)}});
  }
  Json appointments = Json::object();
  for (const auto& [k, v] : appointments_) appointments[k] = v;
  Json links = Json::object();
  for (const auto& [k, v] : magic_links_) links[k] = v;
  return Json{{"patients", patients_},
              {"appointments", appointments},
              {"magic_links", links},
              {"invoices", invoices},
              {"pushes", pushes_}};
}

}  // namespace tolvarin::standins
