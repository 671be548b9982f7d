#pragma once
// An account wired as at start (files in a fresh folder, the token provider
// over config.toml, the refresher and the authenticated client) against the
// account stand-in, with the re-sign-in events recorded.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/auth_http/account.h"
#include "services/auth_http/login.h"
#include "standins/account_standin.h"
#include "support/temp_dir.h"

namespace tolvarin::test {

inline constexpr const char* kEmail = "claire.martin@example.org";
inline constexpr const char* kPassword = "Correct-Horse-Battery-42";

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    standin_.add_user({kEmail, kPassword});
    // The overrides are kept in env_ because a local one would end with its loop iteration.
    for (const auto& [name, value] : standin_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    // With these two unset the built-in defaults apply, so the developer's own environment cannot
    // change what the tests expect.
    env_.push_back(std::make_unique<ScopedEnv>("DESKTOP_CLIENT_ID", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("DESKTOP_REDIRECT_URI", std::nullopt));
    files_ = std::make_shared<auth_http::AccountFiles>(folder());
    account_ =
        std::make_shared<auth_http::Account>(auth_http::ServiceEndpoints{standin_.base_url(), standin_.base_url()},
                                             "0.3.2", files_, [this](std::string_view reason) {
                                               // The callback may run on the thread of whichever
                                               // request failed, and some tests send requests from
                                               // several threads.
                                               std::lock_guard lock(mutex_);
                                               reasons_.emplace_back(reason);
                                             });
  }

  std::filesystem::path folder() const { return dir_.path() / "pro.tolvarin"; }
  auth_http::Account& account() { return *account_; }
  auth_http::AccountFiles& files() { return *files_; }

  std::vector<std::string> reauth_reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

  // Signs in with the password and forgets the requests it made.
  void sign_in() {
    auto signed_in = auth_http::oauth_password_grant(*account_, kEmail, kPassword);
    ASSERT_TRUE(signed_in) << signed_in.error().text();
    standin_.server().reset();
  }

  auth_http::LocalConfig config() {
    auto c = files_->load_local_config();
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(auth_http::LocalConfig{});
  }

  // The requests the stand-in received for `path`.
  std::vector<standins::RecordedRequest> requests_to(const std::string& path) {
    std::vector<standins::RecordedRequest> out;
    for (auto& r : standin_.server().requests()) {
      // The whole path is compared, so `/me` does not count `/api/me`.
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  TempDir dir_;
  standins::AccountStandin standin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<auth_http::AccountFiles> files_;
  std::shared_ptr<auth_http::Account> account_;
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

}  // namespace tolvarin::test
