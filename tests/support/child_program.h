#pragma once
// The built `tolvarin` program run as a child process of a test, with an
// environment of its own, its standard output read line by line.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tolvarin::test {

// <build>/shell/tolvarin.
std::string built_program_path();

class ChildProgram {
 public:
  // The test's environment with `removed` taken out and `overrides` set.
  ChildProgram(std::vector<std::string> args, const std::map<std::string, std::string>& overrides,
               const std::vector<std::string>& removed = {}, const std::string& program = built_program_path());
  // Kills a child that has not been waited for.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The next line on stdout (without its line break), or "" at the end of
  // output or after 30 s.
  std::string first_line();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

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
