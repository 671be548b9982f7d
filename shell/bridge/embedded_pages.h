#pragma once
// The interface's files from the table built into the program.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "app/embedded_assets.h"
#include "bridge/page_source.h"

namespace tolvarin::shell {

class EmbeddedPages final : public PageSource {
 public:
  explicit EmbeddedPages(std::span<const app::EmbeddedAsset> entries) : table_(entries) {}
  [[nodiscard]] std::expected<PageFile, std::string> resolve(std::string_view path,
                                                             bool brotli_accepted) const override;

 private:
  // Each file is unpacked once, on its first request by a browser that does
  // not take Brotli (and the page document, which is completed per request).
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, std::string> unpacked(
      const app::EmbeddedAsset& asset) const;

  app::AssetTable table_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<const app::EmbeddedAsset*, std::shared_ptr<const std::string>> unpacked_;
};

// Whether a file of the built interface is named after a hash of its content
// ("/assets/index-CF0tUG8u.js"): the bundler gives every such file a new
// name when its content changes.
bool is_hashed_asset(std::string_view path);

// The page source of a table, or nullptr when the table is empty (a program
// built without the interface).
std::shared_ptr<const PageSource> pages_from(std::span<const app::EmbeddedAsset> entries);

}  // namespace tolvarin::shell
