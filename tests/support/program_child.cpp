/*
 * Starts a program with a chosen environment and its standard output on a pipe, then lets a test
 * read that output, send signals and collect the exit code. The constructor spawns; the readers
 * share the one pipe, so what one has taken the next no longer sees. Once wait() has reaped the
 * child, neither signal() nor the destructor touches its pid again.
 */
#include "support/program_child.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace tolvarin::test {

std::string program_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "shell" / "tolvarin").string();
}

ProgramChild::ProgramChild(std::vector<std::string> args, const std::map<std::string, std::string>& overrides,
                           const std::vector<std::string>& removed, const std::string& program, bool with_stderr,
                           int stderr_fd) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the overrides, so a name in both ends up set.
  for (const auto& name : removed) env.erase(name);
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  // These arrays point into `env_texts` and `args`, which must not grow or change from here until
  // the spawn.
  std::vector<char*> envp, argv;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), program);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  else if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // The child gives up the reading end, and the parent closes its writing end after the spawn;
  // otherwise the readers would never see the end of output.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  stdout_ = out[0];
}

ProgramChild::~ProgramChild() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stdout_);
}

// Reads byte by byte so that nothing behind the line break is taken from a later all_output(). The
// 30 seconds apply to each wait for data, not to the whole line.
std::string ProgramChild::first_line() {
  std::string line;
  char c;
  for (;;) {
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return "";
    if (::read(stdout_, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string ProgramChild::all_output() {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return text;
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void ProgramChild::signal(int sig) {
  if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

int ProgramChild::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  // A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tolvarin::test
