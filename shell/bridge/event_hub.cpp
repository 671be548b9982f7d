/*
 * Turns core events into server-sent event text and queues a copy for each connected subscriber,
 * whose stream takes them out one at a time with next. Where both locks are held, the hub's is
 * taken before the subscriber's, and that order must stay so.
 */
#include "bridge/event_hub.h"

#include <algorithm>

#include "app/startup.h"
#include "util/json.h"

namespace tolvarin::shell {

std::string format_server_sent_event(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string text = "event: ";
  // A line break would end the field early: event names are ours, but keep
  // the stream well-formed whatever they hold.
  for (char c : name) text.push_back(c == '\n' || c == '\r' ? ' ' : c);
  text += "\ndata: ";
  text += json::compact(payload);  // compact JSON never contains a raw line break
  text += "\n\n";
  return text;
}

EventHub::Subscriber::Next EventHub::Subscriber::next(std::chrono::milliseconds idle, std::string& out) {
  std::unique_lock lock(mutex_);
  // Coming back means the text given last time is written, which a thread in wait_delivered may be
  // waiting to learn. `out` is changed only when Event is returned.
  if (writing_) {
    writing_ = false;
    changed_.notify_all();
  }
  changed_.wait_for(lock, idle, [&] { return closed_ || !pending_.empty(); });
  if (!pending_.empty() && !closed_) {
    out = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    return Next::Event;
  }
  return closed_ ? Next::Closed : Next::Idle;
}

void EventHub::Subscriber::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pending_.clear();
  changed_.notify_all();
}

bool EventHub::Subscriber::wait_delivered(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return closed_ || (pending_.empty() && !writing_); });
}

bool EventHub::Subscriber::push(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // With 4096 texts waiting, the next push drops them all and closes the stream, rather than
  // leaving a gap in the middle of it.
  if (pending_.size() >= kMaxPending) {
    closed_ = true;
    pending_.clear();
    changed_.notify_all();
    return false;
  }
  pending_.push_back(text);
  changed_.notify_all();
  return true;
}

void EventHub::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string text = format_server_sent_event(name, payload);
  std::lock_guard lock(mutex_);
  for (const auto& s : subscribers_) (void)s->push(text);
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    s->close();
    return s;
  }
  subscribers_.push_back(s);
  changed_.notify_all();
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  // Closing first wakes a thread blocked in next. It happens before the hub's lock is taken, and
  // closing twice does no harm.
  subscriber->close();
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
  changed_.notify_all();
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The subscribers stay in the list, and are still counted, until each is unsubscribed.
  for (const auto& s : subscribers_) s->close();
  changed_.notify_all();
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

bool EventHub::wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscribers_.size() == count; });
}

void EventHub::quit(int code) {
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    std::lock_guard lock(mutex_);
    // Waiting is done on a copy, without the hub's lock, so that streams can still unsubscribe
    // meanwhile.
    subscribers = subscribers_;
  }
  // One deadline serves all subscribers, so many slow pages together still delay the end by at
  // most two seconds.
  const auto deadline = std::chrono::steady_clock::now() + kQuitDelivery;
  for (const auto& s : subscribers) (void)s->wait_delivered(deadline);
  app::quit_process(code);
}

}  // namespace tolvarin::shell
