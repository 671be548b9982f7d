// The token provider with a store and a refresher in memory: the margin, one
// refresh shared by concurrent callers, the refused refresh (tokens cleared,
// the interface told once), and a refreshed pair that cannot be stored.
#include "services/auth_http/token_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "util/clock.h"

using namespace tolvarin;
using namespace std::chrono_literals;
using auth_http::RefreshError;
using auth_http::StoredTokens;
using auth_http::TokenSet;

namespace {

const util::SystemTime kTokenNow = util::SystemTime(std::chrono::seconds(1'772'000'000));

class MemoryStore final : public auth_http::TokenStore {
 public:
  std::expected<StoredTokens, std::string> load() override {
    std::lock_guard lock(mutex);
    return tokens;
  }
  std::expected<void, std::string> save(const TokenSet& set) override {
    std::lock_guard lock(mutex);
    ++saves;
    if (failing_saves > 0) {
      --failing_saves;
      return std::unexpected(std::string("io error: disk full"));
    }
    tokens.access_token = set.access_token;
    if (set.refresh_token) tokens.refresh_token = set.refresh_token;
    tokens.access_expires_at = set.expires_at;
    return {};
  }
  std::expected<void, std::string> clear() override {
    std::lock_guard lock(mutex);
    tokens.access_token.reset();
    tokens.refresh_token.reset();
    return {};
  }

  std::mutex mutex;
  StoredTokens tokens;
  int saves = 0;
  int failing_saves = 0;
};

class ScriptedRefresher final : public auth_http::TokenRefresher {
 public:
  std::expected<TokenSet, RefreshError> refresh(std::string_view refresh_token) override {
    ++calls;
    seen.emplace_back(refresh_token);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (rejected) return std::unexpected(RefreshError::rejected());
    if (failure) return std::unexpected(*failure);
    TokenSet set{"at-" + std::to_string(calls.load()), next_refresh, next_expiry};
    return set;
  }

  std::atomic<int> calls{0};
  std::vector<std::string> seen;
  std::chrono::milliseconds delay{0};
  bool rejected = false;
  std::optional<RefreshError> failure;
  std::optional<std::string> next_refresh = "rt-new";
  std::optional<util::SystemTime> next_expiry;
};

class TokenProviderTest : public ::testing::Test {
 protected:
  TokenProviderTest() : clock_(std::make_shared<util::ManualClock>(kTokenNow)), scoped_(clock_) {}

  auth_http::TokenProvider& provider() {
    if (!provider_) {
      provider_ = std::make_unique<auth_http::TokenProvider>(60s, store_, refresher_, [this] { ++notified_; });
    }
    return *provider_;
  }
  void stored(std::optional<std::string> access, std::optional<std::string> refresh,
              std::optional<util::SystemTime> expiry) {
    store_->tokens = StoredTokens{std::move(access), std::move(refresh), "dev-1", expiry};
  }

  std::shared_ptr<util::ManualClock> clock_;
  util::ScopedClock scoped_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ScriptedRefresher> refresher_ = std::make_shared<ScriptedRefresher>();
  std::atomic<int> notified_{0};
  std::unique_ptr<auth_http::TokenProvider> provider_;
};

}  // namespace

TEST_F(TokenProviderTest, RefreshesOnlyWithinTheMargin) {
  struct Case {
    std::optional<std::chrono::seconds> expires_in;
    bool refreshed;
  };
  for (const Case& c : {Case{61s, false}, Case{60s, true}, Case{-5s, true}, Case{std::nullopt, false}}) {
    refresher_->calls = 0;
    std::optional<util::SystemTime> expiry;
    if (c.expires_in) expiry = kTokenNow + *c.expires_in;
    stored("at-old", "rt-old", expiry);
    auto token = provider().fresh_access_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, c.refreshed ? "at-1" : "at-old");
    EXPECT_EQ(refresher_->calls, c.refreshed ? 1 : 0);
  }
}

TEST_F(TokenProviderTest, WithoutATokenNothingIsAskedAndNobodyIsTold) {
  stored(std::nullopt, "rt", std::nullopt);
  EXPECT_EQ(provider().fresh_access_token().error(), auth_http::AuthHttpError::unauthorized());
  EXPECT_EQ(refresher_->calls, 0);
  EXPECT_EQ(notified_, 0);
  // Asked for a replacement, the stored refresh token is used.
  auto replaced = provider().access_token("at-gone");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(refresher_->seen, std::vector<std::string>{"rt"});
}

TEST_F(TokenProviderTest, TwentyCallersWithTheSameExpiredTokenShareOneRefresh) {
  stored("at-old", "rt-old", kTokenNow + 10s);
  refresher_->delay = 50ms;
  provider();
  std::vector<std::future<auth_http::AuthHttpResult<std::string>>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return provider().fresh_access_token(); }));
  }
  for (auto& call : calls) {
    auto token = call.get();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "at-1");
  }
  EXPECT_EQ(refresher_->calls, 1);
}

TEST_F(TokenProviderTest, AnOlderRejectedTokenGetsTheNewerStoredOne) {
  stored("at-newer", "rt", std::nullopt);
  EXPECT_EQ(provider().access_token("at-older").value(), "at-newer");
  EXPECT_EQ(refresher_->calls, 0);
}

TEST_F(TokenProviderTest, ARefusedRefreshClearsTheTokensAndTellsTheInterfaceOnce) {
  refresher_->rejected = true;
  for (int round = 0; round < 2; ++round) {
    stored("at", "rt", std::nullopt);
    EXPECT_EQ(provider().access_token("at").error(), auth_http::AuthHttpError::unauthorized());
    EXPECT_FALSE(store_->tokens.access_token);
    EXPECT_FALSE(store_->tokens.refresh_token);
    EXPECT_EQ(notified_, 1) << "round " << round;
  }
  // A refresh that works again re-arms the notice.
  refresher_->rejected = false;
  stored("at", "rt", std::nullopt);
  auto renewed = provider().access_token("at");
  ASSERT_TRUE(renewed);
  refresher_->rejected = true;
  EXPECT_FALSE(provider().access_token(*renewed));
  EXPECT_EQ(notified_, 2);
  // Without a refresh token the same steps are taken.
  stored("at", std::nullopt, std::nullopt);
  EXPECT_FALSE(provider().access_token("at"));
  EXPECT_EQ(notified_, 2);
  // A sign-in re-arms it too: the next refused refresh is told again.
  provider().signed_in_anew();
  stored("at", "rt", std::nullopt);
  EXPECT_FALSE(provider().access_token("at"));
  EXPECT_EQ(notified_, 3);
}

TEST_F(TokenProviderTest, ATransientFailureKeepsTheTokensAndSaysWhatFailed) {
  using auth_http::AuthHttpError;
  const std::string address = "https://api/oauth/desktop/refresh";
  const struct {
    RefreshError refresh;
    AuthHttpError answer;
  } cases[] = {
      {RefreshError::failed("Couldn't connect to server"), AuthHttpError::network("Couldn't connect to server")},
      {RefreshError::failed("429"), AuthHttpError::network("429")},
      // The status of the refresh address stays a status, with that address.
      {RefreshError::status_on(address, 500), AuthHttpError::status_on(address, 500)},
  };
  for (const auto& c : cases) {
    refresher_->failure = c.refresh;
    stored("at", "rt", kTokenNow);
    auto token = provider().fresh_access_token();
    EXPECT_EQ(token.error(), c.answer) << c.answer.describe();
    EXPECT_EQ(store_->tokens.access_token, "at");
    EXPECT_EQ(store_->tokens.refresh_token, "rt");
  }
  EXPECT_EQ(notified_, 0);
}

TEST_F(TokenProviderTest, ASetWithoutRefreshTokenKeepsTheStoredOneAndWithoutLifetimeDropsTheExpiry) {
  refresher_->next_refresh.reset();
  stored("at", "rt-kept", kTokenNow);
  ASSERT_TRUE(provider().fresh_access_token());
  EXPECT_EQ(store_->tokens.refresh_token, "rt-kept");
  EXPECT_FALSE(store_->tokens.access_expires_at);
  // From now on the token is used until the API refuses it.
  clock_->advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(provider().fresh_access_token().value(), "at-1");
  EXPECT_EQ(refresher_->calls, 1);
}

// The old refresh token is spent at the server once the refresh answered:
// the new pair is used although it could not be stored, and stored at the
// next use.
TEST_F(TokenProviderTest, APairThatCannotBeStoredIsKeptInMemoryAndStoredLater) {
  stored("at-old", "rt-old", kTokenNow);
  refresher_->next_expiry = kTokenNow + 3600s;
  store_->failing_saves = 2;
  EXPECT_EQ(provider().fresh_access_token().value(), "at-1");
  EXPECT_EQ(store_->tokens.access_token, "at-old");
  // Next use: the store still fails, the kept pair is used without a refresh.
  EXPECT_EQ(provider().fresh_access_token().value(), "at-1");
  EXPECT_EQ(refresher_->calls, 1);
  // Then it works: the kept pair reaches the store.
  EXPECT_EQ(provider().fresh_access_token().value(), "at-1");
  EXPECT_EQ(store_->tokens.access_token, "at-1");
  EXPECT_EQ(store_->tokens.refresh_token, "rt-new");
  EXPECT_EQ(store_->tokens.access_expires_at, kTokenNow + 3600s);
  // And when the kept pair expires, its own refresh token is the one used.
  store_->failing_saves = 1;
  clock_->advance(3600s);
  ASSERT_TRUE(provider().fresh_access_token());
  ASSERT_TRUE(provider().access_token("at-2"));
  EXPECT_EQ(refresher_->seen, (std::vector<std::string>{"rt-old", "rt-new", "rt-new"}));
}

// A sign-in that lands while a refresh is in flight waits for it and is not
// overwritten by it afterwards.
TEST_F(TokenProviderTest, ASignInWaitsForARefreshInFlight) {
  stored("at-old", "rt-old", kTokenNow);
  refresher_->delay = 200ms;
  provider();
  auto refresh = std::async(std::launch::async, [this] { return provider().fresh_access_token(); });
  while (refresher_->calls == 0) std::this_thread::sleep_for(1ms);
  provider().exclusive([&] {
    std::lock_guard lock(store_->mutex);
    store_->tokens.access_token = "at-signed-in";
    store_->tokens.refresh_token = "rt-signed-in";
    store_->tokens.access_expires_at = kTokenNow + 3600s;
  });
  EXPECT_EQ(refresh.get().value(), "at-1");
  EXPECT_EQ(store_->tokens.access_token, "at-signed-in");
  EXPECT_EQ(provider().fresh_access_token().value(), "at-signed-in");
}

TEST_F(TokenProviderTest, AStoreThatCannotBeReadIsANetworkFailure) {
  class Broken final : public auth_http::TokenStore {
    std::expected<StoredTokens, std::string> load() override { return std::unexpected(std::string("io error: x")); }
    std::expected<void, std::string> save(const TokenSet&) override { return {}; }
    std::expected<void, std::string> clear() override { return {}; }
  };
  auth_http::TokenProvider p(60s, std::make_shared<Broken>(), refresher_, [] {});
  EXPECT_EQ(p.fresh_access_token().error(), auth_http::AuthHttpError::network("io error: x"));
  EXPECT_EQ(p.access_token("at").error(), auth_http::AuthHttpError::network("io error: x"));
  EXPECT_FALSE(p.device_id());
}
