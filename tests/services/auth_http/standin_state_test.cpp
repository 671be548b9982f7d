// The account stand-in that keeps its state (scripts/run's demonstration): a
// later run on the same file takes the refresh and access tokens an earlier
// one issued, and an unreadable file is kept aside rather than lost.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "standins/account_standin.h"
#include "support/temp_dir.h"

using namespace tolvarin;

namespace {

// Both constants go into the form body unescaped, so they must not contain characters such as &, +
// or %.
constexpr const char* kEmail = "demo@cabinet-exemple.fr";
constexpr const char* kPassword = "Demo-Tolvarin-2026";

// Gives a null value when no answer came and a discarded one when the body is not JSON, since
// parsing is told not to throw. The check inside does not stop the test, and value() on anything
// but an object throws in the caller.
nlohmann::json password_grant(standins::AccountStandin& account) {
  httplib::Client client("127.0.0.1", account.server().port());
  auto res =
      client.Post("/realms/tolvarin/protocol/openid-connect/token",
                  std::string("grant_type=password&client_id=webapp-front&scope=openid%20offline_access&username=") +
                      kEmail + "&password=" + kPassword,
                  "application/x-www-form-urlencoded");
  EXPECT_TRUE(res && res->status == 200);
  return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
}

// Returns -1 when no answer came, which no HTTP status can equal. A successful call spends the
// token, so asking twice with the same one gives different results.
int refresh_status(standins::AccountStandin& account, const std::string& token) {
  httplib::Client client("127.0.0.1", account.server().port());
  auto res =
      client.Post("/oauth/desktop/refresh",
                  nlohmann::json{{"grant_type", "refresh_token"}, {"refresh_token", token}}.dump(), "application/json");
  return res ? res->status : -1;
}

int me_status(standins::AccountStandin& account, const std::string& access) {
  httplib::Client client("127.0.0.1", account.server().port());
  auto res = client.Get("/me", {{"Authorization", "Bearer " + access}});
  return res ? res->status : -1;
}

}  // namespace

TEST(AccountStandinState, ALaterRunTakesTheTokensAnEarlierOneIssued) {
  test::TempDir dir;
  const auto file = dir.path() / "account.json";
  std::string refresh;
  std::string access;
  {
    // The inner scope ends this run before the next one opens the file; the tokens outlive it in
    // the strings above.
    standins::AccountStandin first;
    // Called before the user is added and the tokens are issued, so that both reach the file.
    ASSERT_TRUE(first.keep_state_in(file));
    ASSERT_TRUE(first.start());
    first.add_user({kEmail, kPassword});
    const auto tokens = password_grant(first);
    refresh = tokens.value("refresh_token", "");
    access = tokens.value("access_token", "");
    ASSERT_FALSE(refresh.empty());
  }
  // Readable by its owner alone: it holds passwords and tokens.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  standins::AccountStandin second;
  // No add_user here: whatever this run knows of the user and the tokens comes from the file.
  ASSERT_TRUE(second.keep_state_in(file));
  ASSERT_TRUE(second.start());
  EXPECT_EQ(me_status(second, access), 200);
  EXPECT_EQ(refresh_status(second, refresh), 200);
  // Each refresh token is still good once, across runs too.
  standins::AccountStandin third;
  ASSERT_TRUE(third.keep_state_in(file));
  ASSERT_TRUE(third.start());
  EXPECT_EQ(refresh_status(third, refresh), 401);
}

TEST(AccountStandinState, AnUnreadableFileIsKeptAsideAndTheRunStartsAfresh) {
  test::TempDir dir;
  const auto file = dir.path() / "account.json";
  // The temporary stream is closed at the end of this statement, so the cut-off JSON is on disk
  // before it is read.
  std::ofstream(file) << "{\"users\": [";
  standins::AccountStandin account;
  auto kept = account.keep_state_in(file);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find("kept aside"), std::string::npos) << kept.error();
  auto aside = file;
  // Appends to the file name itself, giving account.json.unreadable, where /= would add a path
  // component.
  aside += ".unreadable";
  std::ifstream in(aside);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{\"users\": [");
  ASSERT_TRUE(account.start());
  account.add_user({kEmail, kPassword});
  EXPECT_FALSE(password_grant(account).value("refresh_token", "").empty());
}
