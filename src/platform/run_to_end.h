#pragma once
// Running a helper program (LibreOffice) to its end, with a time limit.
//
// The program is started from an argument vector (no shell), in a process
// group of its own, with standard input, output and error on /dev/null and
// no descriptor of ours besides those. When the limit passes, the whole group
// is killed: the wrapper scripts of such programs start the real program as a
// child, which killing the first process alone would leave running.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace tolvarin::platform {

struct ChildOutcome {
  bool timed_out = false;  // killed at the limit (exit_code is then -1)
  int exit_code = -1;      // -1 when ended by a signal
};

// Starts argv[0] (looked up on the search path when it holds no "/") and
// waits for it, at most `limit`. The error is the system's text when the
// program cannot be started or waited for.
[[nodiscard]] std::expected<ChildOutcome, std::string> run_child_process(const std::vector<std::string>& argv,
                                                                         std::chrono::milliseconds limit);

// The first folder of the search path ($PATH) holding an executable `name`.
[[nodiscard]] std::string find_on_search_path(const std::string& name);

}  // namespace tolvarin::platform
