#pragma once
// Where invoice files live and what they are called, for both ways of making
// them (the interface's renderer and the document template).
//
// Three roots: the configured output folder (final invoices, when set and not
// blank), the folder "invoices" of the home folder (final invoices
// otherwise), and tolvarin/invoice-preview of the temporary folder
// (previews); below each, a year folder and a two-digit month folder. A
// session keeps its file as a path relative to the home folder with "/"
// separators when it lies inside it, else as the absolute path.
//
// One safe-name rule serves every writer: the base name of an invoice
// ("fact_" + number + "_" + YYYYMMDD) must be relative and free of ".."
// components; a "/" in it (a number such as F/2026/03-0007) makes subfolders,
// which are created.
//
// An issued invoice file is never overwritten by another session's file:
// writers put their bytes under a private temporary name and move them into
// place without replacing, except over the session's own file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/command_error.h"

namespace tolvarin::invoicing {

// $HOME, when set and not empty.
[[nodiscard]] std::optional<std::filesystem::path> home_folder();

// tolvarin/invoice-preview in the temporary folder.
[[nodiscard]] std::filesystem::path preview_root();

// The root final or preview invoices go to; Io when the home folder is needed
// and unknown.
[[nodiscard]] CommandResult<std::filesystem::path> invoice_root(bool final,
                                                                const std::optional<std::string>& output_dir);

// root/<year>/<MM> of a date, created with its parents.
[[nodiscard]] CommandResult<std::filesystem::path> invoice_output_folder(bool final, int year, unsigned month,
                                                                         const std::optional<std::string>& output_dir);

// The month folder of one session: year and month of `date_start` (session
// time, else RFC 3339 in its own offset), else of `now` (UTC). Created.
[[nodiscard]] CommandResult<std::filesystem::path> session_invoice_folder(bool final, util::SystemTime now,
                                                                          std::string_view date_start,
                                                                          const std::optional<std::string>& output_dir);

// "fact_" + number + "_" + file_date_stamp(date_start).
[[nodiscard]] std::string invoice_base_filename(std::string_view invoice_number, std::string_view date_start);

// The safe-name rule: a relative name, not empty, no ".." component, no
// empty last component. The refusal is a ValidationError of `field`.
[[nodiscard]] CommandResult<void> check_invoice_base_filename(std::string_view base, std::string_view field);

// The roots invoices may lie under: the preview folder, the configured output
// folder when set, and "invoices" in the home folder when it is known.
[[nodiscard]] std::vector<std::filesystem::path> invoice_roots(const std::optional<std::string>& output_dir);

// Whether `path` is one of the three roots or lies below one (component by
// component, after lexical normalisation).
[[nodiscard]] bool inside_invoice_roots(const std::filesystem::path& path,
                                        const std::optional<std::string>& output_dir);

// The text kept in the session's invoice_file_path.
[[nodiscard]] std::string stored_invoice_path(const std::string& written);

// The absolute path of a stored text (trimmed; relative texts below the home
// folder); Io when the home folder is unknown.
[[nodiscard]] CommandResult<std::filesystem::path> resolve_invoice_absolute_path(std::string_view stored);

// base + "_" + UTC time as %Y%m%d_%H%M%S: the name taken when the first
// choice cannot be.
[[nodiscard]] std::string fallback_base_filename(std::string_view base, util::SystemTime now);

// A private temporary name beside `target` (random, ends in ".pdf.tmp").
[[nodiscard]] std::filesystem::path private_temporary_name(const std::filesystem::path& target);

// Moves `from` to `to`. With `may_replace` an existing `to` is replaced;
// without, an existing `to` is left alone and the answer is false (nothing
// moved). Errors: the system's.
[[nodiscard]] std::expected<bool, std::error_code> move_into_place(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to, bool may_replace);

// The stem without a trailing "_" + 8 digits + "_" + 6 digits (when something
// stands before it).
[[nodiscard]] std::string strip_fallback_suffix(std::string_view stem);

}  // namespace tolvarin::invoicing
