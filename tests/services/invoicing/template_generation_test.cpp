// The document template filled and converted by LibreOffice: the filling
// rules, a batch converted in one LibreOffice process and read back, and
// what a failing or hung conversion leaves behind (nothing).
#include "services/invoicing/template_generation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "services/invoicing/libreoffice.h"
#include "services/invoicing/resources.h"
#include "support/temp_dir.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::invoicing;
namespace fs = std::filesystem;

// A fixed clock makes the names predictable: this moment appears as 20260315_100000 when a taken
// file name gets its time suffix.
const util::SystemTime kTemplateNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 15) + std::chrono::hours(10);

// Collects what a shell command prints until its output ends. The exit status is ignored and a
// failed start gives an empty text, so callers must check the text itself. Paths need quoting by
// the caller.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) out.append(buffer.data(), n);
    ::pclose(p);
  }
  return out;
}

// Gives sorted relative paths, because directory order is not fixed and the tests compare whole
// lists. A missing root gives an empty list: the error code overloads report it without throwing,
// and the loop ends on the first error.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The fixed session date shows up in what the tests expect: folder 2026/03, file names ending in
// 20260301 and the printed "1 mars 2026".
InvoiceSessionData record(std::string number, std::string currency, double amount) {
  InvoiceSessionData d;
  d.date_start = "2026-03-01T14h30";
  d.motif = "Séance individuelle";
  d.patient_first_name = "Léa";
  d.patient_last_name = "Martin";
  d.patient_email = "lea@example.org";
  d.invoice_number = std::move(number);
  d.session_id = 1;
  d.amount = amount;
  d.currency = std::move(currency);
  return d;
}

// HOME and TMPDIR point into temporary folders, so invoices and job files stay out of the real
// home. The order of the members matters: the folders must exist before the variables are set from
// them, and they are destroyed only after the variables are restored.
struct TemplateGeneration : ::testing::Test {
  test::TempDir home;
  test::TempDir tmp;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  InvoiceSettings settings = default_invoice_settings();
  std::optional<PractitionerProfile> profile = [] {
    PractitionerProfile p;
    p.first_name = "Camille";
    p.last_name = "Durand";
    p.email = "camille@cabinet.fr";
    return p;
  }();

  // Writes a shell script that stands in for LibreOffice: it answers a version query with success
  // and runs the given body for any other call. Each call overwrites the same script, so only the
  // latest one can be used.
  fs::path fake_soffice(const std::string& body) {
    const fs::path p = home.path() / "fake-soffice";
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\ncase \"$1\" in --version) exit 0;; esac\n" << body << "\n";
    ::chmod(p.c_str(), 0700);
    return p;
  }
};

TEST_F(TemplateGeneration, FillingDropsABlankSecondAddressLineEscapesTextAndHandlesPictures) {
  // The second address line holds only spaces, which counts as empty: its placeholder must vanish
  // instead of leaving a blank line.
  InvoiceValues values{{"address_line2", "  "}, {"cabinet_name", "Dupont & Fils"}, {"num", "2026-0001"}};
  std::vector<std::string> warnings;
  const std::string doc = fill_invoice_document(std::string(builtin_invoice_template()), values, {}, warnings);
  EXPECT_EQ(doc.find("address_line2"), std::string::npos);
  EXPECT_NE(doc.find("Dupont &amp; Fils"), std::string::npos);
  EXPECT_NE(doc.find("{{city}}"), std::string::npos);  // not in the values: left as it is
  // No logo and no signature: both frames are gone, without warnings.
  EXPECT_EQ(doc.find("<draw:frame"), std::string::npos);
  EXPECT_TRUE(warnings.empty());

  // A signature path that cannot be read: a warning and no signature; the
  // logo's unreadable file leaves the template's sample picture.
  const InvoicePictures missing{home.path().string(), (home.path() / "gone.png").string()};
  // One path is a folder and the other a file that does not exist; both count as unreadable. The
  // warnings are added to the caller's list, which the first call left empty.
  const std::string kept = fill_invoice_document(std::string(builtin_invoice_template()), values, missing, warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{"signature_path_unavailable", "logo_path_unavailable"}));
  EXPECT_NE(kept.find("draw:name=\"logo\""), std::string::npos);
  EXPECT_EQ(kept.find("draw:name=\"signature\""), std::string::npos);
}

TEST_F(TemplateGeneration, PlacingNeverReplacesAnotherFileAndMakesTheFoldersOfASlash) {
  const fs::path folder = home.path() / "invoices/2026/03";
  fs::create_directories(folder);
  // Takes the name that the first placing below asks for, so that call has to choose another one.
  std::ofstream(folder / "fact_2026-0001_20260301.pdf") << "issued";
  const fs::path staged = tmp.path() / "staged.pdf";
  std::ofstream(staged) << "new";
  auto placed = place_staged_pdf(staged, folder, "fact_2026-0001_20260301", false, kTemplateNow);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->filename(), "fact_2026-0001_20260301_20260315_100000.pdf");
  std::ifstream issued(folder / "fact_2026-0001_20260301.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(issued), {}), "issued");

  // The staged file is written anew before each call, so each has a source whatever the previous
  // one did with it.
  std::ofstream(staged) << "new";
  // The slashes of the invoice number become folders below the month's folder: "fact_F", then
  // "2026", then the file "03-0007_20260301.pdf".
  placed = place_staged_pdf(staged, folder, "fact_F/2026/03-0007_20260301", false, kTemplateNow);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, folder / "fact_F/2026/03-0007_20260301.pdf");
  std::ofstream(staged) << "new";
  // Slashes are allowed but climbing is not: the ".." parts would lead out of the given folder, so
  // placing returns an error.
  EXPECT_FALSE(place_staged_pdf(staged, folder, "fact_/../../x_20260301", false, kTemplateNow));
  EXPECT_FALSE(fs::exists(home.path() / "invoices/x_20260301.pdf"));
}

TEST_F(TemplateGeneration, AHungConversionIsKilledAtItsLimitAndLeavesNoPdf) {
  // The stand-in writes the start of a PDF, then hangs like a stuck converter.
  // Its sleep carries this test program's process id, so that the check below
  // sees no sleeper of another run on the same machine.
  const std::string sleeper = "sleep 6" + std::to_string(::getpid());
  // The loop leaves the last argument in "out", which serves as the output folder. The sleep runs
  // in the background with the shell waiting for it, so it is a separate child process: killing
  // the shell alone would leave it running.
  const fs::path soffice = fake_soffice(
      "for a; do out=\"$a\"; done\nprintf '%%PDF-1.7 half' > \"$out/invoice-0.pdf\"\n" + sleeper + " & wait");
  auto job = InvoiceJobFolder::create();
  ASSERT_TRUE(job);
  const auto start = std::chrono::steady_clock::now();
  auto batch = render_invoice_batch(settings, profile, {record("2026-0001", "EUR", 60)}, true, kTemplateNow,
                                    {soffice.string(), std::chrono::milliseconds(800)}, *job);
  // Far above the limit of 800 ms, to allow for a slow machine, but far below the length of the
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The batch itself succeeds even though its conversion timed out; the failure is reported on
  // each invoice, so callers must check every item.
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->invoices.size(), 1u);
  ASSERT_TRUE(batch->invoices[0].error);
  EXPECT_EQ(batch->invoices[0].error->message(), "conversion PDF interrompue: délai dépassé");
  EXPECT_FALSE(fs::exists(batch->invoices[0].staged_pdf));
  EXPECT_EQ(files_below(home.path() / "invoices"), std::vector<std::string>{});
  // The killed group took its sleeping child with it.
  EXPECT_EQ(run_text("pgrep -fx 'slee[p] " + sleeper.substr(6) + "' | wc -l").substr(0, 1), "0");

  // A converter that fails: every invoice of the batch fails with it.
  const fs::path failing = fake_soffice("exit 1");
  // Uses the same job folder again after the killed run. The limit of 30 seconds is long enough
  // that the exit status, not the time, ends this conversion.
  batch = render_invoice_batch(settings, profile, {record("2026-0001", "EUR", 60), record("2026-0002", "EUR", 60)},
                               true, kTemplateNow, {failing.string(), std::chrono::seconds(30)}, *job);
  ASSERT_TRUE(batch);
  for (const auto& item : batch->invoices) {
    ASSERT_TRUE(item.error);
    EXPECT_EQ(item.error->message(), "conversion PDF échouée via LibreOffice");
  }
}

TEST_F(TemplateGeneration, LibreOfficeConvertsTheBatchInOneProcessInEachCurrency) {
  auto soffice = find_soffice();
  if (!soffice) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup --tests installs it)";
  auto job = InvoiceJobFolder::create();
  ASSERT_TRUE(job);
  // Copied now, because the job is moved away at the end and its path is still needed then.
  const fs::path job_path = job->path();
  auto batch = render_invoice_batch(settings, profile,
                                    {record("2026-0001", "CHF", 80.5), record("F/2026/03-0002", "MGA", 45000)}, true,
                                    kTemplateNow, {*soffice, {}}, *job);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->invoices.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& item : batch->invoices) {
    ASSERT_FALSE(item.error) << item.error->message();
    auto placed = place_staged_pdf(item.staged_pdf, item.folder, item.base_name, false, kTemplateNow);
    ASSERT_TRUE(placed) << placed.error().message();
    // The final dash makes pdftotext print to standard output, where run_text collects it.
    texts.push_back(run_text("pdftotext -layout '" + placed->string() + "' -"));
  }
  // Exactly these two files may exist, so no staged or partial file is left in the invoice folder.
  // The slashes of the second number made the folders fact_F/2026.
  EXPECT_EQ(
      files_below(home.path() / "invoices"),
      (std::vector<std::string>{"2026/03/fact_2026-0001_20260301.pdf", "2026/03/fact_F/2026/03-0002_20260301.pdf"}));
  for (const char* expected :
       {"2026-0001", "Léa Martin", "Camille Durand", "80.50 CHF", "1 mars 2026", "Séance individuelle"}) {
    EXPECT_NE(texts[0].find(expected), std::string::npos) << expected << "\n" << texts[0];
  }
  // The template must not bring a currency of its own: an invoice in CHF shows no euro sign.
  EXPECT_EQ(texts[0].find("€"), std::string::npos);
  EXPECT_NE(texts[1].find("F/2026/03-0002"), std::string::npos);
  // This amount is printed without decimals, unlike the 80.50 of the CHF invoice.
  EXPECT_NE(texts[1].find("45000 MGA"), std::string::npos) << texts[1];
  { const InvoiceJobFolder done = std::move(*job); }
  // The job folder lives as long as its owner. Moving the job into the inner scope ends that life
  // at once, so its removal can be checked before the test is over.
  EXPECT_FALSE(fs::exists(job_path));
}

}  // namespace
