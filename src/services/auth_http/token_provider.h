#pragma once
// The bearer token of the account, shared by every client of the maker's API.
// `fresh_access_token` hands out the stored token while it stays valid for
// more than the margin; `access_token(rejected)` replaces a token that was
// found expired or that the API refused. Refreshes run one at a time under
// the provider's lock: callers holding the same stale token share one
// refresh (the later ones find a newer token stored and take it). A refused
// refresh clears the stored tokens and tells the interface once.
//
// Every change of the stored tokens runs under that same lock (`exclusive`):
// a sign-in or a device reset waits for a refresh in flight instead of being
// overwritten by it afterwards.
//
// When a refresh succeeds but its tokens cannot be stored, the old refresh
// token is already spent at the server: the new pair is kept in memory for
// this run, used in place of the stored one, and stored again at the next use.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/auth_http/types.h"
#include "util/clock.h"

namespace tolvarin::auth_http {

struct StoredTokens {
  std::optional<std::string> access_token = {};
  std::optional<std::string> refresh_token = {};
  std::optional<std::string> device_id = {};
  std::optional<util::SystemTime> access_expires_at = {};
};

struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token = {};    // only when the server sent one
  std::optional<util::SystemTime> expires_at = {};  // only when the server sent a lifetime
};

// Where the tokens live. Every call reads or writes the stored state anew.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  [[nodiscard]] virtual std::expected<StoredTokens, std::string> load() = 0;
  // The access token; the refresh token only when the set has one (else the
  // stored one stays); the expiry when the set has one (else it is removed).
  [[nodiscard]] virtual std::expected<void, std::string> save(const TokenSet& tokens) = 0;
  // Removes the access token and then the refresh token; the expiry stays.
  [[nodiscard]] virtual std::expected<void, std::string> clear() = 0;
};

struct RefreshError {
  enum class Kind : std::uint8_t {
    Failed,    // transient: no answer, 429, an undecodable answer
    Rejected,  // the server refused the refresh token
    Status,    // the refresh address answered an unexpected status
  };
  Kind kind = Kind::Failed;
  std::string text;     // Failed
  std::string address;  // Status
  long status = 0;      // Status

  static RefreshError failed(std::string text) { return {Kind::Failed, std::move(text), {}, 0}; }
  static RefreshError rejected() { return {Kind::Rejected, {}, {}, 0}; }
  static RefreshError status_on(std::string address, long status) {
    return {Kind::Status, {}, std::move(address), status};
  }
};

class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  [[nodiscard]] virtual std::expected<TokenSet, RefreshError> refresh(std::string_view refresh_token) = 0;
};

class TokenProvider {
 public:
  using Notifier = std::function<void()>;

  TokenProvider(std::chrono::seconds margin, std::shared_ptr<TokenStore> store,
                std::shared_ptr<TokenRefresher> refresher, Notifier notifier);

  // The stored access token, refreshed first when it expires within the
  // margin. No stored token: Unauthorized, nothing sent.
  [[nodiscard]] AuthHttpResult<std::string> fresh_access_token();
  // The replacement of `rejected`: the stored token when another caller
  // already replaced it, else a refreshed one.
  [[nodiscard]] AuthHttpResult<std::string> access_token(std::string_view rejected);

  // The stored device identity; none when unknown or unreadable.
  [[nodiscard]] std::optional<std::string> device_id();
  // Whether an account is signed in: an access or refresh token is held.
  [[nodiscard]] std::expected<bool, std::string> signed_in();

  // Runs `change` (a sign-in's token store, a device reset) with no refresh
  // in flight; a pair kept only in memory is dropped first.
  template <class F>
  auto exclusive(F&& change) {
    std::lock_guard lock(lock_);
    drop_unsaved();
    return change();
  }

  // After a sign-in stored new tokens: the next refused refresh tells the
  // interface again, as the first one did.
  void signed_in_anew() { reauth_notified_.store(false); }

  std::chrono::seconds margin() const { return margin_; }
  TokenStore& store() { return *store_; }
  bool reauth_notified() const { return reauth_notified_.load(); }

 private:
  // The stored tokens with an unsaved pair laid over them (after trying once
  // more to store it). Call with lock_ held when an unsaved pair may exist.
  [[nodiscard]] std::expected<StoredTokens, std::string> effective_tokens_locked();
  [[nodiscard]] std::expected<StoredTokens, std::string> effective_tokens();
  [[nodiscard]] AuthHttpResult<std::string> refresh_locked(const StoredTokens& tokens);
  [[nodiscard]] AuthHttpError reject_locked();
  bool has_unsaved() const;
  void drop_unsaved();

  const std::chrono::seconds margin_;
  const std::shared_ptr<TokenStore> store_;
  const std::shared_ptr<TokenRefresher> refresher_;
  const Notifier notifier_;
  std::mutex lock_;  // held while a refresh is decided and carried out
  mutable std::mutex unsaved_mutex_;
  std::optional<TokenSet> unsaved_;
  std::atomic<bool> reauth_notified_{false};
};

}  // namespace tolvarin::auth_http
