/*
 * Finds a working LibreOffice program and runs it without a window to turn documents into PDF
 * files. find_soffice picks the program, conversion_time_limit gives a limit suited to the batch,
 * and convert_to_pdf takes both and starts one process for all documents. No state is kept between
 * calls; the profile folder is the caller's.
 */
#include "services/invoicing/libreoffice.h"

#include <unistd.h>

#include "platform/run_to_end.h"
#include "platform/opener.h"
#include "util/log.h"

namespace tolvarin::invoicing {
namespace fs = std::filesystem;
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(30);
// A first start on an empty profile folder may only create the profile.
constexpr int kProfileCreatedExit = 81;

}  // namespace

// Order is preference: names found on the search path come before the fixed locations. The fixed
// ones are added unchecked, and a path may appear twice.
std::vector<std::string> default_soffice_candidates() {
  std::vector<std::string> out;
  for (const char* name : {"soffice", "soffice.bin"}) {
    if (auto found = platform::find_on_search_path(name); !found.empty()) out.push_back(found);
  }
  for (const char* path : {"/usr/bin/soffice", "/usr/local/bin/soffice", "/usr/lib/libreoffice/program/soffice",
                           "/opt/libreoffice/program/soffice", "/snap/bin/libreoffice"}) {
    out.emplace_back(path);
  }
  return out;
}

std::optional<std::string> find_soffice(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    // Skips paths that are absent or not executable without the cost of starting a process.
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (auto probe = platform::run_child_process({candidate, "--version"}, kProbeLimit); probe) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_soffice() { return find_soffice(default_soffice_candidates()); }

std::chrono::milliseconds conversion_time_limit(std::size_t documents) {
  // Three documents get 120 + 3 × 10 = 150 seconds. The fixed part is granted whatever the count.
  return std::chrono::seconds(120) + std::chrono::seconds(10) * static_cast<long>(documents);
}

CommandResult<void> convert_to_pdf(const std::string& soffice, const std::vector<fs::path>& documents,
                                   const fs::path& out_dir, const fs::path& profile_dir,
                                   std::chrono::milliseconds limit) {
  // The profile is passed as a file URI, the form this option expects. A separate profile keeps
  // the run apart from a LibreOffice the user has open, which could otherwise take over the
  // request.
  std::vector<std::string> argv{soffice,
                                "-env:UserInstallation=" + platform::file_uri(profile_dir),
                                "--headless",
                                "--invisible",
                                "--nologo",
                                "--nodefault",
                                "--norestore",
                                "--nolockcheck",
                                "--nofirststartwizard",
                                "--convert-to",
                                "pdf"};
  for (const auto& d : documents) argv.push_back(d.string());
  argv.emplace_back("--outdir");
  argv.push_back(out_dir.string());

  // One deadline covers both attempts: with a limit of 130 seconds and a first attempt of 20, the
  // second gets 110. The steady clock keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto outcome = platform::run_child_process(argv, left);
    if (!outcome) return std::unexpected(CommandError(CommandError::Kind::Io, outcome.error()));
    if (outcome->timed_out) break;
    if (outcome->exit_code == 0) return {};
    // Only the first attempt is repeated, now that the profile exists. The same code on the second
    // attempt is reported as a failed conversion.
    if (outcome->exit_code == kProfileCreatedExit && attempt == 0) continue;
    log::warn("invoice", "libreoffice conversion failed", {{"exit_code", outcome->exit_code}});
    return std::unexpected(CommandError(CommandError::Kind::Internal, "conversion PDF échouée via LibreOffice"));
  }
  // Reached when an attempt ran out of time or when none was left to start one.
  log::warn("invoice", "libreoffice conversion timed out",
            {{"limit_ms", static_cast<std::int64_t>(limit.count())}, {"documents", documents.size()}});
  return std::unexpected(CommandError(CommandError::Kind::Internal, "conversion PDF interrompue: délai dépassé"));
}

}  // namespace tolvarin::invoicing
