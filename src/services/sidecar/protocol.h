#pragma once
// The sidecar protocol: newline-delimited JSON on a child's standard streams.
// One request object per line to the child's input, one response object per
// line from its output.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/any_value.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::sidecar {

struct SidecarRequest {
  std::string id;
  std::string method;
  json::AnyValue payload;
  // All three members required; payload may be null; others ignored.
  static std::expected<SidecarRequest, std::string> from_json(const json::Json& j);
  static constexpr auto describe() {
    return json::record<SidecarRequest>("SidecarRequest", json::member("id", &SidecarRequest::id),
                                        json::member("method", &SidecarRequest::method),
                                        json::member("payload", &SidecarRequest::payload));
  }
};

struct SidecarResponse {
  std::string id;
  bool ok = false;
  json::Json payload;
};

// The error of the sidecar layer; its display text is what the sidecar
// commands answer with.
struct SidecarError {
  enum class Kind : std::uint8_t { NotRunning, AlreadyRunning, ResponseTimeout, Protocol, NotAllowed };
  Kind kind;
  std::string text;  // Protocol only
  static SidecarError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  std::string display() const;
};

// The same value with every object's members in ascending key order (byte
// order of the keys).
[[nodiscard]] json::Json sorted_keys(const json::Json& value);

// The request's line: compact JSON, members id, method, payload (objects in
// the payload with their keys in ascending order), then one line feed.
[[nodiscard]] std::expected<std::string, std::string> encode_request_line(const SidecarRequest& request);

// The complete lines now in `buffer`, each trimmed of white space, blank ones
// dropped; the unterminated rest stays in `buffer`.
[[nodiscard]] std::vector<std::string> split_output_lines(std::string& buffer);

// Exactly one response object on the line (white space may follow), or the
// reader's message.
[[nodiscard]] std::expected<SidecarResponse, std::string> parse_sidecar_response(std::string_view line);

}  // namespace tolvarin::sidecar
