/*
 * Hands out an access token and renews it through the refresher when it is about to expire or was
 * refused. While no pair is held in memory, fresh_access_token reads the store without taking
 * lock_; for a renewal it goes to access_token, which holds lock_ from reading the tokens until
 * the new ones are stored. unsaved_mutex_ guards only the pair in memory: where both are needed it
 * is taken after lock_, and it is released before the store or the refresher is called.
 */
#include "services/auth_http/token_provider.h"

#include "util/log.h"

namespace tolvarin::auth_http {
namespace {

constexpr std::string_view kTokenProviderTarget = "auth";

// Mirrors what a save would have left: the old refresh token stays when none was sent, but the
// expiry is replaced even by none, since the old one belonged to another access token.
void lay_over(StoredTokens& stored, const TokenSet& unsaved) {
  stored.access_token = unsaved.access_token;
  if (unsaved.refresh_token) stored.refresh_token = unsaved.refresh_token;
  stored.access_expires_at = unsaved.expires_at;
}

}  // namespace

TokenProvider::TokenProvider(std::chrono::seconds margin, std::shared_ptr<TokenStore> store,
                             std::shared_ptr<TokenRefresher> refresher, Notifier notifier)
    : margin_(margin), store_(std::move(store)), refresher_(std::move(refresher)), notifier_(std::move(notifier)) {}

bool TokenProvider::has_unsaved() const {
  std::lock_guard lock(unsaved_mutex_);
  return unsaved_.has_value();
}

void TokenProvider::drop_unsaved() {
  std::lock_guard lock(unsaved_mutex_);
  unsaved_.reset();
}

std::expected<StoredTokens, std::string> TokenProvider::effective_tokens_locked() {
  std::optional<TokenSet> unsaved;
  {
    std::lock_guard lock(unsaved_mutex_);
    unsaved = unsaved_;
  }
  if (unsaved) {
    if (auto saved = store_->save(*unsaved); saved) {
      drop_unsaved();
      log::info(kTokenProviderTarget, "refreshed tokens stored on a later attempt");
    } else {
      log::warn(kTokenProviderTarget, "refreshed tokens still not stored; kept in memory",
                {{"error", log::display(saved.error())}});
      auto stored = store_->load();
      // With the store unreadable as well, the pair in memory is used alone and device_id is
      // empty.
      StoredTokens tokens = stored ? std::move(*stored) : StoredTokens{};
      lay_over(tokens, *unsaved);
      return tokens;
    }
  }
  return store_->load();
}

std::expected<StoredTokens, std::string> TokenProvider::effective_tokens() {
  if (!has_unsaved()) return store_->load();
  // Released again on return, which fresh_access_token relies on: access_token takes lock_ itself,
  // and one thread cannot lock a std::mutex twice.
  std::lock_guard lock(lock_);
  return effective_tokens_locked();
}

AuthHttpResult<std::string> TokenProvider::fresh_access_token() {
  auto tokens = effective_tokens();
  if (!tokens) return std::unexpected(AuthHttpError::network(tokens.error()));
  if (!tokens->access_token) return std::unexpected(AuthHttpError::unauthorized());
  if (!tokens->access_expires_at) return *tokens->access_token;
  // With a margin of 60 seconds and an expiry at 12:10:00, calls from 12:09:00 on refresh first.
  if (util::now() + margin_ >= *tokens->access_expires_at) return access_token(*tokens->access_token);
  return *tokens->access_token;
}

AuthHttpResult<std::string> TokenProvider::access_token(std::string_view rejected) {
  std::lock_guard lock(lock_);
  auto tokens = effective_tokens_locked();
  if (!tokens) return std::unexpected(AuthHttpError::network(tokens.error()));
  // Another caller replaced it while this one waited for the lock.
  if (tokens->access_token && *tokens->access_token != rejected) return *tokens->access_token;
  if (!tokens->refresh_token) return std::unexpected(reject_locked());
  return refresh_locked(*tokens);
}

AuthHttpResult<std::string> TokenProvider::refresh_locked(const StoredTokens& tokens) {
  auto refreshed = refresher_->refresh(*tokens.refresh_token);
  if (!refreshed) {
    switch (refreshed.error().kind) {
      case RefreshError::Kind::Rejected:
        return std::unexpected(reject_locked());
      case RefreshError::Kind::Status:
        // Passed on as a status of the refresh address, which every service
        // client reads as its own HTTP failure of that address.
        return std::unexpected(AuthHttpError::status_on(refreshed.error().address, refreshed.error().status));
      case RefreshError::Kind::Failed:
        break;
    }
    return std::unexpected(AuthHttpError::network(refreshed.error().text));
  }
  TokenSet set = std::move(*refreshed);
  if (auto saved = store_->save(set); !saved) {
    // The refresh token just used is spent at the server: losing the new
    // pair would sign the practitioner out. Keep it for this run.
    log::warn(kTokenProviderTarget,
              "refreshed tokens could not be stored; kept in memory and stored again at the next use",
              {{"error", log::display(saved.error())}});
    TokenSet kept = set;
    // The tokens passed in may already come from a pair the store did not take. Say the store has
    // R1, memory has R2, and the server answers without a refresh token: R2 must be copied here,
    // or lay_over would later fall back to R1.
    if (!kept.refresh_token) kept.refresh_token = tokens.refresh_token;
    std::lock_guard unsaved_lock(unsaved_mutex_);
    unsaved_ = std::move(kept);
  } else {
    drop_unsaved();
  }
  reauth_notified_.store(false);
  return set.access_token;
}

AuthHttpError TokenProvider::reject_locked() {
  drop_unsaved();
  (void)store_->clear();
  // exchange returns the former value, so of several refusals only the first calls the notifier,
  // until a refresh succeeds or signed_in_anew resets the flag. The notifier runs with lock_ held
  // and so must not call access_token or exclusive on this thread.
  if (!reauth_notified_.exchange(true) && notifier_) notifier_();
  return AuthHttpError::unauthorized();
}

std::optional<std::string> TokenProvider::device_id() {
  auto tokens = store_->load();
  if (!tokens) return std::nullopt;
  return tokens->device_id;
}

std::expected<bool, std::string> TokenProvider::signed_in() {
  if (has_unsaved()) return true;
  auto tokens = store_->load();
  if (!tokens) return std::unexpected(tokens.error());
  return tokens->access_token.has_value() || tokens->refresh_token.has_value();
}

}  // namespace tolvarin::auth_http
