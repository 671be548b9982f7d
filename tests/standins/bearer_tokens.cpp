#include "standins/bearer_tokens.h"

#include <openssl/rand.h>

#include <cstdio>

namespace tolvarin::standins {

std::string random_token() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

BearerTokens::Pair BearerTokens::issue(const std::string& subject, std::optional<std::chrono::seconds> lifetime) {
  Pair pair{"at-" + random_token(), "rt-" + random_token()};
  std::lock_guard lock(mutex_);
  Access access{subject, std::nullopt};
  if (lifetime) access.expires = std::chrono::system_clock::now() + *lifetime;
  access_[pair.access_token] = std::move(access);
  refresh_[pair.refresh_token] = subject;
  return pair;
}

std::optional<std::string> BearerTokens::subject_of_access(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  if (it == access_.end()) return std::nullopt;
  if (it->second.expires && std::chrono::system_clock::now() >= *it->second.expires) return std::nullopt;
  return it->second.subject;
}

std::optional<std::string> BearerTokens::check(const RecordedRequest& request) const {
  auto header = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!header || !header->starts_with(kBearer)) return std::nullopt;
  return subject_of_access(std::string_view(*header).substr(kBearer.size()));
}

std::optional<std::string> BearerTokens::redeem_refresh(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = refresh_.find(token);
  if (it == refresh_.end()) return std::nullopt;
  std::string subject = std::move(it->second);
  refresh_.erase(it);
  return subject;
}

void BearerTokens::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  access_.clear();
}

void BearerTokens::revoke_refresh_tokens() {
  std::lock_guard lock(mutex_);
  refresh_.clear();
}

void BearerTokens::clear() {
  std::lock_guard lock(mutex_);
  access_.clear();
  refresh_.clear();
}

}  // namespace tolvarin::standins
