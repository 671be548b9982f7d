#include "asset_embedder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace tolvarin::embed {
namespace fs = std::filesystem;
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Case-insensitive search for an ASCII needle.
std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(haystack[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string sha256_source(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr);
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  int n = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(n)) + "'";
}

// Scans the attributes of a start tag from `pos` (just after its name) to its
// closing ">"; returns the position after it (npos when the tag never closes)
// and whether an attribute named `wanted` is present.
std::size_t scan_tag(std::string_view html, std::size_t pos, std::string_view wanted, bool& found) {
  found = false;
  while (pos < html.size()) {
    char c = html[pos];
    if (c == '>') return pos + 1;
    if (is_space(c) || c == '/') {
      ++pos;
      continue;
    }
    std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
    if (to_lower(html.substr(name_start, pos - name_start)) == wanted) found = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        auto close = html.find(html[pos], pos + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        pos = close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return std::string_view::npos;
}

struct Signature {
  std::string_view magic;
  std::size_t offset;
  std::string_view mime;
};

// Signatures first: an icon file may well hold PNG data.
constexpr std::string_view kPng{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kIco{"\x00\x00\x01\x00", 4};
constexpr std::string_view kTrueType{"\x00\x01\x00\x00\x00", 5};
constexpr std::string_view kWasm{"\x00" "asm", 4};
constexpr std::array kSignatures{
    Signature{kPng, 0, "image/png"},
    Signature{"\xFF\xD8\xFF", 0, "image/jpeg"},
    Signature{"GIF87a", 0, "image/gif"},
    Signature{"GIF89a", 0, "image/gif"},
    Signature{"WEBP", 8, "image/webp"},  // after "RIFF" and a length, checked below
    Signature{kIco, 0, "image/x-icon"},
    Signature{kTrueType, 0, "application/font-sfnt"},
    Signature{"OTTO", 0, "application/font-sfnt"},
    Signature{"wOFF", 0, "application/font-woff"},
    Signature{"wOF2", 0, "font/woff2"},
    Signature{kWasm, 0, "application/wasm"},
    Signature{"%PDF-", 0, "application/pdf"},
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kExtensions{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"ttf", "application/font-sfnt"},
    {"otf", "application/font-sfnt"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"pdf", "application/pdf"},
}};

void append_literal(std::string& out, std::string_view bytes) {
  // Printable ASCII as itself, everything else as a three-digit octal escape
  // (which, unlike a hex escape, never swallows the digit after it). "?" is
  // escaped too so that no "??" sequence can ever be read as a trigraph.
  constexpr std::size_t kLineWidth = 100;
  out += '"';
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= kLineWidth) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      line += 1;
    } else {
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
      line += 4;
    }
  }
  out += '"';
}

std::string literal(std::string_view bytes) {
  std::string out;
  append_literal(out, bytes);
  return out;
}

void append_hash_array(std::string& out, std::string_view name, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  out += "constexpr std::string_view " + std::string(name) + "[] = {";
  for (const auto& h : hashes) out += literal(h) + ", ";
  out += "};\n";
}

}  // namespace

std::string mime_type_for(std::string_view path, std::string_view content) {
  for (const auto& sig : kSignatures) {
    if (content.size() >= sig.offset + sig.magic.size() && content.substr(sig.offset, sig.magic.size()) == sig.magic) {
      if (sig.mime == "image/webp" && !content.starts_with("RIFF")) continue;
      return std::string(sig.mime);
    }
  }
  auto name = path.substr(path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    auto ext = to_lower(name.substr(dot + 1));
    for (const auto& [e, mime] : kExtensions) {
      if (e == ext) return std::string(mime);
    }
  }
  return "application/octet-stream";
}

InlineHashes inline_hashes(std::string_view html) {
  InlineHashes out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    auto lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      auto end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    std::string_view tag;
    for (std::string_view candidate : {"script", "style"}) {
      auto after = lt + 1 + candidate.size();
      if (ifind(html.substr(lt + 1, candidate.size()), candidate, 0) == 0 && after < html.size() &&
          (is_space(html[after]) || html[after] == '>' || html[after] == '/')) {
        tag = candidate;
      }
    }
    if (tag.empty()) {
      pos = lt + 1;
      continue;
    }
    bool has_src = false;
    auto body_start = scan_tag(html, lt + 1 + tag.size(), "src", has_src);
    if (body_start == std::string_view::npos) break;
    auto body_end = ifind(html, "</" + std::string(tag), body_start);
    if (body_end == std::string_view::npos) break;
    auto body = html.substr(body_start, body_end - body_start);
    if (tag == "style") {
      out.styles.push_back(sha256_source(body));
    } else if (!has_src) {
      out.scripts.push_back(sha256_source(body));
    }
    pos = body_end;
  }
  return out;
}

std::expected<std::string, std::string> brotli_compress(std::string_view bytes, int quality) {
  std::size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
  if (bound == 0 && !bytes.empty()) return std::unexpected(std::string("file too large to compress"));
  // An empty input still needs room for the one byte of an empty stream.
  std::string out(std::max<std::size_t>(bound, 16), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<PackedAsset>, std::string> pack_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("not a folder: " + root.string());

  std::vector<PackedAsset> assets;
  auto options = fs::directory_options::follow_directory_symlink;
  for (auto it = fs::recursive_directory_iterator(root, options, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !in.is_open()) return std::unexpected("cannot read " + it->path().string());

    PackedAsset asset;
    asset.path = "/";
    asset.path += it->path().lexically_relative(root).generic_string();
    asset.mime_type = mime_type_for(asset.path, content);
    asset.size = content.size();
    if (asset.mime_type == "text/html") {
      auto hashes = inline_hashes(content);
      asset.script_hashes = std::move(hashes.scripts);
      asset.style_hashes = std::move(hashes.styles);
    }
    auto packed = brotli_compress(content);
    if (!packed) return std::unexpected(packed.error() + " for " + asset.path);
    asset.brotli = std::move(*packed);
    assets.push_back(std::move(asset));
  }
  if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
  std::ranges::sort(assets, {}, &PackedAsset::path);
  return assets;
}

std::string render_table_source(std::span<const PackedAsset> assets) {
  std::string out;
  out += "// Generated by embed_assets from the built interface folder. Do not edit.\n";
  out += "#include \"app/embedded_assets.h\"\n\n";
  out += "namespace tolvarin::app {\n";
  out += "namespace {\n\n";
  out += "using namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    auto n = std::to_string(i);
    out += "// " + std::to_string(a.size) + " bytes, " + std::to_string(a.brotli.size()) + " stored\n";
    out += "constexpr std::string_view kData" + n + " = ";
    append_literal(out, a.brotli);
    out += "sv;\n";
    append_hash_array(out, "kScripts" + n, a.script_hashes);
    append_hash_array(out, "kStyles" + n, a.style_hashes);
    out += "\n";
  }
  if (assets.empty()) {
    out += "}  // namespace\n\n";
    out += "std::span<const EmbeddedAsset> embedded_assets() { return {}; }\n\n";
    out += "}  // namespace tolvarin::app\n";
    return out;
  }
  out += "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    auto n = std::to_string(i);
    out += "    {" + literal(a.path) + "sv, " + literal(a.mime_type) + "sv, kData" + n + ", " + std::to_string(a.size) +
           "u, " + (a.script_hashes.empty() ? std::string("{}") : "kScripts" + n) + ", " +
           (a.style_hashes.empty() ? std::string("{}") : "kStyles" + n) + "},\n";
  }
  out += "};\n\n";
  out += "}  // namespace\n\n";
  out += "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n";
  out += "}  // namespace tolvarin::app\n";
  return out;
}

std::expected<void, std::string> embed_folder(const fs::path& root, const fs::path& output) {
  auto assets = pack_folder(root);
  if (!assets) return std::unexpected(assets.error());
  auto source = render_table_source(*assets);

  std::error_code ec;
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
  // Written beside the target and renamed, so an interrupted build never
  // leaves a half-written source that a later build would compile.
  auto temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + temporary.string());
  }
  fs::rename(temporary, output, ec);
  if (ec) return std::unexpected("cannot write " + output.string() + ": " + ec.message());
  return {};
}

}  // namespace tolvarin::embed
