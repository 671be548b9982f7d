// The account commands through the dispatcher against the account stand-in:
// their argument keys, results and plain-text refusals, the sign-in state
// the interface reads, the device reset, and the portal pages.
#include <gtest/gtest.h>

#include "platform/opener.h"
#include "runtime/app_state.h"
#include "standins/account_standin.h"
#include "support/account_user.h"
#include "support/command_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace tolvarin;
using app::Json;
using test::ScopedEnv;

namespace {

using test::kAccountEmail;
using test::kAccountPassword;

// Events are dropped, since these tests read only command answers. Addresses handed to the opener
// are kept in `opened`, which is public so that a test can compare them afterwards.
class OpenerHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  platform::Opener& opener() override { return opened; }
  platform::RecordingOpener opened;
};

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    standin_.add_user({kAccountEmail, kAccountPassword});
    // Each ScopedEnv is stored in `env_` so that it lasts as long as the fixture instead of ending
    // with its loop turn. The loop runs before the account and the state are built.
    for (const auto& [name, value] : standin_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    app::AppStateInit init;
    init.account =
        std::make_shared<auth_http::Account>(auth_http::ServiceEndpoints{standin_.base_url(), standin_.base_url()},
                                             "0.3.2", std::make_shared<auth_http::AccountFiles>(dir_.path()), nullptr);
    state_ = std::make_shared<app::AppState>(std::move(init));
    runner_ = std::make_unique<test::CommandRunner>(state_, handle_);
  }

  bool signed_in() { return runner_->ok("get_account_status").at("signed_in").get<bool>(); }

  test::TempDir dir_;
  standins::AccountStandin standin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<OpenerHandle> handle_ = std::make_shared<OpenerHandle>();
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<test::CommandRunner> runner_;
};

}  // namespace

TEST_F(AccountCommands, PasswordSignInThenProfileThenDeviceReset) {
  EXPECT_FALSE(signed_in());
  // Without a sign-in the profile is an ordinary null answer, not a refusal.
  EXPECT_EQ(runner_->ok("get_practitioner_profile"), Json(nullptr));
  EXPECT_EQ(runner_->refusal("login_with_password", {{"email", kAccountEmail}, {"password", "nope"}}),
            Json("unauthorized"));
  EXPECT_EQ(runner_->ok("login_with_password", {{"email", kAccountEmail}, {"password", kAccountPassword}}),
            Json(nullptr));
  EXPECT_TRUE(signed_in());
  const Json profile = runner_->ok("get_practitioner_profile", Json::object());
  EXPECT_EQ(profile.at("email"), kAccountEmail);
  EXPECT_EQ(profile.at("practitioner_id"), "prac-claire.martin@example.org");
  EXPECT_TRUE(profile.at("cabinet").is_object());

  EXPECT_EQ(runner_->ok("reset_device_identity"), Json(nullptr));
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(runner_->ok("get_practitioner_profile"), Json(nullptr));
  // The reset ends the sign-in but a device id is still present in the local configuration;
  // whether it differs from the earlier one is not checked here.
  EXPECT_TRUE(state_->account->files().load_local_config()->device_id);
}

TEST_F(AccountCommands, BrowserSignInByPastedCodeAndByCallbackAddress) {
  const Json address = runner_->ok("trigger_auth_flow");
  ASSERT_TRUE(address.is_string());
  auto callback = standin_.browser_sign_in(address.get<std::string>());
  ASSERT_TRUE(callback) << callback.error();
  // Takes the text between "code=" and "&state". In "?code=abc&state=s" these stand at 1 and 9, so
  // the code starts at 6 and has 9 - 1 - 5 = 3 characters. The state must come after the code.
  const std::string code =
      callback->substr(callback->find("code=") + 5, callback->find("&state") - callback->find("code=") - 5);

  test::LogCapture logs("trace");
  // A forged state and, next, an absent one are refused alike. Neither uses up the pending flow:
  // the genuine callback still signs in below.
  EXPECT_EQ(runner_->refusal("complete_auth_with_code", {{"code", code}, {"incomingState", "forged"}}),
            Json("invalid auth state"));
  EXPECT_EQ(runner_->refusal("complete_auth_with_callback_url", {{"url", "tolvarin://auth/callback?code=" + code}}),
            Json("invalid auth state"));
  EXPECT_EQ(logs.with_message("auth command failed").size(), 2u);
  EXPECT_EQ(logs.all_text().find(code), std::string::npos);

  EXPECT_EQ(runner_->ok("complete_auth_with_callback_url", {{"url", *callback}}), Json(nullptr));
  EXPECT_TRUE(signed_in());
  // The completed sign-in ended the flow, so the same code sent again is refused as expired.
  EXPECT_EQ(runner_->refusal("complete_auth_with_code", {{"code", code}, {"incomingState", nullptr}}),
            Json("expired auth flow"));
  // The arguments are named as the interface sends them.
  EXPECT_TRUE(runner_->refusal("complete_auth_with_code", {{"incoming_state", "x"}})
                  .get<std::string>()
                  .starts_with("invalid args `code` for command `complete_auth_with_code`"));
}

TEST_F(AccountCommands, PortalPagesOpenInTheBrowserWhereTheHostHasNoWindows) {
  EXPECT_EQ(runner_->ok("open_registration_window"), Json(nullptr));
  EXPECT_EQ(runner_->ok("open_forgot_password_window"), Json(nullptr));
  // Comparing the whole list checks the order and that nothing else was opened.
  EXPECT_EQ(handle_->opened.opened(),
            (std::vector<std::string>{standin_.base_url() + "/register", standin_.base_url() + "/password/forgot"}));
}

TEST_F(AccountCommands, AnUnknownFolderRefusesWithItsText) {
  // A default AppStateInit carries no account, so this test builds its own state and runner
  // instead of using the fixture's.
  auto state = std::make_shared<app::AppState>(app::AppStateInit{});
  test::CommandRunner runner(state, handle_);
  for (const char* command :
       {"get_account_status", "trigger_auth_flow", "get_practitioner_profile", "reset_device_identity"}) {
    EXPECT_EQ(runner.refusal(command), Json("configuration unavailable")) << command;
  }
}
