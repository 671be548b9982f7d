#pragma once
// The bounded pool that runs blocking work: database closures, key derivation,
// file and model work. Commands run on their own threads and hand their
// blocking closure here, so a burst of commands cannot open more than the
// pool's threads' worth of connections or Argon2 buffers at once.
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "util/secret.h"

namespace tolvarin::util {

// Why a blocking task produced no result: it threw, or the pool could not
// take it (shut down).
struct JoinError {
  std::string message;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the pool no longer accepts work.
  [[nodiscard]] bool submit(std::function<void()> task);
  void shutdown();
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pool (sized for the connection pool plus key derivation).
BlockingPool& blocking_pool();

template <class F>
using BlockingResult = std::expected<std::invoke_result_t<F>, JoinError>;

// Runs `f` on the blocking pool; the future yields its value, or a JoinError
// when it threw or could not be started.
template <class F>
std::future<BlockingResult<F>> spawn_blocking(F&& f) {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<BlockingResult<F>>>();
  auto future = promise->get_future();
  using Fn = std::decay_t<F>;
  bool queued = blocking_pool().submit([promise, fn = std::optional<Fn>(std::forward<F>(f))]() mutable {
    // The closure (and whatever it captured, such as a share of the database
    // pool) is destroyed before the waiter is woken: the waiter must be able
    // to assume that everything it handed over has been released.
    auto outcome = [&]() -> BlockingResult<F> {
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          return BlockingResult<F>{};
        } else {
          return BlockingResult<F>((*fn)());
        }
      } catch (const std::exception& e) {
        return std::unexpected(JoinError{std::string("blocking task failed: ") + e.what()});
      } catch (...) {
        return std::unexpected(JoinError{"blocking task failed"});
      }
    }();
    fn.reset();
    // What the work left on this thread's stack (rows, short texts) is wiped
    // before the waiter goes on with the result.
    scrub_stack();
    promise->set_value(std::move(outcome));
  });
  if (!queued) {
    promise->set_value(std::unexpected(JoinError{"blocking task was cancelled: the pool is shut down"}));
  }
  return future;
}

// Runs `f` on the blocking pool and waits for it.
template <class F>
BlockingResult<F> run_blocking(F&& f) {
  return spawn_blocking(std::forward<F>(f)).get();
}

}  // namespace tolvarin::util
