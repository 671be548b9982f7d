// The authenticated client against the account stand-in: the headers of
// every request, the one retry after a refusal, candidate addresses, the
// statuses and bodies of the JSON fetch, and one refresh for twenty callers.
#include "services/auth_http/api_client.h"

#include <gtest/gtest.h>

#include <future>

#include "account_fixture.h"

using namespace tolvarin;
using namespace std::chrono_literals;
using auth_http::AuthHttpError;
using standins::Reply;

namespace {

class ApiClientTest : public test::AccountFixture {
 protected:
  // The reference comes from the fixture's account, so it shares that account's files and tokens.
  auth_http::AuthHttpClient& client() { return *account().client(); }
  auth_http::AuthResult<auth_http::PractitionerProfile> fetch() {
    return auth_http::fetch_practitioner_profile(account());
  }
  std::string me() const { return standin_.base_url() + "/me"; }
  std::string api_me() const { return standin_.base_url() + "/api/me"; }
};

// Checks the shape of a version 4 UUID: 36 characters, hyphens at 8, 13, 18 and 23, and the
// version digit at index 14. The size is tested first, which keeps the indexing in range for an
// empty or short string.
bool is_uuid(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[14] == '4' && s[18] == '-' && s[23] == '-';
}

}  // namespace

TEST_F(ApiClientTest, EveryRequestCarriesTheTokenTheVersionAFreshIdAndTheDevice) {
  sign_in();
  // The device id is stored after the account was built and must still appear on the next request,
  // so a value read once at construction would fail here.
  ASSERT_TRUE(files().update_local_config([](auth_http::LocalConfig& c) { c.device_id = "dev-7"; }));
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(fetch());
  auto requests = requests_to("/me");
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> expected_order{
      {"Authorization", "Bearer " + *config().auth_token}, {"X-App-Version", "0.3.2"}};
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + *config().auth_token);
    EXPECT_EQ(r.header("X-App-Version"), "0.3.2");
    EXPECT_TRUE(is_uuid(r.header("X-Request-Id").value_or(""))) << r.header("X-Request-Id").value_or("");
    EXPECT_EQ(r.header("x-device-id"), "dev-7");
  }
  EXPECT_NE(requests[0].header("X-Request-Id"), requests[1].header("X-Request-Id"));

  // The headers come in their order.
  auto built = auth_http::build_request_headers(util::HttpRequest{.url = "https://x"}, client(), "tok");
  std::vector<std::string> names;
  for (const auto& [name, value] : built.headers) names.push_back(name);
  // Comparing the whole vectors checks the order and also that no further header was added.
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "X-App-Version", "X-Request-Id", "x-device-id"}));
}

TEST_F(ApiClientTest, WithoutADeviceTheHeaderIsLeftOut) {
  sign_in();
  ASSERT_TRUE(fetch());
  EXPECT_FALSE(requests_to("/me").at(0).header("x-device-id"));
}

TEST_F(ApiClientTest, ARefusedTokenIsReplacedOnceAndTheRetryCarriesNewHeaders) {
  sign_in();
  standin_.tokens().expire_access_tokens();  // the stored token is refused
  auto profile = fetch();
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->email, test::kEmail);
  auto requests = requests_to("/me");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].header("Authorization"), requests[1].header("Authorization"));
  EXPECT_NE(requests[0].header("X-Request-Id"), requests[1].header("X-Request-Id"));
  EXPECT_EQ(requests_to("/oauth/desktop/refresh").size(), 1u);
  // The retry must carry the token that is now stored. A refreshed token that was used but not
  // saved would fail here.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + *config().auth_token);
}

TEST_F(ApiClientTest, RefusedTwiceIsUnauthorizedAfterTwoRequests) {
  sign_in();
  // Both refusals are scripted for `/me` alone, so the refresh between them gets its normal
  // answer. A 403 leads to the same single retry as an expired token.
  standin_.server().script({Reply{.status = 403, .path = "/me"}, Reply{.status = 403, .path = "/me"}});
  EXPECT_EQ(fetch().error().text(), "unauthorized");
  EXPECT_EQ(requests_to("/me").size(), 2u);
  EXPECT_TRUE(reauth_reasons().empty()) << "the refresh itself worked";
}

TEST_F(ApiClientTest, ARefusedRefreshEndsUnauthorizedClearsTheTokensAndTellsTheInterfaceOnce) {
  sign_in();
  standin_.tokens().expire_access_tokens();
  standin_.tokens().revoke_refresh_tokens();
  EXPECT_EQ(fetch().error().text(), "unauthorized");
  // One request and no retry: the refresh brought no new token to send.
  EXPECT_EQ(requests_to("/me").size(), 1u);
  EXPECT_EQ(requests_to("/oauth/desktop/refresh").size(), 1u);
  EXPECT_FALSE(config().auth_token);
  EXPECT_FALSE(config().refresh_token);
  // The tokens are gone by now, so this call must fail the same way without raising a second
  // event. That is why the list below holds exactly one reason.
  EXPECT_EQ(fetch().error().text(), "unauthorized");
  EXPECT_EQ(reauth_reasons(), std::vector<std::string>{"refresh_rejected"});
  // No request at all once signed out.
  EXPECT_EQ(requests_to("/me").size(), 1u);
}

TEST_F(ApiClientTest, ProfileFetchOverTheCandidates) {
  sign_in();
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::string outcome;  // "ok" or the AuthError text
    std::size_t me_requests;
    std::size_t api_me_requests;
  };
  // A complete profile object followed by a stray `x`. The body must be refused as a whole, not
  // read up to its closing brace.
  const std::string profile_then_text = R"({"id":"p","first_name":"A","last_name":"B","email":"e"} x)";
  const std::vector<Case> cases = {
      {"404 then 200", {Reply{.status = 404, .path = "/me"}}, "ok", 1, 1},
      {"404 twice",
       {Reply{.status = 404, .path = "/me"}, Reply{.status = 404, .path = "/api/me"}},
       "http error: status 404 on " + api_me(),
       1,
       1},
      {"500 ends it", {Reply{.status = 500, .path = "/me"}}, "http error: status 500 on " + me(), 1, 0},
      {"429 passes", {Reply{.status = 429, .path = "/me"}}, "network error: 429", 1, 0},
      {"not a profile",
       {Reply{.status = 200, .body = R"({"first_name":"A"})", .path = "/me"}},
       "http error: missing field `last_name`",
       1,
       0},
      {"text after the profile",
       {Reply{.status = 200, .body = profile_then_text, .path = "/me"}},
       "http error: ",
       1,
       0},
      {"dropped body", {Reply{.status = 200, .drop = true, .path = "/me"}}, "http error: ", 1, 0},
  };
  for (const Case& c : cases) {
    // Clears the requests of the row before, so the counts of each row stand alone.
    standin_.server().reset();
    standin_.server().script(c.script);
    auto profile = fetch();
    if (c.outcome == "ok") {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // fetch that succeeded.
      EXPECT_TRUE(profile) << c.name << ": " << profile.error().text();
    } else {
      ASSERT_FALSE(profile) << c.name;
      // Comparing the start lets a row give just `http error: ` where the rest is the wording of a
      // parser or of the transport.
      EXPECT_TRUE(profile.error().text().starts_with(c.outcome)) << c.name << ": " << profile.error().text();
    }
    EXPECT_EQ(requests_to("/me").size(), c.me_requests) << c.name;
    EXPECT_EQ(requests_to("/api/me").size(), c.api_me_requests) << c.name;
  }
}

TEST_F(ApiClientTest, AnUnreachableServiceIsANetworkFailure) {
  sign_in();
  standin_.stop();
  auto profile = fetch();
  ASSERT_FALSE(profile);
  EXPECT_TRUE(profile.error().text().starts_with("network error: ")) << profile.error().text();
}

// Twenty requests at once with an expired token: one refresh reaches the
// stand-in and every request succeeds.
TEST_F(ApiClientTest, TwentyConcurrentCallersShareOneRefresh) {
  standin_.set_token_lifetime(30s);  // the stored token is within the margin
  // The lifetime is given to a token when it is issued, so the sign-in has to stand between the
  // two settings: 30 s for the stored token, 3600 s for its replacement.
  sign_in();
  standin_.set_token_lifetime(3600s);  // the refreshed one is not
  // The 200 ms hold the refresh open while the other callers arrive. All of them must still
  // succeed, so this entry delays the refresh without replacing its answer.
  standin_.server().script({Reply{.status = 0, .delay = 200ms, .path = "/oauth/desktop/refresh"}});
  std::vector<std::future<auth_http::AuthResult<auth_http::PractitionerProfile>>> calls;
  // The async policy gives each call its own thread. The default policy may put a call off until
  // get(), and then the calls would not overlap.
  for (int i = 0; i < 20; ++i) calls.push_back(std::async(std::launch::async, [this] { return fetch(); }));
  for (auto& call : calls) {
    auto profile = call.get();
    EXPECT_TRUE(profile) << profile.error().text();
  }
  EXPECT_EQ(requests_to("/oauth/desktop/refresh").size(), 1u);
  // Twenty and not more: no caller sent the old token, was refused and had to retry, so the
  // refresh came before the first `/me` request.
  EXPECT_EQ(requests_to("/me").size(), 20u);
}
