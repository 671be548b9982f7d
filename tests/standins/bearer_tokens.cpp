/*
 * Issues random access and refresh tokens, tells whose they are and revokes them, using two maps
 * guarded by one mutex. An access token can be looked up repeatedly until it expires or is
 * dropped, while a refresh token leaves its map as soon as it is redeemed. Issuing, a successful
 * redeem and the revoking calls end by running the registered callback, once the mutex is free.
 * The maps can also be written out as JSON and merged back in.
 */
#include "standins/bearer_tokens.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>

namespace tolvarin::standins {

std::string random_token() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  // Room for two digits and the terminating NUL. "%02x" keeps a leading zero, so the byte 0x0a
  // adds "0a" and the length stays at 64.
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

BearerTokens::Pair BearerTokens::issue(const std::string& subject, std::optional<std::chrono::seconds> lifetime) {
  Pair pair{"at-" + random_token(), "rt-" + random_token()};
  std::unique_lock lock(mutex_);
  Access access{subject, std::nullopt};
  if (lifetime) access.expires = std::chrono::system_clock::now() + *lifetime;
  access_[pair.access_token] = std::move(access);
  refresh_[pair.refresh_token] = subject;
  // changed() locks the same non-recursive mutex, so still holding it here would deadlock.
  lock.unlock();
  changed();
  return pair;
}

std::optional<std::string> BearerTokens::subject_of_access(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  if (it == access_.end()) return std::nullopt;
  // The expiry instant itself already counts as expired. The entry is refused but stays in the
  // map, so save() still writes it.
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
  std::unique_lock lock(mutex_);
  auto it = refresh_.find(token);
  if (it == refresh_.end()) return std::nullopt;
  // Moved out first, because erase() destroys the entry that holds the subject.
  std::string subject = std::move(it->second);
  refresh_.erase(it);
  lock.unlock();
  changed();
  return subject;
}

void BearerTokens::expire_access_tokens() {
  {
    std::lock_guard lock(mutex_);
    access_.clear();
  }
  changed();
}

void BearerTokens::revoke_refresh_tokens() {
  {
    std::lock_guard lock(mutex_);
    refresh_.clear();
  }
  changed();
}

void BearerTokens::clear() {
  {
    std::lock_guard lock(mutex_);
    access_.clear();
    refresh_.clear();
  }
  changed();
}

nlohmann::json BearerTokens::save() const {
  std::lock_guard lock(mutex_);
  nlohmann::json access = nlohmann::json::object();
  for (const auto& [token, entry] : access_) {
    nlohmann::json saved{{"subject", entry.subject}};
    if (entry.expires) {
      // Fractions of a second are dropped, so a restored token can expire up to a second earlier
      // than the original.
      saved["expires"] = std::chrono::duration_cast<std::chrono::seconds>(entry.expires->time_since_epoch()).count();
    }
    access[token] = std::move(saved);
  }
  nlohmann::json refresh = nlohmann::json::object();
  for (const auto& [token, subject] : refresh_) refresh[token] = subject;
  return nlohmann::json{{"access", std::move(access)}, {"refresh", std::move(refresh)}};
}

// Merges into the maps: tokens already there stay unless the saved state has the same one. The
// callback is not run.
void BearerTokens::restore(const nlohmann::json& saved) {
  if (!saved.is_object()) return;
  std::lock_guard lock(mutex_);
  if (auto it = saved.find("access"); it != saved.end() && it->is_object()) {
    for (const auto& [token, entry] : it->items()) {
      if (!entry.is_object() || !entry.contains("subject") || !entry["subject"].is_string()) continue;
      Access access{entry["subject"].get<std::string>(), std::nullopt};
      if (auto e = entry.find("expires"); e != entry.end()) {
        // An unusable expiry drops the whole entry, since keeping it without one would make the
        // token valid forever.
        if (!e->is_number_integer()) continue;
        access.expires = std::chrono::system_clock::time_point(std::chrono::seconds(e->get<std::int64_t>()));
      }
      access_[token] = std::move(access);
    }
  }
  if (auto it = saved.find("refresh"); it != saved.end() && it->is_object()) {
    for (const auto& [token, subject] : it->items()) {
      if (subject.is_string()) refresh_[token] = subject.get<std::string>();
    }
  }
}

void BearerTokens::on_change(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  changed_ = std::move(changed);
}

// Copies the callback under the lock and runs the copy after releasing it, so the callback may
// itself call save(), which takes the same mutex.
void BearerTokens::changed() const {
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    call = changed_;
  }
  if (call) call();
}

}  // namespace tolvarin::standins
