#pragma once
// Child processes spoken to over their standard streams: spawned with no
// arguments and the inherited environment, standard input, output and error
// piped. What the child writes arrives as events, in the order it happens,
// on a reader thread of the child's own; the termination comes last.
//
// The children die with this process: each is spawned from one long-lived
// thread and asks the kernel for SIGKILL when that thread's process ends, so
// a quit or a crash never leaves one behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarin::platform {

struct ChildStdout {
  std::string bytes;
};
struct ChildStderr {
  std::string bytes;
};
struct ChildTerminated {
  std::optional<int> code;
  std::optional<int> signal;
};
using ChildEvent = std::variant<ChildStdout, ChildStderr, ChildTerminated>;
// Called on the child's reader thread, one event at a time. Answering false
// kills the child (its termination still follows).
using ChildEvents = std::function<bool(ChildEvent)>;

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of `bytes` to the child's standard input; fails with a text
  // when the child no longer reads it (ended, input closed) or has not taken
  // it within `deadline`.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes,
                                                       std::chrono::steady_clock::time_point deadline);
  // Kills the child (SIGKILL), closes its input and waits for it to be
  // reaped. Killing a child that has already ended is no failure.
  [[nodiscard]] std::expected<void, std::string> kill();
  pid_t pid() const { return pid_; }

  struct Shared;  // what the child's reader thread shares with the handle

 private:
  friend std::expected<std::shared_ptr<Child>, std::string> spawn_child(const std::filesystem::path&, ChildEvents);
  Child() = default;
  pid_t pid_ = -1;
  std::mutex write_mutex_;
  int stdin_fd_ = -1;
  std::shared_ptr<Shared> shared_;
};

// Starts `program`; its events go to `events` until the termination.
[[nodiscard]] std::expected<std::shared_ptr<Child>, std::string> spawn_child(const std::filesystem::path& program,
                                                                             ChildEvents events);

}  // namespace tolvarin::platform
