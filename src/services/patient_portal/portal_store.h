#pragma once
// What the portal commands read and write in the practice database: the
// patient's identity as the portal receives it, the portal identifiers kept
// on the patient, the sessions pushed as appointments, the invoices that may
// be deposited and their marking once the portal accepted them, and the
// planning of a deposit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/patient_portal/client.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::patient_portal {

struct PortalPatientRow {
  std::string first_name;
  std::string last_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> birth_date;
  std::optional<std::string> address_number;
  std::optional<std::string> address_type;
  std::optional<std::string> address_street;
  std::optional<std::string> address_postal_code;
  std::optional<std::string> address_city;
  std::string created_at;
};

struct PortalActivationResult {
  std::string portal_patient_id;
  std::string portal_token_id;

  static constexpr auto describe() {
    using R = PortalActivationResult;
    return json::record<R>("PortalActivationResult", json::member("portal_patient_id", &R::portal_patient_id),
                           json::member("portal_token_id", &R::portal_token_id));
  }
};

// A live patient's identity; NotFound "Resource not found" for no row or a
// deleted patient.
[[nodiscard]] CommandResult<PortalPatientRow> read_portal_patient(db::Connection& conn, std::int64_t patient_id);
// Present and not blank after trimming white space.
[[nodiscard]] bool has_usable_email(const PortalPatientRow& row);
// `created_at` before its first "T" (the whole text without one).
[[nodiscard]] std::string patient_since(std::string_view created_at);
[[nodiscard]] PortalPatientPayload activation_payload(std::int64_t patient_id, const PortalPatientRow& row);
[[nodiscard]] InvoiceUpload upload_fields(std::int64_t patient_id, const PortalPatientRow& row, std::string ref,
                                          std::uint64_t amount_minor, std::string session_date);

[[nodiscard]] CommandResult<void> store_portal_ids(db::Connection& conn, std::int64_t patient_id,
                                                   std::string_view portal_patient_id, std::string_view portal_token_id,
                                                   std::string_view now);

// A push names the portal space by the identifier the caller holds: it must
// be the one stored on this live patient, so that one patient's sessions can
// never land in another patient's space.
[[nodiscard]] CommandResult<void> check_portal_space(db::Connection& conn, std::int64_t patient_id,
                                                     std::string_view portal_patient_id);

struct PortalSessionRow {
  std::int64_t id = 0;
  std::string date_start;
  std::int64_t duration_min = 0;
  std::optional<std::string> modality;
  std::optional<std::string> status;
  std::optional<std::string> invoice_number;
};

// Every session of the patient, whatever its status, in the order of the
// stored start text.
[[nodiscard]] CommandResult<std::vector<PortalSessionRow>> list_portal_sessions(db::Connection& conn,
                                                                                std::int64_t patient_id);
[[nodiscard]] PortalAppointment to_portal_appointment(const PortalSessionRow& row);

// The absolute path of an invoice path: relative texts below the home folder.
// The error is the resolver's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_invoice_pdf_path(std::string_view path);

// The stored invoice files of the patient's sessions that carry `invoice_ref`.
[[nodiscard]] CommandResult<std::vector<std::string>> stored_invoice_paths(db::Connection& conn,
                                                                           std::int64_t patient_id,
                                                                           std::string_view invoice_ref);
// Whether `pdf_path` names the same file as one of `stored` (both resolved,
// compared after lexical normalisation).
[[nodiscard]] bool names_stored_invoice(std::string_view pdf_path, std::span<const std::string> stored);

// Marks the patient's sessions of `invoice_ref` paid and deposited at `now`,
// and keeps the portal's patient id on the patient when it has none yet.
[[nodiscard]] CommandResult<void> mark_invoice_deposited(db::Connection& conn, std::int64_t patient_id,
                                                         std::string_view invoice_ref, std::string_view now,
                                                         std::string_view portal_patient_id);

struct BulkDepositRow {
  std::int64_t patient_id = 0;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_file_path;
  std::int64_t amount_minor = 0;
  std::string currency;
  std::string session_date;  // date_start before its first "T"
};

struct BulkDepositItem {
  std::string pdf_path;
  std::string invoice_ref;
  std::string currency;
  std::string session_date;
  std::int64_t patient_id = 0;
  std::uint64_t amount_minor = 0;
};

struct DepositSelection {
  std::vector<BulkDepositItem> items;
  std::uint32_t skipped = 0;
};

struct BulkDepositSummary {
  std::uint32_t deposited = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;

  bool operator==(const BulkDepositSummary&) const = default;
  static constexpr auto describe() {
    using S = BulkDepositSummary;
    return json::record<S>("BulkDepositSummary", json::member("deposited", &S::deposited),
                           json::member("skipped", &S::skipped), json::member("failed", &S::failed));
  }
};

// One row per existing session among `ids`.
[[nodiscard]] CommandResult<std::vector<BulkDepositRow>> read_bulk_deposit_rows(db::Connection& conn,
                                                                                std::span<const std::int64_t> ids);
// Rows without an invoice number or file (after trimming) are skipped; a
// number already taken for the same patient in this run is dropped uncounted.
[[nodiscard]] DepositSelection select_deposit_items(const std::vector<BulkDepositRow>& rows);

// The patient's invoiced sessions not deposited yet, oldest first.
[[nodiscard]] CommandResult<std::vector<std::int64_t>> list_undeposited_session_ids(db::Connection& conn,
                                                                                    std::int64_t patient_id);

struct PortalDepositPatient {
  std::int64_t patient_id = 0;
  std::string patient_name;
  std::uint32_t invoice_count = 0;
  bool will_create_space = false;

  bool operator==(const PortalDepositPatient&) const = default;
  static constexpr auto describe() {
    using P = PortalDepositPatient;
    return json::record<P>("PortalDepositPatient", json::member("patient_id", &P::patient_id),
                           json::member("patient_name", &P::patient_name),
                           json::member("invoice_count", &P::invoice_count),
                           json::member("will_create_space", &P::will_create_space));
  }
};

struct PortalDepositPlan {
  std::uint32_t deposit_count = 0;
  std::uint32_t spaces_to_create = 0;
  std::vector<PortalDepositPatient> patients;

  bool operator==(const PortalDepositPlan&) const = default;
  static constexpr auto describe() {
    using P = PortalDepositPlan;
    return json::record<P>("PortalDepositPlan", json::member("deposit_count", &P::deposit_count),
                           json::member("spaces_to_create", &P::spaces_to_create),
                           json::member("patients", &P::patients));
  }
};

struct DepositPreviewRow {
  std::int64_t patient_id = 0;
  std::string patient_name;
  std::optional<std::string> invoice_number;
  bool has_portal_space = false;
};

[[nodiscard]] CommandResult<std::vector<DepositPreviewRow>> read_deposit_preview_rows(
    db::Connection& conn, std::span<const std::int64_t> ids);
[[nodiscard]] PortalDepositPlan build_portal_deposit_plan(const std::vector<DepositPreviewRow>& rows);

}  // namespace tolvarin::patient_portal
