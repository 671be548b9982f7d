#pragma once
// Helpers shared by the telemetry tests: a clean telemetry environment and a
// TCP port that accepts nothing.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolvarin::test {

// Unsets every variable telemetry reads; set() adds overrides. Restores
// everything, in reverse order, at the end of the scope.
class TelemetryEnvScope {
 public:
  TelemetryEnvScope() {
    for (const char* name : {"TOLVARIN_ENV", "MODE", "SENTRY_ENV", "SENTRY_DSN_DEV", "SENTRY_DSN_PROD",
                             "SENTRY_RELEASE", "SENTRY_TELEMETRY_ENABLED", "CI_COMMIT_SHA", "CI_COMMIT_TAG",
                             "SENTRY_DSN", "SENTRY_ENVIRONMENT", "TOLVARIN_APP_VERSION", "TOLVARIN_PKG_VERSION",
                             "TOLVARIN_ANALYTICS_ENABLED", "APP_LOCALE"}) {
      set(name, std::nullopt);
    }
  }
  ~TelemetryEnvScope() {
    while (!scopes_.empty()) scopes_.pop_back();
  }
  TelemetryEnvScope(const TelemetryEnvScope&) = delete;
  TelemetryEnvScope& operator=(const TelemetryEnvScope&) = delete;

  void set(const std::string& name, std::optional<std::string> value) {
    scopes_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

// A loopback port whose accept queue is full, so that a new connection
// attempt hangs until it times out. (The kernel completes handshakes for a
// listening socket up to its backlog; beyond that it ignores the SYNs.)
class StalledPort {
 public:
  StalledPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue until a connection no longer completes.
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      if (errno != EINPROGRESS) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        stalled_ = true;
        break;
      }
    }
  }
  ~StalledPort() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  StalledPort(const StalledPort&) = delete;
  StalledPort& operator=(const StalledPort&) = delete;

  bool stalled() const { return stalled_; }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool stalled_ = false;
  std::vector<int> fillers_;
};

// A loopback port nothing listens on.
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tolvarin::test
