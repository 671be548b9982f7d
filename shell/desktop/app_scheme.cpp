#include "desktop/app_scheme.h"

#include <span>

namespace tolvarin::desktop {
namespace {

// The shell places no script of its own in the page (the page finds the
// native channel itself), so no hash of one is added to the policy.
constexpr std::span<const std::string_view> kShellScriptHashes{};

SchemeAnswer plain(int status, std::string text) {
  SchemeAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  a.headers.emplace_back("Content-Type", a.content_type);
  a.error = text;
  a.body = std::move(text);
  return a;
}

}  // namespace

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  if (uri.size() == kAppOrigin.size()) return true;
  const char next = uri[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

SchemeAnswer answer_app_request(const app::AssetTable& table, std::string_view uri, std::string_view policy) {
  if (!is_app_page(uri)) {
    SchemeAnswer a = plain(404, "not found");
    a.error.clear();
    return a;
  }
  std::string_view path = uri.substr(kAppOrigin.size());
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);

  auto asset = table.resolve(path);
  if (!asset) return plain(500, asset.error());
  auto body = app::decompress(**asset);
  if (!body) return plain(500, body.error());

  SchemeAnswer a;
  a.content_type = std::string((*asset)->mime_type);
  a.headers.emplace_back("Content-Type", a.content_type);
  a.body = std::move(*body);
  if ((*asset)->is_html()) {
    a.headers.emplace_back("Content-Security-Policy", app::policy_with_hashes(policy, kShellScriptHashes, **asset));
  }
  return a;
}

}  // namespace tolvarin::desktop
