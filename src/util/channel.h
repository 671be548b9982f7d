#pragma once
// Bounded multi-producer queue between a command or service and a background
// worker. Senders block while it is full; every wait can be interrupted by a
// stop_token. The channel closes when its last Sender is gone (the receiver
// drains what is left, then sees the end) or when the Receiver is dropped
// (further sends fail at once).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tolvarin::util {

enum class SendStatus { Sent, Full, Closed, Stopped };
enum class RecvStatus { Value, Timeout, Closed, Stopped };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool closed_for_send() const { return !receiver_alive; }
  bool closed_for_recv() const { return senders == 0; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room; Closed when the receiver is gone, Stopped when `stop` fires.
  [[nodiscard]] SendStatus send(T value, std::stop_token stop = {}) {
    if (!state_) return SendStatus::Closed;
    std::unique_lock lock(state_->mutex);
    bool ready = state_->changed.wait(lock, stop, [&] {
      return state_->closed_for_send() || state_->items.size() < state_->capacity;
    });
    if (!ready) return SendStatus::Stopped;
    if (state_->closed_for_send()) return SendStatus::Closed;
    state_->items.push_back(std::move(value));
    state_->changed.notify_all();
    return SendStatus::Sent;
  }

  // Never waits: Full when there is no room.
  [[nodiscard]] SendStatus try_send(T value) {
    if (!state_) return SendStatus::Closed;
    std::lock_guard lock(state_->mutex);
    if (state_->closed_for_send()) return SendStatus::Closed;
    if (state_->items.size() >= state_->capacity) return SendStatus::Full;
    state_->items.push_back(std::move(value));
    state_->changed.notify_all();
    return SendStatus::Sent;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed_for_send();
  }

  // Drops this sender now (the last one closes the channel).
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->changed.notify_all();
    }
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the queue is empty,
  // or when `stop` fires.
  std::optional<T> recv(std::stop_token stop = {}) {
    return wait_for_value(stop, std::nullopt).value;
  }

  // Like recv but gives up at `deadline` (status Timeout).
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    return wait_for_value(stop, deadline);
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    state_->changed.notify_all();
    return v;
  }

  // Refuses further sends; what is queued is discarded.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->changed.notify_all();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  Received<T> wait_for_value(std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->items.empty() || state_->closed_for_recv(); };
    bool ok = deadline ? state_->changed.wait_until(lock, stop, *deadline, ready)
                       : state_->changed.wait(lock, stop, ready);
    if (!state_->items.empty()) {
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      state_->changed.notify_all();
      return {RecvStatus::Value, std::move(v)};
    }
    if (state_->closed_for_recv()) return {RecvStatus::Closed, std::nullopt};
    if (stop.stop_requested()) return {RecvStatus::Stopped, std::nullopt};
    (void)ok;
    return {RecvStatus::Timeout, std::nullopt};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvarin::util
