/*
 * Checks how the program serves its compiled-in interface files: finding the entry for a request
 * path, unpacking its Brotli stream, and adding the page's hashes to the content policy. Lookup
 * decodes the request, tries it as a file and falls back to the page document, which lets the
 * interface handle its own routes. Most tests use small tables built here. The last one takes the
 * real table and compares it with the folder it was made from.
 */
#include "app/embedded_assets.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "asset_embedder.h"
#include "support/temp_dir.h"

using tolvarin::app::AssetTable;
using tolvarin::app::decompress;
using tolvarin::app::EmbeddedAsset;
using tolvarin::app::percent_decode;
using tolvarin::app::policy_with_hashes;

#ifndef TOLVARIN_UI_DIST_DIR
// Lets the tests compile when the build names no interface folder; the value is used only after
// the built-in table has proved non-empty.
#define TOLVARIN_UI_DIST_DIR ""
#endif

namespace {

using namespace std::string_view_literals;

// A table of empty files: the lookup rules look at paths only.
constexpr std::array kRoutes{
    EmbeddedAsset{"/index.html", "text/html", {}, 0, {}, {}},
    EmbeddedAsset{"/assets/index-CF0tUG8u.js", "text/javascript", {}, 0, {}, {}},
    EmbeddedAsset{"/docs.html", "text/html", {}, 0, {}, {}},
    EmbeddedAsset{"/guide/index.html", "text/html", {}, 0, {}, {}},
    EmbeddedAsset{"/fonts/a b+é.ttf", "application/font-sfnt", {}, 0, {}, {}},
};

TEST(AssetLookup, RequestPathsFindTheirFileOrThePageDocument) {
  // The table works on the entries of kRoutes themselves, as the address check at the end of this
  // test shows, so they must outlive it.
  AssetTable table(kRoutes);
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  // A path may lack its leading slash, carry a trailing one, or leave out ".html" or
  // "/index.html". Escapes are decoded with either hex case, while "+" stays a plus sign and does
  // not become a blank as in form data. "/assets/missing.js" shows that even a path that looks
  // like a file gets the page document.
  const std::vector<Case> cases{
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-CF0tUG8u.js", "/assets/index-CF0tUG8u.js"},
      {"/assets/index-CF0tUG8u.js/", "/assets/index-CF0tUG8u.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/fonts/a%20b+%C3%A9.ttf", "/fonts/a b+é.ttf"},
      {"/fonts/a%20b%2b%c3%a9.ttf", "/fonts/a b+é.ttf"},
      // The interface's own routes: no such file, the page document answers.
      {"/sessions", "/index.html"},
      {"/sessions/42", "/index.html"},
      {"/sessions/42/", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"//", "/index.html"},
  };
  for (const auto& c : cases) {
    auto got = table.resolve(c.request);
    ASSERT_TRUE(got) << c.request << ": " << got.error();
    EXPECT_EQ((*got)->path, c.served) << "request " << c.request;
  }
  EXPECT_EQ(table.find("/docs"), nullptr) << "find is exact";
  // Compares addresses: find returns a pointer to the entry in the table, not a copy.
  EXPECT_EQ(table.find("/docs.html"), &kRoutes[2]);
}

TEST(AssetLookup, WithoutAPageDocumentAMissingFileIsAnError) {
  // Leaves out the first entry, "/index.html", and with it the fallback for unknown paths.
  AssetTable table{std::span(kRoutes).subspan(1)};
  auto got = table.resolve("/sessions%2F42");
  ASSERT_FALSE(got);
  // The message names the decoded path, so "%2F" appears as a slash.
  EXPECT_EQ(got.error(), "asset not found: /sessions/42");
  EXPECT_FALSE(AssetTable({}).resolve("/"));
  // The other rules do not need the page document: "/docs" still finds "/docs.html".
  EXPECT_TRUE(table.resolve("/docs"));
}

TEST(AssetLookup, PercentDecodingLeavesBrokenEscapesAlone) {
  EXPECT_EQ(percent_decode("%41%62%2f"), "Ab/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%4g"), "%zz%4g");
  // The first "%" is followed by "%4", which is not a pair of hex digits, so it stays as it is and
  // reading resumes one character later; "%41" then becomes "A".
  EXPECT_EQ(percent_decode("%%41"), "%A");
  // A decoded zero byte is kept, hence the explicit length 2 in the expected string.
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
}

TEST(AssetUnpacking, DamagedOrMisSizedStreamsAreErrors) {
  const std::string text = "export const answer = 42;\n";
  auto packed = tolvarin::embed::brotli_compress(text);
  ASSERT_TRUE(packed);

  // The entry refers to the bytes in packed, which therefore has to stay alive and unchanged for
  // the rest of the test.
  EmbeddedAsset good{"/a.js", "text/javascript", *packed, text.size(), {}, {}};
  auto unpacked = decompress(good);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(*unpacked, text);

  auto too_long = good;
  // The stream is intact and only the recorded size is off, by one byte in each direction: the
  // text has 26 bytes, so 25 and 27 are tried. Unpacking must produce exactly the recorded number
  // of bytes.
  too_long.size = text.size() - 1;
  auto too_short = good;
  too_short.size = text.size() + 1;
  auto truncated = good;
  // Half a stream ends before the decoder is finished, which must count as an error and not as a
  // short result.
  truncated.brotli = std::string_view(*packed).substr(0, packed->size() / 2);
  auto garbage = good;
  garbage.brotli = "this is not brotli at all";
  for (const auto& bad : {too_long, too_short, truncated, garbage}) {
    auto r = decompress(bad);
    ASSERT_FALSE(r) << "size " << bad.size << ", stream " << bad.brotli.size();
    // Only the path is looked for, so the wording of the individual errors is free to differ.
    EXPECT_NE(r.error().find("/a.js"), std::string::npos) << r.error();
  }
}

TEST(AssetPolicy, PageHashesGoToScriptAndStyleSources) {
  // These hashes are passed in apart from the page and are expected among the script sources only;
  // the page's own scripts follow after them.
  constexpr std::array shell{"'sha256-AAA='"sv, "'sha256-BBB='"sv};
  constexpr std::array own_scripts{"'sha256-CCC='"sv};
  constexpr std::array own_styles{"'sha256-DDD='"sv};
  const EmbeddedAsset plain{"/index.html", "text/html", {}, 0, {}, {}};
  const EmbeddedAsset inline_code{"/inline.html", "text/html", {}, 0, own_scripts, own_styles};

  struct Case {
    std::string_view policy;
    const EmbeddedAsset* page;
    std::span<const std::string_view> shell;
    std::string_view expected;
  };
  // The second case shows the order: AAA and BBB from the shell, then CCC from the page, while DDD
  // goes to the styles. In the fourth, " ;" without a following blank comes out as "; " and the
  // new script-src is added at the end. With no hashes to add, as in the last case, the policy
  // stays as it was and no directive is created.
  const std::vector<Case> cases{
      {"default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'", &plain,
       shell, "default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; "
              "style-src 'self' 'unsafe-inline'"},
      {"default-src 'self'; script-src 'self'; style-src 'self'", &inline_code, shell,
       "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='; "
       "style-src 'self' 'sha256-DDD='"},
      // 'unsafe-inline' would be switched off by a hash: the styles keep it.
      {"default-src 'self'; style-src 'self' 'unsafe-inline'", &inline_code, {},
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-CCC='"},
      // An absent directive starts from default-src; without that, none is made.
      {"default-src 'self' ;img-src data:", &plain, shell,
       "default-src 'self'; img-src data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"img-src data:", &inline_code, shell, "img-src data:"},
      {"default-src 'self'; script-src 'self'", &plain, {}, "default-src 'self'; script-src 'self'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_with_hashes(c.policy, c.shell, *c.page), c.expected) << c.policy;
  }
}

// The table compiled into the program against the folder it was made from:
// this runs the whole road (packing, the generated source, the compiler).
TEST(BuiltinAssets, MatchTheBuiltInterfaceFolderByteForByte) {
  auto entries = tolvarin::app::embedded_assets();
  // An empty table is a valid build, so the test is skipped instead of failing.
  if (entries.empty()) GTEST_SKIP() << "built without the interface";
  const std::filesystem::path dist = TOLVARIN_UI_DIST_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dist)) << dist;

  std::map<std::string, std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) {
      // Builds keys in the table's form, a leading slash and forward slashes on every platform;
      // otherwise no lookup below would match.
      std::string key = "/";
      key += e.path().lexically_relative(dist).generic_string();
      on_disk[key] = tolvarin::test::read_file(e.path());
    }
  }
  // Equal counts together with a hit for each entry show that no file on disk was left out,
  // provided no path occurs twice in the table.
  ASSERT_EQ(entries.size(), on_disk.size());
  for (const auto& asset : entries) {
    SCOPED_TRACE(std::string(asset.path));
    auto it = on_disk.find(std::string(asset.path));
    ASSERT_NE(it, on_disk.end());
    auto unpacked = decompress(asset);
    ASSERT_TRUE(unpacked) << unpacked.error();
    // A plain truth check keeps a mismatch from printing two whole files, which may be large or
    // binary.
    EXPECT_TRUE(*unpacked == it->second) << "content differs";
    // The type is worked out again from the file on disk, so a table made from older content or by
    // other rules would be noticed.
    EXPECT_EQ(asset.mime_type, tolvarin::embed::mime_type_for(asset.path, it->second));
  }

  AssetTable table(entries);
  // One of the interface's own routes, tried against the real table: it must lead to the page
  // document there too.
  auto page = table.resolve("/sessions/42");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)->path, "/index.html");
  EXPECT_TRUE((*page)->is_html());
  EXPECT_TRUE((*page)->script_hashes.empty()) << "the page document has no inline script";
  auto document = decompress(**page);
  ASSERT_TRUE(document);
  // Looks for the element with the id "root" to confirm that the unpacked document is the
  // interface's page.
  EXPECT_NE(document->find("<div id=\"root\"></div>"), std::string::npos);
  auto icon = table.resolve("/favicon.ico");
  ASSERT_TRUE(icon);
  // The icon is a PNG despite its .ico name, and the type found from its signature has to survive
  // into the compiled table.
  EXPECT_EQ((*icon)->mime_type, "image/png");
}

}  // namespace
