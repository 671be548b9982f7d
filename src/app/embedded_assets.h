#pragma once
// The interface's files, built into the program as one read-only table of
// Brotli streams. The window's own scheme and the loopback server answer every
// request of the page for a file of its own origin from this table; nothing is
// read from the disk, and each request unpacks only the one file it asks for.
//
// The table itself is generated at build time from the built interface folder
// and lives in the `tolvarin_assets` library, which defines
// `embedded_assets()`. Everything else here is part of the core, so code and
// tests that never touch the built-in table need not link that library.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::app {

struct EmbeddedAsset {
  // The file's path inside the built interface folder, beginning with "/"
  // ("/index.html", "/assets/index-CF0tUG8u.js").
  std::string_view path;
  // Decided at build time: from the content's signature where it has one,
  // else from the extension, else "application/octet-stream".
  std::string_view mime_type;
  // The whole file as one Brotli stream.
  std::string_view brotli;
  // Size of the unpacked file in bytes.
  std::size_t size = 0;
  // HTML files only: content-security hash sources ("'sha256-<base64>'") of
  // the document's inline scripts and inline styles, in document order.
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;

  bool is_html() const { return mime_type == "text/html"; }
};

// The built-in table, sorted by path. Empty when the program was built
// without the interface. Defined by the generated source of `tolvarin_assets`.
std::span<const EmbeddedAsset> embedded_assets();

// Lookups over a table (the built-in one, or a test's own).
class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries);

  // Every file, in the order given.
  std::span<const EmbeddedAsset> entries() const { return entries_; }

  // The file stored under exactly `key` ("/index.html"), or nullptr.
  const EmbeddedAsset* find(std::string_view key) const;

  // The file that answers a request of the page for `request_path` (the
  // URL's path, without query or fragment):
  //   1. one trailing "/" is dropped and percent escapes are decoded;
  //   2. an empty path becomes "index.html", any other loses its leading "/";
  //   3. the file "/<path>" is looked up;
  //   4. failing that "/<path>.html", "/<path>/index.html" and finally
  //      "/index.html", so that every route of the interface's own router
  //      (a reload on "/sessions/42") serves the page document.
  // The error (only possible when the table has no page document) is the text
  // the server answers with status 500 after logging it.
  [[nodiscard]] std::expected<const EmbeddedAsset*, std::string> resolve(std::string_view request_path) const;

 private:
  std::span<const EmbeddedAsset> entries_;
  std::vector<const EmbeddedAsset*> by_path_;
};

// Decodes "%HH" escapes (either case); a "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text);

// The unpacked file. Fails when the stream is damaged or does not unpack to
// exactly `asset.size` bytes.
[[nodiscard]] std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

// The content-security policy sent with an HTML file: `policy` (directives
// separated by ";") with `shell_script_hashes` (the hash sources of the scripts
// the shell places in every page) and then the file's own script hashes
// appended to "script-src", and the file's style hashes to "style-src".
// A directive that is absent starts from the sources of "default-src" (which
// governed it until then); without "default-src" either, nothing is added,
// since the policy did not restrict that kind at all. Nor is anything added to
// a directive that allows 'unsafe-inline': a hash there would switch that
// keyword off and refuse every inline style attribute. Directives are joined
// with "; ".
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> shell_script_hashes,
                               const EmbeddedAsset& html);

}  // namespace tolvarin::app
