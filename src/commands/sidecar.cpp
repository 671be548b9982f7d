/*
 * Passes the sidecar commands on to the manager in state.sidecars and turns its answers into what
 * a command may return. Errors become plain texts through display(); the answers to ping, request
 * and streaming request all go through payload_of, with their timeouts converted by wait_of.
 */
#include "commands/sidecar.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "runtime/app_state.h"
#include "services/sidecar/manager.h"

namespace tolvarin::commands {
namespace {

using sidecar::SidecarError;
using sidecar::SidecarRequest;
using sidecar::SidecarResponse;

// The error is a bare string, not a CommandError, so a refusal reaches the caller as plain text.
template <class T>
using Text = std::expected<T, std::string>;

// An error here means that the manager got no answer to pass on. An answer that reports its own
// failure is still a value, and the caller has to read the payload to learn of it.
Text<json::AnyValue> payload_of(std::expected<SidecarResponse, SidecarError>&& answer) {
  if (!answer) return std::unexpected(answer.error().display());
  // The sidecar's own success flag is its business: the payload goes back
  // whatever it says.
  return json::AnyValue{sidecar::sorted_keys(answer->payload)};
}

// The manager bounds the wait further; this only keeps the conversion exact.
std::chrono::milliseconds wait_of(std::uint64_t timeout_ms) {
  // A wait of 30000 passes unchanged, while 2^64-1 is cut to 2^63-1; cast directly it would turn
  // into -1, a negative wait.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kMax)));
}

}  // namespace

void register_sidecar_commands(app::CommandTable& table) {
  table.task("sidecar_start", {"name"}, [](app::CommandContext& c, std::string name) -> Text<void> {
    auto started = c.state.sidecars->start(name);
    if (!started) return std::unexpected(started.error().display());
    return {};
  });
  table.task("sidecar_stop", {"name"}, [](app::CommandContext& c, std::string name) -> Text<void> {
    auto stopped = c.state.sidecars->stop(name);
    if (!stopped) return std::unexpected(stopped.error().display());
    return {};
  });
  // Returned as it comes: status has no error to translate.
  table.task("sidecar_status", {"name"},
             [](app::CommandContext& c, std::string name) { return c.state.sidecars->status(name); });
  table.task("sidecar_ping", {"name", "timeoutMs"},
             [](app::CommandContext& c, std::string name, std::uint64_t timeout_ms) {
               // A ping is an ordinary request with an empty object as payload, so it takes the
               // same path and timeout as any other.
               const SidecarRequest ping{"ping", "ping", json::AnyValue{json::Json::object()}};
               return payload_of(c.state.sidecars->request(name, ping, wait_of(timeout_ms)));
             });
  table.task("sidecar_request", {"name", "request", "timeoutMs"},
             [](app::CommandContext& c, std::string name, SidecarRequest request, std::uint64_t timeout_ms) {
               return payload_of(c.state.sidecars->request(name, request, wait_of(timeout_ms)));
             });
  table.task("sidecar_request_streaming", {"name", "request", "timeoutMs"},
             [](app::CommandContext& c, std::string name, SidecarRequest request, std::uint64_t timeout_ms) {
               // Differs from sidecar_request only in the manager call; the command still answers
               // with one payload at the end.
               return payload_of(c.state.sidecars->request_streaming(name, request, wait_of(timeout_ms)));
             });
}

}  // namespace tolvarin::commands
