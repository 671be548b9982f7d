// The sidecar manager against the stand-in sidecar: started only by a name
// the application ships, asked and answered by request id, timed out,
// stopped even while a request waits, and never leaving a child process
// behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "services/sidecar/manager.h"
#include "support/log_capture.h"
#include "support/sidecar_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvarin;
using namespace tolvarin::sidecar;
using json::Json;

constexpr std::string_view kWhisper = "binaries/whisper";

SidecarRequest req(std::string id, std::string method, Json payload = Json::object()) {
  return {std::move(id), std::move(method), {std::move(payload)}};
}

// Waits until the process has ended (and was reaped or is a zombie).
bool ended(int pid) {
  for (int i = 0; i < 500 && test::process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !test::process_alive(pid);
}

struct SidecarManagerTest : ::testing::Test {
  test::SidecarFolder folder;
  std::unique_ptr<SidecarManager> manager = std::make_unique<SidecarManager>(folder.path());
};

TEST_F(SidecarManagerTest, StartPingStatusAndStop) {
  EXPECT_EQ(manager->status(kWhisper), SidecarStatus::Stopped);
  EXPECT_EQ(manager->request(kWhisper, req("ping", "ping"), 1s).error().display(), "sidecar not running");
  EXPECT_EQ(manager->stop(kWhisper).error().display(), "sidecar not running");

  ASSERT_TRUE(manager->start(kWhisper));
  EXPECT_EQ(manager->status(kWhisper), SidecarStatus::Running);
  const int pid = manager->pid(kWhisper);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(manager->start(kWhisper).error().display(), "sidecar already running");
  EXPECT_EQ(manager->pid(kWhisper), pid);  // the first child keeps running

  auto pong = manager->request(kWhisper, req("ping", "ping"), 5s);
  ASSERT_TRUE(pong) << pong.error().display();
  EXPECT_EQ(pong->payload, "pong");
  auto failed = manager->request(kWhisper, req("f", "fail"), 5s);
  ASSERT_TRUE(failed);  // the sidecar's own failure is an answer like any other
  EXPECT_FALSE(failed->ok);

  test::LogCapture logs;
  ASSERT_TRUE(manager->stop(kWhisper));
  EXPECT_EQ(manager->status(kWhisper), SidecarStatus::Stopped);
  EXPECT_TRUE(ended(pid));
  EXPECT_FALSE(logs.contains("sidecar terminated"));  // stopped, not ended by itself
  ASSERT_TRUE(manager->start(kWhisper));
  EXPECT_NE(manager->pid(kWhisper), pid);
}

TEST_F(SidecarManagerTest, OnlyShippedNamesStart) {
  test::LogCapture logs;
  for (const char* name : {"/bin/sh", "../binaries/whisper", "binaries/../binaries/whisper", "binaries/other", "",
                           "binaries/whisper.exe"}) {
    auto refused = manager->start(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display(), "sidecar protocol error: not a sidecar of this application") << name;
    EXPECT_EQ(manager->status(name), SidecarStatus::Stopped);
  }
  EXPECT_EQ(logs.with_message("sidecar name refused").size(), 6u);
  // A shipped name whose program is missing: the spawn's own failure.
  std::filesystem::remove(folder.path() / "binaries" / "whisper");
  auto missing = manager->start(kWhisper);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().display(), ::testing::StartsWith("sidecar protocol error: cannot start whisper"));
  EXPECT_EQ(manager->status(kWhisper), SidecarStatus::Stopped);
}

TEST_F(SidecarManagerTest, StreamingAnswersArriveWholeAndInOrder) {
  ASSERT_TRUE(manager->start(kWhisper));
  test::LogCapture logs;
  // Progress lines carry ids nobody waits for; the answer comes in pieces of
  // three bytes, its accented characters cut in two.
  auto streamed = manager->request_streaming(kWhisper, req("s1", "stream", {{"parts", 4}}), 5s);
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(streamed->payload,
            Json::parse(R"({"parts":["partie 1 été","partie 2 été","partie 3 été","partie 4 été"]})"));
  EXPECT_FALSE(logs.contains("sidecar protocol error"));

  // Several requests at once, each answered by its own id.
  std::vector<std::future<std::expected<SidecarResponse, SidecarError>>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] {
      return manager->request(kWhisper, req(std::to_string(i) + "-e", "echo", {{"n", i}}), 5s);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto answer = waiting[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->payload, Json({{"n", i}}));
  }

  // Two answers to one id: the first counts. A line that is not JSON is
  // logged once and the request is answered by the next valid line.
  EXPECT_EQ(manager->request(kWhisper, req("t", "twice"), 5s)->payload, "first");
  EXPECT_EQ(manager->request(kWhisper, req("g", "garbage"), 5s)->payload, "after garbage");
  EXPECT_EQ(logs.with_message("sidecar protocol error").size(), 1u);
}

TEST_F(SidecarManagerTest, ACrashIsLoggedAndTheRequestTimesOut) {
  ASSERT_TRUE(manager->start(kWhisper));
  const int pid = manager->pid(kWhisper);
  test::LogCapture logs;
  auto crashed = manager->request(kWhisper, req("c", "crash"), 300ms);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().display(), "sidecar response timeout");
  EXPECT_TRUE(ended(pid));
  for (int i = 0; i < 200 && !logs.contains("sidecar terminated"); ++i) std::this_thread::sleep_for(10ms);
  auto terminated = logs.with_message("sidecar terminated");
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0].target, "sidecar");
  EXPECT_EQ(terminated[0].field("payload"), "code 3, signal none");

  // The entry stays until stopped.
  EXPECT_EQ(manager->status(kWhisper), SidecarStatus::Running);
  EXPECT_EQ(manager->start(kWhisper).error().display(), "sidecar already running");
  auto written = manager->request(kWhisper, req("p", "ping"), 300ms);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().display(), ::testing::StartsWith("sidecar protocol error: "));
  ASSERT_TRUE(manager->stop(kWhisper));
  ASSERT_TRUE(manager->start(kWhisper));
  EXPECT_EQ(manager->request(kWhisper, req("ping", "ping"), 5s)->payload, "pong");
}

TEST_F(SidecarManagerTest, AHungSidecarTimesOutAndStopReachesIt) {
  ASSERT_TRUE(manager->start(kWhisper));
  const int pid = manager->pid(kWhisper);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->request(kWhisper, req("h", "hang"), 200ms).error().display(), "sidecar response timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  // A late answer to a timed-out id is dropped; a new request of that id is
  // answered.
  EXPECT_EQ(manager->request(kWhisper, req("h", "ping"), 5s)->payload, "pong");

  // A request waiting with a long time-out does not keep stop or status out.
  auto waiting = std::async(std::launch::async, [&] { return manager->request(kWhisper, req("w", "hang"), 1h); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(manager->status(kWhisper), SidecarStatus::Running);
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager->stop(kWhisper));
  auto ended_request = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  ASSERT_FALSE(ended_request);
  EXPECT_EQ(ended_request.error().display(), "sidecar protocol error: response channel closed");
  EXPECT_TRUE(ended(pid));
}

TEST(SidecarManagerLimits, TimeOutsAndLinesAreBounded) {
  test::SidecarFolder folder;
  SidecarManager manager(folder.path(), {std::string(kWhisper)}, ManagerLimits{4096, 300ms});
  ASSERT_TRUE(manager.start(kWhisper));
  // The longest wait, whatever was asked.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.request(kWhisper, req("h", "hang"), std::chrono::milliseconds::max()).error().display(),
            "sidecar response timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  // An endless line stops the sidecar instead of filling the memory.
  const int pid = manager.pid(kWhisper);
  test::LogCapture logs;
  EXPECT_FALSE(manager.request(kWhisper, req("f", "flood", {{"bytes", 100000}}), 300ms));
  EXPECT_TRUE(ended(pid));
  ASSERT_EQ(logs.with_message("sidecar output line too long").size(), 1u);
}

TEST_F(SidecarManagerTest, StandardErrorIsLoggedByItsLengthOnly) {
  ASSERT_TRUE(manager->start(kWhisper));
  test::LogCapture logs;
  const std::string said = "Le patient raconte son enfance";
  EXPECT_EQ(manager->request(kWhisper, req("e", "stderr", said), 5s)->payload, "logged");
  for (int i = 0; i < 200 && !logs.contains("sidecar stderr"); ++i) std::this_thread::sleep_for(10ms);
  auto events = logs.with_message("sidecar stderr");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("stderr_length"), std::to_string(said.size()));
  EXPECT_EQ(logs.all_text().find("enfance"), std::string::npos);
}

// The program ending without any stop (a quit, a crash) takes its sidecars
// with it. The helper half runs in a child copy of this test program.
TEST(SidecarQuit, NoChildOutlivesTheProgram) {
  if (const char* helper = std::getenv("TOLVARIN_SIDECAR_QUIT_HELPER")) {
    auto* manager = new SidecarManager(helper);  // never destroyed: the program just ends
    if (!manager->start(kWhisper)) std::_Exit(2);
    std::printf("SIDECAR_PID=%d\n", manager->pid(kWhisper));
    std::fflush(stdout);
    std::_Exit(0);
  }
  test::SidecarFolder folder;
  std::string command = "TOLVARIN_SIDECAR_QUIT_HELPER='";
  command.append(folder.path().string()).append("' /proc/").append(std::to_string(::getpid()));
  command.append("/exe --gtest_filter=SidecarQuit.NoChildOutlivesTheProgram");
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  int pid = -1;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) std::sscanf(line, "SIDECAR_PID=%d", &pid);
  EXPECT_EQ(::pclose(out), 0);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ended(pid)) << "sidecar " << pid << " outlived its program";
}

}  // namespace
