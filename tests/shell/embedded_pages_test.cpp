// The loopback server's pages from an asset table like the built-in one.
#include "bridge/embedded_pages.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>

#include "asset_embedder.h"
#include "bridge/serve_bridge.h"
#include "commands/registry.h"

using namespace tolvarin;

namespace {

// The charset tag follows <head> directly, so the first test can pin the exact spot where the
// token goes in.
constexpr std::string_view kIndex =
    R"(<!doctype html><html lang="fr"><head><meta charset="UTF-8"></head><body><div id="root"></div></body></html>)";
constexpr std::string_view kScript = "export const x = 1;";
// The inner single quotes belong to the value: a Content-Security-Policy hash source needs them,
// and the entry is expected in script-src exactly as written here.
constexpr std::array<std::string_view, 1> kIndexScriptHashes{"'sha256-AAAA'"};

}  // namespace

TEST(EmbeddedPages, ServeTheTableWithTheTokenAndTheDocumentsHashes) {
  const std::string index_br = *embed::brotli_compress(kIndex);
  const std::string script_br = *embed::brotli_compress(kScript);
  // The size given is that of the unpacked text, not of the Brotli bytes beside it: for the
  // script, 19 characters.
  const std::array entries{
      app::EmbeddedAsset{"/assets/app.js", "text/javascript", script_br, kScript.size(), {}, {}},
      app::EmbeddedAsset{"/index.html", "text/html", index_br, kIndex.size(), kIndexScriptHashes, {}},
  };
  // Port 0 lets the system pick a free port, so the client has to ask the bridge for the real one.
  auto bound = shell::ServeBridge::bind({0, "tok", shell::pages_from(entries)}, nullptr);
  ASSERT_TRUE(bound.has_value());
  auto& bridge = *bound;
  auto state = std::make_shared<app::AppState>(app::AppStateInit{});
  // The dispatcher takes the bridge's events, so binding has to come before it is built, and
  // starting after.
  bridge->start(std::make_shared<app::Dispatcher>(state, bridge->events(),
                                                  std::make_shared<const app::CommandTable>(app::core_commands()),
                                                  std::make_shared<const app::CommandTable>(app::facility_commands())));
  httplib::Client client("127.0.0.1", bridge->port());

  // No entry has this path: an address inside the interface is answered with the index document.
  auto page = client.Get("/sessions/42?token=tok");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(page->body.find(R"(<head><meta name="tolvarin-token" content="tok"><meta charset="UTF-8">)"),
            std::string::npos);
  std::string policy = page->get_header_value("Content-Security-Policy");
  // The closing semicolon is part of the searched text, so the hash must be the last source of
  // script-src.
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' blob: 'sha256-AAAA';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self' data:;"), std::string::npos) << policy;

  auto script = client.Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, kScript);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
}

// Files leave as they are stored when the browser takes Brotli (no unpacking,
// no compressing again), unpacked once otherwise; the ones named after their
// content's hash may be kept by the browser for good.
TEST(EmbeddedPages, FilesGoOutAsStoredWithTheirCachingRules) {
  const std::string index_br = *embed::brotli_compress(kIndex);
  // One repeated letter packs very small, so the stored and the unpacked body cannot be mistaken
  // for each other.
  const std::string script(300'000, 'x');
  const std::string script_br = *embed::brotli_compress(script);
  const std::string icon = "<svg/>";
  const std::string icon_br = *embed::brotli_compress(icon);
  const std::array entries{
      app::EmbeddedAsset{"/assets/index-CF0tUG8u.js", "text/javascript", script_br, script.size(), {}, {}},
      app::EmbeddedAsset{"/favicon.svg", "image/svg+xml", icon_br, icon.size(), {}, {}},
      app::EmbeddedAsset{"/index.html", "text/html", index_br, kIndex.size(), {}, {}},
  };
  auto bound = shell::ServeBridge::bind({0, "tok", shell::pages_from(entries)}, nullptr);
  ASSERT_TRUE(bound.has_value());
  auto& bridge = *bound;
  auto state = std::make_shared<app::AppState>(app::AppStateInit{});
  bridge->start(std::make_shared<app::Dispatcher>(state, bridge->events(),
                                                  std::make_shared<const app::CommandTable>(app::core_commands()),
                                                  std::make_shared<const app::CommandTable>(app::facility_commands())));
  httplib::Client client("127.0.0.1", bridge->port());
  client.set_decompress(false);  // what was sent, as sent

  struct Case {
    const char* path;
    const char* accept;
    const std::string& body;
    // Empty means the header must be absent, since httplib returns an empty string for a missing
    // one.
    const char* encoding;
    const char* cache;
  };
  // "br;q=0" names Brotli only to refuse it, so finding "br" in the header is not enough. Taking
  // gzip alone yields the plain bytes, not a gzip body. 31536000 seconds is 365 days.
  const Case cases[] = {
      {"/assets/index-CF0tUG8u.js", "gzip, deflate, br", script_br, "br", "max-age=31536000, immutable"},
      {"/assets/index-CF0tUG8u.js", "gzip, deflate", script, "", "max-age=31536000, immutable"},
      {"/assets/index-CF0tUG8u.js", "br;q=0, gzip", script, "", "max-age=31536000, immutable"},
      {"/assets/index-CF0tUG8u.js", "gzip", script, "", "max-age=31536000, immutable"},  // from the unpacked copy
      {"/favicon.svg", "br", icon_br, "br", "no-cache"},
      {"/favicon.svg", "", icon, "", "no-cache"},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (*c.accept) headers.emplace("Accept-Encoding", c.accept);
    auto res = client.Get(c.path, headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch, up to
    // 300,000 characters each.
    EXPECT_TRUE(res->body == c.body) << c.path << " " << c.accept;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.path << " " << c.accept;
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache) << c.path;
    // Expected on unpacked answers too: a shared cache must not hand the Brotli copy to a client
    // that cannot read it.
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << c.path;
  }
  // The page document always goes out unpacked: it gets the token.
  auto page = client.Get("/?token=tok", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "");
  // The page carries the token, so no cache may keep it, unlike the icon, which may be stored but
  // must be revalidated.
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find(R"(content="tok")"), std::string::npos);
  // A call's answer is never compressed, whatever the caller takes.
  auto answer = client.Post("/ipc/get_ai_mode", {{"X-Tolvarin-Token", "tok"}, {"Accept-Encoding", "br, gzip"}}, "{}",
                            "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":true,"value":"local"})");
  EXPECT_EQ(answer->get_header_value("Content-Encoding"), "");
}

TEST(HashedAssets, AreTheBundlersContentNamedFiles) {
  // The part after the name is eight characters long and may itself hold a dash or an underscore:
  // in "vendor-react-B_x9-aZ1" it is "B_x9-aZ1", so cutting at the last dash would find only
  // "aZ1".
  for (const char* hashed :
       {"/assets/index-CF0tUG8u.js", "/assets/vendor-react-B_x9-aZ1.js", "/assets/carlito-AbCdEfGh.woff2"}) {
    EXPECT_TRUE(shell::is_hashed_asset(hashed)) << hashed;
  }
  // A dash alone does not make a hash ("a-b.js"), nor does a hashed name outside /assets/. A file
  // wrongly accepted here could stay stale in browsers for a year.
  for (const char* plain :
       {"/index.html", "/favicon.svg", "/assets/logo.svg", "/assets/a-b.js", "/other/index-CF0tUG8u.js"}) {
    EXPECT_FALSE(shell::is_hashed_asset(plain)) << plain;
  }
}

// The result is null rather than a source without pages, so a caller can test for it.
TEST(EmbeddedPages, AnEmptyTableMeansNoInterface) { EXPECT_EQ(shell::pages_from({}), nullptr); }
