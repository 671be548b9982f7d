#pragma once
// One running copy per user, where the session bus cannot provide it: a Unix
// socket in the user's runtime folder. The first copy listens on it; a later
// start connects, hands over its arguments and ends. Both ends check that the
// other runs as the same user, since the arguments can carry a sign-in code.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace tolvarin::platform {

// What a later start hands to the running copy.
struct Handoff {
  std::vector<std::string> args;  // without the program's own name
  std::string cwd;

  bool operator==(const Handoff&) const = default;
};

// One line of JSON: {"args":[…],"cwd":"…"}.
std::string encode_handoff(const Handoff& handoff);
[[nodiscard]] std::expected<Handoff, std::string> decode_handoff(std::string_view text);

// "<app_id>.instance" in $XDG_RUNTIME_DIR when it is set, else
// "/tmp/<app_id>-<uid>/instance". The folder must belong to this user and be
// closed to everyone else (the one in /tmp is created so); otherwise another
// user could listen in our place, and the error says so.
[[nodiscard]] std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view app_id);

class InstanceSocket {
 public:
  struct HandedOver {};
  struct Unanswered {};
  using Claim = std::variant<std::unique_ptr<InstanceSocket>, HandedOver, Unanswered>;

  // Either this process becomes the running copy (the socket is bound and
  // listening, accept with serve()), or a running copy took `mine` and this
  // process should end, or a copy listens but did not take `mine` in time
  // (it runs, yet does not answer: starting a second copy beside it would be
  // wrong). A socket file that nobody listens on, left by a copy that ended
  // without removing it, is replaced. Concurrent claims are serialised by a
  // lock file beside the socket.
  [[nodiscard]] static std::expected<Claim, std::string> claim(
      const std::filesystem::path& path, const Handoff& mine,
      std::chrono::milliseconds answer_timeout = std::chrono::seconds(10));

  // Listens when no copy does (replacing a stale socket file); nullptr when
  // a copy already listens. Never hands anything over: for copies that can
  // take later starts but need not be the only one (the loopback server).
  [[nodiscard]] static std::expected<std::unique_ptr<InstanceSocket>, std::string> listen_if_free(
      const std::filesystem::path& path);

  // Hands `mine` to the copy listening on `path`: true once it took it,
  // false when nobody listens.
  [[nodiscard]] static std::expected<bool, std::string> hand_over(
      const std::filesystem::path& path, const Handoff& mine,
      std::chrono::milliseconds answer_timeout = std::chrono::seconds(10));

  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  // Accepts hand-offs on a thread of its own and calls `deliver` there for
  // each; the later start is answered once `deliver` returns. Connections
  // from other users and malformed messages are dropped unanswered.
  void serve(std::function<void(Handoff)> deliver);

  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceSocket(std::filesystem::path path, int listener);
  void accept_loop(const std::function<void(Handoff)>& deliver);

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  // The socket file this copy bound, removed at the end only if still there.
  unsigned long bound_device_ = 0;
  unsigned long bound_inode_ = 0;
};

}  // namespace tolvarin::platform
