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

constexpr std::string_view kIndex = R"(<!doctype html><html lang="fr"><head><meta charset="UTF-8"></head><body><div id="root"></div></body></html>)";
constexpr std::string_view kScript = "export const x = 1;";
constexpr std::array<std::string_view, 1> kIndexScriptHashes{"'sha256-AAAA'"};

}  // namespace

TEST(EmbeddedPages, ServeTheTableWithTheTokenAndTheDocumentsHashes) {
  const std::string index_br = *embed::brotli_compress(kIndex);
  const std::string script_br = *embed::brotli_compress(kScript);
  const std::array entries{
      app::EmbeddedAsset{"/assets/app.js", "text/javascript", script_br, kScript.size(), {}, {}},
      app::EmbeddedAsset{"/index.html", "text/html", index_br, kIndex.size(), kIndexScriptHashes, {}},
  };
  auto bound = shell::ServeBridge::bind({0, "tok", shell::pages_from(entries)}, nullptr);
  ASSERT_TRUE(bound.has_value());
  auto& bridge = *bound;
  auto state = std::make_shared<app::AppState>(app::AppStateInit{});
  bridge->start(std::make_shared<app::Dispatcher>(state, bridge->events(),
                                                  std::make_shared<const app::CommandTable>(app::core_commands()),
                                                  std::make_shared<const app::CommandTable>(app::facility_commands())));
  httplib::Client client("127.0.0.1", bridge->port());

  auto page = client.Get("/sessions/42?token=tok");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(page->body.find(R"(<head><meta name="tolvarin-token" content="tok"><meta charset="UTF-8">)"),
            std::string::npos);
  std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' blob: 'sha256-AAAA';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;

  auto script = client.Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, kScript);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
}

TEST(EmbeddedPages, AnEmptyTableMeansNoInterface) { EXPECT_EQ(shell::pages_from({}), nullptr); }
