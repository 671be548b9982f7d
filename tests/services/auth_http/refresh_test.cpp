// The refresh exchange at the account API, against the stand-in: candidate
// addresses, what a refusal and a transient failure are, the request's form,
// and the token answer.
#include "services/auth_http/refresh.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"

using namespace tolvarin;
using namespace std::chrono_literals;
using auth_http::RefreshError;
using standins::Reply;

namespace {

class RefreshTest : public test::AccountFixture {
 protected:
  // Returned by value and built anew on each call, so nothing in the client carries over between
  // two refreshes of one test. The version given here is the one expected back in X-App-Version.
  auth_http::HttpTokenRefresher refresher() {
    return auth_http::HttpTokenRefresher(auth_http::refresh_endpoint_candidates(standin_.base_url()),
                                         standin_.base_url(), "0.3.2");
  }
  // A live refresh token of the stand-in's user.
  std::string refresh_token() { return standin_.tokens().issue(test::kEmail, std::nullopt).refresh_token; }
  // first() and second() are spelled out by hand instead of being taken from
  // refresh_endpoint_candidates, so a change in the order or the paths of the candidates fails the
  // tests.
  std::string first() const { return standin_.base_url() + "/oauth/desktop/refresh"; }
  std::string second() const { return standin_.base_url() + "/api/oauth/desktop/refresh"; }
};

}  // namespace

TEST_F(RefreshTest, ANotFoundFirstAddressMovesOnWithTheSameRequestId) {
  standin_.server().script({Reply{.status = 404, .path = "/oauth/desktop/refresh"}});
  auto set = refresher().refresh(refresh_token());
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->access_token.substr(0, 3), "at-");
  EXPECT_TRUE(set->refresh_token);
  auto requests = standin_.server().requests();
  // Must be fatal: the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/oauth/desktop/refresh");
  EXPECT_EQ(requests[1].path, "/api/oauth/desktop/refresh");
  // The id belongs to the refresh as a whole, not to the single attempt.
  EXPECT_EQ(requests[0].header("X-Request-Id"), requests[1].header("X-Request-Id"));
  for (const auto& r : requests) {
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(r.header("X-App-Version"), "0.3.2");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  auto body = json::parse(requests[1].body);
  ASSERT_TRUE(body);
  // The exact size keeps any further member out of the body.
  EXPECT_EQ(body->size(), 2u);
  EXPECT_EQ((*body)["grant_type"], "refresh_token");
}

TEST_F(RefreshTest, OutcomesOfEachAnswer) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    RefreshError expected;  // a Failed text is the beginning of the text
    // Two only where a 404 leads on to the next address; one where the first answer ends the
    // exchange.
    std::size_t requests;
  };
  // Only a 404 moves on, and when both addresses give one, the error names the last address tried.
  // A 302 is not followed. 400 and 401 both count as a refusal, while 429 is a transient failure.
  // A 200 whose body lacks the access token or has a negative lifetime is a failure too, not a
  // refusal.
  const std::vector<Case> cases = {
      {"404 twice", {Reply{.status = 404}, Reply{.status = 404}}, RefreshError::status_on(second(), 404), 2},
      {"500 first", {Reply{.status = 500}}, RefreshError::status_on(first(), 500), 1},
      {"302 first", {Reply{.status = 302}}, RefreshError::status_on(first(), 302), 1},
      {"401 first", {Reply{.status = 401}}, RefreshError::rejected(), 1},
      {"400 first", {Reply{.status = 400}}, RefreshError::rejected(), 1},
      {"429", {Reply{.status = 429}}, RefreshError::failed("429"), 1},
      {"no access token",
       {Reply{.status = 200, .body = R"({"refresh_token":"x"})"}},
       RefreshError::failed("error decoding response body: missing field `access_token`"),
       1},
      {"negative lifetime",
       {Reply{.status = 200, .body = R"({"access_token":"a","expires_in":-1})"}},
       RefreshError::failed("error decoding response body: "),
       1},
  };
  for (const Case& c : cases) {
    // Drops the requests of the case before, so that the count checked below is this case's own.
    standin_.server().reset();
    standin_.server().script(c.script);
    auto set = refresher().refresh("rt-whatever");
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().kind, c.expected.kind) << c.name;
    // Only the beginning is compared, because the decoder's own wording may follow; kind, address
    // and status must match exactly.
    EXPECT_TRUE(set.error().text.starts_with(c.expected.text)) << c.name << ": " << set.error().text;
    EXPECT_EQ(set.error().address, c.expected.address) << c.name;
    EXPECT_EQ(set.error().status, c.expected.status) << c.name;
    EXPECT_EQ(standin_.server().request_count(), c.requests) << c.name;
  }
}

TEST_F(RefreshTest, ARefusalIsLoggedWithTheBodyButNeverTheToken) {
  test::LogCapture logs;
  // 10 + 40 = 50 characters, so the log must hold refresh_token_len=50.
  const std::string token = "rt-secret-" + std::string(40, 'z');
  // The answer echoes the token, so logging the body as it came would leak it: the token has to be
  // taken out while the rest of the body stays readable.
  standin_.server().script({Reply{.status = 401, .body = R"({"error":"invalid_grant","echo":")" + token + "\"}"}});
  EXPECT_EQ(refresher().refresh(token).error().kind, RefreshError::Kind::Rejected);
  EXPECT_EQ(logs.all_text().find(token), std::string::npos);
  EXPECT_NE(logs.all_text().find("oauth refresh rejected: status=401, body={\"error\":\"invalid_grant\""),
            std::string::npos);
  EXPECT_NE(logs.all_text().find("refresh_token_len=" + std::to_string(token.size())), std::string::npos);
}

TEST_F(RefreshTest, TheLifetimeCountsFromTheAnswer) {
  // The clock stands still unless moved, so the expiry can be compared exactly: 1772000000 + 3600
  // = 1772003600 seconds.
  auto clock = std::make_shared<util::ManualClock>(util::SystemTime(std::chrono::seconds(1'772'000'000)));
  util::ScopedClock scoped(clock);
  standin_.server().script({Reply{.status = 200, .body = R"({"access_token":"a","expires_in":3600})"},
                            Reply{.status = 200, .body = R"({"access_token":"b","expires_in":null})"}});
  auto with_lifetime = refresher().refresh("rt");
  ASSERT_TRUE(with_lifetime);
  EXPECT_EQ(with_lifetime->expires_at, clock->now() + 3600s);
  // A missing refresh token is reported as missing; the one sent is not filled in, and keeping it
  // is left to the caller.
  EXPECT_FALSE(with_lifetime->refresh_token);
  auto without = refresher().refresh("rt");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->access_token, "b");
  // A null lifetime is read as no lifetime, not as a decoding error.
  EXPECT_FALSE(without->expires_at);
}

TEST_F(RefreshTest, FailuresToReachTheServiceAndAnEmptyList) {
  standin_.server().script({Reply{.status = 200, .drop = true}});
  auto dropped = refresher().refresh("rt");
  ASSERT_FALSE(dropped);
  // Failed rather than Rejected matters to the token provider, which clears the stored tokens on a
  // refusal but keeps them on a failure.
  EXPECT_EQ(dropped.error().kind, RefreshError::Kind::Failed);
  EXPECT_TRUE(dropped.error().text.starts_with("error decoding response body: ")) << dropped.error().text;

  // With no candidates nothing is sent, yet the result is still an error, worded as a 404.
  auth_http::HttpTokenRefresher none({}, standin_.base_url(), "0.3.2");
  standin_.server().reset();
  EXPECT_EQ(none.refresh("rt").error().text, "status 404 on oauth endpoint");
  EXPECT_EQ(standin_.server().request_count(), 0u);

  // Comes last, as the steps above need the server running.
  standin_.stop();
  auto unreachable = refresher().refresh("rt");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, RefreshError::Kind::Failed);
}
