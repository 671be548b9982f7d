#include "bridge/embedded_pages.h"

#include "bridge/serve_bridge.h"

namespace tolvarin::shell {

std::expected<PageFile, std::string> EmbeddedPages::resolve(std::string_view path) const {
  auto asset = table_.resolve(path);
  if (!asset) return std::unexpected(asset.error());
  auto body = app::decompress(**asset);
  if (!body) return std::unexpected(body.error());
  PageFile file{std::move(*body), std::string((*asset)->mime_type), "", (*asset)->is_html()};
  // The loopback server places no script of its own in the page: only the
  // document's own hashes are added.
  if (file.html) file.policy = app::policy_with_hashes(kServePolicy, {}, **asset);
  return file;
}

std::shared_ptr<const PageSource> pages_from(std::span<const app::EmbeddedAsset> entries) {
  if (entries.empty()) return nullptr;
  return std::make_shared<const EmbeddedPages>(entries);
}

}  // namespace tolvarin::shell
