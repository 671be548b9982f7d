/*
 * Parses absolute addresses with libcurl's URL parser, compares their origins, and reads and
 * writes form-encoded name and value pairs. parse_absolute_url fills a Url whose scheme and host
 * are lower-cased, which the origin checks rely on because they compare text exactly. The query
 * helpers work on plain text instead; append_query uses the parser only to reject a bad address.
 */
#include "util/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>

namespace tolvarin::util {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed address; empty when the address has none.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  // libcurl allocates the string, so it is copied and then released with curl_free. Any error code
  // gives an empty string too, not only a missing part.
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// The bytes that form encoding leaves as they are. The ranges are spelled out so that the result
// does not depend on the locale.
bool kept_in_form(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A plus sign stands for a blank; a real plus arrives as %2B. "%2F" gives 2 * 16 + 15 = 47, a
    // slash. A percent sign without two hexadecimal digits after it is kept as text, so "100%"
    // stays "100%".
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> Url::effective_port() const {
  // An explicit port wins; otherwise the scheme's default applies, and other schemes have none.
  if (port) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool Url::has_network_origin() const { return (scheme == "http" || scheme == "https") && !host.empty(); }

std::expected<Url, std::string> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  // libcurl needs a null-terminated string, which a string_view does not promise.
  const std::string owned(text);
  // Any scheme (the program's own included), never a guessed one.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  Url out;
  out.scheme = part(u.get(), CURLUPART_SCHEME);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.host = part(u.get(), CURLUPART_HOST);
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Set only when the address names a port, so effective_port can tell an explicit one from a
  // default.
  const std::string port = part(u.get(), CURLUPART_PORT);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec == std::errc() && end == port.data() + port.size() && value <= 65535) {
      out.port = static_cast<std::uint16_t>(value);
    }
  }
  // A user name or a password alone is enough.
  out.has_credentials = !part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty();
  out.path = part(u.get(), CURLUPART_PATH);
  out.query = part(u.get(), CURLUPART_QUERY);
  out.text = part(u.get(), CURLUPART_URL);
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  if (!a.has_network_origin() || !b.has_network_origin()) return false;
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // The byte must be unsigned: a negative char would print as more than two digits. The buffer
  // holds the percent sign, two digits and the terminator, so byte 0xC3 becomes "%C3".
  for (unsigned char c : value) {
    if (kept_in_form(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair with an empty name and value writes "=", so an empty result really means the
    // first pair.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Splitting comes before decoding, so an encoded & or = stays part of its value. "a=1&&b&c=x=y"
// gives (a, 1), (b, empty) and (c, x=y): empty pieces are skipped and only the first = separates.
// Order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::expected<std::string, std::string> append_query(std::string_view url, std::string_view encoded_pairs) {
  if (auto parsed = parse_absolute_url(url); !parsed) return std::unexpected(std::move(parsed.error()));
  // Appended as text: the parser would rewrite the encoded pairs (lower-case
  // hexadecimal digits).
  const std::size_t hash = url.find('#');
  const std::string_view head = url.substr(0, hash);
  std::string out(head);
  if (!encoded_pairs.empty()) {
    if (head.find('?') == std::string_view::npos) {
      out += '?';
    } else if (!head.ends_with('?') && !head.ends_with('&')) {
      out += '&';
    }
    out += encoded_pairs;
  }
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

std::string without_query(std::string_view url) {
  // Whichever of the two comes first ends the kept part; with neither, the whole text is returned.
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace tolvarin::util
