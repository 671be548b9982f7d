#include "util/secret.h"

#include <openssl/crypto.h>

namespace tolvarin::util {

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void secure_wipe(std::string& s) {
  // Wipe the whole capacity: a shorter value may sit over an older, longer one.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Not inlined, so that its area lies below the caller's frame.
[[gnu::noinline]] void scrub_stack() {
  char area[kStackScrubBytes];
  OPENSSL_cleanse(area, sizeof(area));
}

void wipe_spare_capacity(std::string& s) {
  const std::size_t kept = s.size();
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data() + kept, s.size() - kept);
  s.resize(kept);
}

}  // namespace tolvarin::util
