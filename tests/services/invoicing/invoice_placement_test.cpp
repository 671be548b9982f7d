// An invoice's PDF on its way into place: what a placement that dies before
// the number's commit leaves, and what the unlock's sweep makes of it.
#include "services/invoicing/invoice_placement.h"

#include <date/date.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;

const auto kPlacementNow = date::sys_days(date::year(2026) / 3 / 15) + std::chrono::hours(10);

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

struct InvoicePlacement : ::testing::Test {
  InvoicePlacement() { GTEST_FLAG_SET(death_test_style, "fast"); }

  // A placement in a process that ends before the commit, as a kill would.
  void place_and_die(const fs::path& target) {
    EXPECT_EXIT(
        {
          auto pending = invoicing::PendingInvoiceFile::write(target, bytes("%PDF-unrecorded"));
          if (!pending || !pending->place(false, kPlacementNow)) std::_Exit(3);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  test::TempDir root;
  fs::path folder = root / "2026" / "03";
};

TEST_F(InvoicePlacement, APlacementCutShortLeavesTwoNamesOnOneWholeFile) {
  const fs::path target = folder / "fact_2026-0001_20260301.pdf";
  place_and_die(target);
  const auto names = names_in(folder);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains("fact_2026-0001_20260301.pdf"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(test::read_file(target), "%PDF-unrecorded");
}

TEST_F(InvoicePlacement, SettledKeepsOnlyTheNameAbandonedKeepsNothingAndATakenNameIsNeverReplaced) {
  const fs::path target = folder / "fact_2026-0001_20260301.pdf";
  auto first = invoicing::PendingInvoiceFile::write(target, bytes("%PDF-1"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->place(false, kPlacementNow).value(), target);
  first->settle();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"fact_2026-0001_20260301.pdf"});

  auto second = invoicing::PendingInvoiceFile::write(target, bytes("%PDF-2"));
  ASSERT_TRUE(second);
  const fs::path fallback = folder / "fact_2026-0001_20260301_20260315_100000.pdf";
  ASSERT_EQ(second->place(false, kPlacementNow).value(), fallback);
  second->abandon();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"fact_2026-0001_20260301.pdf"});
  EXPECT_EQ(test::read_file(target), "%PDF-1");

  // The session's own file made again replaces it, and stays when its
  // record then fails.
  auto own = invoicing::PendingInvoiceFile::write(target, bytes("%PDF-1b"));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->place(true, kPlacementNow).value(), target);
  own->abandon();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"fact_2026-0001_20260301.pdf"});
  EXPECT_EQ(test::read_file(target), "%PDF-1b");
}

TEST_F(InvoicePlacement, TheSweepRemovesWhatDeadPlacementsLeftAndNothingElse) {
  place_and_die(folder / "fact_2026-0001_20260301.pdf");  // never recorded
  place_and_die(folder / "fact_2026-0002_20260301.pdf");  // recorded just before the end
  const fs::path sub = folder / "fact_F" / "2026";
  place_and_die(sub / "03-0003_20260301.pdf");  // a number with "/"
  const std::pair<fs::path, bool> others[] = {
      {folder / "fact_2026-0004_20260301.pdf.0123456789abcdef.pdf.tmp", false},  // a write cut short
      {folder / "fact_2026-0005_20260301.pdf.tmp", false},                       // the plain temporary name
      {folder / "fact_2026-0006_20260301.pdf", true},  // issued once, its session's billing reset since
      {folder / "notes.txt", true},
      {folder / "fact_2026-0007_20260301.pdf.bak", true},
  };
  for (const auto& [p, kept] : others) test::write_file(p, "x");
  fs::create_directories(folder / "a-folder.pdf.tmp");
  // A temporary name beside a file that is not its twin: only the former goes.
  test::write_file(folder / "fact_2026-0008_20260301.pdf", "issued");
  test::write_file(folder / "fact_2026-0008_20260301.pdf.fedcba9876543210.pdf.tmp", "%PDF");

  const std::set<fs::path> held{folder / "fact_2026-0002_20260301.pdf"};
  // Without the sessions' answer, a twin is the only evidence: kept.
  EXPECT_EQ(invoicing::sweep_unsettled_invoice_files({root.path()}, [] { return std::nullopt; }), 3u);
  EXPECT_TRUE(fs::exists(folder / "fact_2026-0001_20260301.pdf"));
  EXPECT_EQ(invoicing::sweep_unsettled_invoice_files({root.path()}, [&] { return held; }), 5u);

  EXPECT_EQ(names_in(folder), (std::set<std::string>{"a-folder.pdf.tmp", "fact_2026-0002_20260301.pdf",
                                                     "fact_2026-0006_20260301.pdf", "fact_2026-0007_20260301.pdf.bak",
                                                     "fact_2026-0008_20260301.pdf", "fact_F", "notes.txt"}));
  EXPECT_EQ(names_in(sub), std::set<std::string>{});
  EXPECT_EQ(test::read_file(folder / "fact_2026-0002_20260301.pdf"), "%PDF-unrecorded");
  EXPECT_EQ(invoicing::sweep_unsettled_invoice_files({root.path()}, [&] { return held; }), 0u);
}

}  // namespace
