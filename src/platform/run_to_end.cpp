/*
 * Starts a program in its own process group, waits for it up to a time limit and reports how it
 * ended; also looks programs up on the search path. The child's group id equals its process id,
 * and that lets one signal reach the child and the helpers it started. The wait polls rather than
 * blocks so that the limit holds, and at the limit the group is killed and the child reaped before
 * the outcome is returned.
 */
#include "platform/run_to_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tolvarin::platform {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// Waits up to `limit` for the child to end; true when it did (status set).
bool wait_with_limit(pid_t pid, std::chrono::milliseconds limit, int& status) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto step = std::chrono::milliseconds(5);
  while (true) {
    // Asked before the deadline is checked, so a child that has already ended is noticed even with
    // a limit of zero.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // A pidfd becomes readable when the process ends, which cuts the wait short. The cap of one
    // second also keeps the count within an int: 2500 ms left means waits of about 1000, 1000 and
    // 500.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
    } else {
      // Kernels without pidfd: a short sleep that grows to a tenth of a second.
      std::this_thread::sleep_for(std::min(step, left));
      // The steps run 5, 10, 20, 40, 80, then 100 ms, each cut to the time left.
      step = std::min(step * 2, std::chrono::milliseconds(100));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child_process(const std::vector<std::string>& argv,
                                                           std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The spawn interface wants char* but does not write to the strings. The pointers refer into
  // `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The database, the loopback socket and every other descriptor stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Group 0 means a new group led by the child, which is what makes kill(-pid) below hit the
  // child's group and not ours.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself and need not set errno.
  if (started != 0) return std::unexpected(system_text(started));

  int status = 0;
  if (!wait_with_limit(pid, limit, status)) {
    ::kill(-pid, SIGKILL);
    // Reaps the killed child so that no zombie remains; a signal arriving meanwhile only restarts
    // the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ChildOutcome{true, -1};
  }
  // Helpers its leader left behind in the group (a forked server) go too.
  ::kill(-pid, SIGKILL);
  if (WIFEXITED(status)) return ChildOutcome{false, WEXITSTATUS(status)};
  return ChildOutcome{false, -1};
}

std::string find_on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // Without a further colon the length is npos, which takes the rest. "/usr/bin::/bin" yields
    // "/usr/bin", an empty entry that is skipped, and "/bin".
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace tolvarin::platform
