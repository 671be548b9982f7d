#pragma once
// Web addresses: parsing an absolute address (libcurl's parser), reading and
// writing form-encoded query pairs, and comparing origins.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::util {

struct Url {
  std::string scheme;                 // lower case
  std::string host;                   // empty for addresses without a host
  std::optional<std::uint16_t> port;  // as written, none when not written
  std::string path;
  std::string query;  // without "?", still encoded; empty when none
  std::string text;   // the whole address, normalised by the parser
  // Whether a user name or password was written before the host.
  bool has_credentials = false;

  // The written port, else the scheme's usual one (http 80, https 443).
  [[nodiscard]] std::optional<std::uint16_t> effective_port() const;
  // Whether the scheme is one with a network origin (http, https).
  [[nodiscard]] bool has_network_origin() const;
};

// An absolute address of any scheme ("https://…", "tolvarin://auth/…"); the
// error is the parser's message.
[[nodiscard]] std::expected<Url, std::string> parse_absolute_url(std::string_view text);

// Same scheme, host and port (the scheme's default when none is written).
// Addresses of schemes without a network origin never match, not even each
// other.
[[nodiscard]] bool same_origin(const Url& a, const Url& b);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, the
// space as "+", every other byte as %XX (upper-case hex).
[[nodiscard]] std::string form_encode(std::string_view value);
// "a=1&b=x+y" from the pairs, each name and value form-encoded.
[[nodiscard]] std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);
// The decoded pairs of a query or form body, in order ("+" is a space,
// %XX a byte; a pair without "=" has an empty value; empty pieces skipped).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// `url` with `encoded_pairs` (already form-encoded "a=1&b=2") appended to
// its query, after whatever query it already has.
[[nodiscard]] std::expected<std::string, std::string> append_query(std::string_view url,
                                                                   std::string_view encoded_pairs);

// The address cut before its query and fragment, for log lines: the query of
// a sign-in address carries codes.
[[nodiscard]] std::string without_query(std::string_view url);

}  // namespace tolvarin::util
