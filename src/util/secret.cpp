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

}  // namespace tolvarin::util
