#pragma once
// Access and refresh tokens issued by a stand-in of the maker's services, and
// the bearer check every stand-in of the account API shares (account,
// calendar, portal, backups): a request is let through when its
// "Authorization: Bearer <token>" names a live access token, and the check
// tells whose it is.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "standins/standin_server.h"

namespace tolvarin::standins {

class BearerTokens {
 public:
  struct Pair {
    std::string access_token;
    std::string refresh_token;
  };

  // A new access token for `subject` (valid `lifetime`, forever when none)
  // and a new refresh token.
  Pair issue(const std::string& subject, std::optional<std::chrono::seconds> lifetime);

  // The subject of a live access token in the request's Authorization
  // header; none for a missing, unknown, revoked or expired one.
  std::optional<std::string> check(const RecordedRequest& request) const;
  std::optional<std::string> subject_of_access(std::string_view token) const;

  // Spends a refresh token (each is good once) and gives its subject; none
  // for an unknown, spent or revoked one.
  std::optional<std::string> redeem_refresh(std::string_view token);

  // Every access token refused from now on (the next request needs a
  // refresh); refresh tokens stay good.
  void expire_access_tokens();
  // Every refresh token refused from now on.
  void revoke_refresh_tokens();
  void clear();

  // Every live token as JSON, and back: what a stand-in that keeps its
  // state from one run to the next writes and reads. `restore` takes only
  // well-formed entries.
  nlohmann::json save() const;
  void restore(const nlohmann::json& saved);
  // Called after every change of the tokens (outside the lock).
  void on_change(std::function<void()> changed);

 private:
  void changed() const;

  struct Access {
    std::string subject;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Access, std::less<>> access_;
  std::map<std::string, std::string, std::less<>> refresh_;  // token -> subject
  std::function<void()> changed_;
};

// 32 random bytes as 64 hexadecimal digits.
std::string random_token();

}  // namespace tolvarin::standins
