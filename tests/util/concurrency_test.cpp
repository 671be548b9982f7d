// Channel, worker handle and blocking pool: the waits must be interruptible
// and nothing may block on a worker that is asleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/log_capture.h"
#include "util/blocking_pool.h"
#include "util/channel.h"
#include "util/worker.h"

using namespace std::chrono_literals;
using namespace tolvarin::util;

TEST(Channel, FullChannelBlocksSenderUntilRoomAndTrySendReportsFull) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Full);
  std::atomic<bool> sent{false};
  // The thread sends through its own copy of the sender, which shares the channel with tx.
  std::thread t([&, tx2 = tx]() mutable {
    EXPECT_EQ(tx2.send(2), SendStatus::Sent);
    sent = true;
  });
  // Gives the thread time to reach the blocking send. A slow start cannot fail the test, because
  // sent is false then too.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  // Taking the 1 frees the single slot, and that lets the waiting send finish.
  EXPECT_EQ(rx.recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, ClosesWhenLastSenderIsDroppedAfterDrainingQueue) {
  auto [tx, rx] = make_channel<int>(4);
  {
    auto copy = tx;
    ASSERT_EQ(copy.send(7), SendStatus::Sent);
  }
  // The copy ended with its block, so this drops the last sender. With one left open, the second
  // recv below would wait forever.
  tx.reset();
  // A value queued before the close is still delivered; the end is reported only once the queue is
  // empty.
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1s).status, RecvStatus::Closed);
}

TEST(Channel, DroppedReceiverFailsSendsIncludingBlockedOnes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  std::thread t([tx2 = tx]() mutable { EXPECT_EQ(tx2.send(2), SendStatus::Closed); });
  // Meant to let the send block on the full queue first. If the thread is late, it finds the
  // receiver closed and gets the same answer.
  std::this_thread::sleep_for(20ms);
  rx.close();
  t.join();
  EXPECT_EQ(tx.send(3), SendStatus::Closed);
}

TEST(Channel, WaitsAreInterruptibleAndTimeOut) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms).status, RecvStatus::Timeout);
  std::stop_source stop;
  std::thread t([&] { stop.request_stop(); });
  // Joined before the wait starts, so the token is already stopped when recv_until is called: it
  // must answer Stopped rather than wait out its ten seconds.
  t.join();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s, stop.get_token()).status, RecvStatus::Stopped);
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  // The queue is full after the send above, so this one would have to wait, and the stopped token
  // ends that wait.
  EXPECT_EQ(tx.send(2, stop.get_token()), SendStatus::Stopped);
}

TEST(WorkerHandle, DestructionRequestsStopWithoutJoining) {
  auto [tx, rx] = make_channel<int>(1);
  // Both flags are shared with the worker by pointer because it outlives the handle and may still
  // be running when the test returns.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  {
    WorkerHandle h([stopped, release](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped->store(true);
      // Keeps running after the stop request: the handle must not wait for it.
      while (!release->load()) std::this_thread::sleep_for(1ms);
    });
  }
  // release is still false here, so a handle that joined its worker would hang in its destructor
  // instead of getting this far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The worker notices the stop in its own time, so the flag is polled, for up to 1000 short
  // sleeps.
  for (int i = 0; i < 1000 && !stopped->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopped->load());
  release->store(true);
}

// A worker whose function throws ends alone, logged: the process lives on
// and the handle still stops and waits as before. (Loops that go on after a
// failed step guard each step; the backup worker's tests show that.)
TEST(WorkerHandle, AWorkerThatThrowsEndsAloneAndTheProcessLivesOn) {
  tolvarin::test::LogCapture log;
  for (const bool with_stop_token : {true, false}) {
    SCOPED_TRACE(with_stop_token ? "taking a stop token" : "taking nothing");
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The two workers differ in what they throw as well: a standard exception here and a plain int
    // below, which a handler for std::exception alone would miss.
    WorkerHandle h = with_stop_token ? WorkerHandle([calls](std::stop_token) {
      ++*calls;
      throw std::runtime_error("Vermillonade");
    })
                                     : WorkerHandle([calls] {
                                         ++*calls;
                                         throw 7;
                                       });
    // Waits until the function has been entered, so that the stop below cannot come before the
    // throw has had its chance.
    for (int i = 0; i < 1000 && calls->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    const auto asked = std::chrono::steady_clock::now();
    h.stop_and_wait();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(calls->load(), 1);
  }
  // One event for each of the two workers. Both have been waited for, so their logging is over.
  EXPECT_EQ(log.with_message("worker step failed").size(), 2u);
  // The exception's text must stay out of the log, as it could carry user data.
  EXPECT_EQ(log.all_text().find("Vermillonade"), std::string::npos);
}

TEST(BlockingPool, ReturnsValueAndTurnsAThrowIntoJoinError) {
  auto ok = run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto failed = run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("boom"), std::string::npos);
  // A pool that was shut down must refuse the task and say so, rather than accept work that no
  // thread will run.
  auto refused = [] {
    BlockingPool pool(1);
    pool.shutdown();
    return pool.submit([] {});
  }();
  EXPECT_FALSE(refused);
}

TEST(BlockingPool, RunsTasksConcurrentlyUpToItsBound) {
  BlockingPool pool(2);
  std::atomic<int> running{0}, peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      int now = ++running;
      // Raises peak to now unless another task has already set it higher. A failed exchange
      // reloads p, so the comparison is made afresh each time.
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(30ms);
      --running;
      // Counted last, because the main thread leaves once it reads 4 and the tasks refer to its
      // local variables.
      ++done;
    }));
  }
  while (done.load() < 4) std::this_thread::sleep_for(1ms);
  // Four tasks of 30 ms on two threads have to overlap: a peak of 1 would mean they ran one by
  // one, and 3 or more that the bound was not kept.
  EXPECT_EQ(peak.load(), 2);
}
