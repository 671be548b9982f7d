// Signing in against the account stand-in: the browser login with PKCE from
// the sign-in address to the code exchange (the stand-in checks the verifier
// against the challenge), the callbacks that must be refused, the password
// login, the practitioner profile and its cache, and that no secret reaches
// the log at any level.
#include "services/auth_http/login.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "account_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"
#include "util/url.h"

using namespace tolvarin;
using namespace std::chrono_literals;
using standins::Reply;
using tolvarin::test::ScopedEnv;

namespace {

// The parameter is unsigned char because isalnum is undefined for negative values. Empty text
// passes, so callers check the length separately.
bool alphanumeric(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// An address that cannot be parsed is treated like one without a query and gives empty text, as
// does a missing name. If a name occurs more than once the last value is returned.
std::string query_value(const std::string& url, const std::string& name) {
  auto parsed = util::parse_absolute_url(url);
  std::string found;
  for (auto& [n, v] : util::form_pairs(parsed ? parsed->query : "")) {
    if (n == name) found = v;
  }
  return found;
}

class LoginTest : public test::AccountFixture {
 protected:
  // Starts a browser login and plays the browser: the callback address the
  // portal sends it back to.
  std::string browser_callback() {
    // Starting the flow stores the state and the verifier in the account's files. The callback
    // returned here is therefore good only for an account over the same files, and only until
    // another start replaces the attempt.
    auto started = auth_http::start_auth_flow(account());
    EXPECT_TRUE(started) << started.error().text();
    auto callback = standin_.browser_sign_in(started->auth_url);
    EXPECT_TRUE(callback) << callback.error();
    // A failure has been recorded by the checks above. The empty text lets the test go on to a
    // callback that will not be accepted.
    return callback.value_or("");
  }
};

}  // namespace

TEST_F(LoginTest, TheSignInAddressCarriesAChallengeOfTheKeptVerifier) {
  auto started = auth_http::start_auth_flow(account());
  ASSERT_TRUE(started) << started.error().text();
  // The two values travel differently: the state goes into the address as it is, while the
  // verifier stays in this file and only its challenge is sent.
  auto pending = files().load_auth_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state.size(), 48u);
  // PKCE allows a verifier of 43 to 128 characters, and letters and digits are within its
  // alphabet.
  EXPECT_EQ(pending->code_verifier.size(), 64u);
  EXPECT_TRUE(alphanumeric(pending->state) && alphanumeric(pending->code_verifier));
  EXPECT_EQ(started->state, pending->state);

  const std::string& url = started->auth_url;
  SCOPED_TRACE(url);
  // As a parameter value the redirect address is percent-encoded, so `://` becomes `%3A%2F%2F`.
  EXPECT_TRUE(
      url.starts_with(standin_.base_url() + "/desktop?redirect_uri=tolvarin%3A%2F%2Fauth%2Fcallback&code_challenge="))
      << url;
  // The space between the two scopes is written as `+`, the form encoding. The state can be
  // compared unencoded because it holds letters and digits only.
  EXPECT_NE(url.find("&code_challenge_method=S256&state=" + pending->state + "&scope=openid+offline_access"),
            std::string::npos)
      << url;
  const std::string challenge = query_value(url, "code_challenge");
  // A SHA-256 digest has 32 bytes. In base64url without padding the first 30 give 40 characters
  // and the last 2 give 3, which makes 43.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge, standins::AccountStandin::s256(pending->code_verifier));
  EXPECT_EQ(auth_http::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");  // RFC 7636 appendix B

  // A new attempt replaces the first one.
  auto again = auth_http::start_auth_flow(account());
  ASSERT_TRUE(again);
  EXPECT_NE(again->state, started->state);
  // One attempt is kept at a time, so a callback carrying the first state would now be refused as
  // an invalid state.
  EXPECT_EQ(files().load_auth_pending()->state, again->state);
}

TEST_F(LoginTest, PortalBaseSlashesAndABrokenBase) {
  // A second account over the fixture's files, because the endpoints are given at construction. It
  // has no callback for re-sign-in events.
  auth_http::Account slashes({standin_.base_url() + "///", standin_.base_url()}, "0.3.2", files_, nullptr);
  auto started = auth_http::start_auth_flow(slashes);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->auth_url.starts_with(standin_.base_url() + "/desktop?")) << started->auth_url;

  auth_http::Account broken({"not a url", standin_.base_url()}, "0.3.2", files_, nullptr);
  auto refused = auth_http::start_auth_flow(broken);
  // The broken base is reported when the flow starts, so no unusable address is handed to a
  // browser.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("http error: ")) << refused.error().text();
}

// The whole browser login: the callback's code is exchanged with the
// verifier (which the stand-in checks), the tokens are stored, the profile
// is cached and the attempt is gone, so the same callback cannot be used
// twice.
TEST_F(LoginTest, BrowserLoginCompletesThroughTheDeepLinkAndCannotBeReplayed) {
  const std::string callback = browser_callback();
  ASSERT_TRUE(callback.starts_with("tolvarin://auth/callback?code=")) << callback;
  auto done = auth_http::handle_deep_link_callback(account(), callback);
  ASSERT_TRUE(done) << done.error().text();

  EXPECT_TRUE(config().auth_token);
  EXPECT_TRUE(config().refresh_token);
  EXPECT_TRUE(config().access_expires_at);
  auto cached = files().load_practitioner_profile();
  // The outer layer tells whether the cache could be read, the inner one whether it holds a
  // profile. Both have to be checked before the profile is used.
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->email, test::kEmail);
  EXPECT_FALSE(std::filesystem::exists(folder() / "auth_pending.json"));
  auto exchange = requests_to("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  auto form = util::form_pairs(exchange[0].body);
  std::vector<std::string> names;
  for (const auto& [n, v] : form) names.push_back(n);
  // Comparing the full list fixes the order of the fields and would also fail on an extra one.
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "code", "code_verifier", "redirect_uri"}));
  // The exchange is sent without a bearer token, as this request is the one that obtains it.
  EXPECT_FALSE(exchange[0].header("Authorization"));

  // An attempt that is gone gives the same text as one that is too old.
  EXPECT_EQ(auth_http::handle_deep_link_callback(account(), callback).error().text(), "expired auth flow");
}

TEST_F(LoginTest, CallbacksThatAreRefused) {
  const std::string good = browser_callback();
  const std::string code = query_value(good, "code");
  struct Case {
    const char* name;
    std::string url;
    std::string text;
  };
  // The first three rows carry the real code, so the state alone can be the reason for the
  // refusal. In the fourth the state is wrong as well, and the text shows that a missing code is
  // reported before the state is compared.
  const Case cases[] = {
      {"foreign state", "tolvarin://auth/callback?code=" + code + "&state=" + std::string(48, 'X'),
       "invalid auth state"},
      {"missing state", "tolvarin://auth/callback?code=" + code, "invalid auth state"},
      {"empty state", "tolvarin://auth/callback?code=" + code + "&state=", "invalid auth state"},
      {"no code", "tolvarin://auth/callback?state=abc", "missing auth code"},
      {"not an address", "not a url at all", "http error: "},
  };
  for (const Case& c : cases) {
    auto done = auth_http::handle_deep_link_callback(account(), c.url);
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().text().starts_with(c.text)) << c.name << ": " << done.error().text();
  }
  // None of them reached the account API, and the attempt is still there.
  EXPECT_TRUE(requests_to("/oauth/token").empty());
  EXPECT_TRUE(auth_http::handle_deep_link_callback(account(), good)) << "the right callback still completes";
}

TEST_F(LoginTest, AnAttemptOlderThanTenMinutesHasExpired) {
  // The manual clock has to be in place before the login starts, so that the attempt's time and
  // the later age check come from the same clock.
  auto clock = std::make_shared<util::ManualClock>(util::now());
  util::ScopedClock scoped(clock);
  const std::string callback = browser_callback();
  clock->advance(600s);
  // Exactly 600 s is still valid: scripted so that nothing is spent.
  standin_.server().script({Reply{.status = 500, .path = "/oauth/token"}});
  // The scripted 500 shows that the callback passed the age check and reached the exchange. A
  // failed exchange also leaves the attempt stored, which the next check needs.
  EXPECT_TRUE(
      auth_http::handle_deep_link_callback(account(), callback).error().text().starts_with("http error: status 500"));
  // The limit is inclusive and is not rounded to seconds: an age of 600 s passes, 600 s and 1 ns
  // does not.
  clock->advance(1ns);
  EXPECT_EQ(auth_http::handle_deep_link_callback(account(), callback).error().text(), "expired auth flow");
  // Refusing an expired attempt does not delete its file.
  EXPECT_TRUE(std::filesystem::exists(folder() / "auth_pending.json"));
}

TEST_F(LoginTest, APastedCodeMayComeWithoutItsState) {
  const std::string code = query_value(browser_callback(), "code");
  // A state that is given must match the stored one. Only nullopt skips the comparison, whereas a
  // callback address without a state is refused.
  EXPECT_EQ(auth_http::exchange_code_for_token(account(), code, std::string("other")).error().text(),
            "invalid auth state");
  auto done = auth_http::exchange_code_for_token(account(), code, std::nullopt);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(config().auth_token);
}

TEST_F(LoginTest, AVerifierThatDoesNotMatchTheChallengeIsRefusedByTheService) {
  const std::string callback = browser_callback();
  auto pending = *files().load_auth_pending();
  // Only the verifier is changed, after its challenge has gone out. The state still matches, so
  // the callback passes the local checks and the mismatch is left for the token endpoint to find.
  pending.code_verifier = std::string(64, 'A');
  ASSERT_TRUE(files().save_auth_pending(pending));
  auto done = auth_http::handle_deep_link_callback(account(), callback);
  // A 400 does not move on to the address under `/api`, so the error names the first one.
  EXPECT_EQ(done.error().text(), "http error: status 400 on " + standin_.base_url() + "/oauth/token");
  EXPECT_FALSE(config().auth_token);
}

TEST_F(LoginTest, CodeExchangeOverTheCandidates) {
  standin_.set_api_prefix_only(true);
  const std::string callback = browser_callback();
  ASSERT_TRUE(auth_http::handle_deep_link_callback(account(), callback));
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);
  EXPECT_EQ(requests_to("/api/oauth/token").size(), 1u);

  standin_.server().script(
      {Reply{.status = 404, .path = "/oauth/token"}, Reply{.status = 404, .path = "/api/oauth/token"}});
  const std::string second = browser_callback();
  // When no address is left, the error names the last one tried.
  EXPECT_EQ(auth_http::handle_deep_link_callback(account(), second).error().text(),
            "http error: status 404 on " + standin_.base_url() + "/api/oauth/token");
}

TEST_F(LoginTest, AFailedProfileFetchStillSignsInAndKeepsTheCache) {
  // This cached profile belongs to the account that is about to sign in, so it may stay when the
  // fetch fails. A profile of another account would be dropped.
  ASSERT_TRUE(files().save_practitioner_profile({"prac-claire.martin@example.org", "Old", "Name", test::kEmail}));
  standin_.server().script({Reply{.status = 500, .path = "/me"}});
  // The tokens are already obtained when `/me` answers 500, so the callback still reports success.
  ASSERT_TRUE(auth_http::handle_deep_link_callback(account(), browser_callback()));
  EXPECT_EQ((*files().load_practitioner_profile())->first_name, "Old");
  EXPECT_FALSE(std::filesystem::exists(folder() / "auth_pending.json"));
}

TEST_F(LoginTest, PasswordLoginStoresTheTokensWithTheRequestItSent) {
  ASSERT_TRUE(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword));
  EXPECT_TRUE(config().auth_token);
  EXPECT_TRUE(config().refresh_token);
  auto requests = requests_to("/realms/tolvarin/protocol/openid-connect/token");
  ASSERT_EQ(requests.size(), 1u);
  auto form = util::form_pairs(requests[0].body);
  std::vector<std::string> names;
  for (const auto& [n, v] : form) names.push_back(n);
  // The indexes used below depend on this order: client_id is field 1 and scope is field 4.
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "client_id", "username", "password", "scope"}));
  EXPECT_EQ(form[1].second, "webapp-front");
  EXPECT_EQ(form[4].second, "openid offline_access");
  EXPECT_EQ(requests[0].header("X-App-Version"), "0.3.2");

  // The client identifier of the environment, read at each login; another
  // login has another request id.
  ScopedEnv client("DESKTOP_CLIENT_ID", "desktop-other");
  EXPECT_EQ(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword).error().text(), "unauthorized");
  auto both = requests_to("/realms/tolvarin/protocol/openid-connect/token");
  // One request for each login: a refused password login is not repeated, and no token refresh is
  // tried for it.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(util::form_pairs(both[1].body)[1].second, "desktop-other");
  EXPECT_NE(both[0].header("X-Request-Id"), both[1].header("X-Request-Id"));
}

TEST_F(LoginTest, PasswordLoginFailures) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;
    const char* password;
    std::string text;
  };
  const std::string endpoint = standin_.base_url() + "/realms/tolvarin/protocol/openid-connect/token";
  // A 400 counts as refused credentials, like a wrong password, and a 429 has a text of its own. A
  // 500 is reported against `token endpoint`, a 404 with the full address. The last row answers
  // 200 with a number where the token's text belongs, which must fail as an unreadable body.
  const std::vector<Case> cases = {
      {"wrong password", std::nullopt, "wrong", "unauthorized"},
      {"400", Reply{.status = 400}, test::kPassword, "unauthorized"},
      {"429", Reply{.status = 429}, test::kPassword, "rate limited"},
      {"500", Reply{.status = 500}, test::kPassword, "http error: status 500 on token endpoint"},
      {"404", Reply{.status = 404}, test::kPassword, "http error: status 404 on " + endpoint},
      {"bad body", Reply{.status = 200, .body = "{\"access_token\":1}"}, test::kPassword, "http error: invalid type"},
  };
  for (const Case& c : cases) {
    // A reply without a path goes to the next request, and that is the token request here.
    if (c.reply) standin_.server().script({*c.reply});
    auto done = auth_http::oauth_password_grant(account(), test::kEmail, c.password);
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().text().starts_with(c.text)) << c.name << ": " << done.error().text();
    // No row may leave a token behind, not even the one that was answered with 200.
    EXPECT_FALSE(config().auth_token) << c.name;
  }
  standin_.stop();
  EXPECT_TRUE(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword)
                  .error()
                  .text()
                  .starts_with("network error: "));
}

// A refusal's body goes into the log line cut to its head and its length: an
// identity server answering 20 MB cannot make one 20 MB line.
TEST_F(LoginTest, AHugeRefusalBodyIsLoggedCut) {
  test::LogCapture logs;
  standin_.server().script({Reply{.status = 401, .body = std::string(20'000'000, 'x')}});
  ASSERT_FALSE(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword));
  bool seen = false;
  for (const auto& e : logs.events()) {
    // The limit holds for every captured line, so a second line repeating the body would fail as
    // well.
    EXPECT_LT(e.message.size(), 1000u) << e.message.substr(0, 80);
    if (e.message.starts_with("oauth_password_grant: rejected status=401, body=xxx")) {
      seen = true;
      // The cut is marked with an ellipsis and followed by the full length, so the log still tells
      // how large the answer was.
      EXPECT_TRUE(e.message.ends_with("\u2026 (20000000 bytes)")) << e.message;
    }
  }
  // The loop alone would pass if the line had not been logged at all.
  EXPECT_TRUE(seen);
}

TEST_F(LoginTest, AnswersWithoutRefreshTokenOrLifetimeStoreWhatTheyHave) {
  standin_.set_token_lifetime(std::nullopt);
  standin_.set_refresh_tokens_issued(false);
  ASSERT_TRUE(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword));
  EXPECT_TRUE(config().auth_token);
  EXPECT_FALSE(config().refresh_token);
  // Without a lifetime in the answer the expiry stays unset and no value is made up for it.
  EXPECT_FALSE(config().access_expires_at);
}

// Invoices print the cached profile: a login into another account must never
// leave the previous practitioner's profile behind.
TEST_F(LoginTest, ALoginIntoAnotherAccountReplacesTheCachedProfile) {
  standin_.add_user({"paul.durand@example.org",
                     "Autre-Mot-De-Passe-7",
                     {{"practitioner_id", "prac-paul"},
                      {"first_name", "Paul"},
                      {"last_name", "Durand"},
                      {"email", "paul.durand@example.org"}}});
  ASSERT_TRUE(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword));
  EXPECT_EQ((*files().load_practitioner_profile())->first_name, "Claire");
  ASSERT_TRUE(auth_http::oauth_password_grant(account(), "paul.durand@example.org", "Autre-Mot-De-Passe-7"));
  EXPECT_EQ((*files().load_practitioner_profile())->first_name, "Paul");
  // This answers from the cache, so it shows what the login has just written there.
  EXPECT_EQ(auth_http::get_practitioner_profile(account())->value().practitioner_id, "prac-paul");

  // Without /me the other account's profile is dropped rather than kept.
  standin_.server().script({Reply{.status = 503, .path = "/me"}});
  // The second account's profile is cached while the first account signs in. With `/me` failing
  // there is nothing to replace it with, and the login still succeeds.
  ASSERT_TRUE(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword));
  // The outer value is still a success: an absent profile is an ordinary answer, not a read error.
  EXPECT_FALSE(*files().load_practitioner_profile());

  // The browser login does the same.
  standin_.set_browser_user("paul.durand@example.org");
  ASSERT_TRUE(auth_http::handle_deep_link_callback(account(), browser_callback()));
  EXPECT_EQ((*files().load_practitioner_profile())->first_name, "Paul");
}

TEST_F(LoginTest, TheProfileCommandAnswersFromTheCacheOrFetchesOnce) {
  // Signed out and no cache: null, nothing written.
  auto none = auth_http::get_practitioner_profile(account());
  // Being signed out is a success with an empty value, so callers have to check both layers.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(folder() / "practitioner.json"));

  sign_in();
  // Signing in has already cached the profile, so it is deleted to force a fetch. sign_in() has
  // also cleared the recorded requests, which makes the one counted below the work of this call.
  files().delete_practitioner_profile();
  auto fetched = auth_http::get_practitioner_profile(account());
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ(requests_to("/me").size(), 1u);
  // Cached now: answered without the server even when it would say otherwise.
  standin_.server().script({Reply{.status = 500}});
  // The scripted 500 has no path and would meet any request, so an equal profile shows that none
  // was sent.
  EXPECT_EQ(auth_http::get_practitioner_profile(account()).value(), *fetched);
  EXPECT_EQ(requests_to("/me").size(), 1u);

  // A broken cache is an error, not a fetch.
  test::write_file(folder() / "practitioner.json", "{\"first_name\":");
  auto broken = auth_http::get_practitioner_profile(account());
  ASSERT_FALSE(broken);
  // Falling back to a fetch would hide the damaged file, so the read error is passed on.
  EXPECT_TRUE(broken.error().text().starts_with("io error: "));
}

TEST_F(LoginTest, AProfileFetchedOnDemandIsReturnedEvenWhenItCannotBeCached) {
  sign_in();
  files().delete_practitioner_profile();
  // A folder where the file's temporary copy should go: the cache cannot
  // be written.
  std::filesystem::create_directories(folder() / "practitioner.json.tmp");
  auto fetched = auth_http::get_practitioner_profile(account());
  ASSERT_TRUE(fetched && *fetched);
}

TEST(PractitionerProfileForm, ReadingRules) {
  using auth_http::PractitionerProfile;
  auto read = [](std::string_view text) { return auth_http::decode_body<PractitionerProfile>(text); };
  // The service may call the identifier `id`. Fields the profile does not know, here `role` and
  // `features`, are skipped without an error.
  auto by_id = read(R"({"id":"p1","first_name":"A","last_name":"B","email":"e","role":"admin","features":[1]})");
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(by_id->practitioner_id, "p1");
  // Writing uses `practitioner_id` whichever name was read, keeps a fixed order and gives absent
  // optional fields as null.
  EXPECT_EQ(json::compact(by_id->to_json()),
            R"({"practitioner_id":"p1","first_name":"A","last_name":"B","email":"e","rpps":null,"siren":null,)"
            R"("phone":null,"city":null,"cabinet":null})");
  auto cabinet = read(R"({"practitioner_id":"p1","first_name":"A","last_name":"B","email":"e",
                          "cabinet":{"label":"Cabinet","city":"Lyon"}})");
  ASSERT_TRUE(cabinet);
  EXPECT_EQ(
      json::compact(cabinet->to_json()["cabinet"]),
      R"({"id":null,"label":"Cabinet","address_line1":null,"address_line2":null,"postcode":null,"city":"Lyon","country":null})");
  // Reading back what was written gives an equal profile, so the nulls written for optional fields
  // must be accepted. The cache depends on this.
  EXPECT_EQ(read(json::compact(cabinet->to_json())), cabinet);

  struct Refused {
    const char* name;
    const char* text;
    const char* error;
  };
  // `id` and `practitioner_id` are one field, so giving both is a duplicate even though the names
  // differ. Null is accepted for optional fields but not for the identifier, and a number is not
  // turned into text for `rpps`.
  for (const Refused& r : {
           Refused{"both ids", R"({"id":"a","practitioner_id":"b","first_name":"A","last_name":"B","email":"e"})",
                   "duplicate field `practitioner_id`"},
           Refused{"no email", R"({"id":"a","first_name":"A","last_name":"B"})", "missing field `email`"},
           Refused{"no id", R"({"first_name":"A","last_name":"B","email":"e"})", "missing field `practitioner_id`"},
           Refused{"null id", R"({"id":null,"first_name":"A","last_name":"B","email":"e"})", "invalid type: null"},
           Refused{"rpps number", R"({"id":"a","first_name":"A","last_name":"B","email":"e","rpps":123})",
                   "invalid type: integer"},
           Refused{"email twice", R"({"id":"a","first_name":"A","last_name":"B","email":"e","email":"f"})",
                   "duplicate field `email`"},
       }) {
    auto profile = read(r.text);
    ASSERT_FALSE(profile) << r.name;
    // The expected words are searched for anywhere, since the decoder's message may say more
    // around them.
    EXPECT_NE(profile.error().find(r.error), std::string::npos) << r.name << ": " << profile.error();
  }
}

// Every flow at the most verbose level: no token, code, verifier or
// password appears in any line; their lengths do.
TEST_F(LoginTest, NoSecretReachesTheLogAtAnyLevel) {
  // The capture starts before the first login, so the lines of every flow below are in it.
  test::LogCapture logs("trace");
  standin_.set_token_lifetime(30s);
  ASSERT_TRUE(auth_http::oauth_password_grant(account(), test::kEmail, test::kPassword));
  const std::string callback = browser_callback();
  // The attempt has to be copied now: a completed callback removes its file, and the verifier and
  // state with it.
  const auth_http::AuthPending pending = *files().load_auth_pending();
  ASSERT_TRUE(auth_http::handle_deep_link_callback(account(), callback));
  ASSERT_TRUE(auth_http::fetch_practitioner_profile(account()));  // refreshes: the lifetime is within the margin
  // With the refresh token revoked the next fetch fails, which brings the lines logged on a
  // refused refresh into the check.
  standin_.tokens().revoke_refresh_tokens();
  EXPECT_FALSE(auth_http::fetch_practitioner_profile(account()));

  std::vector<std::string> secrets{test::kPassword, query_value(callback, "code"), pending.code_verifier,
                                   pending.state};
  for (const auto& r : standin_.server().requests()) {
    // A body may be JSON or a form, so both readings are tried. One that is not a JSON object just
    // adds nothing in the first.
    auto body = json::parse(r.body);
    if (body && body->is_object()) {
      for (const char* key : {"access_token", "refresh_token"}) {
        if (body->contains(key)) secrets.push_back((*body)[key].get<std::string>());
      }
    }
    for (auto& [name, value] : util::form_pairs(r.body)) {
      if (name == "refresh_token" || name == "code") secrets.push_back(value);
    }
    // Skips the seven characters of `Bearer `, so the token is also found in a line that shows it
    // without the scheme.
    if (auto auth = r.header("Authorization")) secrets.push_back(auth->substr(7));
  }
  const std::string text = logs.all_text();
  for (const auto& secret : secrets) {
    // Empty text would be found at position 0 of any log, and it would mean that a value was not
    // collected.
    ASSERT_FALSE(secret.empty());
    // The message gives the length alone, so a failing test does not print the secret either.
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret of length " << secret.size() << " was logged";
  }
  // The lengths must be present. This shows that the exchange was logged, so the searches above
  // did not pass on an empty log.
  EXPECT_NE(text.find("code_len=" + std::to_string(query_value(callback, "code").size())), std::string::npos);
  EXPECT_NE(text.find("verifier_len=64"), std::string::npos);
}
