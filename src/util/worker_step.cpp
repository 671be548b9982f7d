/*
 * Turns an exception caught in a worker into one log line, sorting it by type and giving that type
 * a readable name.
 */
#include "util/worker_step.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <typeinfo>

#include "util/log.h"

namespace tolvarin::util {
namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

void log_worker_failure(std::string_view worker, const std::exception_ptr& failure) noexcept {
  try {
    std::string kind = "unknown exception";
    std::string cause;
    try {
      // Rethrowing is how the type behind the pointer is reached. The handlers run from derived to
      // base: std::exception placed first would also take a system_error and lose its cause.
      std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      kind = type_name(typeid(e));
      cause = e.code().message();
    } catch (const std::bad_alloc& e) {
      kind = type_name(typeid(e));
    } catch (const std::exception& e) {
      kind = type_name(typeid(e));
    } catch (...) {
    }
    log::error(worker, "worker step failed",
               {{"exception", log::display(kind)}, {"cause", log::display(cause)}});
  } catch (...) {
    // Nothing more can be said (no memory left for the line): the worker
    // still goes on.
  }
}

}  // namespace tolvarin::util
