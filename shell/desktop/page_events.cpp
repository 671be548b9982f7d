/*
 * Sorts events by whether listened_ has their name: emit returns or queues them, and listen hands
 * the queued ones back.
 */
#include "desktop/page_events.h"

namespace tolvarin::desktop {

std::optional<PageEvent> PageEvents::emit(std::string name, std::string payload) {
  if (listened_.contains(name)) return PageEvent{std::move(name), std::move(payload)};
  // With 256 held, the next one pushes out the oldest, whatever its name.
  if (held_.size() == kMaxHeld) {
    held_.pop_front();
    ++dropped_;
  }
  held_.push_back(PageEvent{std::move(name), std::move(payload)});
  return std::nullopt;
}

std::vector<PageEvent> PageEvents::listen(std::string_view name) {
  listened_.emplace(name);
  std::vector<PageEvent> ready;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->name == name) {
      ready.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}

void PageEvents::unlisten(std::string_view name) {
  if (auto it = listened_.find(name); it != listened_.end()) listened_.erase(it);
}

// held_ stays, so events still waiting can reach the next document.
void PageEvents::page_reset() { listened_.clear(); }

}  // namespace tolvarin::desktop
