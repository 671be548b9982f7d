// The renderer road's commands as the interface calls them: render data per
// session (labels, currencies, numbers), saving rendered PDFs without ever
// replacing another session's issued invoice, and the orphan clean-up.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/invoice_documents.h"
#include "support/invoice_practice.h"

namespace {

using namespace tolvarin;
using app::Json;
namespace fs = std::filesystem;

// The fixture brings the practice, its folders and the runner from InvoicePractice and adds two
// shorthands. `save` only builds the request and sends nothing, so a test can change one field of
// a valid request before handing it to the runner.
struct InvoiceDocumentCommands : test::InvoicePractice {
  Json save(std::int64_t id, const Json& item, const std::string& bytes) { return save_request(id, item, bytes); }
  // Opened in binary mode so that bytes compare exactly. A file that can't be opened reads as an
  // empty string, which then fails the comparison instead of throwing.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(InvoiceDocumentCommands, RenderDataPerSessionInItsCurrency) {
  const auto eur = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  // The tariff's `invoice_label` takes precedence over its `label` on the invoice, so this must be
  // set before the data is prepared.
  sql("UPDATE tariff SET invoice_label = 'Séance individuelle' WHERE label = 'Consultation'");
  const auto chf = session("2026-03-02T09h00", "Suivi", "CHF", 80.5);
  const auto mga = session("2026-03-03T09h00", "Suivi MGA", "MGA", 45000);
  // Preparing answers one item per id given, in order, and keeps repeats: four ids with `eur`
  // twice give four items, the last equal to the first. generate_invoices, by contrast, drops the
  // repeat.
  const Json items = runner.ok("prepare_invoice_data", {{"sessionIds", {eur, chf, mga, eur}}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["motif"], "Séance individuelle");
  // The currency decides the decimals: 60 EUR reads "60.00" and 80.5 CHF "80.50", but 45000 MGA
  // has none.
  EXPECT_EQ(items[0]["price_ht"], "60.00");
  EXPECT_EQ(items[0]["currency"], "EUR");
  EXPECT_EQ(items[0]["invoice_number"], "2026-0001");
  // The file name joins the number and the day of the session (1 March), not the invoicing day (15
  // March) that `invoiced_date` shows.
  EXPECT_EQ(items[0]["base_filename"], "fact_2026-0001_20260301");
  EXPECT_EQ(items[0]["session_date"], "1 mars 2026");
  EXPECT_EQ(items[0]["invoiced_date"], "15 mars 2026");
  EXPECT_EQ(items[0]["output_dir"], (home.path() / "invoices" / "2026" / "03").string());
  EXPECT_EQ(items[0]["logo_base64"], nullptr);
  EXPECT_EQ(items[1]["price_ht"], "80.50");
  EXPECT_EQ(items[1]["currency"], "CHF");
  EXPECT_EQ(items[2]["price_ht"], "45000");
  EXPECT_EQ(items[2]["currency"], "MGA");
  EXPECT_EQ(items[3], items[0]);

  // Preview mode changes the root from the practice's invoices to the temporary folder; the year
  // and month subfolders stay the same.
  const Json preview = runner.ok("prepare_invoice_data", {{"sessionIds", {chf}}, {"mode", "preview"}});
  EXPECT_EQ(preview[0]["output_dir"], (tmp.path() / "tolvarin" / "invoice-preview" / "2026" / "03").string());

  // A label of two spaces counts as no label, and with `invoice_label` NULL there is nothing else
  // to print. One such session refuses the whole request, although `eur` still has its label.
  sql("UPDATE tariff SET label = '  ', invoice_label = NULL WHERE label = 'Suivi'");
  EXPECT_EQ(runner.refusal("prepare_invoice_data", {{"sessionIds", {eur, chf}}}),
            Json({{"ValidationError", "session " + std::to_string(chf) + " has no applied tariff label"}}));
  (void)state->database.take();
  // The database was taken away just above, yet the answer is still a ValidationError: the empty
  // id list is checked before the database is asked for.
  EXPECT_EQ(runner.refusal("prepare_invoice_data", {{"sessionIds", Json::array()}}),
            Json({{"ValidationError", "[session_ids] at least one session id is required"}}));
}

TEST_F(InvoiceDocumentCommands, SavingRecordsTheNumberAndNeverReplacesAnotherSessionsInvoice) {
  // Two sessions of one day peek the same number: the first save issues it,
  // the second must neither replace that file nor keep a file of its own.
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  const auto b = session("2026-03-01T16h30", "Consultation", "EUR", 60);
  const Json items = runner.ok("prepare_invoice_data", {{"sessionIds", {a, b}}});
  // The rest of the test depends on this: if the two names differed, the second save would have no
  // file to clash with.
  ASSERT_EQ(items[0]["base_filename"], items[1]["base_filename"]);
  const Json path = runner.ok("save_invoice_pdf", save(a, items[0], "%PDF-a"));
  const fs::path file = path.get<std::string>();
  EXPECT_EQ(file, home.path() / "invoices/2026/03/fact_2026-0001_20260301.pdf");
  EXPECT_EQ(read(file), "%PDF-a");
  // `items[1]` was prepared before the first save, so it still carries the number that session `a`
  // now holds. Sending it unchanged brings on the refusal.
  const Json drift = runner.refusal("save_invoice_pdf", save(b, items[1], "%PDF-b"));
  EXPECT_TRUE(drift.contains("ValidationError")) << drift;
  EXPECT_EQ(read(file), "%PDF-a");
  // Listing the folder, rather than checking one name, also shows that no temporary or renamed
  // copy of the refused PDF remains.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"fact_2026-0001_20260301.pdf"});
  {
    // The block gives the connection back before the next command runs.
    auto conn = db.connection();
    // The row keeps the path relative to the practice's home folder, while the command answered
    // with the full path.
    EXPECT_EQ(conn->query_value<std::string>("SELECT invoice_file_path FROM session WHERE id = ?1", {a}).value(),
              "invoices/2026/03/fact_2026-0001_20260301.pdf");
    EXPECT_EQ(conn->query_value<std::string>("SELECT billing_status FROM session WHERE id = ?1", {a}).value(),
              "invoiced");
  }
  // Regenerate: the session's own file is replaced.
  const Json again = runner.ok("prepare_invoice_data", {{"sessionIds", {a}}});
  // Session `a` already has its number, so preparing it again gives the same one. The save
  // therefore answers the same path and only the bytes change.
  EXPECT_EQ(runner.ok("save_invoice_pdf", save(a, again[0], "%PDF-a2")), path);
  EXPECT_EQ(read(file), "%PDF-a2");
}

TEST_F(InvoiceDocumentCommands, AFilePlacedButNeverRecordedGoesAtTheUnlockAndReinvoicingTakesItsName) {
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  // Prepared before the leftovers exist and used unchanged after the sweep: the name it carries
  // must be free again by then.
  const Json item = runner.ok("prepare_invoice_data", {{"sessionIds", {a}}})[0];
  const fs::path target = fs::path(item["output_dir"].get<std::string>()) / "fact_2026-0001_20260301.pdf";
  // What a process that ended between placing the PDF and committing its
  // number leaves: the PDF and its private twin, two names on one file.
  fs::create_directories(target.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the hard link is made.
  std::ofstream(target) << "%PDF-unrecorded";
  fs::create_hard_link(target, target.string() + ".00112233445566ff.pdf.tmp");

  // Called directly, since this fixture never goes through an unlock. It has to run before the
  // save, which then finds the folder without the leftovers.
  commands::sweep_invoice_leftovers(*state);
  const Json path = runner.ok("save_invoice_pdf", save(a, item, "%PDF-a"));
  EXPECT_EQ(path.get<std::string>(), target.string());
  EXPECT_EQ(read(target), "%PDF-a");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
  // One name in the folder means that both the unrecorded PDF's twin and the save's own temporary
  // files are gone, and that the new PDF took no alternative name.
  EXPECT_EQ(names, std::vector<std::string>{"fact_2026-0001_20260301.pdf"});
}

TEST_F(InvoiceDocumentCommands, SavingRefusesNamesAndFoldersOutsideTheInvoiceRoots) {
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  Json item = runner.ok("prepare_invoice_data", {{"sessionIds", {a}}})[0];
  Json traversal = save(a, item, "x");
  // From invoices/2026/03 this climbs to invoices/fact_x, still below the invoice root; a name
  // with ".." is refused all the same.
  traversal["baseFilename"] = "../../fact_x";
  EXPECT_TRUE(runner.refusal("save_invoice_pdf", traversal).contains("ValidationError"));
  Json outside = save(a, item, "x");
  // The home folder is the parent of the invoice root, so being close to it is not enough.
  outside["outputDir"] = home.path().string();
  EXPECT_TRUE(runner.refusal("save_invoice_pdf", outside).contains("ValidationError"));
  Json bad = save(a, item, "x");
  // A line break inside the padding makes the base64 undecodable. That is answered as Internal,
  // unlike a bad name or folder, which is a ValidationError.
  bad["pdfBytes"] = "eA=\n=";
  EXPECT_TRUE(runner.refusal("save_invoice_pdf", bad).contains("Internal"));
  EXPECT_FALSE(fs::exists(home.path() / "fact_x.pdf"));
  // A number with "/" makes subfolders.
  Json slashed = save(a, item, "x");
  // The slashes of the number F/2026/03-0001 become folders below the output folder, and "fact_"
  // joins the first part: fact_F/2026/03-0001_20260301.pdf.
  slashed["baseFilename"] = "fact_F/2026/03-0001_20260301";
  slashed["mode"] = "preview";
  const fs::path written = runner.ok("save_invoice_pdf", slashed).get<std::string>();
  EXPECT_EQ(written, home.path() / "invoices/2026/03/fact_F/2026/03-0001_20260301.pdf");
  EXPECT_TRUE(fs::exists(written));
}

TEST_F(InvoiceDocumentCommands, CleanupDeletesOnlyStaleCopiesBesideReferencedFiles) {
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  const fs::path folder = home.path() / "invoices/2026/03";
  fs::create_directories(folder);
  // The first name is the one the session will refer to. The next two have the same stem without
  // the second date and time, so they are its stale copies; the other three each differ in a way
  // that must keep them.
  for (const char* name :
       {"fact_2026-0042_20260301_20260305_101112.pdf", "fact_2026-0042_20260301.pdf", "fact_2026-0042_20260301.fodt",
        "fact_2026-0042_20260301.PDF", "fact_2026-0043_20260301.pdf", "Relevé_honoraires_mars_été.pdf"}) {
    std::ofstream(folder / name) << "x";
  }
  auto conn = db.connection();
  // The path is written straight into the row because no invoice is saved here. Without this
  // reference no file in the folder would have a current version to be stale beside.
  ASSERT_TRUE(conn->execute("UPDATE session SET invoice_file_path = ?1 WHERE id = ?2",
                            {"invoices/2026/03/fact_2026-0042_20260301_20260305_101112.pdf", a})
                  .has_value());
  // Two files go: the .pdf and the .fodt with the bare stem.
  EXPECT_EQ(runner.ok("cleanup_orphan_invoices"), 2);
  EXPECT_TRUE(fs::exists(folder / "fact_2026-0042_20260301_20260305_101112.pdf"));
  EXPECT_FALSE(fs::exists(folder / "fact_2026-0042_20260301.pdf"));
  EXPECT_FALSE(fs::exists(folder / "fact_2026-0042_20260301.fodt"));
  // The extension is compared with its case, so .PDF does not match.
  EXPECT_TRUE(fs::exists(folder / "fact_2026-0042_20260301.PDF"));
  // No session refers to number 0043 at all. Being unreferenced is not enough for deletion: a
  // referenced file of the same invoice must stand beside it.
  EXPECT_TRUE(fs::exists(folder / "fact_2026-0043_20260301.pdf"));
  EXPECT_EQ(runner.ok("cleanup_orphan_invoices"), 0);
}

TEST_F(InvoiceDocumentCommands, OpeningFilesStaysInsideTheInvoiceRoots) {
  const auto a = session("2026-03-01T14h30", "Consultation", "EUR", 60);
  // The session exists but no PDF was ever saved for it, so it has no path to open.
  EXPECT_EQ(runner.refusal("open_invoice_file", {{"sessionId", a}}),
            Json({{"ValidationError", "[invoice_file_path] missing for this session"}}));
  const fs::path folder = home.path() / "invoices/2026/03";
  fs::create_directories(folder);
  // A relative path is resolved against the practice's home folder, and a folder can be opened as
  // well as a file.
  EXPECT_EQ(runner.ok("open_file_path", {{"filePath", "invoices/2026/03"}}), nullptr);
  EXPECT_EQ(handle->opened.opened().size(), 1u);
  EXPECT_TRUE(runner.refusal("open_file_path", {{"filePath", "/etc/passwd"}}).contains("ValidationError"));
  // The count is still one, so the refused path never reached the opener.
  EXPECT_EQ(handle->opened.opened().size(), 1u);
}

}  // namespace
