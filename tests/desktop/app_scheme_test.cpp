// The window's own scheme answers from the interface table: files with their
// types, the page document (also for client routes) with the security policy,
// 500 with the error's text when a file cannot be served.
#include "desktop/app_scheme.h"

#include <gtest/gtest.h>

#include <array>

#include "app/app_config.h"
#include "asset_embedder.h"

namespace desktop = tolvarin::desktop;
using tolvarin::app::AssetTable;
using tolvarin::app::EmbeddedAsset;

namespace {

// A small table packed the way the build packs the real one.
struct Table {
  // style_hashes holds a view into style_hash, so the string is set first and must not change
  // afterwards. A copied Table would still view the original's string.
  Table() {
    const std::string html = "<!doctype html><html><head><style>p{}</style></head><body></body></html>";
    const std::string js = "export const x = 1;\n";
    html_brotli = *tolvarin::embed::brotli_compress(html);
    js_brotli = *tolvarin::embed::brotli_compress(js);
    // at(0) finds the hash of the one inline style, p{}, and would throw if the page text above
    // lost its style element.
    style_hash = tolvarin::embed::inline_hashes(html).styles.at(0);
    style_hashes[0] = style_hash;
    // The order matters to a later test, which keeps just the first entry to get a table without
    // the page. The broken entry declares 10 bytes, the length of its own text, but that text is
    // not a brotli stream.
    entries = {
        EmbeddedAsset{"/assets/index-x.js", "text/javascript", js_brotli, js.size(), {}, {}},
        EmbeddedAsset{"/assets/broken.js", "text/javascript", "not brotli", 10, {}, {}},
        EmbeddedAsset{"/index.html", "text/html", html_brotli, html.size(), {}, style_hashes},
    };
  }
  std::string html_brotli, js_brotli, style_hash;
  std::array<std::string_view, 1> style_hashes;
  std::array<EmbeddedAsset, 3> entries;
};

// style-src stands last here, so a test can build the expected policy by adding a space and the
// hash at the end.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self'";

}  // namespace

TEST(AppScheme, OnlyTheOwnOriginIsAPageOfOurs) {
  // After the host may come nothing, a slash, a query or a fragment.
  for (const char* uri : {"app://localhost", "app://localhost/", "app://localhost/sessions/42", "app://localhost?x",
                          "app://localhost#y"}) {
    EXPECT_TRUE(desktop::is_app_page(uri)) << uri;
  }
  for (const char* uri : {"app://localhost.evil/", "app://other/", "https://localhost/", "about:blank", "",
                          "app://localhostx"}) {
    EXPECT_FALSE(desktop::is_app_page(uri)) << uri;
  }
}

TEST(AppScheme, ServesFilesAndThePageDocumentWithItsPolicy) {
  Table t;
  AssetTable table(t.entries);

  // The query and fragment take no part in the lookup: index-x.js?v=2#f must find the entry
  // /assets/index-x.js.
  auto script = desktop::answer_app_request(table, "app://localhost/assets/index-x.js?v=2#f", kPolicy);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(script.body, "export const x = 1;\n");
  EXPECT_EQ(script.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/javascript"}}))
      << "only HTML files carry the policy";

  const std::string expected_policy = "default-src 'self'; script-src 'self'; style-src 'self' " + t.style_hash;
  // The last two are not in the table and still get the page with status 200, one of them with an
  // escaped slash and a query.
  for (const char* uri : {"app://localhost/", "app://localhost", "app://localhost/index.html",
                          "app://localhost/sessions/42", "app://localhost/patients%2F7?tab=notes"}) {
    auto page = desktop::answer_app_request(table, uri, kPolicy);
    EXPECT_EQ(page.status, 200) << uri;
    EXPECT_EQ(page.content_type, "text/html") << uri;
    EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << uri;
    EXPECT_EQ(page.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "text/html"}, {"Content-Security-Policy", expected_policy}}))
        << uri << ": the document's inline style hash joins style-src";
    EXPECT_TRUE(page.error.empty());
  }
}

TEST(AppScheme, FailuresAre500WithTheirTextAndOtherHostsNotFound) {
  Table t;
  AssetTable table(t.entries);
  auto broken = desktop::answer_app_request(table, "app://localhost/assets/broken.js", kPolicy);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.content_type, "text/plain");
  EXPECT_EQ(broken.body, "embedded asset /assets/broken.js does not unpack");
  EXPECT_EQ(broken.error, broken.body) << "a failure is logged";

  // With the script alone in the table, a client route has no page to fall back on. The message
  // names the requested path, /sessions, and not /index.html.
  AssetTable without_page(std::span(t.entries).first(1));
  auto missing = desktop::answer_app_request(without_page, "app://localhost/sessions", kPolicy);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "asset not found: /sessions");

  // The path exists in the table, so the 404 comes from the host alone. Unlike the 500 answers, it
  // carries no error text.
  auto foreign = desktop::answer_app_request(table, "app://elsewhere/index.html", kPolicy);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_TRUE(foreign.error.empty());
}

// The policy is compared as one string, so the order of the directives and the spaces between them
// count as well.
TEST(AppScheme, TheDesktopPolicyHasItsEightDirectives) {
  EXPECT_EQ(tolvarin::app::desktop_content_security_policy(),
            "default-src 'self'; script-src 'self' blob: 'wasm-unsafe-eval'; worker-src blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; frame-src data:; "
            "connect-src 'self' data: https://analytics.tolvarin.app https://*.ingest.tolvarin.app "
            "https://downloads.tolvarin.app https://api.tolvarin.app");
}
