#pragma once
// Invoices made through the document template: the template is filled with
// each invoice's values and pictures, and LibreOffice converts the whole
// batch in one process. The work happens in a private job folder (the filled
// documents, LibreOffice's profile, the PDFs as they come out); a PDF enters
// an invoice folder only whole, by a rename, once the caller places it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/invoicing/document.h"
#include "services/invoicing/invoice_settings.h"
#include "util/clock.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::invoicing {

// The answer of generate_invoices and preview_invoice.
struct InvoiceGenerationResult {
  std::uint32_t generated_count = 0;
  std::vector<std::string> output_files;
  std::string output_dir;
  std::vector<std::string> warnings;
  std::vector<std::string> missing_fields;
  std::vector<std::string> invoice_numbers;
  static constexpr auto describe() {
    using R = InvoiceGenerationResult;
    return json::record<R>("InvoiceGenerationResult", json::member("generated_count", &R::generated_count),
                           json::member("output_files", &R::output_files), json::member("output_dir", &R::output_dir),
                           json::member("warnings", &R::warnings), json::member("missing_fields", &R::missing_fields),
                           json::member("invoice_numbers", &R::invoice_numbers));
  }
};

// The template text: the development copy tolvarin/resources/template.fodt
// under the current folder when there is one, else the built-in template.
[[nodiscard]] CommandResult<std::string> invoice_template_text();

// The pictures of an invoice: the paths as read_optional_file keeps them.
struct InvoicePictures {
  std::optional<std::string> logo;
  std::optional<std::string> signature;
};

// One invoice's document: the second address line's paragraph dropped when
// it is blank, every placeholder of `values` filled (escaped for XML), then
// the signature and logo put in or taken out. Picture problems are warnings.
[[nodiscard]] std::string fill_invoice_document(std::string document, const InvoiceValues& values,
                                                const InvoicePictures& pictures, std::vector<std::string>& warnings);

// A private folder for one render job (mode 0700, under the temporary
// folder), removed with everything in it when the object goes.
class InvoiceJobFolder {
 public:
  [[nodiscard]] static CommandResult<InvoiceJobFolder> create();
  InvoiceJobFolder(InvoiceJobFolder&& other) noexcept;
  InvoiceJobFolder& operator=(InvoiceJobFolder&&) = delete;
  InvoiceJobFolder(const InvoiceJobFolder&) = delete;
  ~InvoiceJobFolder();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit InvoiceJobFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// One invoice of a batch once converted: where it goes and the PDF in the
// job folder, or why it has none.
struct StagedInvoice {
  std::filesystem::path folder;  // the invoice folder (created)
  std::string base_name;         // "fact_" + number + "_" + YYYYMMDD, may hold "/"
  std::filesystem::path staged_pdf;
  std::vector<std::string> warnings;
  std::optional<CommandError> error;
};

struct RenderedBatch {
  std::string output_dir;               // the batch folder of the mode and today
  std::vector<std::string> warnings;    // the picture paths' warnings, once
  std::vector<StagedInvoice> invoices;  // in the order of the records
};

struct ConversionSettings {
  std::string soffice;
  std::optional<std::chrono::milliseconds> limit;  // default: conversion_time_limit
};

// Fills every record's document (each with its invoice_number set) and has
// LibreOffice convert them all in one process into `job`. A conversion that
// fails, or is killed at its limit, fails every invoice of the batch (none
// of its PDFs is trusted); a record whose name is refused or whose document
// cannot be written fails alone. Errors of the call: the batch folder, the
// template.
[[nodiscard]] CommandResult<RenderedBatch> render_invoice_batch(const InvoiceSettings& settings,
                                                                const std::optional<PractitionerProfile>& profile,
                                                                const std::vector<InvoiceSessionData>& records,
                                                                bool final, util::SystemTime now,
                                                                const ConversionSettings& conversion,
                                                                const InvoiceJobFolder& job);

// Moves a staged PDF to folder/base_name.pdf (creating the folders a "/" in
// the name makes): replacing what is there only with `may_replace`, else
// under the fallback name with the time of `now`. The PDF appears whole or
// not at all, flushed with its folder. For a file that nothing records (a
// preview); a recorded invoice goes through PendingInvoiceFile.
[[nodiscard]] CommandResult<std::filesystem::path> place_staged_pdf(const std::filesystem::path& staged,
                                                                    const std::filesystem::path& folder,
                                                                    const std::string& base_name, bool may_replace,
                                                                    util::SystemTime now);

// Keeps the first occurrence of each warning that a batch reports once.
[[nodiscard]] std::vector<std::string> collapse_repeated_warnings(std::vector<std::string> warnings);

}  // namespace tolvarin::invoicing
