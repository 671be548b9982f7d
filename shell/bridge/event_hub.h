#pragma once
// The loopback server's side of core events: every event emitted by the core
// is handed to each connected event stream ("GET /events"). A subscriber
// whose stream has gone away is dropped at the next write.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_handle.h"

namespace tolvarin::shell {

class EventHub final : public app::AppHandle {
 public:
  // Events a subscriber may have waiting before it is considered stuck and
  // its stream is ended (the page's event source then reconnects).
  static constexpr std::size_t kMaxPending = 4096;

  class Subscriber {
   public:
    enum class Next { Event, Idle, Closed };
    // Waits up to `idle` for the next event text (already in server-sent
    // event form). Calling it again says the text it gave was written.
    Next next(std::chrono::milliseconds idle, std::string& out);
    void close();
    // Waits until every event pushed so far has been written (or the stream
    // closed), at most until `deadline`.
    bool wait_delivered(std::chrono::steady_clock::time_point deadline);

   private:
    friend class EventHub;
    bool push(const std::string& text);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> pending_;
    bool writing_ = false;  // a text was handed out and is being written
    bool closed_ = false;
  };

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  // Ends the program once the events already emitted have reached the
  // connected pages (at most kQuitDelivery): the last event before an end
  // (an update's "Finished") is what tells a page why the program went.
  [[noreturn]] void quit(int code) override;
  static constexpr std::chrono::milliseconds kQuitDelivery{2000};

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // Ends every stream; later subscriptions are closed at once.
  void close_all();

  std::size_t subscriber_count() const;
  // Tests: waits until exactly `count` subscribers are connected.
  [[nodiscard]] bool wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

// "event: <name>\ndata: <compact JSON>\n\n"
std::string format_server_sent_event(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace tolvarin::shell
