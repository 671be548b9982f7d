// The backup service client against the stand-in: the service's address,
// the retry series (what is retried, what fails at once, the same signed
// request on every attempt) and the answers it refuses to read.
#include "services/backup/remote_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "standins/account_standin.h"
#include "standins/backup_service_standin.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/ed25519.h"
#include "util/random.h"
#include "util/sha256.h"

namespace tolvarin::backup {
namespace {

TEST(BackupServiceAddress, ComesFromTheEnvironmentOrTheAccountApisHost) {
  {
    // With the variable absent the address is derived from the account API's. The inner block ends
    // this override before the variable is set below.
    test::ScopedEnv unset("BACKUP_SERVICE_URL", std::nullopt);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.example.org", "https://backup.example.org"},
        {"https://api.example.org/v1//", "https://backup.example.org/v1"},
        {"http://api.local:8080/base", "http://backup.local:8080/base"},
        {"https://API.example.org", std::string(kBuiltinBackupServiceBase)},
        {"https://www.example.org", std::string(kBuiltinBackupServiceBase)},
        {"api.example.org", std::string(kBuiltinBackupServiceBase)},
    };
    for (const auto& [api, expected] : cases) EXPECT_EQ(backup_service_url(api), expected) << api;
  }
  // The environment's value wins and comes back untouched, slashes included. They are trimmed
  // later, when the HTTP client is built from it.
  test::ScopedEnv set("BACKUP_SERVICE_URL", "http://127.0.0.1:9/backup//");
  EXPECT_EQ(backup_service_url("https://api.example.org"), "http://127.0.0.1:9/backup//");
  // A null transport will do here because no request is sent; "x" is no address at all, which
  // shows that the account's address is not needed once the variable is set.
  auto client = backup_http_client(backup_service_url("x"), nullptr);
  EXPECT_EQ(client->base_url, "http://127.0.0.1:9/backup");
}

class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers must run before the registration below, which needs a token from one and posts
    // to the other.
    ASSERT_TRUE(account.start());
    ASSERT_TRUE(service.start());
    // The device key registered for the account, as the enrollment does it.
    const util::Key32 seed = util::random_secret<32>();
    const auto public_key = *util::ed25519_public_key(seed);
    transport->store(seed, public_key);
    // The token is for the address sub() uses, so the registered key and the later requests belong
    // to one account.
    const auto token = account.tokens().issue("someone@example.org", std::nullopt).access_token;
    auto registered = util::HttpClient().send(
        {.method = "POST",
         .url = service.base_url() + "/keys/register",
         .headers = {{"Authorization", "Bearer " + token}},
         .body = nlohmann::ordered_json{{"ed25519_pubkey", util::base64_encode(public_key)}}.dump()});
    ASSERT_TRUE(registered && registered->status == 200);
    client = *backup_http_client(service.base_url(), transport);
    // Recording instead of sleeping keeps the retry tests quick and lets them check which pauses
    // were asked for.
    client.wait = [this](int attempt, const util::HttpAbort&) { waits.push_back(attempt); };
    // Forgets the registration request, so a test's request count starts at zero.
    service.server().reset();
  }

  std::string sub() const { return standins::account_subject("someone@example.org"); }

  standins::AccountStandin account;
  standins::BackupServiceStandin service{account};
  std::shared_ptr<CryptoTransport> transport = std::make_shared<CryptoTransport>("unused");
  RemoteClient client;
  // Attempt numbers handed to the client's wait, one per pause. Empty means that no retry was
  // prepared.
  std::vector<int> waits;
};

TEST_F(ServiceClient, RetriesServerErrorsWithTheSameSignedRequest) {
  using standins::Reply;
  service.server().script({Reply{.status = 503, .path = "/snapshots"}, Reply{.status = 502, .path = "/snapshots"}});
  auto listed = list_snapshots(client, sub());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  auto sent = service.server().requests();
  ASSERT_EQ(sent.size(), 3u);
  // Equal queries on the first and last attempt show that the request was not rebuilt with fresh
  // values between attempts.
  EXPECT_EQ(sent[0].query, sent[2].query);
  // Three attempts make two pauses: wait(1) after the 503, wait(2) after the 502, none after the
  // success.
  EXPECT_EQ(waits, (std::vector<int>{1, 2}));
  EXPECT_TRUE(service.refusals().empty());
}

TEST_F(ServiceClient, FailsAtOnceOrAfterThreeAttemptsWithTheTextOfTheLast) {
  using standins::Reply;
  struct Case {
    const char* what;
    std::vector<Reply> script;
    // The start of the error: the parser adds its own words after "json parse: ".
    std::string expected;
    std::size_t attempts;
  };
  // A 404 ends the series at one request, while 5xx answers use up all three. With 503, 500, 503
  // the text carries the final 503 and not the 500 before it. 599 has no standard reason phrase,
  // hence the placeholder. A 200 whose body has no list is not retried, since the server did
  // answer.
  const std::vector<Case> cases = {
      {"a refusal", {Reply{.status = 404, .path = "/snapshots"}}, "HTTP 404 Not Found", 1},
      {"three server errors",
       {Reply{.status = 503, .path = "/snapshots"}, Reply{.status = 500, .path = "/snapshots"},
        Reply{.status = 503, .path = "/snapshots"}},
       "max retries exceeded: HTTP 503 Service Unavailable",
       3},
      {"an unknown status",
       {Reply{.status = 599, .path = "/snapshots"}, Reply{.status = 599, .path = "/snapshots"},
        Reply{.status = 599, .path = "/snapshots"}},
       "max retries exceeded: HTTP 599 <unknown status code>",
       3},
      {"a success that is not the list",
       {Reply{.status = 200, .body = R"({"items":[]})", .path = "/snapshots"}},
       "json parse: ",
       1},
  };
  for (const auto& c : cases) {
    // Clears the previous case's requests, so the count below covers this case alone.
    service.server().reset();
    service.server().script(c.script);
    auto listed = list_snapshots(client, sub());
    ASSERT_FALSE(listed) << c.what;
    EXPECT_TRUE(listed.error().starts_with(c.expected)) << c.what << ": " << listed.error();
    EXPECT_EQ(service.server().request_count(), c.attempts) << c.what;
  }
}

TEST_F(ServiceClient, AnInitAnswerWithoutItsObjectKeyIsRefused) {
  // The identifier and the upload address are present; the object key alone is missing, and that
  // is enough to refuse the whole answer.
  service.server().script(
      {standins::Reply{.status = 200, .body = R"({"snapshot_id":"s","upload_url":"u"})", .path = "/snapshots/init"}});
  auto init = init_snapshot(client, sub(), 3, std::string(64, 'a'));
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().starts_with("json parse: ")) << init.error();
}

TEST_F(ServiceClient, AnUploadWithoutAnyAnswerIsRetriedAsATransportError) {
  // A real upload address is needed for the last check, which appends a character to it. The
  // resulting 403 is reported as "failed", without the retry prefix.
  auto init = init_snapshot(client, sub(), 3, std::string(64, 'a'));
  ASSERT_TRUE(init) << init.error();
  test::TempDir dir;
  const auto file = dir / "container";
  test::write_file(file, "abc");
  // This loopback port is expected to have no listener, so an attempt ends without any HTTP
  // status.
  auto refused = backup_http_client("http://127.0.0.1:9", transport);
  refused->wait = [](int, const util::HttpAbort&) {};
  // The outer text comes from the exhausted series, the inner one from its last attempt.
  EXPECT_EQ(put_blob(*refused, "http://127.0.0.1:9/objects/x", file, 3).error(),
            "put_blob max retries exceeded: put_blob: transport error");
  EXPECT_EQ(get_blob(*refused, "http://127.0.0.1:9/objects/x", dir / "download", 3).error(),
            "get_blob max retries exceeded: get_blob: transport error");
  // The object store refuses an address it did not sign.
  EXPECT_EQ(put_blob(client, init->upload_url + "0", file, 3).error(), "put_blob failed: HTTP 403 Forbidden");
}

// A download is written to its file as it arrives and may not be larger than
// the listing says: an announcement above it is refused before any byte is
// kept, a body that runs past it is cut there; neither is tried again.
TEST_F(ServiceClient, ADownloadStopsAtTheListedSize) {
  using standins::Reply;
  const std::string body(100, 'b');
  struct Case {
    const char* what;
    Reply reply;
    std::uint64_t listed;
    std::string error;  // empty: downloaded
    // The most the destination file may hold after a refusal.
    std::uint64_t max_kept;
  };
  // With 100 bytes listed, an announcement of 101 is refused with nothing written, just like one
  // of 60 GiB. The chunked reply announces no length, so its 200 bytes are counted as they arrive
  // and at most 100 are kept. A body shorter than listed is accepted here, because the returned
  // digest lets the caller detect it.
  const std::vector<Case> cases = {
      {"as listed", Reply{.body = body, .path = "/objects/x"}, 100, "", 100},
      {"shorter than listed (the digest decides)", Reply{.body = body, .path = "/objects/x"}, 200, "", 100},
      {"announced huge", Reply{.body = body, .path = "/objects/x", .announced_length = 64424509440}, 100,
       "get_blob: larger than the listed 100 bytes", 0},
      {"announced one byte more", Reply{.body = body + "!", .path = "/objects/x"}, 100,
       "get_blob: larger than the listed 100 bytes", 0},
      {"no announcement, more body", Reply{.body = body + body, .path = "/objects/x", .chunked = true}, 100,
       "get_blob: larger than the listed 100 bytes", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    service.server().reset();
    service.server().script({c.reply});
    auto got = get_blob(client, service.base_url() + "/objects/x", dir / "download", c.listed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // The result is the SHA-256 of the bytes received, in hex.
      EXPECT_EQ(*got, util::sha256_hex(body));
      EXPECT_EQ(test::read_file(dir / "download"), body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      // This form of file_size throws for a missing file, so the check also needs the destination
      // to exist after a refusal.
      EXPECT_LE(std::filesystem::file_size(dir / "download"), c.max_kept);
    }
    EXPECT_EQ(service.server().request_count(), 1u);
  }
}

// A transfer that stalls is given up by the low-speed limit (here 1 s, 20 s
// in the program) rather than waiting for the peer: the stand-in would send
// the rest after 4 s.
TEST_F(ServiceClient, AStalledDownloadIsGivenUp) {
  // Starting from the program's own blob settings leaves the time limit as the one difference.
  util::HttpSettings settings = kBlobSettings;
  settings.low_speed_time = std::chrono::seconds(1);
  client.blob = util::HttpClient(settings);
  // The first 1000 of 4096 bytes arrive, then nothing for 4 s, well past the 1 s limit.
  service.server().script({standins::Reply{.body = std::string(4096, 's'),
                                           .drop_after = 1000,
                                           .path = "/objects/x",
                                           .chunked = true,
                                           .stall = std::chrono::seconds(4)}});
  test::TempDir dir;
  auto got = get_blob(client, service.base_url() + "/objects/x", dir / "download", 4096);
  ASSERT_FALSE(got.has_value());
  // A body that breaks off is worded differently from the transport error of a connection that was
  // never made.
  EXPECT_EQ(got.error(), "get_blob: read bytes error");
}

// A cancelled client gives up where it is, without a further attempt:
// before its first request, or while an attempt waits for a slow server
// error that would otherwise be retried.
TEST_F(ServiceClient, ACancelEndsTheSeriesWithoutAnotherAttempt) {
  using namespace std::chrono_literals;
  using standins::Reply;
  const Reply slow{.status = 503, .delay = 5s, .path = "/snapshots"};
  struct Case {
    const char* what;
    std::size_t cancel_after;  // requests received before the cancel
  };
  for (const Case& c : {Case{"before the first request", 0}, Case{"during a slow attempt", 1}}) {
    SCOPED_TRACE(c.what);
    service.server().reset();
    // Enough slow 503s for a full series, so a client that ignored the cancel would keep meeting
    // them.
    service.server().script({slow, slow, slow});
    std::atomic<bool> cancel{c.cancel_after == 0};
    // The predicate refers to this pass's flag, so each pass installs a new one before sending.
    client.cancelled = [&] { return cancel.load(); };
    std::jthread canceller([&] {
      if (c.cancel_after == 0) return;
      // Waiting for the request to arrive places the cancel inside the attempt and not before it.
      EXPECT_TRUE(service.server().wait_for_requests(c.cancel_after));
      cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto listed = list_snapshots(client, sub());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), util::kHttpCancelled);
    // The reply is held for 5 s, so returning in under 4 s means the client did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    canceller.join();
    EXPECT_EQ(service.server().request_count(), c.cancel_after);
    EXPECT_TRUE(waits.empty());
  }
}

TEST(RetryWait, ACancelEndsTheWaitBetweenAttempts) {
  using namespace std::chrono_literals;
  // 400 to 499 ms when let run.
  const auto started = std::chrono::steady_clock::now();
  // The cancel is already set when the wait begins; 200 ms is half of the shortest full pause,
  // which leaves room for a slow machine.
  default_retry_wait(2, [] { return true; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
}

}  // namespace
}  // namespace tolvarin::backup
