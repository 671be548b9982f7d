/*
 * Answers a page request from the embedded asset table. resolve looks the path up and hands out
 * the stored Brotli bytes when the browser takes them and the file is not HTML. Other answers go
 * through unpacked, which keeps each decompressed file in a map shared under a mutex.
 */
#include "bridge/embedded_pages.h"

#include "bridge/serve_bridge.h"

namespace tolvarin::shell {

bool is_hashed_asset(std::string_view path) {
  // "<name>-<8 characters of the hash>.<extension>", the hash drawn from
  // letters, digits, "_" and "-".
  constexpr std::size_t kHashLength = 8;
  if (!path.starts_with("/assets/")) return false;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::string_view stem = name.substr(0, name.find('.'));
  // The dash is looked for at a fixed place from the end, because the hash may itself hold one. In
  // "index-CF0tUG8u.js" the stem has 14 characters, so index 14 - 8 - 1 = 5 must be "-". The
  // shortest stem accepted has 10.
  if (stem.size() == name.size() || stem.size() < kHashLength + 2 || stem[stem.size() - kHashLength - 1] != '-') {
    return false;
  }
  for (char c : stem.substr(stem.size() - kHashLength)) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::shared_ptr<const std::string>, std::string> EmbeddedPages::unpacked(
    const app::EmbeddedAsset& asset) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = unpacked_.find(&asset); it != unpacked_.end()) return it->second;
  }
  // Decompression runs without the lock, so other files are not held up. Two threads may unpack
  // the same file at once; try_emplace then keeps the first result and both return it. A failure
  // is not remembered.
  auto body = app::decompress(asset);
  if (!body) return std::unexpected(body.error());
  auto shared = std::make_shared<const std::string>(std::move(*body));
  std::lock_guard lock(mutex_);
  return unpacked_.try_emplace(&asset, std::move(shared)).first->second;
}

std::expected<PageFile, std::string> EmbeddedPages::resolve(std::string_view path, bool brotli_accepted) const {
  auto found = table_.resolve(path);
  if (!found) return std::unexpected(found.error());
  const app::EmbeddedAsset& asset = **found;
  PageFile file{{}, {}, std::string(asset.mime_type), "", asset.is_html(), is_hashed_asset(asset.path)};
  if (brotli_accepted && !file.html) {
    file.brotli = asset.brotli;
    return file;
  }
  auto body = unpacked(asset);
  if (!body) return std::unexpected(body.error());
  file.body = **body;
  // The loopback server places no script of its own in the page: only the
  // document's own hashes are added.
  if (file.html) file.policy = app::policy_with_hashes(kServePolicy, {}, asset);
  return file;
}

std::shared_ptr<const PageSource> pages_from(std::span<const app::EmbeddedAsset> entries) {
  if (entries.empty()) return nullptr;
  return std::make_shared<const EmbeddedPages>(entries);
}

}  // namespace tolvarin::shell
