#pragma once
// A background worker's step can throw (a library's exception, an allocation
// that fails), and an exception that leaves a thread's function ends the
// whole process. Every step of a worker runs under this guard instead: what
// it throws is logged and the worker goes on to its next turn.
#include <exception>
#include <string_view>
#include <utility>

#include "util/secret.h"

namespace tolvarin::util {

// Logs what a step of `worker` threw: the exception's kind (and a system
// error's cause), never its text, which may quote a file's or a server's
// content.
void log_worker_failure(std::string_view worker, const std::exception_ptr& failure) noexcept;

// Runs `step`; false when it threw (and that was logged). Either way what
// the step left on this thread's stack (a patient's name lower-cased by the
// index, the words of a note) is wiped before the worker waits for its next
// turn, or ends: an idle or ended thread's stack stays in memory as it was.
template <class F>
bool run_worker_step(std::string_view worker, F&& step) noexcept {
  bool done = true;
  try {
    std::forward<F>(step)();
  } catch (...) {
    log_worker_failure(worker, std::current_exception());
    done = false;
  }
  scrub_stack();
  return done;
}

}  // namespace tolvarin::util
