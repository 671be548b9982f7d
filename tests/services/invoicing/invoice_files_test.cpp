// Where invoice files go, the one safe-name rule and the no-overwrite move.
#include "services/invoicing/invoice_files.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;

// HOME and TMPDIR point at two temporary folders in each test, so final invoices and previews
// resolve below them and not in the user's own folders. The tests follow an invoice file from its
// dated folder and its checked name to the path that is stored, the move into place and the
// fallback name used beside an existing file.
struct InvoiceFiles : ::testing::Test {
  test::TempDir home;
  test::TempDir tmp;
  // Members are initialised in the order they are declared, so both folders must stand above the
  // two variables that take their paths.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
};

TEST_F(InvoiceFiles, FoldersFollowTheSessionDateBelowTheirRoot) {
  const auto now = date::sys_days(date::year(2026) / 5 / 2);
  // The session is in March and the current time in May: the folder follows the session, with the
  // month written in two digits.
  auto final_folder = invoicing::session_invoice_folder(true, now, "2026-03-01T14h30", std::nullopt);
  ASSERT_TRUE(final_folder);
  EXPECT_EQ(*final_folder, home.path() / "invoices" / "2026" / "03");
  EXPECT_TRUE(fs::is_directory(*final_folder));
  // A start that is not a date falls back to the current month, and a custom folder made of blanks
  // counts as none.
  auto blank = invoicing::session_invoice_folder(true, now, "demain", std::optional<std::string>("   "));
  EXPECT_EQ(blank.value(), home.path() / "invoices" / "2026" / "05");
  // The month is the written one; in UTC this start would fall in January 2027.
  auto preview = invoicing::session_invoice_folder(false, now, "2026-12-31T23:30:00-02:00", std::nullopt);
  EXPECT_EQ(preview.value(), tmp.path() / "tolvarin" / "invoice-preview" / "2026" / "12");
  const auto custom = (tmp.path() / "Factures").string();
  EXPECT_EQ(invoicing::invoice_output_folder(true, 2026, 3, custom).value(), fs::path(custom) / "2026" / "03");
}

TEST_F(InvoiceFiles, OneSafeNameRuleForBothRoads) {
  // A slash inside the name is accepted, since an invoice number such as F/2026/03-0007 contains
  // some. Parent steps, an absolute path, an empty name and a trailing slash are refused.
  const std::pair<std::string, bool> cases[] = {
      {"fact_2026-0042_20260301", true},
      {"fact_F/2026/03-0007_20260301", true},
      {"fact_../../etc_20260301", false},
      {"/etc/passwd", false},
      {"..", false},
      {"", false},
      {"fact_x/", false},
  };
  for (const auto& [base, ok] : cases) {
    EXPECT_EQ(invoicing::check_invoice_base_filename(base, "baseFilename").has_value(), ok) << base;
  }
  EXPECT_TRUE(invoicing::inside_invoice_roots(home.path() / "invoices" / "2026", std::nullopt));
  // As text this path begins with the invoice folder, so the parent step has to be resolved before
  // comparing. The home folder itself lies outside, while the preview root counts as inside.
  EXPECT_FALSE(invoicing::inside_invoice_roots(home.path() / "invoices" / ".." / "secret", std::nullopt));
  EXPECT_FALSE(invoicing::inside_invoice_roots(home.path(), std::nullopt));
  EXPECT_TRUE(invoicing::inside_invoice_roots(tmp.path() / "tolvarin" / "invoice-preview", std::nullopt));
}

TEST_F(InvoiceFiles, StoredPathsAreRelativeToHome) {
  const auto inside = (home.path() / "invoices" / "2026" / "03" / "fact_1_20260301.pdf").string();
  // The home part is removed for storing and put back when resolving; a path elsewhere stays
  // absolute both ways.
  EXPECT_EQ(invoicing::stored_invoice_path(inside), "invoices/2026/03/fact_1_20260301.pdf");
  EXPECT_EQ(invoicing::stored_invoice_path("/elsewhere/x.pdf"), "/elsewhere/x.pdf");
  EXPECT_EQ(invoicing::resolve_invoice_absolute_path("  invoices/2026/03/x.pdf ").value(),
            home.path() / "invoices/2026/03/x.pdf");
  EXPECT_EQ(invoicing::resolve_invoice_absolute_path("/elsewhere/x.pdf").value(), fs::path("/elsewhere/x.pdf"));
}

TEST_F(InvoiceFiles, MovingNeverReplacesUnlessAllowed) {
  const auto a = tmp.path() / "a.tmp";
  const auto target = tmp.path() / "fact.pdf";
  std::ofstream(a) << "new";
  std::ofstream(target) << "issued";
  // A target that exists is an ordinary answer of false, not an error, and the source stays in
  // place for the caller to use under another name.
  EXPECT_EQ(invoicing::move_into_place(a, target, false).value(), false);
  EXPECT_TRUE(fs::exists(a));
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "issued");
  EXPECT_EQ(invoicing::move_into_place(a, target, true).value(), true);
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(InvoiceFiles, FallbackSuffix) {
  // Only an ending of eight digits and six digits is removed, so the session's own stamp,
  // 20260301, stays.
  EXPECT_EQ(invoicing::strip_fallback_suffix("fact_2026-0042_20260301_20260305_101112"), "fact_2026-0042_20260301");
  EXPECT_EQ(invoicing::strip_fallback_suffix("fact_2026-0042_20260301"), "fact_2026-0042_20260301");
  // Removing the suffix here would leave an empty name, so the text is kept whole.
  EXPECT_EQ(invoicing::strip_fallback_suffix("_20260305_101112"), "_20260305_101112");
  EXPECT_EQ(invoicing::strip_fallback_suffix("Relevé_honoraires_mars_été"), "Relevé_honoraires_mars_été");
  const auto at = date::sys_days(date::year(2026) / 3 / 5) + std::chrono::seconds(10 * 3600 + 11 * 60 + 12);
  // The time is 10:11:12 on 5 March, appended as _20260305_101112, the same suffix that is
  // stripped above.
  EXPECT_EQ(invoicing::fallback_base_filename("fact_2026-0042_20260301", at),
            "fact_2026-0042_20260301_20260305_101112");
}

}  // namespace
