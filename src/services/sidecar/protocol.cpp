/*
 * Translates between the sidecar's JSON lines and the request and response structs. On the way
 * out, encode_request_line() puts the payload through sorted_keys() and ends the line. On the way
 * in, split_output_lines() takes the finished lines off a caller's buffer and
 * parse_sidecar_response() reads one of them. Nothing is kept between calls: an unfinished line
 * stays in the caller's buffer.
 */
#include "services/sidecar/protocol.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "util/unicode_text.h"

namespace tolvarin::sidecar {
namespace {

constexpr std::array<std::string_view, 3> kRequestMembers{"id", "method", "payload"};
constexpr std::array<std::string_view, 3> kResponseMembers{"id", "ok", "payload"};

}  // namespace

json::Json sorted_keys(const json::Json& value) {
  if (value.is_object()) {
    // Names are distinct: each member is appended rather than looked up, so
    // that a long object costs no more than sorting its names.
    std::vector<std::pair<std::string_view, const json::Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    // string_view compares bytes as unsigned, so "Z" sorts before "a", and a name starting with a
    // non-ASCII UTF-8 character comes after both.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Json out = json::Json::object();
    auto& sorted = out.get_ref<json::Json::object_t&>();
    sorted.reserve(members.size());
    for (const auto& [name, member] : members) sorted.emplace_back(std::string(name), sorted_keys(*member));
    return out;
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    // Elements keep their order, since an array's order carries meaning; only objects nested
    // inside them are sorted.
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  return value;
}

std::expected<SidecarRequest, std::string> SidecarRequest::from_json(const json::Json& j) {
  if (!j.is_object()) return std::unexpected(json::invalid_type(j, "struct SidecarRequest"));
  json::RecordReader r(j, "SidecarRequest", kRequestMembers);
  SidecarRequest out;
  json::Json payload;
  r.required("id", out.id).required("method", out.method).required("payload", payload);
  auto done = r.finish(std::move(out));
  if (!done) return done;
  // The payload is read into a local value and attached only once finish() has accepted the
  // record.
  done->payload.value = std::move(payload);
  return done;
}

std::string SidecarError::display() const {
  switch (kind) {
    case Kind::NotRunning:
      return "sidecar not running";
    case Kind::AlreadyRunning:
      return "sidecar already running";
    case Kind::ResponseTimeout:
      return "sidecar response timeout";
    case Kind::NotAllowed:
      return "sidecar not allowed";
    case Kind::Protocol:
      break;
  }
  return "sidecar protocol error: " + text;
}

std::expected<std::string, std::string> encode_request_line(const SidecarRequest& request) {
  json::Json line = json::Json::object();
  line["id"] = request.id;
  line["method"] = request.method;
  line["payload"] = sorted_keys(request.payload.value);
  // JSON escapes line feeds inside strings, so the one added here is what ends the message for the
  // reader.
  return json::compact(line) + "\n";
}

std::vector<std::string> split_output_lines(std::string& buffer) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = buffer.find('\n', start);
    if (end == std::string::npos) break;
    const std::string_view line = util::trim_white_space(std::string_view(buffer).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  // Erased once, after the loop, because each line is a view into the buffer until it is copied.
  // With "a\n \nb" the loop returns "a", drops the blank line and stops at start = 4, leaving "b".
  buffer.erase(0, start);
  return lines;
}

std::expected<SidecarResponse, std::string> parse_sidecar_response(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::unexpected(std::move(value.error()));
  // Valid JSON that is not an object, such as a bare number, is refused before the record reader
  // sees it.
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct SidecarResponse"));
  json::RecordReader r(*value, "SidecarResponse", kResponseMembers);
  SidecarResponse out;
  r.required("id", out.id).required("ok", out.ok).required("payload", out.payload);
  return r.finish(std::move(out));
}

}  // namespace tolvarin::sidecar
