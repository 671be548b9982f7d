#pragma once
// The interface's files from the table built into the program.
#include <memory>
#include <span>

#include "app/embedded_assets.h"
#include "bridge/page_source.h"

namespace tolvarin::shell {

class EmbeddedPages final : public PageSource {
 public:
  explicit EmbeddedPages(std::span<const app::EmbeddedAsset> entries) : table_(entries) {}
  [[nodiscard]] std::expected<PageFile, std::string> resolve(std::string_view path) const override;

 private:
  app::AssetTable table_;
};

// The page source of a table, or nullptr when the table is empty (a program
// built without the interface).
std::shared_ptr<const PageSource> pages_from(std::span<const app::EmbeddedAsset> entries);

}  // namespace tolvarin::shell
