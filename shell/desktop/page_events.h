#pragma once
// Events on their way to the page. The page's listeners exist only once its
// scripts have run, so an event (a deep link given on the command line, a
// menu item chosen early) is held until the page says it listens to that
// event's name, then delivered in order. A new document listens to nothing
// until it says so again. Used on the window's thread only.
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::desktop {

struct PageEvent {
  std::string name;
  std::string payload;  // compact JSON

  bool operator==(const PageEvent&) const = default;
};

class PageEvents {
 public:
  // Events held for names nobody listens to yet; beyond this the oldest is
  // dropped (an event the interface never listens to must not pile up).
  static constexpr std::size_t kMaxHeld = 256;

  // The event itself when the page listens to its name, else nothing (held).
  [[nodiscard]] std::optional<PageEvent> emit(std::string name, std::string payload);
  // The page listens to `name` from now on: the events held for it, in the
  // order they were emitted.
  [[nodiscard]] std::vector<PageEvent> listen(std::string_view name);
  void unlisten(std::string_view name);
  // A new document is loading: nothing is listened to until it says so.
  void page_reset();

  std::size_t held() const { return held_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  std::set<std::string, std::less<>> listened_;
  std::deque<PageEvent> held_;
  std::size_t dropped_ = 0;
};

}  // namespace tolvarin::desktop
