#pragma once
// The built `tolvarin` program as a child process of a test.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tolvarin::test {

// The program beside the test program's folder: <build>/tests/tests_x ->
// <build>/shell/tolvarin.
std::string program_path();

class ProgramChild {
 public:
  // The environment is the test's with `overrides` set and `removed`
  // unset. `with_stderr`: the standard error stream is read with the output;
  // otherwise `stderr_fd`, when given, receives it.
  ProgramChild(std::vector<std::string> args, const std::map<std::string, std::string>& overrides,
               const std::vector<std::string>& removed = {}, const std::string& program = program_path(),
               bool with_stderr = false, int stderr_fd = -1);
  ~ProgramChild();
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;

  // The first line on stdout (without its line break), or "" at the end of
  // output or after the safety timeout.
  std::string first_line();
  // Everything written until the program ends (or the safety timeout).
  std::string all_output();

  bool started() const { return pid_ > 0; }
  // Never with a pid of 0 or -1: that would signal every process we own.
  void signal(int sig);
  // The exit code, or -1 when it did not exit normally.
  int wait();

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
};

}  // namespace tolvarin::test
