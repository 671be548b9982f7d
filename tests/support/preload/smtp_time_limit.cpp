// Loaded into a program with LD_PRELOAD, shortens the time limit the program
// gives its SMTP transfers to TOLVARIN_TEST_SMTP_TIME_LIMIT_MS milliseconds,
// so that a test sees a transfer run into its limit without waiting the real
// minute. A transfer counts as SMTP once its address begins with "smtp".
// Every call goes on to libcurl's own function, with only that one value
// changed.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>

namespace {

using Setopt = CURLcode (*)(CURL*, CURLoption, ...);

std::mutex smtp_mutex;
std::set<CURL*>& smtp_handles() {
  static std::set<CURL*> handles;
  return handles;
}

long shortened_limit() {
  static const long limit = [] {
    const char* value = getenv("TOLVARIN_TEST_SMTP_TIME_LIMIT_MS");
    return value != nullptr ? strtol(value, nullptr, 10) : 0L;
  }();
  return limit;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static const auto real = reinterpret_cast<Setopt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  // Every option takes one argument: a long, a pointer or a curl_off_t, all
  // handed over alike (in one 64-bit register) on this platform.
  va_list arguments;
  va_start(arguments, option);
  void* value = va_arg(arguments, void*);
  va_end(arguments);
  if (option == CURLOPT_URL) {
    std::lock_guard lock(smtp_mutex);
    if (value != nullptr && strncmp(static_cast<const char*>(value), "smtp", 4) == 0) {
      smtp_handles().insert(handle);
    } else {
      smtp_handles().erase(handle);
    }
  }
  if (option == CURLOPT_TIMEOUT_MS && shortened_limit() > 0) {
    std::lock_guard lock(smtp_mutex);
    if (smtp_handles().contains(handle)) value = reinterpret_cast<void*>(shortened_limit());
  }
  return real(handle, option, value);
}
