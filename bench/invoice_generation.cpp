// Fifty invoices through the document template: our batch (fill every
// document, one LibreOffice process with a fresh private profile, place each
// PDF) against LibreOffice alone converting the same fifty filled documents
// in one call with a fresh profile of its own. Goal: ratio <= 1.3.
// Also the cost of one LibreOffice process per invoice, for comparison.
//
//   build/bench/bench_invoice_generation [invoices] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/run_to_end.h"
#include "platform/opener.h"
#include "services/invoicing/libreoffice.h"
#include "services/invoicing/resources.h"
#include "services/invoicing/template_generation.h"
#include "support/temp_dir.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::invoicing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds n sessions that differ in day, last name, session id and invoice number; the motif, first
// name and amount are the same in each, so the documents are nearly equal in size. With n = 0 the
// result is empty.
std::vector<InvoiceSessionData> records(int n) {
  std::vector<InvoiceSessionData> out;
  for (int i = 0; i < n; ++i) {
    InvoiceSessionData d;
    char date[32];
    // The day cycles through 01 to 28, so it stays a valid March date for any count: i = 27 gives
    // 28, i = 28 starts again at 01.
    std::snprintf(date, sizeof date, "2026-03-%02dT14h30", i % 28 + 1);
    d.date_start = date;
    d.motif = "Séance individuelle";
    d.patient_first_name = "Patient";
    char text[32];
    std::snprintf(text, sizeof text, "N%d", i);
    d.patient_last_name = text;
    // Numbers must differ from one record to the next, because main names each raw input file
    // after them: i = 0 gives 2026-1000, i = 49 gives 2026-1049.
    std::snprintf(text, sizeof text, "2026-%04d", 1000 + i);
    d.invoice_number = text;
    d.session_id = i + 1;
    d.amount = 60;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  test::TempDir home;
  // Set before LibreOffice is looked up or started, since child processes inherit both variables.
  setenv("HOME", home.path().c_str(), 1);
  setenv("TMPDIR", home.path().c_str(), 1);
  auto soffice = find_soffice();
  if (!soffice) {
    std::fprintf(stderr, "LibreOffice is not installed\n");
    return 1;
  }
  const auto settings = default_invoice_settings();
  const auto data = records(n);
  // One instant serves both sides, so a date derived from it cannot make their documents differ.
  const auto now = std::chrono::system_clock::now();

  // The same filled documents for the raw conversion.
  const fs::path raw_in = home.path() / "raw-in";
  fs::create_directories(raw_in);
  std::vector<std::string> raw_files;
  for (const auto& r : data) {
    std::vector<std::string> warnings;
    const auto values = invoice_template_values(settings, std::nullopt, r, r.invoice_number, now);
    const fs::path f = raw_in / (r.invoice_number + ".fodt");
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before LibreOffice opens it.
    std::ofstream(f) << fill_invoice_document(std::string(builtin_invoice_template()), values, {}, warnings);
    raw_files.push_back(f.string());
  }

  // Starting values far above a real run, so the first round replaces both.
  double best_ours = 1e9, best_raw = 1e9;
  for (int round = 0; round < rounds; ++round) {
    {
      // A directory per round keeps a later round from reusing the profile an earlier one has
      // already set up.
      const fs::path profile = home.path() / "raw-profile" / std::to_string(round);
      const fs::path out = home.path() / "raw-out" / std::to_string(round);
      std::vector<std::string> argv{*soffice, "-env:UserInstallation=" + platform::file_uri(profile), "--headless",
                                    "--convert-to", "pdf"};
      argv.insert(argv.end(), raw_files.begin(), raw_files.end());
      argv.insert(argv.end(), {"--outdir", out.string()});
      // The filling was done earlier and is not in this time, whereas our side's clock also covers
      // the job folder, the filling and the placing.
      const auto start = Clock::now();
      auto r = platform::run_child_process(argv, std::chrono::minutes(30));
      const double t = seconds_since(start);
      if (!r || r->exit_code != 0) std::fprintf(stderr, "raw conversion failed\n");
      best_raw = std::min(best_raw, t);
      std::printf("raw soffice, %d files, one call: %.2f s\n", n, t);
    }
    {
      const auto start = Clock::now();
      auto job = InvoiceJobFolder::create();
      auto batch =
          render_invoice_batch(settings, std::nullopt, data, true, now, {*soffice, std::chrono::minutes(30)}, *job);
      int placed = 0;
      for (const auto& item : batch->invoices) {
        // An invoice with an error is never passed on for placing, and the count rises only when
        // placing succeeds.
        if (!item.error && place_staged_pdf(item.staged_pdf, item.folder, item.base_name, true, now)) ++placed;
      }
      const double t = seconds_since(start);
      best_ours = std::min(best_ours, t);
      std::printf("our batch, %d invoices (%d placed): %.2f s\n", n, placed, t);
    }
  }
  // Each minimum is taken on its own, so the two may come from different rounds: 3.9 s against 3.0
  // s prints 1.30.
  std::printf("ratio (best of %d): %.2f  (goal <= 1.3)\n", rounds, best_ours / best_raw);

  // For comparison: one process per invoice, for five invoices.
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    auto job = InvoiceJobFolder::create();
    (void)render_invoice_batch(settings, std::nullopt, {data[static_cast<std::size_t>(i)]}, false, now,
                               {*soffice, std::chrono::minutes(5)}, *job);
  }
  std::printf("one process per invoice: %.2f s per invoice\n", seconds_since(start) / 5);
  return 0;
}
