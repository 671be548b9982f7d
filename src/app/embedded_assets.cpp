/*
 * Finds the embedded file that answers a request path, unpacks it, and builds the content-security
 * policy that goes with an HTML page. AssetTable sorts pointers to the caller's entries once;
 * resolve turns the path into a key through percent_decode and tries several candidates with find.
 * The entry found can then go to decompress for its bytes and to policy_with_hashes for its
 * policy. The latter splits the policy into Directive records, lets add_to_directive extend them
 * and joins them again in their old order.
 */
#include "app/embedded_assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace tolvarin::app {
namespace {

// The -1 for any other character lets percent_decode tell a real escape from a plain "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Folds ASCII letters only, so the result does not depend on the locale; texts of different length
// are never equal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct Directive {
  std::string name;
  std::string sources;  // as written, blanks between sources
};

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find_first_of(" \t\r\n\f"));
}

// Compares whole blank-separated sources, so a longer source that merely contains `wanted` does
// not count.
bool has_source(std::string_view sources, std::string_view wanted) {
  std::size_t pos = 0;
  while (pos < sources.size()) {
    auto start = sources.find_first_not_of(" \t\r\n\f", pos);
    if (start == std::string_view::npos) break;
    auto end = sources.find_first_of(" \t\r\n\f", start);
    if (end == std::string_view::npos) end = sources.size();
    if (iequals(sources.substr(start, end - start), wanted)) return true;
    pos = end;
  }
  return false;
}

void append_sources(std::string& sources, std::span<const std::string_view> extra) {
  for (auto source : extra) {
    if (!sources.empty()) sources.push_back(' ');
    sources += source;
  }
}

// With only "default-src 'self'" in the list, adding hash H to "style-src" leaves that entry alone
// and appends "style-src 'self' H". When a name occurs twice, the first entry is the one extended.
void add_to_directive(std::vector<Directive>& directives, std::string_view name,
                      std::span<const std::string_view> extra) {
  if (extra.empty()) return;
  auto named = [&directives](std::string_view wanted) {
    return std::ranges::find_if(directives, [wanted](const Directive& d) { return iequals(d.name, wanted); });
  };
  auto it = named(name);
  // An absent directive was governed by "default-src" until now. Without that
  // either, nothing restricted this kind: hash sources alone would now.
  auto governing = it != directives.end() ? it : named("default-src");
  if (governing == directives.end()) return;
  // A hash source in a list that holds 'unsafe-inline' switches that keyword
  // off, and every inline style attribute of the page would be refused. The
  // hash adds nothing such a list does not already allow, so it stays out.
  if (has_source(governing->sources, "'unsafe-inline'")) return;
  if (it == directives.end()) {
    // push_back may move the vector's storage, which invalidates `it` and `governing`. The sources
    // are therefore copied before the call, and `it` is taken afresh after it.
    directives.push_back({std::string(name), governing->sources});
    it = std::prev(directives.end());
  }
  append_sources(it->sources, extra);
}

}  // namespace

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {
  by_path_.reserve(entries.size());
  // These pointers lead into the caller's array, which must outlive the table and every result of
  // find and resolve.
  for (const auto& e : entries) by_path_.push_back(&e);
  // The binary search in find depends on this order, so the entries may come in any order.
  std::ranges::sort(by_path_, {}, &EmbeddedAsset::path);
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::ranges::lower_bound(by_path_, key, {}, &EmbeddedAsset::path);
  if (it == by_path_.end() || (*it)->path != key) return nullptr;
  return *it;
}

std::expected<const EmbeddedAsset*, std::string> AssetTable::resolve(std::string_view request_path) const {
  // Dropped before decoding, so a trailing "%2F" is not removed here. "/" becomes empty and ends
  // as "index.html"; "/sessions/42/" gives the key "/sessions/42".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const auto* asset = find(candidate)) return asset;
  }
  return std::unexpected("asset not found: " + key);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%2F" alone passes with 0 + 2 < 3, while a final "%2"
    // is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the "/". Output is not decoded again, so "%252F" yields
        // "%2F".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t decoded = out.size();
  // The buffer holds exactly `size` bytes: a stream that unpacks to more fails
  // in the decoder, one that unpacks to less is caught below.
  auto result = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()),
                                        &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("embedded asset " + std::string(asset.path) + " does not unpack");
  }
  if (decoded != asset.size) {
    return std::unexpected("embedded asset " + std::string(asset.path) + " unpacks to " + std::to_string(decoded) +
                           " bytes instead of " + std::to_string(asset.size));
  }
  return out;
}

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> shell_script_hashes,
                               const EmbeddedAsset& html) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto directive = trim(policy.substr(start, end - start));
    if (!directive.empty()) {
      auto name = directive_name(directive);
      directives.push_back({std::string(name), std::string(trim(directive.substr(name.size())))});
    }
    // Without a further ";" `end` is the policy's size, so this steps past it and ends the loop.
    start = end + 1;
  }

  std::vector<std::string_view> script_sources(shell_script_hashes.begin(), shell_script_hashes.end());
  script_sources.insert(script_sources.end(), html.script_hashes.begin(), html.script_hashes.end());
  add_to_directive(directives, "script-src", script_sources);
  add_to_directive(directives, "style-src", html.style_hashes);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    // A directive without sources is written as its bare name, with no trailing blank.
    if (!d.sources.empty()) {
      out.push_back(' ');
      out += d.sources;
    }
  }
  return out;
}

}  // namespace tolvarin::app
