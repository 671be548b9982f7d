// generate_invoices through the document template and LibreOffice, as the
// interface calls it: numbers in the order given, a session given twice
// invoiced once, a custom number with "/" in its subfolder, and a failed
// conversion that numbers nothing and leaves no PDF; and the preview of the
// next invoice, which reserves nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "database/app_settings.h"
#include "services/invoicing/invoice_settings.h"
#include "services/invoicing/libreoffice.h"
#include "support/invoice_practice.h"
#include "util/base64.h"

namespace {

using namespace tolvarin;
using app::Json;
namespace fs = std::filesystem;

// Lists regular files only, relative to `root` and sorted, because directory iteration has no
// fixed order. Errors go to `ec` instead of throwing, so a missing root gives an empty list; an
// empty result says nothing about empty folders left behind.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs pdftotext with its output on the pipe. The path is put in single quotes and so must contain
// none. If the tool can't run, the text is empty: checks that a word is present then fail, but
// checks that one is absent would pass, so pair the latter with the former.
std::string pdf_text(const std::string& pdf) {
  std::string text;
  if (FILE* p = ::popen(("pdftotext -layout '" + pdf + "' -").c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) text.append(buffer.data(), n);
    ::pclose(p);
  }
  return text;
}

struct InvoiceGenerationCommands : test::InvoicePractice {
  // Writes the practitioner's details before each test; the name "Camille Durand" expected in the
  // PDFs comes from here.
  void SetUp() override {
    std::ofstream(account_dir.path() / "practitioner.json")
        << R"({"practitioner_id":"p1","first_name":"Camille","last_name":"Durand","email":"camille@cabinet.fr"})";
  }
  std::string column(const std::string& sql, std::int64_t id) {
    auto conn = db.connection();
    return conn->query_value<std::string>(sql, {id}).value_or("<none>");
  }
};

TEST_F(InvoiceGenerationCommands, InvoicesSessionsInOrderOnceEachIntoTheSubfoldersOfTheirNumbers) {
  // This test reads the text of a real PDF, so it is skipped where there is no converter. The
  // failure test below brings its own and always runs.
  if (!invoicing::find_soffice()) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup --tests installs it)";
  {
    auto conn = db.connection();
    ASSERT_TRUE(db::write_app_setting(*conn, "invoice_number_format", "CUSTOM").has_value());
    // With this template the first invoice of March 2026 is F/2026/03-0001: the sequence is padded
    // to four digits, and the slashes later become folders. It must be stored before the invoices
    // are generated.
    ASSERT_TRUE(db::write_app_setting(*conn, "invoice_number_template", "F/{year}/{month}-{seq}").has_value());
  }
  const auto eur = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  const auto chf = session("2026-03-02T09h00", "Suivi", "CHF", 80.5);
  const auto mga = session("2026-03-03T09h00", "Suivi MGA", "MGA", 45000);
  // `eur` comes back in third place. It keeps the number of its first place and uses up none, so
  // `mga` gets 0003 and not 0004.
  const Json result = runner.ok("generate_invoices", {{"sessionIds", {eur, chf, eur, mga}}});
  EXPECT_EQ(result["generated_count"], 3);
  EXPECT_EQ(result["invoice_numbers"], Json({"F/2026/03-0001", "F/2026/03-0002", "F/2026/03-0003"}));
  EXPECT_EQ(result["warnings"], Json::array());
  // The first 2026/03 is the output folder; what follows it is the file name, whose own slashes
  // make fact_F/2026.
  EXPECT_EQ(
      files_below(home.path() / "invoices"),
      (std::vector<std::string>{"2026/03/fact_F/2026/03-0001_20260301.pdf", "2026/03/fact_F/2026/03-0002_20260302.pdf",
                                "2026/03/fact_F/2026/03-0003_20260303.pdf"}));
  EXPECT_EQ(column("SELECT invoice_number FROM session WHERE id = ?1", chf), "F/2026/03-0002");
  EXPECT_EQ(column("SELECT invoice_file_path FROM session WHERE id = ?1", chf),
            "invoices/2026/03/fact_F/2026/03-0002_20260302.pdf");
  EXPECT_EQ(column("SELECT billing_status FROM session WHERE id = ?1", mga), "invoiced");

  // `output_files` follows the order of the numbers, so index 1 is the CHF session.
  const std::string text = pdf_text(result["output_files"][1].get<std::string>());
  for (const char* expected : {"F/2026/03-0002", "Léa Martin", "Camille Durand", "80.50 CHF", "2 mars 2026"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

TEST_F(InvoiceGenerationCommands, AFailedConversionNumbersNothingAndLeavesNoPdf) {
  // A fake converter goes into a folder of its own, which is later put first on PATH.
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  // The script answers --version with success, so it passes for a working converter. Otherwise its
  // loop leaves the last argument in `out`, and it writes a partial invoice-0.pdf there before
  // exiting with 1. The failure thus comes with a PDF already on disk, the harder case to clean
  // up.
  std::ofstream(bin / "soffice")
      << "#!/bin/sh\ncase \"$1\" in --version) exit 0;; esac\n"
         "for a; do out=\"$a\"; done\nprintf '%%PDF half' > \"$out/invoice-0.pdf\"\nexit 1\n";
  ::chmod((bin / "soffice").c_str(), 0700);
  // Put in front of the existing PATH, so this soffice is found before an installed one.
  test::ScopedEnv path{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))};
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  const auto b = session("2026-03-02T14h30", "Consultation", "EUR", 60);
  // The command itself succeeds: a failed conversion is reported as a warning, with a count of 0,
  // and the two sessions share one warning.
  const Json result = runner.ok("generate_invoices", {{"sessionIds", {a, b}}});
  EXPECT_EQ(result["generated_count"], 0);
  EXPECT_EQ(result["warnings"], Json({"invoice_render_failed"}));
  EXPECT_EQ(files_below(home.path() / "invoices"), std::vector<std::string>{});
  EXPECT_EQ(column("SELECT COALESCE(invoice_number, '') FROM session WHERE id = ?1", a), "");
  // The counter did not move: the next invoice still gets the first number.
  const Json item = runner.ok("prepare_invoice_data", {{"sessionIds", {a}}});
  EXPECT_EQ(item[0]["invoice_number"], "2026-0001");
  // The job folder went with the failure.
  EXPECT_EQ(files_below(tmp.path() / "tolvarin" / "invoice-jobs"), std::vector<std::string>{});
}

TEST_F(InvoiceGenerationCommands, ATraversalPrefixIsRefusedOnBothRoadsBeforeAnythingIsWritten) {
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  // Starts from a complete set of defaults and changes one field, because the update command
  // receives the whole settings object.
  Json settings = json::encode(invoicing::default_invoice_settings());
  settings["invoice_prefix"] = "/../../evil";
  // The settings command accepts this prefix; the refusals come only when a file name is built
  // from it.
  runner.ok("update_invoice_settings", {{"settings", settings}});
  const Json generated = runner.refusal("generate_invoices", {{"sessionIds", {a}}});
  EXPECT_TRUE(generated.contains("ValidationError")) << generated;
  // The interface's road: the render data names the file, saving refuses it.
  const Json item = runner.ok("prepare_invoice_data", {{"sessionIds", {a}}})[0];
  // The fields come unchanged from the prepared item, as the interface would send them. The bytes
  // are well-formed base64, so the ValidationError is about the name; undecodable bytes would give
  // Internal.
  const Json saved = runner.refusal("save_invoice_pdf", {{"sessionId", a},
                                                         {"pdfBytes", "JVBERg=="},
                                                         {"invoiceNumber", item["invoice_number"]},
                                                         {"outputDir", item["output_dir"]},
                                                         {"baseFilename", item["base_filename"]}});
  EXPECT_TRUE(saved.contains("ValidationError")) << saved;
  // The refusal comes before the number is recorded, so the session stays uninvoiced.
  EXPECT_EQ(column("SELECT COALESCE(invoice_number, '') FROM session WHERE id = ?1", a), "");
  EXPECT_FALSE(fs::exists(home.path() / "evil"));
}

TEST_F(InvoiceGenerationCommands, APreviewShowsTheNextNumberOpensItsPdfAndReservesNothing) {
  if (!invoicing::find_soffice()) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup --tests installs it)";
  Json settings = json::encode(invoicing::default_invoice_settings());
  settings["open_invoice_after_generate"] = false;  // the preview is opened all the same
  runner.ok("update_invoice_settings", {{"settings", settings}});
  const auto tariff = db.add_tariff("Séance");
  {
    auto conn = db.connection();
    // The sample is priced from the default tariff: 70 CHF, stored both as an amount and as 7000
    // minor units, shows as "70.00 CHF" in the PDF.
    ASSERT_TRUE(
        conn->execute(
                "UPDATE tariff SET is_default = 1, amount = 70, amount_minor = 7000, currency = 'CHF' WHERE id = ?1",
                {tariff})
            .has_value());
  }

  // No session id is passed: the preview makes up its own patient and session.
  const Json preview = runner.ok("preview_invoice", Json::object());
  EXPECT_EQ(preview["generated_count"], 1);
  EXPECT_EQ(preview["invoice_numbers"], Json({"2026-0001"}));
  const fs::path pdf = preview["output_files"][0].get<std::string>();
  // The date in the name is the same 15 March that the PDF prints, since the sample has no earlier
  // session to be dated by.
  EXPECT_EQ(pdf, tmp.path() / "tolvarin" / "invoice-preview" / "2026" / "03" / "fact_2026-0001_20260315.pdf");
  // The opener receives a file URI, not the plain path.
  EXPECT_EQ(handle->opened.opened(), std::vector<std::string>{platform::file_uri(pdf)});
  const std::string text = pdf_text(pdf.string());
  for (const char* expected : {"2026-0001", "Patient Fictif", "Camille Durand", "70.00 CHF", "15 mars 2026"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }

  // Nothing was issued: the invoice folder is empty and the next real
  // invoice still gets the number the preview showed.
  EXPECT_EQ(files_below(home.path() / "invoices"), std::vector<std::string>{});
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  // Shows that the preview only peeked at the counter: had it reserved 0001, this would be
  // 2026-0002.
  EXPECT_EQ(runner.ok("prepare_invoice_data", {{"sessionIds", {a}}})[0]["invoice_number"], "2026-0001");
}

TEST_F(InvoiceGenerationCommands, APreviewWithoutDefaultTariffCostsNothingAndNeedsAnUnlockedDatabase) {
  if (!invoicing::find_soffice()) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup --tests installs it)";
  (void)state->database.take();
  // With the handle taken out of the state the database counts as locked, and nothing is rendered
  // or opened.
  EXPECT_TRUE(runner.refusal("preview_invoice", Json::object()).contains("Unauthorized"));
  EXPECT_TRUE(handle->opened.opened().empty());
  // Puts the same handle back, since the rest of the test needs the database.
  state->database.store(db.handle());

  // A default tariff no longer in use does not price the sample.
  const auto retired = db.add_tariff("Ancienne séance", false);
  {
    auto conn = db.connection();
    ASSERT_TRUE(
        conn->execute("UPDATE tariff SET is_default = 1, amount = 70, amount_minor = 7000 WHERE id = ?1", {retired})
            .has_value());
  }
  const Json preview = runner.ok("preview_invoice", Json::object());
  const std::string text = pdf_text(preview["output_files"][0].get<std::string>());
  // "0.00" also occurs inside "70.00", so this line alone proves little about the price. It shows
  // that the text was extracted at all; the next line rules out the retired tariff.
  EXPECT_NE(text.find("0.00"), std::string::npos) << text;
  EXPECT_EQ(text.find("70.00"), std::string::npos) << text;
}

TEST_F(InvoiceGenerationCommands, FontsComeFromTheProgramAndWindowsNamesAreBare) {
  const Json regular = runner.ok("read_bundled_invoice_font", {{"bold", false}});
  auto bytes = util::base64_decode(regular.get<std::string>());
  // Stops the test here if decoding failed, because the next line dereferences the result.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 4), (std::vector<std::uint8_t>{0, 1, 0, 0}));
  // The flag must select a different font, not just be accepted.
  EXPECT_NE(runner.ok("read_bundled_invoice_font", {{"bold", true}}), regular);
  // An acceptable name without a font behind it answers an empty text, not an error.
  EXPECT_EQ(runner.ok("read_windows_font", {{"name", "calibri.ttf"}}), "");
  // Each name is refused for not being a bare file name: a parent folder with either slash,
  // nothing at all, the parent itself, or a drive prefix.
  for (const char* name : {"..\\calibri.ttf", "../x", "", "..", "C:x"}) {
    EXPECT_TRUE(runner.refusal("read_windows_font", {{"name", name}}).contains("Io")) << name;
  }
}

}  // namespace
