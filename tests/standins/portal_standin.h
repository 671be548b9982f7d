#pragma once
// The patient-portal service of the account API, on the account stand-in's
// port (the same bearer tokens, the same "/api" twin of every path):
//   POST /patient-portal/admin/patients               opens (or finds) the
//        space of a desktopPatientId; 201 {"patientId","tokenId"}
//   POST /patient-portal/admin/patients/<id>/magic-link     204 (404 unknown id)
//   POST /patient-portal/admin/patients/<id>/appointments   keeps the list; 204
//   POST /patient-portal/admin/invoices               multipart upload; opens
//        the space on a first deposit; 201 {"invoiceId","patientId","ref"}
// What it received is kept for the tests: the patients, every appointment
// list, every invoice with its parts and the PDF's bytes.
//
// Failures are scripted with the account stand-in's script (by path).
// Controlled from outside through the account stand-in:
//   POST /__standin/control/portal_state  {}  -> {"patients":[…],
//        "appointments":{"<portal id>":[…]}, "magic_links":{"<portal id>":N},
//        "invoices":[{"parts":{…},"file_name","file_type","pdf_size","pdf_sha256"}]}
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "standins/account_standin.h"

namespace tolvarin::standins {

struct ReceivedInvoice {
  std::map<std::string, std::string> parts;  // every text part by name
  std::string file_name;
  std::string file_type;
  std::string pdf;  // the bytes of the part "file"
};

class PortalStandin {
 public:
  explicit PortalStandin(AccountStandin& account);

  // The creation bodies received, in order.
  std::vector<nlohmann::ordered_json> patients() const;
  // The last appointment list pushed into a space; none when never pushed.
  std::optional<nlohmann::ordered_json> appointments(const std::string& portal_patient_id) const;
  int pushes() const;
  int magic_links(const std::string& portal_patient_id) const;
  std::vector<ReceivedInvoice> invoices() const;
  // The portal id of a desktopPatientId's space; none when it has none.
  std::optional<std::string> space_of(const std::string& desktop_patient_id) const;
  nlohmann::ordered_json state() const;

 private:
  std::optional<Reply> route(const std::string& path, const RecordedRequest& request);
  Reply create(const RecordedRequest& request);
  Reply upload(const RecordedRequest& request);
  std::string open_space_locked(const std::string& desktop_patient_id);

  AccountStandin& account_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::ordered_json> patients_;
  std::map<std::string, std::string> spaces_;  // desktopPatientId -> portal id
  std::map<std::string, nlohmann::ordered_json> appointments_;
  std::map<std::string, int> magic_links_;
  std::vector<ReceivedInvoice> invoices_;
  int pushes_ = 0;
  int next_id_ = 1;
};

// The parts of a multipart/form-data body; none when it is not one.
std::optional<std::vector<std::pair<std::map<std::string, std::string>, std::string>>> multipart_parts(
    const std::string& content_type, const std::string& body);

}  // namespace tolvarin::standins
