/*
 * Fills an XML office document with each invoice's values and pictures, has LibreOffice turn the
 * batch into PDFs, and moves a finished PDF to its invoice folder. render_invoice_batch reads the
 * template and pictures once, writes one filled document per accepted record into the job folder,
 * then starts a single conversion for them together. The PDFs stay in that folder, so
 * place_staged_pdf has to run while the InvoiceJobFolder still exists. A record's own failure is
 * stored in its StagedInvoice, while a failure before the record loop ends the whole call.
 */
#include "services/invoicing/template_generation.h"

#include <cstdint>

#include "platform/paths.h"
#include "services/invoicing/invoice_files.h"
#include "services/invoicing/invoice_placement.h"
#include "services/invoicing/libreoffice.h"
#include "services/invoicing/picture_frames.h"
#include "services/invoicing/resources.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/search_text.h"
#include "util/unicode_text.h"

namespace tolvarin::invoicing {
namespace fs = std::filesystem;
namespace {

// A relative path, so it is looked up from the process's current directory at each call.
const fs::path kDevelopmentTemplate = fs::path("tolvarin") / "resources" / "template.fodt";

// One pass over the input, so the ampersands it writes are not escaped again: A & B < C becomes A
// &amp; B &lt; C. Bytes of multi-byte UTF-8 characters match no case and are copied as they are.
std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Resumes the search after the inserted text. Searching again from the same spot would never end
// when `to` contains `from`.
void replace_each(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop would keep inserting `to`.
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Erases whole paragraphs, so a blank second line leaves no gap in the address. A name missing
// from `values` is not treated as blank: the document then stays as it is.
void drop_blank_address_line2(std::string& doc, const InvoiceValues& values) {
  const auto line = values.find("address_line2");
  if (line == values.end() || !util::trim_white_space(line->second).empty()) return;
  constexpr std::string_view kPlaceholder = "{{address_line2}}";
  while (true) {
    const auto at = doc.find(kPlaceholder);
    if (at == std::string::npos) return;
    // Widens the hit to its paragraph: back to the nearest opening tag, forward to the next
    // closing tag. Each round erases the placeholder too, so the loop comes to an end.
    const auto open = doc.rfind("<text:p", at);
    const auto close = doc.find("</text:p>", at);
    if (open == std::string::npos || close == std::string::npos) return;
    doc.erase(open, close + std::string_view("</text:p>").size() - open);
  }
}

// Takes the first frame in document order, whatever its name. With no frame, or one that is not
// closed, the document is left unchanged.
void remove_first_frame(std::string& doc) {
  const auto open = doc.find("<draw:frame");
  if (open == std::string::npos) return;
  const auto close = doc.find("</draw:frame>", open);
  if (close == std::string::npos) return;
  doc.erase(open, close + std::string_view("</draw:frame>").size() - open);
}

// A path of white space alone counts as not given, so it raises no warning.
bool path_given(const std::optional<std::string>& path) { return path && !util::trim_white_space(*path).empty(); }

}  // namespace

CommandResult<std::string> invoice_template_text() {
  // The built-in template is under 10 KB.
  constexpr std::uint64_t kMaxTemplateBytes = std::uint64_t{16} << 20;
  std::error_code ec;
  // An error during this lookup counts as no file and leads to the built-in template. Once the
  // file is found, failing to read it is an error, not a reason to fall back.
  if (fs::is_regular_file(kDevelopmentTemplate, ec)) {
    auto text = util::read_regular_file(kDevelopmentTemplate, kMaxTemplateBytes, util::Links::followed);
    if (!text) return std::unexpected(CommandError(CommandError::Kind::Io, "cannot read the template"));
    if (!util::is_valid_utf8(*text)) {
      return std::unexpected(CommandError(CommandError::Kind::Io, "the template is not UTF-8 text"));
    }
    return std::move(*text);
  }
  return std::string(builtin_invoice_template());
}

std::string fill_invoice_document(std::string doc, const InvoiceValues& values, const InvoicePictures& pictures,
                                  std::vector<std::string>& warnings) {
  // Has to run before the fill, which would replace the placeholder it searches for.
  drop_blank_address_line2(doc, values);
  for (const auto& [name, value] : values) replace_each(doc, "{{" + name + "}}", xml_escaped(value));

  if (!pictures.signature) {
    doc = remove_image_frame(doc);
  } else if (auto picture = read_image_base64(*pictures.signature); !picture) {
    warnings.emplace_back("signature_path_unavailable");
    doc = remove_image_frame(doc);
  } else if (auto replaced = replace_frame_image(doc, "signature", *picture); replaced && *replaced != doc) {
    // Reached only when the text really changed. An unchanged result means no picture went in, and
    // is handled as a failure below.
    doc = std::move(*replaced);
  } else {
    warnings.emplace_back("signature_replace_failed");
    doc = remove_image_frame(doc);
  }

  if (!pictures.logo) {
    remove_first_frame(doc);
  } else if (auto picture = read_image_base64(*pictures.logo); !picture) {
    warnings.emplace_back("logo_path_unavailable");
  } else if (auto replaced = replace_frame_image(doc, "logo", *picture)) {
    doc = std::move(*replaced);
  } else {
    warnings.emplace_back("logo_replace_failed");
  }
  return doc;
}

// The random name gives each job its own folder. The object is built only once the folder exists,
// so a failed creation yields an error and no destructor run.
CommandResult<InvoiceJobFolder> InvoiceJobFolder::create() {
  const fs::path p = platform::temp_dir() / "tolvarin" / "invoice-jobs" / util::random_hex(12);
  if (auto ec = util::create_private_directories_in(platform::temp_dir(), p)) {
    return std::unexpected(CommandError::from_io_error(ec));
  }
  return InvoiceJobFolder(p);
}

InvoiceJobFolder::InvoiceJobFolder(InvoiceJobFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path holds an unspecified value, so it is emptied explicitly. Otherwise the
  // source's destructor could remove the folder its new owner still uses.
  other.path_.clear();
}

InvoiceJobFolder::~InvoiceJobFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; the
  // failure is dropped.
  fs::remove_all(path_, ec);
}

CommandResult<RenderedBatch> render_invoice_batch(const InvoiceSettings& settings,
                                                  const std::optional<PractitionerProfile>& profile,
                                                  const std::vector<InvoiceSessionData>& records, bool final,
                                                  util::SystemTime now, const ConversionSettings& conversion,
                                                  const InvoiceJobFolder& job) {
  RenderedBatch batch;
  // Rounds down to the whole day without applying a time zone: 23:59 on 31 January still counts as
  // January.
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  auto batch_folder = invoice_output_folder(final, static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                                            settings.output_dir);
  if (!batch_folder) return std::unexpected(std::move(batch_folder.error()));
  batch.output_dir = batch_folder->string();

  auto template_text = invoice_template_text();
  if (!template_text) return std::unexpected(std::move(template_text.error()));

  const InvoicePictures pictures{read_optional_file(settings.logo_path), read_optional_file(settings.signature_path)};
  // Warns once for the batch about a path that was given but yielded nothing.
  // fill_invoice_document then sees no picture and adds no warning of its own.
  if (path_given(settings.logo_path) && !pictures.logo) batch.warnings.emplace_back("logo_path_unavailable");
  if (path_given(settings.signature_path) && !pictures.signature) {
    batch.warnings.emplace_back("signature_path_unavailable");
  }

  const fs::path in_dir = job.path() / "documents";
  const fs::path out_dir = job.path() / "pdf";
  for (const auto& dir : {in_dir, out_dir}) {
    if (auto ec = util::create_private_directories(dir)) return std::unexpected(CommandError::from_io_error(ec));
  }

  std::vector<fs::path> documents;
  // Grows in step with `documents`: if the second of three records is refused, the documents are
  // invoice-0 and invoice-2, and this holds 0 and 2.
  std::vector<std::size_t> converted;  // index of the invoice of each document
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    // Added before anything can fail, so batch.invoices[i] belongs to records[i]. The reference is
    // good for this round only, since the next emplace_back may move the elements.
    StagedInvoice& item = batch.invoices.emplace_back();
    auto folder = session_invoice_folder(final, now, record.date_start, settings.output_dir);
    if (!folder) {
      item.error = std::move(folder.error());
      continue;
    }
    item.folder = std::move(*folder);
    item.base_name = invoice_base_filename(record.invoice_number, record.date_start);
    if (auto safe = check_invoice_base_filename(item.base_name, "invoice_number"); !safe) {
      item.error = std::move(safe.error());
      continue;
    }
    const InvoiceValues values = invoice_template_values(settings, profile, record, record.invoice_number, now);
    const std::string doc = fill_invoice_document(*template_text, values, pictures, item.warnings);
    // Neutral names in the job folder: the invoice number may hold "/".
    const std::string stem = "invoice-" + std::to_string(i);
    const fs::path document = in_dir / (stem + ".fodt");
    if (const std::error_code failed = util::write_private_file(document, doc)) {
      item.error = CommandError(CommandError::Kind::Io, "cannot write the filled document");
      continue;
    }
    // LibreOffice names a PDF after its source document, hence the shared stem.
    item.staged_pdf = out_dir / (stem + ".pdf");
    documents.push_back(document);
    converted.push_back(i);
  }

  if (!documents.empty()) {
    const auto limit = conversion.limit.value_or(conversion_time_limit(documents.size()));
    auto done = convert_to_pdf(conversion.soffice, documents, out_dir, job.path() / "profile", limit);
    for (const std::size_t i : converted) {
      auto& item = batch.invoices[i];
      std::error_code ec;
      if (!done) {
        // Copied to each invoice that was sent for conversion. Records refused earlier are not in
        // `converted` and keep their own error.
        item.error = done.error();
      } else if (!fs::is_regular_file(item.staged_pdf, ec)) {
        item.error = CommandError(CommandError::Kind::Io, "PDF non généré: " + item.staged_pdf.filename().string());
      } else {
        // LibreOffice makes its files as its umask says; the job folder keeps
        // them to their owner until they are narrowed here, before they move.
        fs::permissions(item.staged_pdf, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (ec) item.error = CommandError::from_io_error(ec);
      }
      // Also clears away a PDF left by a failed conversion. Removing a file that is not there is
      // no error, and `ec` can be reused because its earlier value is already copied.
      if (item.error) fs::remove(item.staged_pdf, ec);
    }
  }
  log::info(
      "invoice", "invoice files generated",
      {{"generated_count", static_cast<std::int64_t>(std::count_if(batch.invoices.begin(), batch.invoices.end(),
                                                                   [](const StagedInvoice& s) { return !s.error; }))},
       {"output_dir", batch.output_dir}});
  return batch;
}

CommandResult<fs::path> place_staged_pdf(const fs::path& staged, const fs::path& folder, const std::string& base_name,
                                         bool may_replace, util::SystemTime now) {
  if (auto safe = check_invoice_base_filename(base_name, "invoice_number"); !safe) {
    return std::unexpected(std::move(safe.error()));
  }
  auto pending = PendingInvoiceFile::adopt(staged, folder / (base_name + ".pdf"));
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto placed = pending->place(may_replace, now);
  // Settled only after a successful placing; otherwise the pending file goes out of scope
  // unsettled and the caller gets the placing error.
  if (placed) pending->settle();
  return placed;
}

std::vector<std::string> collapse_repeated_warnings(std::vector<std::string> warnings) {
  std::vector<std::string> out;
  for (auto& w : warnings) {
    // Other codes keep their repeats: two logo_path_unavailable mixed with two
    // signature_replace_failed come out as one and two, in order of appearance.
    const bool once = w == "logo_path_unavailable" || w == "signature_path_unavailable" || w == "invoice_render_failed";
    if (once && std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace tolvarin::invoicing
