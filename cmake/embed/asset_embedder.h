#pragma once
// Build-time half of the embedded interface: reads the built interface folder
// and writes the C++ source of the asset table (see src/app/embedded_assets.h)
// that the `tolvarin_assets` library compiles. Shared by the `embed_assets`
// build tool and its tests.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::embed {

// Brotli quality of the table: nearly the size of the best quality at a
// fraction of its build time.
inline constexpr int kBrotliQuality = 9;

struct PackedAsset {
  std::string path;  // "/" + the path inside the folder, "/" separators
  std::string mime_type;
  std::string brotli;
  std::size_t size = 0;
  std::vector<std::string> script_hashes;  // HTML only
  std::vector<std::string> style_hashes;   // HTML only
};

// From the content's signature where it has one, else from the extension
// (case-insensitive), else "application/octet-stream".
std::string mime_type_for(std::string_view path, std::string_view content);

// Content-security hash sources ("'sha256-<base64>'") of the inline
// `<script>` elements (those without a "src" attribute) and of the `<style>`
// elements of an HTML document, in document order. Comments are skipped.
struct InlineHashes {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};
InlineHashes inline_hashes(std::string_view html);

// One Brotli stream of `bytes`.
[[nodiscard]] std::expected<std::string, std::string> brotli_compress(std::string_view bytes,
                                                                      int quality = kBrotliQuality);

// Every regular file below `root` (recursively, symbolic links followed),
// packed and sorted by path. Fails when `root` is not a folder or a file
// cannot be read.
[[nodiscard]] std::expected<std::vector<PackedAsset>, std::string> pack_folder(const std::filesystem::path& root);

// The generated C++ source defining `tolvarin::app::embedded_assets()`.
std::string render_table_source(std::span<const PackedAsset> assets);

// pack_folder + render_table_source, written to `output` (its folder is
// created when missing).
[[nodiscard]] std::expected<void, std::string> embed_folder(const std::filesystem::path& root,
                                                            const std::filesystem::path& output);

}  // namespace tolvarin::embed
