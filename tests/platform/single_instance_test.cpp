// One running copy per user without a session bus: the first claim listens, a
// later one hands over its arguments; a socket left by a crashed copy is
// replaced; concurrent starts end with exactly one running copy.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace platform = tolvarin::platform;
using tolvarin::test::LogCapture;
using tolvarin::test::ScopedEnv;
using tolvarin::test::TempDir;

namespace {

// Hand-offs received by the running copy, awaited without sleeping.
class Received {
 public:
  void add(platform::Handoff h) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(h));
    changed_.notify_all();
  }
  // Returns once at least count hand-offs are in, or after 30 seconds with whatever came, so
  // callers check the size themselves. The lock is given up while waiting, which lets add() in.
  std::vector<platform::Handoff> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return all_.size() >= count; });
    return all_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::Handoff> all_;
};

// Yields the listening socket if this claim won, and null for the other outcomes, handed over or
// unanswered alike. The claim is taken by value because its socket is moved out.
std::unique_ptr<platform::InstanceSocket> take_primary(platform::InstanceSocket::Claim claim) {
  auto* primary = std::get_if<std::unique_ptr<platform::InstanceSocket>>(&claim);
  return primary != nullptr ? std::move(*primary) : nullptr;
}

bool handed_over(const platform::InstanceSocket::Claim& claim) {
  return std::holds_alternative<platform::InstanceSocket::HandedOver>(claim);
}

// A socket file nobody listens on, as a copy that crashed leaves it.
void leave_stale_socket(const std::filesystem::path& path) {
  // bind() creates the file and close() does not remove it, so the path stays while a connection
  // to it is refused. That refusal sets it apart from a copy that hangs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field, which was zeroed above, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

}  // namespace

TEST(InstanceSocket, HandoffsTravelAsOneJsonLine) {
  platform::Handoff h{{"--automation", "tolvarin://auth/callback?code=a&state=b", "é \"q\""}, "/home/ana"};
  const std::string line = platform::encode_handoff(h);
  // The newline ends the message, the inner quotes are escaped and the é stays as plain UTF-8.
  EXPECT_EQ(line, "{\"args\":[\"--automation\",\"tolvarin://auth/callback?code=a&state=b\",\"é \\\"q\\\"\"],"
                  "\"cwd\":\"/home/ana\"}\n");
  auto back = platform::decode_handoff(line);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, h);
  // In order: nothing at all, not an object, no cwd, an argument that is not a string, and args
  // that is not a list.
  for (const char* bad : {"", "[]", "{\"args\":[]}", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":\"x\",\"cwd\":\"/\"}"}) {
    EXPECT_FALSE(platform::decode_handoff(bad)) << bad;
  }
}

TEST(InstanceSocket, ALaterStartHandsItsArgumentsToTheRunningCopy) {
  TempDir dir;
  const auto path = dir / "pro.tolvarin.instance";
  auto first = platform::InstanceSocket::claim(path, {{}, "/"});
  ASSERT_TRUE(first) << first.error();
  auto primary = take_primary(std::move(*first));
  ASSERT_TRUE(primary);
  Received received;
  primary->serve([&](platform::Handoff h) { received.add(std::move(h)); });

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only this user may connect";

  const platform::Handoff later{{"tolvarin://auth/callback?code=c&state=s"}, "/work"};
  auto second = platform::InstanceSocket::claim(path, later);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(handed_over(*second));
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], later);

  primary.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the running copy removes its socket when it ends in order";
}

TEST(InstanceSocket, ASocketLeftByACrashedCopyIsReplaced) {
  TempDir dir;
  const auto path = dir / "pro.tolvarin.instance";
  leave_stale_socket(path);
  ASSERT_TRUE(std::filesystem::exists(path));

  // Has to be in place before claim(), which logs the line looked for below.
  LogCapture logs;
  auto claim = platform::InstanceSocket::claim(path, {{}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  auto primary = take_primary(std::move(*claim));
  ASSERT_TRUE(primary) << "the stale socket must not count as a running copy";
  EXPECT_TRUE(logs.contains("stale instance socket removed"));

  Received received;
  primary->serve([&](platform::Handoff h) { received.add(std::move(h)); });
  // A second claim shows that the new socket answers, and not just that the old file is gone.
  auto later = platform::InstanceSocket::claim(path, {{"x"}, "/"});
  ASSERT_TRUE(later);
  EXPECT_TRUE(handed_over(*later));
  EXPECT_EQ(received.wait_for(1).size(), 1u);
}

TEST(InstanceSocket, AMalformedMessageIsDroppedAndServingGoesOn) {
  TempDir dir;
  const auto path = dir / "pro.tolvarin.instance";
  auto primary = take_primary(std::move(*platform::InstanceSocket::claim(path, {{}, "/"})));
  ASSERT_TRUE(primary);
  Received received;
  primary->serve([&](platform::Handoff h) { received.add(std::move(h)); });

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Seven letters and the newline that ends a message, so the listener has a whole line to refuse
  // instead of waiting for more.
  ASSERT_EQ(::write(fd, "garbage\n", 8), 8);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0) << "no answer for a malformed message";
  ::close(fd);

  auto later = platform::InstanceSocket::claim(path, {{"ok"}, "/"});
  ASSERT_TRUE(later);
  EXPECT_TRUE(handed_over(*later));
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"ok"});
}

TEST(InstanceSocket, ACopyThatListensButDoesNotAnswerIsNotReplaced) {
  TempDir dir;
  const auto path = dir / "pro.tolvarin.instance";
  // Listening (connections queue up) but never answering: a copy that hangs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes connections into this queue without an accept(), so the claim connects
  // and then waits for an answer in vain; a stale socket would refuse.
  ASSERT_EQ(::listen(fd, 4), 0);

  // The limit of 100 ms keeps that wait short.
  auto claim = platform::InstanceSocket::claim(path, {{"x"}, "/"}, std::chrono::milliseconds(100));
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<platform::InstanceSocket::Unanswered>(*claim));
  EXPECT_TRUE(std::filesystem::exists(path)) << "its socket stays";
  ::close(fd);
}

TEST(InstanceSocket, ConcurrentStartsLeaveExactlyOneRunningCopy) {
  TempDir dir;
  const auto path = dir / "pro.tolvarin.instance";
  // Starting from a stale socket makes the eight claims also race to replace it, where two could
  // each believe they had won.
  leave_stale_socket(path);
  constexpr int kStarts = 8;
  Received received;
  std::mutex mutex;
  // Declared after received, so the listeners are destroyed before the object their callback
  // writes to.
  std::vector<std::unique_ptr<platform::InstanceSocket>> primaries;
  int handed = 0;
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      // Claimed outside the lock: a start waiting for its answer must not keep the winner from
      // reaching serve(), which gives that answer.
      auto claim = platform::InstanceSocket::claim(path, {{std::to_string(i)}, "/"});
      ASSERT_TRUE(claim) << claim.error();
      std::lock_guard lock(mutex);
      if (auto primary = take_primary(std::move(*claim))) {
        primary->serve([&](platform::Handoff h) { received.add(std::move(h)); });
        // Kept until the test ends; dropping it with this thread would remove the socket the
        // others hand over to.
        primaries.push_back(std::move(primary));
      } else {
        ++handed;
      }
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(primaries.size(), 1u);
  EXPECT_EQ(handed, kStarts - 1);
  // Of eight starts one listens, so seven messages have to arrive. This also catches a claim that
  // merely went unanswered, which handed counts too.
  EXPECT_EQ(received.wait_for(kStarts - 1).size(), static_cast<std::size_t>(kStarts - 1));
}

TEST(InstanceSocketPath, LivesInTheUsersPrivateRuntimeFolder) {
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    auto path = platform::instance_socket_path("pro.tolvarin");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, runtime.path() / "pro.tolvarin.instance");

    ::chmod(runtime.path().c_str(), 0777);
    auto open = platform::instance_socket_path("pro.tolvarin");
    ASSERT_FALSE(open) << "a folder others can write to could hold their socket in our place";
    EXPECT_NE(open.error().find("open to other users"), std::string::npos) << open.error();
  }
  {
    // Without a runtime folder: a private folder of this user in /tmp.
    ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    // The process id keeps this folder apart from those of other test runs and of the program
    // itself. With process 4242 and user 1000 the path is
    // /tmp/pro.tolvarin.test-4242-1000/instance.
    const std::string id = "pro.tolvarin.test-" + std::to_string(::getpid());
    auto path = platform::instance_socket_path(id);
    ASSERT_TRUE(path) << path.error();
    const std::filesystem::path folder = "/tmp/" + id + "-" + std::to_string(::getuid());
    EXPECT_EQ(*path, folder / "instance");
    struct stat st{};
    // lstat() does not follow a link, so the mode read is that of the entry in /tmp itself.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // This folder lies outside the TempDir above, so it is removed by hand.
    std::filesystem::remove_all(folder);
  }
}
