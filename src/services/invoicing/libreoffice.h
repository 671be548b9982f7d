#pragma once
// LibreOffice as the converter of filled invoice documents to PDF.
//
// Every conversion runs one LibreOffice process for all the documents of a
// job (it takes many files in one call), with a user profile folder private
// to the job (profiles shared between processes conflict), and a time limit
// past which the whole process group is killed and the conversion counts as
// failed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/command_error.h"

namespace tolvarin::invoicing {

// Where LibreOffice is looked for, in order: "soffice" and "soffice.bin" on
// the search path, then the usual install folders (Debian's program folder
// among them).
[[nodiscard]] std::vector<std::string> default_soffice_candidates();

// The first candidate that can be started (probed with "--version", whatever
// its exit code); nothing when none can.
[[nodiscard]] std::optional<std::string> find_soffice(const std::vector<std::string>& candidates);
[[nodiscard]] std::optional<std::string> find_soffice();

// The time a conversion of `documents` files may take: two minutes, plus ten
// seconds per document.
[[nodiscard]] std::chrono::milliseconds conversion_time_limit(std::size_t documents);

// Converts every document to a PDF of the same stem in `out_dir`, in one
// LibreOffice process using `profile_dir` as its user profile (a fresh
// profile whose first start exits 81 without converting is started once
// more). Errors: Io when the program cannot be started, Internal
// "conversion PDF échouée via LibreOffice" for another exit code, Internal
// "conversion PDF interrompue: délai dépassé" when the limit passed. A
// document without its PDF afterwards is the caller's to notice.
[[nodiscard]] CommandResult<void> convert_to_pdf(const std::string& soffice,
                                                 const std::vector<std::filesystem::path>& documents,
                                                 const std::filesystem::path& out_dir,
                                                 const std::filesystem::path& profile_dir,
                                                 std::chrono::milliseconds limit);

}  // namespace tolvarin::invoicing
