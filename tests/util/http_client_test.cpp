// The one HTTP client against a stand-in: what it sends, an answer of any
// status, an answer whose body broke off, no answer at all, and time-outs.
#include "util/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "standins/standin_server.h"
#include "support/temp_dir.h"

using namespace tolvarin;
using namespace std::chrono_literals;
using standins::Reply;

namespace {

// Gives each test its own peer, so scripted replies and recorded requests do not carry over from
// one test to the next. A request for which no reply was scripted gets the handler's 200 with a
// small JSON body.
class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a peer that did
  // not start.
  void SetUp() override { ASSERT_TRUE(peer_.start()); }
  std::string url(const std::string& path) const { return peer_.base_url() + path; }

  standins::StandinServer peer_{
      "peer", [](const standins::RecordedRequest&) { return Reply{.status = 200, .body = R"({"ok":true})"}; }};
};

}  // namespace

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  util::HttpClient client;
  auto answer = client.send({.method = "POST",
                             .url = url("/form?x=1"),
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Request-Id", "r1"}},
                             .body = "a=1"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  auto r = peer_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/form");
  EXPECT_EQ(r.query, "x=1");
  EXPECT_EQ(r.body, "a=1");
  EXPECT_EQ(r.header("X-Request-Id"), "r1");
  // libcurl can announce a body with "Expect: 100-continue" and hold it back until the peer
  // agrees; this request must go out without that header.
  EXPECT_FALSE(r.header("Expect"));

  peer_.script({Reply{.status = 503, .body = "busy", .headers = {{"Retry-After", "5"}}}});
  // With no method given the request goes out as GET. A 503 still counts as an answer: the result
  // holds a value, and the caller has to look at the status.
  auto busy = client.send({.url = url("/x")});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Retry-After"), "5");
  EXPECT_EQ(peer_.requests().back().method, "GET");
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  peer_.script({Reply{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}}});
  auto answer = util::HttpClient().send({.url = url("/start")});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  // The count is what proves it: a client that followed Location would have made a second request.
  EXPECT_EQ(peer_.request_count(), 1u);
}

TEST_F(HttpClientTest, ABodyThatBreaksOffKeepsTheStatusAndNamesTheFailure) {
  peer_.script({Reply{.status = 200, .drop = true}});
  auto answer = util::HttpClient().send({.url = url("/x")});
  // The status line arrived, so the result holds a value even though the body did not come whole.
  // The failure sits in body_error, and text() refuses to hand out the partial body.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body_error);
  EXPECT_FALSE(answer->text());
}

TEST_F(HttpClientTest, NoAnswerIsAFailureWithLibcurlsText) {
  // Of the two limits only the 200 ms one is shorter than the reply's delay of 1000 ms, so that is
  // the one that ends this transfer.
  util::HttpClient quick(util::HttpSettings{1000ms, 200ms});
  peer_.script({Reply{.status = 200, .delay = 1000ms}});
  auto late = quick.send({.url = url("/slow")});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();

  auto bad = util::HttpClient().send({.url = "ftp://127.0.0.1/x"});
  EXPECT_FALSE(bad);
  // The port is read while the peer still runs. Once it has stopped, nothing listens there, and
  // the connection itself fails.
  const int port = peer_.port();
  peer_.stop();
  auto refused = util::HttpClient().send({.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(HttpClientTest, AnAbortStopsTheTransfer) {
  peer_.script({Reply{.status = 200, .delay = 1500ms}});
  const auto started = std::chrono::steady_clock::now();
  // The check asks for an abort from its first call. The reply is held for 1500 ms, so ending
  // within 1200 ms shows that the client did not wait for it.
  auto aborted = util::HttpClient().send({.url = url("/slow")}, [] { return true; });
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), util::kHttpCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms) << "the transfer ran to its end";
}

// An upload whose peer keeps its answer back: the transfer is silent, and a
// cancel from another thread still ends it within a few tens of
// milliseconds, while a check that never fires leaves the answer as it is.
TEST_F(HttpClientTest, ACancelCutsOffAnUploadWaitingForItsAnswer) {
  test::TempDir dir;
  const std::string bytes(std::size_t{256} * 1024, 'x');
  test::write_file(dir / "upload", bytes);
  const util::HttpRequest upload{.method = "PUT",
                                 .url = url("/objects/x"),
                                 .headers = {{"Content-Type", "application/octet-stream"}},
                                 .body_file = dir / "upload"};

  peer_.script({Reply{.status = 200, .delay = 300ms}});
  // The same upload with a check that stays false: being polled must not disturb the transfer, and
  // the file's 256 KiB must arrive unchanged.
  auto answered = util::HttpClient().send(upload, [] { return false; });
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200);
  ASSERT_EQ(peer_.request_count(), 1u);
  EXPECT_EQ(peer_.requests().back().body, bytes);

  peer_.script({Reply{.status = 200, .delay = 20s}});
  std::atomic<bool> cancel{false};
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::jthread canceller([&] {
    // The count includes the answered upload above, so 2 means that the second upload has reached
    // the peer. The further 100 ms let the transfer fall silent before the cancel.
    ASSERT_TRUE(peer_.wait_for_requests(2));
    std::this_thread::sleep_for(100ms);
    // The time is stored before the flag is raised, so the measured delay covers the whole span in
    // which the client could notice the cancel.
    cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto cut = util::HttpClient().send(upload, [&] { return cancel.load(); });
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), util::kHttpCancelled);
  EXPECT_LT(ended - cancelled_at.load(), 500ms) << "the cancel was noticed late";
}
